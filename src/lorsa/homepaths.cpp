// Per-user cache, data and configuration folders, with LORSA_* overrides and the legacy
// QUELBRANT_* fallback.
//
// The folder rules are a fixed contract: an installed copy must keep finding its files
// across updates, so they are spelled out here rather than taken from a platform-folder
// library. Every call reads sys.platform, os.environ and the module's own attributes
// afresh, so a changed variable (or a patched attribute) takes effect at the next call.
// Paths are pathlib objects built with Python's own path rules.
#include "lorsa/_native/support.hpp"

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.homepaths";

Ref Path(const Ref& p) { return self_module("pathlib").method("Path", p); }

// os.environ.get(name): the variable's text, or None when unset.
Ref getenv_py(const Ref& name) {
    return attr_of(self_module("os"), "environ").method("get", name);
}

// Set and not the empty text (an empty variable counts as unset).
bool present(const Ref& v) { return !v.is_none() && v.len() > 0; }

std::string platform() { return py_str(attr_of(self_module("sys"), "platform")); }

// A path-valued override: leading tilde expanded, then made absolute with links followed.
Ref expand_resolve(const Ref& value) {
    Ref expanded = attr_of(self_module("os"), "path").method("expanduser", value);
    return Path(expanded).method("resolve");
}

// Path.home(): the platform's own idea of the user's home folder.
Ref home_impl() { return attr_of(self_module("pathlib"), "Path").method("home"); }

// Through the module attribute, so a patched _home is honoured by every rule.
Ref home() { return self_module(kModule).method("_home"); }

Ref env_path(const Str& name) {
    Ref current = getenv_py(py_add(new_str("LORSA_"), name));
    if (present(current)) {
        return expand_resolve(current);
    }
    Ref prefix = attr_of(self_module(kModule), "_LEGACY_ENV_PREFIX");
    Ref legacy = getenv_py(py_add(prefix, name));
    if (present(legacy)) {
        Log::named(kModule).warning("%s%s is deprecated; use LORSA_%s", prefix, name, name);
        return expand_resolve(legacy);
    }
    return none();
}

Ref xdg(const Str& var, const Str& dflt) {
    Ref value = getenv_py(var);
    if (present(value)) {
        Ref p = Path(value);
        if (p.method("is_absolute").to<bool>()) {
            return p;  // taken as given: the XDG rules want it absolute and unexpanded
        }
    }
    return home().method("joinpath", dflt);
}

// Windows base folder: the variable's value as given, else home joined with the fallback.
Ref windows_base(const char* var, const char* fallback) {
    Ref value = getenv_py(new_str(var));
    if (present(value)) {
        return Path(value);
    }
    return home().method("joinpath", "AppData", fallback);
}

Ref call_env_path(const char* name) { return self_module(kModule).method("env_path", name); }
Ref call_xdg(const char* var, const char* dflt) { return self_module(kModule).method("_xdg", var, dflt); }

Ref cache_dir() {
    Ref override_ = call_env_path("CACHE_DIR");
    if (!override_.is_none()) {
        return override_;  // names the cache folder itself
    }
    Ref app = attr_of(self_module(kModule), "APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return windows_base("LOCALAPPDATA", "Local").method("joinpath", app, "Cache");
    }
    if (plat == "darwin") {
        return home().method("joinpath", "Library", "Caches", app);
    }
    return call_xdg("XDG_CACHE_HOME", ".cache").method("joinpath", app);
}

Ref data_dir() {
    Ref app = attr_of(self_module(kModule), "APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return windows_base("LOCALAPPDATA", "Local").method("joinpath", app);
    }
    if (plat == "darwin") {
        return home().method("joinpath", "Library", "Application Support", app);
    }
    return call_xdg("XDG_DATA_HOME", ".local/share").method("joinpath", app);
}

Ref config_dir() {
    Ref override_ = call_env_path("CONFIG_DIR");
    if (!override_.is_none()) {
        return override_;  // names the configuration folder itself
    }
    Ref app = attr_of(self_module(kModule), "APP_NAME");
    const std::string plat = platform();
    if (plat == "win32") {
        return windows_base("APPDATA", "Roaming").method("joinpath", app);
    }
    if (plat == "darwin") {
        return home().method("joinpath", "Library", "Application Support", app);
    }
    return call_xdg("XDG_CONFIG_HOME", ".config").method("joinpath", app);
}

// A checkout keeps this module at <root>/src/lorsa/; an installed copy has no
// pyproject.toml two levels above its folder.
Ref source_tree_root() {
    Ref file = Path(attr_of(self_module(kModule), "__file__")).method("resolve");
    Ref parents = file.getattr("parents");
    if (parents.len() < 3) {
        return none();  // too close to the file-system root to be a checkout
    }
    Ref root = parents.item(2LL);
    if (root.method("joinpath", "pyproject.toml").method("is_file").to<bool>()) {
        return root;
    }
    return none();
}

}  // namespace

PYBIND11_MODULE(homepaths, m) {
    m.doc() =
        "Per-user cache, data and configuration folders of the platform (XDG on Linux), with the\n"
        "environment overrides LORSA_CACHE_DIR and LORSA_CONFIG_DIR. Nothing here creates a folder.";
    set_attr(m, "APP_NAME", new_str("lorsa"));
    set_attr(m, "_LEGACY_ENV_PREFIX", new_str("QUELBRANT_"));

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
