// Product packages: one product folder as one verified zip file, so that a trained
// product travels from the training PC to the line PCs whole or not at all.
//
// The zip work (deflate, central directory) is libarchive's and the hashing OpenSSL's,
// both with the GIL released; each file is read once, its SHA-256 taken as it streams
// into the archive or out of it. An import extracts into a staging folder beside the
// product and moves the files into place only when every check has passed.
//
// The work is split along its seams over _src/portability/*.cpp (see _src/portability/impl.hpp).
#include "lorsa/_src/portability/impl.hpp"

#include <string>

namespace lorsa::portability {

// The functions here look the module up when they run rather than holding on to it, so
// PortabilityError is found through its attribute at the moment of raising. That works only once
// the module init at the end has set the attribute.
Ref self() { return self_module(kModule); }

[[noreturn]] void portability_error(const std::string& msg) { raise(attr_of(self(), "PortabilityError"), msg); }

void check_id_text(const Ref& product_id) {
    if (!product_id.is_str()) {
        return;  // the path rules refuse it
    }
    auto bad = caught<PyError>([&] { Str(product_id).utf8(); });
    if (bad) {
        // Only the encoding failure is turned into a PortabilityError; another Python error goes
        // on to the caller unchanged.
        if (!bad->matches(PyExc_UnicodeEncodeError)) {
            throw std::move(*bad);
        }
        // The id is shown by its repr, which escapes a lone surrogate, so the message can itself
        // be encoded and printed.
        portability_error("product id " + py_repr(product_id) +
                          " is not UTF-8 text" + kIndent +
                          "use letters, digits, '-', '_' or '.' (--as <id> gives a package another id)");
    }
}

// Checks that the file parses, not what it holds: a bare [] passes as well as an object. `shown`
// opens the message and `advice` closes it, so each caller words its own error. A failed read is
// not caught here and reaches the caller as it is.
void check_definition(const Ref& path, const std::string& shown, const std::string& advice) {
    Ref data = pycall_method(pathlib_path(path), "read_bytes");
    std::string why;
    Ref text;
    // Decoding is a step of its own so that bad bytes and bad JSON get different reasons. A file
    // starting with byte 0xFF gives "invalid start byte at byte 0". The else branch parses `text`,
    // which is set only when the decoding succeeded.
    if (auto err = caught<PyError>([&] { text = pycall_method(data, "decode", "utf-8"); })) {
        if (!err->matches(PyExc_UnicodeDecodeError)) {
            throw std::move(*err);
        }
        why = "it is not UTF-8 text: " + py_str(attr_of(error_value(*err), "reason")) + " at byte " +
              py_str(attr_of(error_value(*err), "start"));
    } else if (auto jerr = caught<PyError>([&] { pycall_method(self_module("json"), "loads", text); })) {
        if (!jerr->matches(attr_of(self_module("json"), "JSONDecodeError"))) {
            throw std::move(*jerr);
        }
        Ref e = error_value(*jerr);
        why = py_str(attr_of(e, "msg")) + ": line " + py_str(attr_of(e, "lineno")) + " column " +
              py_str(attr_of(e, "colno"));
    }
    // An empty reason is the mark of success; both failure branches put fixed words into it, so it
    // cannot stay empty after an error.
    if (!why.empty()) {
        portability_error(shown + ": the product definition is not valid JSON (" + why + ") - " + advice);
    }
}

[[noreturn]] void raise_with_cause(const Ref& type, const std::string& msg, const Ref& cause_type,
                                   const std::string& cause_msg) {
    // Raising the cause and catching it at once gives a real exception object, which raise_from
    // can then chain as Python's `raise ... from ...` does. The lambda always raises, so the
    // optional always holds a value when it is dereferenced.
    std::optional<PyError> cause = caught<PyError>([&] { raise(cause_type, cause_msg); });
    raise_from(*cause, type, msg);
}

// ---------------------------------------------------------------------------
// Modules of a product
// ---------------------------------------------------------------------------

List modules_in(Ref manifest_or_dir) {
    // Filled from the mapping itself or from the parsed file. Either way it is read through `get`
    // below, so it has to be a mapping by then.
    Ref doc;
    Ref Mapping = attr_of(self_module("collections.abc"), "Mapping");
    if (is_instance(manifest_or_dir, Mapping)) {
        doc = manifest_or_dir;
    } else {
        Ref file = pycall_method(pathlib_path(manifest_or_dir), "joinpath", attr_of(self_module("lorsa.paths"), "PRODUCT_DEF_FILENAME"));
        if (!cast_to<bool>(pycall_method(file, "is_file"))) {
            return new_list();
        }
        Ref text;
        if (auto err = caught<PyError>([&] { text = pycall_method(pycall_method(file, "read_bytes"), "decode", "utf-8"); })) {
            // is_file and the read are two steps, so the file can vanish or prove unreadable in
            // between; that counts as no definition, like a missing file.
            if (err->matches(PyExc_OSError)) {
                return new_list();
            }
            throw std::move(*err);  // not UTF-8: the value error reaches the caller
        }
        if (auto err = caught<PyError>([&] { doc = pycall_method(self_module("json"), "loads", text); })) {
            // Broken JSON gives an empty list here, whereas check_definition raises for it. Use
            // that function where the user has to learn what is wrong.
            if (err->matches(attr_of(self_module("json"), "JSONDecodeError"))) {
                return new_list();
            }
            throw std::move(*err);
        }
    }
    List names = new_list();
    // Adds one module list to `names`; an absent, None or empty list adds nothing. An entry is
    // either the name itself or a mapping whose "type" is the name, and one without "type" adds
    // "", which is dropped further down.
    auto take = [&](Ref list) {
        if (!truth(list)) {
            return;
        }
        for (const Ref& item : list.elements()) {
            if (item.is_str()) {
                names.append(item);
            } else {
                names.append(pycall_method(item, "get", "type", ""));
            }
        }
    };
    take(pycall_method(doc, "get", "modules"));
    // Regions carry module lists of their own, so a module used in just one region is still found.
    Ref regions = pycall_method(doc, "get", "regions");
    if (truth(regions)) {
        for (const Ref& region : regions.elements()) {
            take(pycall_method(region, "get", "modules"));
        }
    }
    // The set removes names used more than once. With modules ["b", {"type": "a"}] and one region
    // holding ["b", {}], `names` is b, a, b, "" and the result is ["a", "b"].
    const Ref distinct = new_set();
    for (const Ref& n : names.elements()) {
        if (truth(n)) {
            distinct.method("add", n);
        }
    }
    // A set has no dependable order; sorting makes the result the same on every call. Strings
    // compare by code point, so capitals come before small letters.
    return List(pycall_method(self_module("builtins"), "sorted", distinct));
}

}  // namespace lorsa::portability

using namespace lorsa;
using namespace lorsa::portability;

PYBIND11_MODULE(portability, m) {
    m.doc() =
        "Product packages: export, inspect and import one product as a verified zip file.\n\n"
        "A package holds the product folder's files and a manifest (MANIFEST_NAME) with each file's\n"
        "SHA-256 and size; an import checks every file before it replaces the product folder.";
    // Made as a subclass of RuntimeError, so a caller that catches RuntimeError gets it too. The
    // name must match the one portability_error looks up.
    make_error(m, "PortabilityError", PyExc_RuntimeError,
               "A package cannot be made or taken: no such product, not a lorsa package, a damaged or\n"
               "incomplete package, an unsupported format or lorsa version, or a product that exists already.");
    set_attr(m, "MANIFEST_NAME", new_str("lorsa-product.json"));
    set_attr(m, "FORMAT_VERSION", to_python(1));
    // An ordinary Python set on the module, so Python code can read it and also change it.
    const Ref skip = new_set();
    for (const char* s : {"_train", "images", "samples", "good", "ng"}) {
        skip.method("add", new_str(s));
    }
    set_attr(m, "_SKIP_DIRS", skip);

    // Arguments after kw_only must be named in the call, so a bare True or a path cannot land in
    // the wrong option.
    m.def("export_product", &export_product, py::arg("product_id"), py::arg("dest"), py::kw_only(),
          py::arg("with_images") = false, py::arg("root") = none(),
          "Writes product `product_id`'s folder under `root` (default: the configured artifacts folder) as a\n"
          "zip package at `dest` (parent folders made) and returns the manifest written (a dict). Images and\n"
          "training folders go in only `with_images`. The package appears whole or not at all. Raises\n"
          "PortabilityError for a missing or empty product, one without product.json or whose product.json\n"
          "does not parse (naming the file, line and column), one an import replaced while it was packed,\n"
          "and for a destination that is empty or a folder, device, FIFO or socket (nothing is written);\n"
          "OSError when a folder cannot be listed or reading or writing fails; KeyboardInterrupt on Ctrl+C\n"
          "(no package is left).");
    m.def("peek", &peek, py::arg("archive"), "The manifest (a dict, as stored) of the package file `archive`, without extracting anything.\n"
          "Raises PortabilityError when it is no readable zip file or no lorsa package, or when its\n"
          "manifest is no JSON object of UTF-8 text; OSError when it cannot be opened.");
    m.def("import_product", &import_product, py::arg("archive"), py::kw_only(), py::arg("product_id") = none(),
          py::arg("force") = false, py::arg("root") = none(),
          "Checks and unpacks the package `archive` into its product folder under `root` and returns that\n"
          "folder (a pathlib.Path). `product_id` imports it under another id; `force` replaces an existing\n"
          "product (files the package lacks are kept) but never its history: the product's logs folder stays\n"
          "as it is, and the package's own history goes beside it into logs/imported/<package file name>-\n"
          "<UTC time, YYYYMMDDTHHMMSSZ>. A new product takes the package's history as its own. Nothing is put\n"
          "in place unless every file matches the manifest; the last step waits for the product's lock, and\n"
          "works on the product as it stands then. Raises PortabilityError for a foreign, damaged, incomplete\n"
          "or too new package, one without a product.json or whose product.json does not parse, an entry\n"
          "that would land outside the folder, an id that is no UTF-8 text, a product whose run is active,\n"
          "or an existing product without `force` (also one another import puts there meanwhile); OSError\n"
          "when writing fails; KeyboardInterrupt on Ctrl+C (nothing is put in place).");
    m.def("modules_in", &modules_in, py::arg("manifest_or_dir"),
          "The sorted, distinct inspection module names a product uses. `manifest_or_dir` is a product\n"
          "definition (a mapping) or a product folder whose product.json is read; an empty list when the\n"
          "folder has no readable definition.");
    // pybind11 converts the default for `chunk` to a Python object once, when this definition runs
    // at import.
    m.def("_sha256", &sha256, py::arg("path"), py::arg("chunk") = kHashBlock,
          "SHA-256 of a file's content as lowercase hexadecimal text.");
    m.def("_collect", &collect_py, py::arg("product_dir"), py::arg("with_images"),
          "The product's files to export, in export order.");
    m.def("_check_version", &check_version, py::arg("archive"),
          "Refuses a package whose module bundle needs a newer lorsa than this one.");
    m.def("_tuple", &version_tuple, py::arg("v"), "A dotted version as a tuple of integers.");
}
