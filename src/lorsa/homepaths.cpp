// Per-user cache, data and configuration folders, with LORSA_* overrides and the legacy
// QUELBRANT_* fallback.
//
// The folder rules are a fixed contract: an installed copy must keep finding its files
// across updates, so they are spelled out here rather than taken from a platform-folder
// library. Every call reads sys.platform, os.environ and the module's own attributes
// afresh, so a changed variable (or a patched attribute) takes effect at the next call.
// Paths are pathlib objects built with Python's own path rules.
#include "lorsa/_native/support.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.homepaths";

py::object Path(py::handle p) { return pycall_method(self_module("pathlib"), "Path", p); }

// os.environ.get(name): the variable's text, or None when unset.
py::object getenv_py(py::handle name) {
    return pycall_method(attr_of(self_module("os"), "environ"), "get", name);
}

// Set and not the empty text (an empty variable counts as unset).
bool present(const py::object& v) { return !v.is_none() && py_len(v) > 0; }

std::string platform() { return py_str(attr_of(self_module("sys"), "platform")); }

// A path-valued override: leading tilde expanded, then made absolute with links followed.
py::object expand_resolve(const py::object& value) {
    py::object expanded = pycall_method(attr_of(self_module("os"), "path"), "expanduser", value);
    return pycall_method(Path(expanded), "resolve");
}

// Path.home(): the platform's own idea of the user's home folder.
py::object home_impl() { return pycall_method(attr_of(self_module("pathlib"), "Path"), "home"); }

// Through the module attribute, so a patched _home is honoured by every rule.
py::object home() { return pycall_method(self_module(kModule), "_home"); }

py::object env_path(const py::str& name) {
    py::object current = getenv_py(py::str("LORSA_") + name);
    if (present(current)) {
        return expand_resolve(current);
    }
    py::object prefix = attr_of(self_module(kModule), "_LEGACY_ENV_PREFIX");
    py::object legacy = getenv_py(prefix + name);
    if (present(legacy)) {
        Log::named(kModule).warning("%s%s is deprecated; use LORSA_%s", prefix, name, name);
        return expand_resolve(legacy);
    }
    return py::none();
}

py::object xdg(const py::str& var, const py::str& dflt) {
    py::object value = getenv_py(var);
    if (present(value)) {
        py::object p = Path(value);
        if (cast_to<bool>(pycall_method(p, "is_absolute"))) {
            return p;  // taken as given: the XDG rules want it absolute and unexpanded
        }
    }
    return pycall_method(home(), "joinpath", dflt);
}

// Windows base folder: the variable's value as given, else home joined with the fallback.
py::object windows_base(const char* var, const char* fallback) {
    py::object value = getenv_py(py::str(var));
    if (present(value)) {
        return Path(value);
    }
    return pycall_method(home(), "joinpath", "AppData", fallback);
}

py::object call_env_path(const char* name) { return pycall_method(self_module(kModule), "env_path", name); }
py::object call_xdg(const char* var, const char* dflt) { return pycall_method(self_module(kModule), "_xdg", var, dflt); }

py::object cache_dir() {
    py::object override_ = call_env_path("CACHE_DIR");
    if (!override_.is_none()) {
        return override_;  // names the cache folder itself
    }
    py::object app = attr_of(self_module(kModule), "APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return pycall_method(windows_base("LOCALAPPDATA", "Local"), "joinpath", app, "Cache");
    }
    if (plat == "darwin") {
        return pycall_method(home(), "joinpath", "Library", "Caches", app);
    }
    return pycall_method(call_xdg("XDG_CACHE_HOME", ".cache"), "joinpath", app);
}

py::object data_dir() {
    py::object app = attr_of(self_module(kModule), "APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return pycall_method(windows_base("LOCALAPPDATA", "Local"), "joinpath", app);
    }
    if (plat == "darwin") {
        return pycall_method(home(), "joinpath", "Library", "Application Support", app);
    }
    return pycall_method(call_xdg("XDG_DATA_HOME", ".local/share"), "joinpath", app);
}

py::object config_dir() {
    py::object override_ = call_env_path("CONFIG_DIR");
    if (!override_.is_none()) {
        return override_;  // names the configuration folder itself
    }
    py::object app = attr_of(self_module(kModule), "APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return pycall_method(windows_base("APPDATA", "Roaming"), "joinpath", app);
    }
    if (plat == "darwin") {
        return pycall_method(home(), "joinpath", "Library", "Application Support", app);
    }
    return pycall_method(call_xdg("XDG_CONFIG_HOME", ".config"), "joinpath", app);
}

// A checkout keeps this module at <root>/src/lorsa/; an installed copy has no
// pyproject.toml two levels above its folder.
py::object source_tree_root() {
    py::object file = pycall_method(Path(attr_of(self_module(kModule), "__file__")), "resolve");
    py::object parents = attr_of(file, "parents");
    if (py_len(parents) < 3) {
        return py::none();  // too close to the file-system root to be a checkout
    }
    py::object root = item_of(parents, py::int_(2));
    if (cast_to<bool>(pycall_method(pycall_method(root, "joinpath", "pyproject.toml"), "is_file"))) {
        return root;
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(homepaths, m) {
    m.doc() =
        "Per-user cache, data and configuration folders of the platform (XDG on Linux), with the\n"
        "environment overrides LORSA_CACHE_DIR and LORSA_CONFIG_DIR. Nothing here creates a folder.";
    m.attr("APP_NAME") = "lorsa";
    m.attr("_LEGACY_ENV_PREFIX") = "QUELBRANT_";

    m.def("env_path", &env_path, py::arg("name"),
          "The path in LORSA_<name> (or the legacy QUELBRANT_<name>, with a warning), a leading ~ expanded\n"
          "and resolved to an absolute pathlib.Path; None when neither is set (or set empty).");
    m.def("_home", &home_impl, "The current user's home folder.");
    m.def("_xdg", &xdg, py::arg("var"), py::arg("default"),
          "$var when it holds an absolute path, else the home folder joined with `default`.");
    m.def("cache_dir", &cache_dir, "The per-user cache folder as a pathlib.Path: LORSA_CACHE_DIR, else the platform's (never created).");
    m.def("data_dir", &data_dir, "The per-user data folder as a pathlib.Path (never created).");
    m.def("config_dir", &config_dir,
          "The per-user configuration folder as a pathlib.Path: LORSA_CONFIG_DIR, else the platform's (never created).");
    m.def("source_tree_root", &source_tree_root,
          "The development checkout's top folder when running from one, else None.");
}
