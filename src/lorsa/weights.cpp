// Model weights manager: where every inspection module's model files live (a hand-placed
// operator folder, then a per-user cache), the weights manifest that names them, and the
// status report. Transfers, archives and provisioning live in the sibling source files.
#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lorsa/_src/weights/impl.hpp"

namespace lorsa::weights {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

py::module_ self() { return self_module(kModule); }

void weights_error(const std::string& msg) { raise(kModule, "WeightsError", msg); }
void not_found(const std::string& msg) { raise(kModule, "WeightsNotFound", msg); }
void checksum_mismatch(const std::string& msg) { raise(kModule, "ChecksumMismatch", msg); }

void manifest_error(const std::string& key, const std::string& what) {
    weights_error("weights manifest " + py_str(attr_of(self(), "_MANIFEST_PATH")) + ": " + key + " " + what);
}

void throw_py(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_os(int err, py::handle filename) {
    py::object OSError = attr_of(self_module("builtins"), "OSError");
    throw_py(filename.is_none() ? pycall(OSError, err, std::strerror(err)) : pycall(OSError, err, std::strerror(err), filename));
}

py::object call_or_empty(py::handle obj, const char* name) {
    PyObject* r = exit_safe([&] { return PyObject_CallMethod(obj.ptr(), name, nullptr); });
    if (r == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(r);
}

std::string set_name(py::handle model_set) {
    if (truthy(model_set)) {
        return py_str(model_set);
    }
    return py_str(attr_of(self(), "MODEL_SET"));
}

bool is_component(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        // Both separators: the names come from a manifest that is shared with Windows machines.
        if (c == '/' || c == '\\' || c == '\0') {
            return false;
        }
    }
    return true;
}

void check_component(const char* what, const std::string& name) {
    if (!is_component(name)) {
        weights_error(std::string("refusing ") + what + " " + quoted(name) +
                      ": it must be a plain name (no folder separators, '..' or empty text)");
    }
}

std::string fs_bytes(py::handle path) {
    py::object b = pycall_method(self_module("os"), "fsencode", path);
    return std::string(cast_to<py::bytes>(b));
}

py::object path_of(const std::string& bytes) {
    return Path(pycall_method(self_module("os"), "fsdecode", py::bytes(bytes)));
}

py::object Path(py::handle p) { return pycall_method(self_module("pathlib"), "Path", p); }

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

py::object first_present(py::handle candidates) {
    for (py::handle c : candidates) {
        if (is_regular_file(fs_bytes(c))) {
            return py::reinterpret_borrow<py::object>(c);
        }
    }
    return py::none();
}

std::string quoted(const std::string& utf8_text) {
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(utf8_text.data(), static_cast<Py_ssize_t>(utf8_text.size()), "surrogateescape"));
    if (!s) {
        throw py::error_already_set();
    }
    return py_repr(s);
}

void err_write(const std::string& text) {
    py::object err = attr_of(self_module("sys"), "stderr");
    if (err.is_none()) {
        return;
    }
    pycall_method(err, "write", py::str(text));
    pycall_method(err, "flush");
}

void err_line(const std::string& text) { err_write(text + "\n"); }

// ---------------------------------------------------------------------------
// Manifest and lookups
// ---------------------------------------------------------------------------

namespace {

// The text of a list of names as Python writes it: ['a', 'b'].
std::string sorted_list_text(py::handle keys) {
    py::list names = pycall_method(self_module("builtins"), "sorted", keys);
    return py_repr(names);
}

// A value as a message shows it: its repr, cut short; a number of many digits by its length
// (repr itself refuses past 4300 digits).
std::string shown(py::handle v) {
    if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
        const long long bits = py_int(pycall_method(v, "bit_length"));
        if (bits > 128) {
            return "a number of about " + std::to_string(static_cast<long long>(bits * 0.30103) + 1) + " digits";
        }
    }
    std::string r = py_repr(v);
    if (r.size() > 60) {
        py::str text(r);
        r = py_str(text[py::slice(0, 57, 1)]) + "...";
    }
    return r;
}

std::string key_of(const std::string& parent, py::handle key) { return parent + "[" + py_repr(key) + "]"; }

bool present(py::handle map, const char* key) {
    py::object v = pycall_method(py::reinterpret_borrow<py::object>(map), "get", key);
    return !v.is_none();
}

// Every value an operation uses must have the type it is used as: a damaged manifest is one
// WeightsError naming the file and the key, before anything is fetched or written, never a
// KeyError or OverflowError from deep inside an operation.
void check_text(py::handle map, const std::string& at, const char* key) {
    py::object v = pycall_method(py::reinterpret_borrow<py::object>(map), "get", key);
    if (!v.is_none() && !py::isinstance<py::str>(v)) {
        manifest_error(key_of(at, py::str(key)), "must be text, not " + shown(v));
    }
}

void check_size(py::handle map, const std::string& at) {
    py::object v = pycall_method(py::reinterpret_borrow<py::object>(map), "get", "size");
    if (v.is_none()) {
        return;
    }
    const bool whole = PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
    int overflow = 0;
    const long long n = whole ? PyLong_AsLongLongAndOverflow(v.ptr(), &overflow) : -1;
    if (!whole || overflow != 0 || n < 0) {
        manifest_error(key_of(at, py::str("size")),
                       "must be a whole number of bytes from 0 to 9223372036854775807, not " + shown(v));
    }
}

void check_map(py::handle v, const std::string& at, const char* what) {
    if (!py::isinstance<py::dict>(v)) {
        manifest_error(at, std::string("must be ") + what + ", not " + shown(v));
    }
}

void check_file_spec(py::handle spec, const std::string& at) {
    check_map(spec, at, "an object (the file's sha256, size, ...)");
    check_text(spec, at, "sha256");
    check_size(spec, at);
    check_text(spec, at, "origin");
    py::object s = py::reinterpret_borrow<py::object>(spec);
    py::object parts = pycall_method(s, "get", "parts");
    if (!parts.is_none()) {
        const std::string pkey = key_of(at, py::str("parts"));
        if (!py::isinstance<py::list>(parts)) {
            manifest_error(pkey, "must be a list of parts, not " + shown(parts));
        }
        size_t i = 0;
        for (py::handle part : parts) {
            const std::string at_part = pkey + "[" + std::to_string(i++) + "]";
            check_map(part, at_part, "an object (the part's name, sha256 and size)");
            for (const char* key : {"name", "sha256"}) {
                if (!present(part, key)) {
                    manifest_error(at_part, std::string("has no '") + key + "'");
                }
                check_text(part, at_part, key);
            }
            check_size(part, at_part);
        }
    }
    py::object archive = pycall_method(s, "get", "archive");
    if (truthy(archive)) {
        check_map(archive, key_of(at, py::str("archive")), "an object (where to unpack it)");
        check_text(archive, key_of(at, py::str("archive")), "extract_to");
    }
    py::object license = pycall_method(s, "get", "license");
    if (truthy(license)) {
        const std::string lkey = key_of(at, py::str("license"));
        check_map(license, lkey, "an object (its name, source and notice)");
        for (const char* key : {"name", "source", "notice"}) {
            check_text(license, lkey, key);
        }
    }
}

void check_document(py::handle doc) {
    check_map(doc, "the document", "a JSON object");
    py::object sets = pycall_method(py::reinterpret_borrow<py::object>(doc), "get", "sets");
    if (sets.is_none()) {
        return;
    }
    check_map(sets, "'sets'", "an object of model sets");
    for (py::handle item : pycall_method(sets, "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        const std::string at_set = "sets" + std::string("[") + py_repr(kv[0]) + "]";
        check_map(kv[1], at_set, "an object (repo, tag and modules)");
        check_text(kv[1], at_set, "repo");
        check_text(kv[1], at_set, "tag");
        py::object mods = pycall_method(kv[1], "get", "modules");
        if (mods.is_none()) {
            continue;
        }
        const std::string at_mods = key_of(at_set, py::str("modules"));
        check_map(mods, at_mods, "an object of inspection modules");
        for (py::handle mitem : pycall_method(mods, "items")) {
            py::tuple mkv = py::reinterpret_borrow<py::tuple>(mitem);
            const std::string at_mod = key_of(at_mods, mkv[0]);
            check_map(mkv[1], at_mod, "an object with the module's 'files'");
            if (!contains(mkv[1], "files")) {
                manifest_error(at_mod, "has no 'files'");
            }
            py::object files = item_of(mkv[1], "files");
            const std::string at_files = key_of(at_mod, py::str("files"));
            check_map(files, at_files, "an object of file names");
            for (py::handle fitem : pycall_method(files, "items")) {
                py::tuple fkv = py::reinterpret_borrow<py::tuple>(fitem);
                check_file_spec(fkv[1], key_of(at_files, fkv[0]));
            }
        }
    }
}

// Reads and checks the manifest file; a file that is not UTF-8 JSON of the expected shape is
// a WeightsError naming it (the decoder's error as its cause).
py::object read_manifest(py::object path) {
    py::object doc;
    auto failed = caught<py::error_already_set>([&] {
        py::object raw = pycall_method(path, "read_bytes");
        py::object text = pycall_method(raw, "decode", "utf-8");
        // json keeps the file's key order, which is the order files are processed in.
        doc = pycall_method(self_module("json"), "loads", text);
    });
    if (failed) {
        std::string why;
        if (failed->matches(PyExc_UnicodeDecodeError)) {
            why = "is not UTF-8 text: ";
        } else if (failed->matches(PyExc_RecursionError)) {
            why = "is nested too deep to read: ";
        } else if (failed->matches(attr_of(self_module("json"), "JSONDecodeError"))) {
            why = "is not valid JSON: ";
        } else if (failed->matches(PyExc_ValueError)) {
            why = "cannot be read: ";
        } else {
            throw *failed;
        }
        raise_from(*failed, kModule, "WeightsError", "weights manifest " + py_str(path) + " " + why + error_text(*failed));
    }
    check_document(doc);
    return doc;
}

py::object manifest(py::object model_set) {
    py::module_ m = self();
    py::object doc = attr_of(m, "_manifest_cache");
    if (doc.is_none()) {
        py::object path = Path(attr_of(m, "_MANIFEST_PATH"));
        if (!cast_to<bool>(pycall_method(path, "is_file"))) {
            weights_error("weights manifest is missing from the package: " + py_str(path));
        }
        doc = read_manifest(path);
        set_attr(m, "_manifest_cache", doc);
    }
    const std::string name = set_name(model_set);
    py::object sets = pycall_method(doc, "get", "sets");
    if (sets.is_none()) {
        sets = py::dict();
    }
    py::str key(name);
    if (!contains(sets, key)) {
        weights_error("unknown model set '" + name + "'. known: " + sorted_list_text(sets));
    }
    return sets[key];
}

py::object modules_of(py::object set_entry) {
    py::object mods = pycall_method(set_entry, "get", "modules");
    return mods.is_none() ? py::object(py::dict()) : mods;
}

py::object module_files(py::object module, py::object model_set) {
    py::object mods = modules_of(call("manifest", model_set));
    if (!contains(mods, module)) {
        weights_error("unknown module '" + py_str(module) + "'. known: " + sorted_list_text(mods));
    }
    return item_of(mods[module], "files");
}

py::object module_files_for(py::object module, py::object needs, py::object model_set) {
    py::object files = call("module_files", module, model_set);
    if (needs.is_none()) {
        return files;
    }
    py::dict out;
    py::str need_text(py_str(needs));
    for (py::handle item : pycall_method(files, "items")) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::object spec = kv[1];
        if (!contains(spec, "needs")) {
            out[kv[0]] = spec;
            continue;
        }
        py::object mark = item_of(spec, "needs");
        if (!mark.is_none() && py_equal(mark, need_text)) {
            out[kv[0]] = spec;
        }
    }
    return out;
}

py::object module_size(py::object module, py::object needs, py::object model_set) {
    py::object files = call("module_files_for", module, needs, model_set);
    // Summed as Python numbers: many large sizes never wrap around.
    py::object total = py::int_(0);
    for (py::handle spec : pycall_method(files, "values")) {
        // A size not known yet (null) counts as nothing, as an absent one does.
        py::object size = pycall_method(spec, "get", "size");
        if (!size.is_none()) {
            total = total + py_int_exact(size);
        }
    }
    return total;
}

py::list known_modules(py::object model_set) {
    py::object mods = modules_of(call("manifest", model_set));
    return pycall_method(self_module("builtins"), "sorted", mods);
}

py::object cache_dir(py::object module, py::object model_set) {
    const std::string set = set_name(model_set);
    const std::string mod = py_str(module);
    check_component("model set", set);
    check_component("module name", mod);
    py::object root = Path(pycall_method(self_module("lorsa.homepaths"), "cache_dir"));
    return pycall_method(root, "joinpath", "models", set, mod);
}

py::list search_paths(py::object module, py::object filename, py::object model_set) {
    const std::string mod = py_str(module);
    const std::string file = py_str(filename);
    check_component("module name", mod);
    check_component("file name", file);
    py::object root = Path(pycall_method(self_module("lorsa.config"), "weights_root"));
    py::list out;
    out.append(pycall_method(root, "joinpath", mod, file));
    out.append(pycall_method(call("cache_dir", module, model_set), "joinpath", file));
    return out;
}

py::object model_path(py::object module, py::object filename, py::object model_set) {
    py::object candidates = call("search_paths", module, filename, model_set);
    py::object found = first_present(candidates);
    if (!found.is_none()) {
        return found;
    }
    const std::string mod = py_str(module);
    std::string msg = "'" + mod + "' weights not found: " + py_str(filename) + "\n        looked in:";
    for (py::handle c : candidates) {
        msg += "\n          " + py_str(c);
    }
    msg += "\n        fix: lorsa models download --module " + mod;
    msg += "\n          or lorsa models import <folder>";
    not_found(msg);
}

bool available(py::object module, py::object filename, py::object model_set) {
    // A name that could only point outside the weights folders finds nothing.
    if (!is_component(py_str(module)) || !is_component(py_str(filename)) || !is_component(set_name(model_set))) {
        return false;
    }
    return !first_present(call("search_paths", module, filename, model_set)).is_none();
}

py::dict status(py::object model_set) {
    py::dict out;
    for (py::handle module : call("known_modules", model_set)) {
        py::object mod = py::reinterpret_borrow<py::object>(module);
        py::list rows;
        bool ready = true;
        for (py::handle item : pycall_method(call("module_files", mod, model_set), "items")) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object found = first_present(call("search_paths", mod, kv[0], model_set));
            py::dict row;
            set_item(row, "name", kv[0]);
            set_item(row, "size", pycall_method(kv[1], "get", "size"));
            set_item(row, "present", py::bool_(!found.is_none()));
            set_item(row, "path", found.is_none() ? py::object(py::none()) : py::object(py::str(py_str(found))));
            ready = ready && !found.is_none();
            rows.append(row);
        }
        py::dict entry;
        set_item(entry, "ready", py::bool_(ready));
        set_item(entry, "files", rows);
        out[mod] = entry;
    }
    return out;
}

// The folder of this module's shared object, links resolved.
std::string module_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    char buf[PATH_MAX];
    std::string file = ::realpath(info.dli_fname, buf) ? std::string(buf) : std::string(info.dli_fname);
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

void init_lookup(py::module_& m) {
    m.def("manifest", &manifest, py::arg("model_set") = py::none(),
          "The set entry of the weights manifest (a map with 'repo', 'tag' and 'modules').\n\n"
          "The manifest file is read and checked once per process; WeightsError when it is missing, damaged\n"
          "(not UTF-8 JSON, or a value of the wrong type: the message names the key) or the set is not listed.");
    m.def("module_files", &module_files, py::arg("module"), py::arg("model_set") = py::none(),
          "Every file of a module as a map from file name to file spec, in manifest order.");
    m.def("module_files_for", &module_files_for, py::arg("module"), py::arg("needs") = py::none(),
          py::arg("model_set") = py::none(),
          "The module's files selected by purpose ('inference' or 'training'); unmarked files always count.");
    m.def("module_size", &module_size, py::arg("module"), py::arg("needs") = py::none(),
          py::arg("model_set") = py::none(), "Total bytes of the selected files of a module, present or not.");
    m.def("known_modules", &known_modules, py::arg("model_set") = py::none(),
          "The module names of a model set, sorted.");
    m.def("cache_dir", &cache_dir, py::arg("module"), py::arg("model_set") = py::none(),
          "The module's cache folder: <user cache>/models/<set>/<module> (not created).");
    m.def("search_paths", &search_paths, py::arg("module"), py::arg("filename"), py::arg("model_set") = py::none(),
          "The two places a model file is looked for: the operator folder, then the cache.");
    m.def("model_path", &model_path, py::arg("module"), py::arg("filename"), py::arg("model_set") = py::none(),
          "Path of a module's model file (operator folder first, then the cache).\n\n"
          "WeightsNotFound lists every place looked in and the commands that provide the file.");
    m.def("available", &available, py::arg("module"), py::arg("filename"), py::arg("model_set") = py::none(),
          "Whether a module's model file stands at one of its search places; never raises.");
    m.def("status", &status, py::arg("model_set") = py::none(),
          "Per module (sorted): 'ready' and one row per file with 'name', 'size', 'present' and 'path'.");
}

}  // namespace lorsa::weights

namespace w = lorsa::weights;
namespace py = pybind11;

PYBIND11_MODULE(weights, m) {
    m.doc() = "Model weights manager: manifest, lookup, verified downloads, archives, import and purge";
    py::object base = lorsa::make_error(m, "WeightsError", PyExc_RuntimeError,
                                        "A model file could not be found or provided: the manifest is missing or\n"
                                        "names no such set or module, a download or import failed, or the disk\n"
                                        "has too little room. The base of the module's other errors.");
    lorsa::make_error(m, "WeightsNotFound", base,
                      "A model file stands at none of its search places; the message lists them and the\n"
                      "commands that provide the file.");
    lorsa::make_error(m, "ChecksumMismatch", base,
                      "A file's size or SHA-256 digest differs from the manifest (a damaged or foreign file).");

    m.attr("MODEL_SET") = "v1";
    m.attr("_MANIFEST_PATH") = py::module_::import("pathlib").attr("Path")(
        py::module_::import("os").attr("fsdecode")(py::bytes(w::module_folder())))
        .attr("joinpath")("data", "weights_manifest.json");
    m.attr("_RESUME_MIN") = 268435456LL;
    m.attr("_manifest_cache") = py::none();

    w::init_lookup(m);
    w::init_transfer(m);
    w::init_archive(m);
    w::init_provision(m);
}
