// The application context: the server process's one owner of its site configuration,
// product store, record store, inspection service and run engine.
//
// The package's classes and configuration calls are module attributes taken from their
// modules at load time and looked up at call time, so callers (and tests) can swap them.
#include "lorsa/_native/support.hpp"

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.appwiring";

Ref self() { return self_module(kModule); }


[[noreturn]] void not_initialised() { raise(PyExc_RuntimeError, "configuration is not initialised"); }

class AppContext {
public:
    Ref config = none();
    Ref products = none();
    Ref record_vault = none();
    Ref inspection = none();
    Ref engine = none();

    void init(const Ref& self_obj) {
        self_module("lorsa.inspection.registry").method("load_builtin_modules");
        config = self().method("load_config");
        self_obj.method("_bind_stores");
        build_engine();
    }

    // All three stores are built before any is assigned: a failure on the way leaves the
    // context with the three it had, never with stores of two different roots.
    void bind_stores() {
        if (config.is_none()) {
            raise(PyExc_AssertionError, "_bind_stores: the configuration is not loaded");
        }
        Ref m = self();
        Ref root = config.getattr("artifacts_dir");
        Ref new_products = m.method("ProductStore", root);
        Ref new_vault = m.method("RecordVault", root);
        Ref new_inspection = m.method("InspectionService", new_products, root);
        products = new_products;
        record_vault = new_vault;
        inspection = new_inspection;
    }

    Ref update_io(const Ref& io) {
        if (config.is_none()) {
            not_initialised();
        }
        Dict raw = raw_copy();
        raw.set_item("io", io);
        Ref path = save_and_reload(raw);
        if (!engine.is_none()) {
            engine.method("update_config", config);
        }
        return path;
    }

    Ref update_artifacts_dir(const Ref& self_obj, const Ref& artifacts_dir) {
        if (config.is_none()) {
            not_initialised();
        }
        // The engine's start lock is held from the is-running test to the replacement, and
        // the replaced engine refuses every later start: a run start racing the switch
        // either runs first (and the switch is refused) or is refused itself, so no run
        // is left going on an engine the context no longer holds.
        Ref old = engine;
        Ref lock = !old.is_none() && old.hasattr("start_lock") ? old.getattr("start_lock") : Ref();
        if (lock) {
            lock.method("acquire");  // waits without the GIL, as Python's locks do
        }
        Ref path;
        // The lock is let go of whatever the switch or the retirement raises: a lock left
        // taken would hang every later start on the old engine.
        auto err = caught<PyError>([&] {
            path = switch_root(self_obj, artifacts_dir);
            if (!old.is_none() && !old.is(engine) && old.hasattr("retire")) {
                old.method("retire");
            }
        });
        if (lock) {
            lock.method("release");
        }
        if (err) {
            throw std::move(*err);
        }
        return path;
    }

    void shutdown() {
        if (!engine.is_none() && engine.method("is_running").truth()) {
            engine.method("stop");
        }
    }

private:
    // update_artifacts_dir once the old engine can no longer start a run.
    Ref switch_root(const Ref& self_obj, const Ref& artifacts_dir) {
        if (!engine.is_none() && engine.method("is_running").truth()) {
            raise(PyExc_ValueError, "cannot change the artifacts path while a run is active; stop the run first");
        }
        Ref target = self_module("pathlib").method("Path", artifacts_dir).method("expanduser");
        if (!target.method("is_absolute").truth()) {
            raise(PyExc_ValueError, "artifacts path must be absolute: " + py_str(artifacts_dir));
        }
        target.method("mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
        Dict raw = raw_copy();
        Ref site = raw.method("get", "site");
        if (!site.is_dict()) {
            site = new_dict();
            raw.set_item("site", site);
        }
        site.set_item("artifacts_dir", str_of(target));
        Ref path = save_and_reload(raw);
        self_obj.method("_bind_stores");
        build_engine();
        return path;
    }

    void build_engine() { engine = self().method("RuntimeEngine", config, products, inspection, record_vault); }

    // The loaded site document, to be edited and saved without touching the loaded one.
    Dict raw_copy() const { return as_dict(self_module("copy").method("deepcopy", config.getattr("raw"))); }

    // Saves the whole site document and loads the configuration again; returns the file.
    Ref save_and_reload(const Dict& raw) {
        Ref path = self().method("save_raw", raw);
        config = self().method("load_config");
        return path;
    }
};

}  // namespace

PYBIND11_MODULE(appwiring, m) {
    m.doc() = "The application context: configuration, stores, inspection service and run engine of the server";

    // The host modules this context wires, loaded with it (the inspection registry is
    // loaded when init() runs).
    Ref config = import_module("lorsa.config");
    set_attr(m, "load_config", config.getattr("load_config"));
    set_attr(m, "save_raw", config.getattr("save_raw"));
    set_attr(m, "ProductStore", import_module("lorsa.management.product").getattr("ProductStore"));
    set_attr(m, "RecordVault", import_module("lorsa.management.record_vault").getattr("RecordVault"));
    set_attr(m, "InspectionService", import_module("lorsa.inspection.service").getattr("InspectionService"));
    set_attr(m, "RuntimeEngine", import_module("lorsa.runtime.engine").getattr("RuntimeEngine"));

    py::class_<AppContext>(m, "AppContext", py::dynamic_attr(),
                           "Owns the loaded site configuration, the three stores on one artifacts root and the engine.")
        .def(py::init<>())
        .def_readwrite("config", &AppContext::config, "The loaded site configuration (`lorsa.config.SiteConfig`), or None before init().")
        .def_readwrite("products", &AppContext::products, "The product store on the artifacts root, or None before init().")
        .def_readwrite("record_vault", &AppContext::record_vault,
                       "The record store (`RecordVault`) on the artifacts root, or None before init().")
        .def_readwrite("inspection", &AppContext::inspection,
                       "The inspection service over the product store, or None before init().")
        .def_readwrite("engine", &AppContext::engine, "The run engine built on the stores, or None before init().")
        .def(
            "init", [](const Ref& self_obj) { self_obj.to<AppContext&>().init(self_obj); },
            "Registers the built-in inspection modules, loads the site configuration, binds the stores on its\n"
            "artifacts root and builds the run engine. Raises what loading the configuration raises.")
        .def("_bind_stores", &AppContext::bind_stores,
             "Builds the product store, record store and inspection service on the configured artifacts root.")
        .def("update_io", &AppContext::update_io, py::arg("io"),
             "Replaces the site's io section with `io` (a dict), saves the site file, reloads the configuration and\n"
             "hands it to the engine; returns the path of the file written. Raises RuntimeError before init().")
        .def(
            "update_artifacts_dir",
            [](const Ref& self_obj, const Ref& artifacts_dir) {
                return self_obj.to<AppContext&>().update_artifacts_dir(self_obj, artifacts_dir);
            },
            py::arg("artifacts_dir"),
            "Moves the context to the absolute folder `artifacts_dir` (made if missing): saves it in the site file,\n"
            "builds new stores and a new engine, and returns the path of the file written. Raises ValueError for a\n"
            "relative path or while a run is active, RuntimeError before init().")
        .def("shutdown", &AppContext::shutdown, "Stops the engine if a run is active; the stores stay as they are.");

    set_attr(m, "_ctx", to_python(AppContext()));
    m.def(
        "get_context", []() -> Ref { return attr_of(self(), "_ctx"); },
        "The process's one application context (an `AppContext`, empty until its init() runs).");
}
