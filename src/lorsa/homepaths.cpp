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

py::object Path(py::handle p) { return py::module_::import("pathlib").attr("Path")(p); }

// os.environ.get(name): the variable's text, or None when unset.
py::object getenv_py(py::handle name) {
    return py::module_::import("os").attr("environ").attr("get")(name);
}

// Set and not the empty text (an empty variable counts as unset).
bool present(const py::object& v) { return !v.is_none() && py::len(v) > 0; }

std::string platform() { return py::str(py::module_::import("sys").attr("platform")); }

// A path-valued override: leading tilde expanded, then made absolute with links followed.
py::object expand_resolve(const py::object& value) {
    py::object expanded = py::module_::import("os").attr("path").attr("expanduser")(value);
    return Path(expanded).attr("resolve")();
}

// Path.home(): the platform's own idea of the user's home folder.
py::object home_impl() { return py::module_::import("pathlib").attr("Path").attr("home")(); }

// Through the module attribute, so a patched _home is honoured by every rule.
py::object home() { return self_module(kModule).attr("_home")(); }

py::object env_path(const py::str& name) {
    py::object current = getenv_py(py::str("LORSA_") + name);
    if (present(current)) {
        return expand_resolve(current);
    }
    py::object prefix = self_module(kModule).attr("_LEGACY_ENV_PREFIX");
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
        if (p.attr("is_absolute")().cast<bool>()) {
            return p;  // taken as given: the XDG rules want it absolute and unexpanded
        }
    }
    return home().attr("joinpath")(dflt);
}

// Windows base folder: the variable's value as given, else home joined with the fallback.
py::object windows_base(const char* var, const char* fallback) {
    py::object value = getenv_py(py::str(var));
    if (present(value)) {
        return Path(value);
    }
    return home().attr("joinpath")("AppData", fallback);
}

py::object call_env_path(const char* name) { return self_module(kModule).attr("env_path")(name); }
py::object call_xdg(const char* var, const char* dflt) { return self_module(kModule).attr("_xdg")(var, dflt); }

py::object cache_dir() {
    py::object override_ = call_env_path("CACHE_DIR");
    if (!override_.is_none()) {
        return override_;  // names the cache folder itself
    }
    py::object app = self_module(kModule).attr("APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return windows_base("LOCALAPPDATA", "Local").attr("joinpath")(app, "Cache");
    }
    if (plat == "darwin") {
        return home().attr("joinpath")("Library", "Caches", app);
    }
    return call_xdg("XDG_CACHE_HOME", ".cache").attr("joinpath")(app);
}

py::object data_dir() {
    py::object app = self_module(kModule).attr("APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return windows_base("LOCALAPPDATA", "Local").attr("joinpath")(app);
    }
    if (plat == "darwin") {
        return home().attr("joinpath")("Library", "Application Support", app);
    }
    return call_xdg("XDG_DATA_HOME", ".local/share").attr("joinpath")(app);
}

py::object config_dir() {
    py::object override_ = call_env_path("CONFIG_DIR");
    if (!override_.is_none()) {
        return override_;  // names the configuration folder itself
    }
    py::object app = self_module(kModule).attr("APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return windows_base("APPDATA", "Roaming").attr("joinpath")(app);
    }
    if (plat == "darwin") {
        return home().attr("joinpath")("Library", "Application Support", app);
    }
    return call_xdg("XDG_CONFIG_HOME", ".config").attr("joinpath")(app);
}

// A checkout keeps this module at <root>/src/lorsa/; an installed copy has no
// pyproject.toml two levels above its folder.
py::object source_tree_root() {
    py::object file = Path(self_module(kModule).attr("__file__")).attr("resolve")();
    py::object parents = file.attr("parents");
    if (py::len(parents) < 3) {
        return py::none();  // too close to the file-system root to be a checkout
    }
    py::object root = parents[py::int_(2)];
    if (root.attr("joinpath")("pyproject.toml").attr("is_file")().cast<bool>()) {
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
