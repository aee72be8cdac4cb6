// The application context: the server process's one owner of its site configuration,
// product store, record store, inspection service and run engine.
//
// The host's classes and configuration calls are module attributes taken from their
// modules at load time and looked up at call time, so the host (and tests) can swap them.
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
        py::module_::import("lorsa.inspection.registry").attr("load_builtin_modules")();
        config = self().attr("load_config")();
        self_obj.attr("_bind_stores")();
        build_engine();
    }

    // All three stores are built before any is assigned: a failure on the way leaves the
    // context with the three it had, never with stores of two different roots.
    void bind_stores() {
        if (config.is_none()) {
            raise(PyExc_AssertionError, "_bind_stores: the configuration is not loaded");
        }
        py::module_ m = self();
        py::object root = config.attr("artifacts_dir");
        py::object new_products = m.attr("ProductStore")(root);
        py::object new_vault = m.attr("RecordVault")(root);
        py::object new_inspection = m.attr("InspectionService")(new_products, root);
        products = new_products;
        record_vault = new_vault;
        inspection = new_inspection;
    }

    py::object update_io(py::object io) {
        if (config.is_none()) {
            not_initialised();
        }
        py::dict raw = raw_copy();
        raw["io"] = io;
        py::object path = save_and_reload(raw);
        if (!engine.is_none()) {
            engine.attr("update_config")(config);
        }
        return path;
    }

    py::object update_artifacts_dir(py::object self_obj, py::object artifacts_dir) {
        if (config.is_none()) {
            not_initialised();
        }
        if (!engine.is_none() && truth(engine.attr("is_running")())) {
            raise(PyExc_ValueError, "cannot change the artifacts path while a run is active; stop the run first");
        }
        py::object target = py::module_::import("pathlib").attr("Path")(artifacts_dir).attr("expanduser")();
        if (!target.attr("is_absolute")().cast<bool>()) {
            raise(PyExc_ValueError, "artifacts path must be absolute: " + py_str(artifacts_dir));
        }
        target.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::dict raw = raw_copy();
        py::object site = raw.attr("get")("site");
        if (!py::isinstance<py::dict>(site)) {
            site = py::dict();
            raw["site"] = site;
        }
        site["artifacts_dir"] = py::str(target);
        py::object path = save_and_reload(raw);
        self_obj.attr("_bind_stores")();
        build_engine();
        return path;
    }

    void shutdown() {
        if (!engine.is_none() && truth(engine.attr("is_running")())) {
            engine.attr("stop")();
        }
    }

private:
    void build_engine() { engine = self().attr("RuntimeEngine")(config, products, inspection, record_vault); }

    // The loaded site document, to be edited and saved without touching the loaded one.
    py::dict raw_copy() const { return py::module_::import("copy").attr("deepcopy")(config.attr("raw")); }

    // Saves the whole site document and loads the configuration again; returns the file.
    py::object save_and_reload(py::dict raw) {
        py::object path = self().attr("save_raw")(raw);
        config = self().attr("load_config")();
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
        .def_readwrite("config", &AppContext::config)
        .def_readwrite("products", &AppContext::products)
        .def_readwrite("record_vault", &AppContext::record_vault)
        .def_readwrite("inspection", &AppContext::inspection)
        .def_readwrite("engine", &AppContext::engine)
        .def(
            "init", [](py::object self_obj) { self_obj.cast<AppContext&>().init(self_obj); },
            "Registers the built-in inspection modules, loads the configuration, binds the stores, builds the engine.")
        .def("_bind_stores", &AppContext::bind_stores,
             "Builds the product store, record store and inspection service on the configured artifacts root.")
        .def("update_io", &AppContext::update_io, py::arg("io"),
             "Saves the site's io section, reloads the configuration and hands it to the engine; returns the file.")
        .def(
            "update_artifacts_dir",
            [](py::object self_obj, py::object artifacts_dir) {
                return self_obj.cast<AppContext&>().update_artifacts_dir(self_obj, artifacts_dir);
            },
            py::arg("artifacts_dir"),
            "Moves the context to a new artifacts root (not during a run): new stores and engine; returns the file.")
        .def("shutdown", &AppContext::shutdown, "Stops a running engine.");

    m.attr("_ctx") = py::cast(AppContext());
    m.def(
        "get_context", []() { return self().attr("_ctx"); }, "The process's one application context.");
}
