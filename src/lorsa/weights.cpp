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

Ref self() { return self_module(kModule); }

// The error classes are named by text here and created under the same names in the module body at
// the end. Callers rely on these helpers to throw: model_path, for one, ends in not_found with no
// return after it.
void weights_error(const std::string& msg) { raise(kModule, "WeightsError", msg); }
void not_found(const std::string& msg) { raise(kModule, "WeightsNotFound", msg); }
void checksum_mismatch(const std::string& msg) { raise(kModule, "ChecksumMismatch", msg); }

// The key is the path to the bad value and `what` finishes the sentence, as in "sets['v1']['repo']
// must be text, not 5". The file name is read from _MANIFEST_PATH at the time of the error, so it
// follows a changed path.
void manifest_error(const std::string& key, const std::string& what) {
    weights_error("weights manifest " + py_str(self().getattr("_MANIFEST_PATH")) + ": " + key + " " + what);
}

void throw_py(const Ref& exc) { raise_object(exc); }

// Python picks the OSError subclass from the number, so ENOENT arrives as FileNotFoundError. The
// error number is a parameter, which lets a caller save errno before other calls overwrite it.
void raise_os(int err, const Ref& filename) {
    Ref OSError = self_module("builtins").getattr("OSError");
    throw_py(filename.is_none() ? OSError(err, std::strerror(err)) : OSError(err, std::strerror(err), filename));
}

// An empty handle reports an ordinary failure and so stays distinct from a method that returned
// None. Errors that are not ordinary are passed on, not swallowed.
Ref call_or_empty(const Ref& obj, const char* name) {
    Ref r;
    if (auto failed = caught<PyError>([&] { r = obj.method(name); })) {
        if (!is_ordinary(*failed)) {
            throw *failed;
        }
        return Ref();
    }
    return r;
}

// None and empty text both select the module's MODEL_SET attribute. It is read at each call, so
// assigning it from Python changes what later calls use.
std::string set_name(const Ref& model_set) {
    if (truthy(model_set)) {
        return py_str(model_set);
    }
    return py_str(self().getattr("MODEL_SET"));
}

// The pairs are gathered before the caller's loop starts, so its body does not run in the middle
// of iterating the map. They keep the map's own order.
std::vector<std::pair<Ref, Ref>> items_of(const Ref& map) {
    std::vector<std::pair<Ref, Ref>> out;
    for (const Ref& kv : map.method("items").elements()) {
        out.emplace_back(kv.item(0LL), kv.item(1LL));
    }
    return out;
}

// True for a name that stays one path element: "model.bin" and "..x" pass, while "", "..", "a/b"
// and "a\b" do not. A NUL is refused because C path calls would stop reading there and see a
// shorter name.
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

// To be called before a name is joined to a folder: pathlib lets an absolute part replace
// everything before it, and ".." would climb out of the folder. The name is quoted through repr,
// so control characters in it show as escapes.
void check_component(const char* what, const std::string& name) {
    if (!is_component(name)) {
        weights_error(std::string("refusing ") + what + " " + quoted(name) +
                      ": it must be a plain name (no folder separators, '..' or empty text)");
    }
}

// fsencode gives the bytes the operating system uses for the name, which on POSIX also covers
// names that are not valid text. The result is a copy and does not depend on the Python object's
// lifetime.
std::string fs_bytes(const Ref& path) {
    Bytes b(self_module("os").method("fsencode", path));
    if (!b.is_bytes()) {
        raise(PyExc_TypeError, "os.fsencode() answered " + b.type_name() + ", not bytes");
    }
    return std::string(b.view());
}

// The inverse of fs_bytes. Path here is the helper function below, not a C++ type.
Ref path_of(const std::string& bytes) { return Path(self_module("os").method("fsdecode", new_bytes(bytes))); }

Ref Path(const Ref& p) { return self_module("pathlib").method("Path", p); }

// stat follows links, so a link to a regular file counts. A failed stat, whether the file is
// absent or a folder cannot be searched, gives false and not an error.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link whose target is gone counts as absent, because stat looks at the target.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The order of the candidates is their priority. A folder standing at a candidate path is passed
// over, and the match is returned as the caller's own path object.
Ref first_present(const Ref& candidates) {
    for (const Ref& c : candidates.elements()) {
        if (is_regular_file(fs_bytes(c))) {
            return c;
        }
    }
    return none();
}

std::string quoted(const std::string& utf8_text) {
    return py_repr(new_bytes(utf8_text).method("decode", "utf-8", "surrogateescape"));
}

// The cut is made on the Python string, so n counts characters and a multi-byte character is not
// split.
std::string text_head(const std::string& utf8_text, long long n) {
    Ref cut = self_module("builtins").method("slice", 0, n);
    return py_str(new_str(utf8_text).item(cut));
}

void err_write(const std::string& text) {
    // Looked up at each write, so a redirected sys.stderr is honoured. Python sets it to None in a
    // process without a console, and the text is then dropped.
    Ref err = self_module("sys").getattr("stderr");
    if (err.is_none()) {
        return;
    }
    err.method("write", new_str(text));
    // Text without a line end could otherwise sit in the stream's buffer, so it is pushed out at
    // once.
    err.method("flush");
}

void err_line(const std::string& text) { err_write(text + "\n"); }

// ---------------------------------------------------------------------------
// Manifest and lookups
// ---------------------------------------------------------------------------

namespace {

// The text of a list of names as Python writes it: ['a', 'b'].
std::string sorted_list_text(const Ref& keys) {
    // Iterating a dict gives its keys, so callers can pass the map itself.
    return py_repr(self_module("builtins").method("sorted", keys));
}

// A value as a message shows it: its repr, cut short; a number of many digits by its length
// (repr itself refuses past 4300 digits).
std::string shown(const Ref& v) {
    // Python's bool is a subclass of int; it is excluded so that a true in the manifest is shown
    // as True.
    if (v.is_int() && !v.is_bool()) {
        const long long bits = py_int(v.method("bit_length"));
        if (bits > 128) {
            // 0.30103 is the base-10 logarithm of 2, which turns bits into decimal digits: 200
            // bits give 60.206, cut to 60, plus 1 is 61 digits.
            return "a number of about " + std::to_string(static_cast<long long>(bits * 0.30103) + 1) + " digits";
        }
    }
    std::string r = py_repr(v);
    // A repr of more than 60 bytes is reduced to its first 57 characters and three dots, which is
    // 60 characters again.
    if (r.size() > 60) {
        r = text_head(r, 57) + "...";
    }
    return r;
}

// Builds the path that error messages show, one step at a time: "sets['v1']" and the key "modules"
// give "sets['v1']['modules']".
std::string key_of(const std::string& parent, const Ref& key) { return parent + "[" + py_repr(key) + "]"; }

// A JSON null counts as absent here, the same as a key that is not there.
bool present(const Ref& map, const char* key) { return !map.method("get", key).is_none(); }

// Every value an operation uses must have the type it is used as: a damaged manifest is one
// WeightsError naming the file and the key, before anything is fetched or written, never a
// KeyError or OverflowError from deep inside an operation.
void check_text(const Ref& map, const std::string& at, const char* key) {
    // An absent or null value passes, so this checks the type and not the presence; required keys
    // need present() first.
    Ref v = map.method("get", key);
    if (!v.is_none() && !v.is_str()) {
        manifest_error(key_of(at, new_str(key)), "must be text, not " + shown(v));
    }
}

void check_size(const Ref& map, const std::string& at) {
    Ref v = map.method("get", "size");
    if (v.is_none()) {
        return;
    }
    // JSON true would pass as an int in Python, so bool is ruled out. The test also refuses 5.0,
    // which is a float.
    const bool whole = v.is_int() && !v.is_bool();
    // The limits are compared as Python numbers because the value may not fit in 64 bits. The type
    // test comes first, so text or a list is not compared with a number, which would raise
    // TypeError.
    if (!whole || v.compare(Py_LT, to_python(0)) || v.compare(Py_GT, to_python(LLONG_MAX))) {
        manifest_error(key_of(at, new_str("size")),
                       "must be a whole number of bytes from 0 to 9223372036854775807, not " + shown(v));
    }
}

// The checks below call get() on the value, so this has to come before them.
void check_map(const Ref& v, const std::string& at, const char* what) {
    if (!v.is_dict()) {
        manifest_error(at, std::string("must be ") + what + ", not " + shown(v));
    }
}

void check_file_spec(const Ref& spec, const std::string& at) {
    check_map(spec, at, "an object (the file's sha256, size, ...)");
    check_text(spec, at, "sha256");
    check_size(spec, at);
    check_text(spec, at, "origin");
    Ref parts = spec.method("get", "parts");
    // 'parts' may be missing or null, but an empty list is accepted too and simply has nothing to
    // check.
    if (!parts.is_none()) {
        const std::string pkey = key_of(at, new_str("parts"));
        if (!parts.is_list()) {
            manifest_error(pkey, "must be a list of parts, not " + shown(parts));
        }
        size_t i = 0;
        for (const Ref& part : parts.elements()) {
            // Parts are numbered from 0, so an error in the second one is reported under
            // ['parts'][1].
            const std::string at_part = pkey + "[" + std::to_string(i++) + "]";
            check_map(part, at_part, "an object (the part's name, sha256 and size)");
            // name and sha256 are required, unlike a file's own sha256. Presence is tested first
            // because check_text lets null through; the part's size remains optional.
            for (const char* key : {"name", "sha256"}) {
                if (!present(part, key)) {
                    manifest_error(at_part, std::string("has no '") + key + "'");
                }
                check_text(part, at_part, key);
            }
            check_size(part, at_part);
        }
    }
    Ref archive = spec.method("get", "archive");
    // Truth decides here, not presence: null, false and an empty object all mean "no archive" and
    // are not checked further. The license below is handled the same way.
    if (truthy(archive)) {
        check_map(archive, key_of(at, new_str("archive")), "an object (where to unpack it)");
        check_text(archive, key_of(at, new_str("archive")), "extract_to");
    }
    Ref license = spec.method("get", "license");
    if (truthy(license)) {
        const std::string lkey = key_of(at, new_str("license"));
        check_map(license, lkey, "an object (its name, source and notice)");
        for (const char* key : {"name", "source", "notice"}) {
            check_text(license, lkey, key);
        }
    }
}

// Walks down from sets to modules to files and stops at the first wrong value. The whole document
// is checked, so damage in one set also blocks the use of the others. A missing 'sets' passes
// here; manifest() then reports the requested set as unknown.
void check_document(const Ref& doc) {
    check_map(doc, "the document", "a JSON object");
    Ref sets = doc.method("get", "sets");
    if (sets.is_none()) {
        return;
    }
    check_map(sets, "'sets'", "an object of model sets");
    for (const auto& [set_key, set_entry] : items_of(sets)) {
        const std::string at_set = "sets" + std::string("[") + py_repr(set_key) + "]";
        check_map(set_entry, at_set, "an object (repo, tag and modules)");
        check_text(set_entry, at_set, "repo");
        check_text(set_entry, at_set, "tag");
        Ref mods = set_entry.method("get", "modules");
        if (mods.is_none()) {
            continue;
        }
        const std::string at_mods = key_of(at_set, new_str("modules"));
        check_map(mods, at_mods, "an object of inspection modules");
        for (const auto& [mod_key, mod_entry] : items_of(mods)) {
            const std::string at_mod = key_of(at_mods, mod_key);
            check_map(mod_entry, at_mod, "an object with the module's 'files'");
            // 'modules' may be left out but 'files' may not, because module_files reads it without
            // a test. A null 'files' gets past this line and is refused by check_map below.
            if (!mod_entry.has("files")) {
                manifest_error(at_mod, "has no 'files'");
            }
            Ref files = mod_entry.item("files");
            const std::string at_files = key_of(at_mod, new_str("files"));
            check_map(files, at_files, "an object of file names");
            for (const auto& [file_key, file_spec] : items_of(files)) {
                check_file_spec(file_spec, key_of(at_files, file_key));
            }
        }
    }
}

// Reads and checks the manifest file; a file that is not UTF-8 JSON of the expected shape is
// a WeightsError naming it (the decoder's error as its cause).
Ref read_manifest(const Ref& path) {
    // The read, the decoding and the parsing share one guarded block, and the type of the error
    // tells afterwards which of them failed.
    Ref doc;
    auto failed = caught<PyError>([&] {
        Ref raw = path.method("read_bytes");
        Ref text = raw.method("decode", "utf-8");
        // json keeps the file's key order, which is the order files are processed in.
        doc = self_module("json").method("loads", text);
    });
    if (failed) {
        std::string why;
        // The order matters: UnicodeDecodeError and JSONDecodeError are both subclasses of
        // ValueError, so the general ValueError test has to come last or it would hide the precise
        // messages.
        if (failed->matches(PyExc_UnicodeDecodeError)) {
            why = "is not UTF-8 text: ";
        } else if (failed->matches(PyExc_RecursionError)) {
            why = "is nested too deep to read: ";
        } else if (failed->matches(self_module("json").getattr("JSONDecodeError"))) {
            why = "is not valid JSON: ";
        } else if (failed->matches(PyExc_ValueError)) {
            why = "cannot be read: ";
        } else {
            // Errors of other kinds, such as an OSError from reading the file, keep their own
            // type.
            throw *failed;
        }
        raise_from(*failed, kModule, "WeightsError", "weights manifest " + py_str(path) + " " + why + error_text(*failed));
    }
    // Runs outside the guarded block, so its WeightsError, which already names the key, is not
    // wrapped a second time.
    check_document(doc);
    return doc;
}

// Returns one set's entry. The cache holds the whole document, so asking for a second set does not
// read the file again.
Ref manifest(const Ref& model_set) {
    Ref m = self();
    Ref doc = m.getattr("_manifest_cache");
    if (doc.is_none()) {
        Ref path = Path(m.getattr("_MANIFEST_PATH"));
        if (!path.method("is_file").to<bool>()) {
            weights_error("weights manifest is missing from the package: " + py_str(path));
        }
        doc = read_manifest(path);
        // Stored after read_manifest has succeeded, so a failed read is not remembered and the
        // next call tries again. Setting _manifest_cache back to None forces a new read.
        m.setattr("_manifest_cache", doc);
    }
    const std::string name = set_name(model_set);
    Ref sets = doc.method("get", "sets");
    if (sets.is_none()) {
        // An empty map sends a manifest without sets to the ordinary "unknown model set" error,
        // with [] as the known names.
        sets = new_dict();
    }
    Str key = new_str(name);
    if (!sets.has(key)) {
        weights_error("unknown model set '" + name + "'. known: " + sorted_list_text(sets));
    }
    return sets.item(key);
}

// A set without modules acts as one with an empty list, so lookups report an unknown module and
// known_modules gives nothing.
Ref modules_of(const Ref& set_entry) {
    Ref mods = set_entry.method("get", "modules");
    return mods.is_none() ? Ref(new_dict()) : mods;
}

Ref module_files(const Ref& module, const Ref& model_set) {
    Ref mods = modules_of(call("manifest", model_set));
    if (!mods.has(module)) {
        weights_error("unknown module '" + py_str(module) + "'. known: " + sorted_list_text(mods));
    }
    // The direct access to 'files' relies on check_document having refused a module without it.
    return mods.item(module).item("files");
}

// With no purpose given the full map is returned; otherwise a new dict is built in the same order.
// For 'inference', a file without a mark and one marked 'inference' are kept, and one marked
// 'training' is dropped.
Ref module_files_for(const Ref& module, const Ref& needs, const Ref& model_set) {
    Ref files = call("module_files", module, model_set);
    if (needs.is_none()) {
        return files;
    }
    Dict out = new_dict();
    Str need_text = new_str(py_str(needs));
    for (const auto& [name, spec] : items_of(files)) {
        if (!spec.has("needs")) {
            out.set_item(name, spec);
            continue;
        }
        // The mark is compared as a value and its type is not checked on loading, so a mark that
        // is not text simply matches no purpose.
        Ref mark = spec.item("needs");
        if (!mark.is_none() && py_equal(mark, need_text)) {
            out.set_item(name, spec);
        }
    }
    return out;
}

Ref module_size(const Ref& module, const Ref& needs, const Ref& model_set) {
    Ref files = call("module_files_for", module, needs, model_set);
    // Summed as Python numbers: many large sizes never wrap around.
    Ref total = to_python(0);
    for (const Ref& spec : files.method("values").elements()) {
        // A size not known yet (null) counts as nothing, as an absent one does.
        Ref size = spec.method("get", "size");
        // The file's own size is what counts; the sizes of its parts are not added, which would
        // count the same bytes twice.
        if (!size.is_none()) {
            total = py_add(total, py_int_exact(size));
        }
    }
    return total;
}

List known_modules(const Ref& model_set) {
    Ref mods = modules_of(call("manifest", model_set));
    return List(self_module("builtins").method("sorted", mods));
}

Ref cache_dir(const Ref& module, const Ref& model_set) {
    // The default set is resolved before the check, so a MODEL_SET assigned from Python is held to
    // the same rule as an argument.
    const std::string set = set_name(model_set);
    const std::string mod = py_str(module);
    check_component("model set", set);
    check_component("module name", mod);
    Ref root = Path(self_module("lorsa.homepaths").method("cache_dir"));
    return root.method("joinpath", "models", set, mod);
}

List search_paths(const Ref& module, const Ref& filename, const Ref& model_set) {
    const std::string mod = py_str(module);
    const std::string file = py_str(filename);
    check_component("module name", mod);
    check_component("file name", file);
    Ref root = Path(self_module("lorsa.config").method("weights_root"));
    List out = new_list();
    // The operator folder comes first, so a hand-placed file wins over a cached one. Its path has
    // no set level, which means that the same file serves whichever set is asked for, while the
    // cache keeps the sets apart.
    out.append(root.method("joinpath", mod, file));
    out.append(call("cache_dir", module, model_set).method("joinpath", file));
    return out;
}

// Looks at the candidates in order and returns the first regular file. The size and digest are not
// compared here.
Ref model_path(const Ref& module, const Ref& filename, const Ref& model_set) {
    Ref candidates = call("search_paths", module, filename, model_set);
    Ref found = first_present(candidates);
    if (!found.is_none()) {
        return found;
    }
    const std::string mod = py_str(module);
    std::string msg = "'" + mod + "' weights not found: " + py_str(filename) + "\n        looked in:";
    // The message lists the same candidates that were just tried, so it cannot differ from the
    // actual search.
    for (const Ref& c : candidates.elements()) {
        msg += "\n          " + py_str(c);
    }
    msg += "\n        fix: lorsa models download --module " + mod;
    msg += "\n          or lorsa models import <folder>";
    not_found(msg);
}

bool available(const Ref& module, const Ref& filename, const Ref& model_set) {
    // A name that could only point outside the weights folders finds nothing.
    if (!is_component(py_str(module)) || !is_component(py_str(filename)) || !is_component(set_name(model_set))) {
        return false;
    }
    return !first_present(call("search_paths", module, filename, model_set)).is_none();
}

// A module is ready when every file listed for it is found, training files included, because the
// list is not filtered by purpose. A module whose 'files' is empty is therefore ready.
Dict status(const Ref& model_set) {
    Dict out = new_dict();
    for (const Ref& mod : call("known_modules", model_set).elements()) {
        List rows = new_list();
        bool ready = true;
        for (const auto& [name, spec] : items_of(call("module_files", mod, model_set))) {
            Ref found = first_present(call("search_paths", mod, name, model_set));
            Dict row = new_dict();
            row.set_item("name", name);
            // None when the manifest gives no size; the file on disk is not measured.
            row.set_item("size", spec.method("get", "size"));
            row.set_item("present", to_python(!found.is_none()));
            row.set_item("path", found.is_none() ? none() : Ref(new_str(py_str(found))));
            ready = ready && !found.is_none();
            rows.append(row);
        }
        Dict entry = new_dict();
        entry.set_item("ready", to_python(ready));
        entry.set_item("files", rows);
        out.set_item(mod, entry);
    }
    return out;
}

// The folder of this module's shared object, links resolved.
std::string module_folder() {
    // dladdr finds the loaded object that contains an address. The address of this very function
    // is used, so the answer is this extension and not the Python executable.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || info.dli_fname == nullptr) {
        return ".";
    }
    char buf[PATH_MAX];
    // If the links cannot be resolved, the name the loader used is kept. For "/opt/x/weights.so"
    // the folder is "/opt/x"; a name without a slash gives ".".
    std::string file = ::realpath(info.dli_fname, buf) ? std::string(buf) : std::string(info.dli_fname);
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

// Registration does not read the manifest; that waits for the first call that needs it, so
// importing the module works even when the file is damaged.
void init_lookup(Module& m) {
    m.def("manifest", &manifest, py::arg("model_set") = none(),
          "The set entry of the weights manifest (a map with 'repo', 'tag' and 'modules').\n\n"
          "The manifest file is read and checked once per process; WeightsError when it is missing, damaged\n"
          "(not UTF-8 JSON, or a value of the wrong type: the message names the key) or the set is not listed.");
    m.def("module_files", &module_files, py::arg("module"), py::arg("model_set") = none(),
          "Every file of a module as a map from file name to file spec, in manifest order.");
    m.def("module_files_for", &module_files_for, py::arg("module"), py::arg("needs") = none(),
          py::arg("model_set") = none(),
          "The module's files selected by purpose ('inference' or 'training'); unmarked files always count.");
    m.def("module_size", &module_size, py::arg("module"), py::arg("needs") = none(),
          py::arg("model_set") = none(), "Total bytes of the selected files of a module, present or not.");
    m.def("known_modules", &known_modules, py::arg("model_set") = none(),
          "The module names of a model set, sorted.");
    m.def("cache_dir", &cache_dir, py::arg("module"), py::arg("model_set") = none(),
          "The module's cache folder: <user cache>/models/<set>/<module> (not created).");
    m.def("search_paths", &search_paths, py::arg("module"), py::arg("filename"), py::arg("model_set") = none(),
          "The two places a model file is looked for: the operator folder, then the cache.");
    m.def("model_path", &model_path, py::arg("module"), py::arg("filename"), py::arg("model_set") = none(),
          "Path of a module's model file (operator folder first, then the cache).\n\n"
          "WeightsNotFound lists every place looked in and the commands that provide the file.");
    m.def("available", &available, py::arg("module"), py::arg("filename"), py::arg("model_set") = none(),
          "Whether a module's model file stands at one of its search places; never raises.");
    m.def("status", &status, py::arg("model_set") = none(),
          "Per module (sorted): 'ready' and one row per file with 'name', 'size', 'present' and 'path'.");
}

}  // namespace lorsa::weights

namespace w = lorsa::weights;
using namespace lorsa;

PYBIND11_MODULE(weights, m) {
    m.doc() = "Model weights manager: manifest, lookup, verified downloads, archives, import and purge";
    // The base is made first because the other two derive from it: catching WeightsError catches
    // them as well, and so does catching RuntimeError.
    Ref base = make_error(m, "WeightsError", PyExc_RuntimeError,
                          "A model file could not be found or provided: the manifest is missing or\n"
                          "names no such set or module, a download or import failed, or the disk\n"
                          "has too little room. The base of the module's other errors.");
    make_error(m, "WeightsNotFound", base,
               "A model file stands at none of its search places; the message lists them and the\n"
               "commands that provide the file.");
    make_error(m, "ChecksumMismatch", base,
               "A file's size or SHA-256 digest differs from the manifest (a damaged or foreign file).");

    // These attributes are shared state that the functions above read back through self(), so
    // values assigned from Python take effect on later calls.
    set_attr(m, "MODEL_SET", new_str("v1"));
    // The manifest is found relative to the extension's resolved folder and does not depend on the
    // working directory, unless that folder could not be determined.
    set_attr(m, "_MANIFEST_PATH", w::path_of(w::module_folder()).method("joinpath", "data", "weights_manifest.json"));
    set_attr(m, "_RESUME_MIN", to_python(268435456LL));
    // None marks the manifest as not read yet, which is what manifest() tests for.
    set_attr(m, "_manifest_cache", none());

    w::init_lookup(m);
    w::init_transfer(m);
    w::init_archive(m);
    w::init_provision(m);
}
