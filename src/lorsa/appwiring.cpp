// The application context: the server process's one owner of its site configuration,
// product store, record store, inspection service and run engine.
//
// The package's classes and configuration calls are module attributes taken from their
// modules at load time and looked up at call time, so callers (and tests) can swap them.
#include "lorsa/_native/support.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.appwiring";

py::module_ self() { return self_module(kModule); }

[[noreturn]] void not_initialised() { raise(PyExc_RuntimeError, "configuration is not initialised"); }

class AppContext {
public:
    py::object config = py::none();
    py::object products = py::none();
    py::object record_vault = py::none();
    py::object inspection = py::none();
    py::object engine = py::none();

    void init(py::object self_obj) {
        pycall_method(self_module("lorsa.inspection.registry"), "load_builtin_modules");
        config = pycall_method(self(), "load_config");
        pycall_method(self_obj, "_bind_stores");
        build_engine();
    }

    // All three stores are built before any is assigned: a failure on the way leaves the
    // context with the three it had, never with stores of two different roots.
    void bind_stores() {
        if (config.is_none()) {
            raise(PyExc_AssertionError, "_bind_stores: the configuration is not loaded");
        }
        py::module_ m = self();
        py::object root = attr_of(config, "artifacts_dir");
        py::object new_products = pycall_method(m, "ProductStore", root);
        py::object new_vault = pycall_method(m, "RecordVault", root);
        py::object new_inspection = pycall_method(m, "InspectionService", new_products, root);
        products = new_products;
        record_vault = new_vault;
        inspection = new_inspection;
    }

    py::object update_io(py::object io) {
        if (config.is_none()) {
            not_initialised();
        }
        py::dict raw = raw_copy();
        set_item(raw, "io", io);
        py::object path = save_and_reload(raw);
        if (!engine.is_none()) {
            pycall_method(engine, "update_config", config);
        }
        return path;
    }

    py::object update_artifacts_dir(py::object self_obj, py::object artifacts_dir) {
        if (config.is_none()) {
            not_initialised();
        }
        // The engine's start lock is held from the is-running test to the replacement, and
        // the replaced engine refuses every later start: a run start racing the switch
        // either runs first (and the switch is refused) or is refused itself, so no run
        // is left going on an engine the context no longer holds.
        py::object old = engine;
        py::object lock = !old.is_none() && has_attr(old, "start_lock") ? attr_of(old, "start_lock") : py::object();
        if (lock) {
            pycall_method(lock, "acquire");  // waits without the GIL, as Python's locks do
        }
        py::object path;
        // The lock is let go of whatever the switch or the retirement raises: a lock left
        // taken would hang every later start on the old engine.
        auto err = caught<py::error_already_set>([&] {
            path = switch_root(self_obj, artifacts_dir);
            if (!old.is_none() && !old.is(engine) && has_attr(old, "retire")) {
                pycall_method(old, "retire");
            }
        });
        if (lock) {
            pycall_method(lock, "release");
        }
        if (err) {
            throw std::move(*err);
        }
        return path;
    }

    void shutdown() {
        if (!engine.is_none() && truth(pycall_method(engine, "is_running"))) {
            pycall_method(engine, "stop");
        }
    }

private:
    // update_artifacts_dir once the old engine can no longer start a run.
    py::object switch_root(py::object self_obj, py::object artifacts_dir) {
        if (!engine.is_none() && truth(pycall_method(engine, "is_running"))) {
            raise(PyExc_ValueError, "cannot change the artifacts path while a run is active; stop the run first");
        }
        py::object target = pycall_method(pycall_method(self_module("pathlib"), "Path", artifacts_dir), "expanduser");
        if (!truth(pycall_method(target, "is_absolute"))) {
            raise(PyExc_ValueError, "artifacts path must be absolute: " + py_str(artifacts_dir));
        }
        pycall_method(target, "mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
        py::dict raw = raw_copy();
        py::object site = pycall_method(raw, "get", "site");
        if (!py::isinstance<py::dict>(site)) {
            site = py::dict();
            set_item(raw, "site", site);
        }
        set_item(site, "artifacts_dir", str_of(target));
        py::object path = save_and_reload(raw);
        pycall_method(self_obj, "_bind_stores");
        build_engine();
        return path;
    }

    void build_engine() { engine = pycall_method(self(), "RuntimeEngine", config, products, inspection, record_vault); }

    // The loaded site document, to be edited and saved without touching the loaded one.
    py::dict raw_copy() const { return pycall_method(self_module("copy"), "deepcopy", attr_of(config, "raw")); }

    // Saves the whole site document and loads the configuration again; returns the file.
    py::object save_and_reload(py::dict raw) {
        py::object path = pycall_method(self(), "save_raw", raw);
        config = pycall_method(self(), "load_config");
        return path;
    }
};

}  // namespace

PYBIND11_MODULE(appwiring, m) {
    m.doc() = "The application context: configuration, stores, inspection service and run engine of the server";

    // The host modules this context wires, loaded with it (the inspection registry is
    // loaded when init() runs).
    py::module_ config = py::module_::import("lorsa.config");
    m.attr("load_config") = config.attr("load_config");
    m.attr("save_raw") = config.attr("save_raw");
    m.attr("ProductStore") = py::module_::import("lorsa.management.product").attr("ProductStore");
    m.attr("RecordVault") = py::module_::import("lorsa.management.record_vault").attr("RecordVault");
    m.attr("InspectionService") = py::module_::import("lorsa.inspection.service").attr("InspectionService");
    m.attr("RuntimeEngine") = py::module_::import("lorsa.runtime.engine").attr("RuntimeEngine");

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
            "init", [](py::object self_obj) { cast_to<AppContext&>(self_obj).init(self_obj); },
            "Registers the built-in inspection modules, loads the site configuration, binds the stores on its\n"
            "artifacts root and builds the run engine. Raises what loading the configuration raises.")
        .def("_bind_stores", &AppContext::bind_stores,
             "Builds the product store, record store and inspection service on the configured artifacts root.")
        .def("update_io", &AppContext::update_io, py::arg("io"),
             "Replaces the site's io section with `io` (a dict), saves the site file, reloads the configuration and\n"
             "hands it to the engine; returns the path of the file written. Raises RuntimeError before init().")
        .def(
            "update_artifacts_dir",
            [](py::object self_obj, py::object artifacts_dir) {
                return cast_to<AppContext&>(self_obj).update_artifacts_dir(self_obj, artifacts_dir);
            },
            py::arg("artifacts_dir"),
            "Moves the context to the absolute folder `artifacts_dir` (made if missing): saves it in the site file,\n"
            "builds new stores and a new engine, and returns the path of the file written. Raises ValueError for a\n"
            "relative path or while a run is active, RuntimeError before init().")
        .def("shutdown", &AppContext::shutdown, "Stops the engine if a run is active; the stores stay as they are.");

    m.attr("_ctx") = py::cast(AppContext());
    m.def(
        "get_context", []() -> py::object { return attr_of(self(), "_ctx"); },
        "The process's one application context (an `AppContext`, empty until its init() runs).");
}
