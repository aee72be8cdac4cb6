// Inspection bases of the host package: BaseInspector and ModelState.
#include "lorsa/inspection/base.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

ModelState make_state(std::string module, std::string product_id, double threshold, py::object params) {
    ModelState s;
    s.module = std::move(module);
    s.product_id = std::move(product_id);
    s.threshold = threshold;
    s.params = params.is_none() ? py::dict() : params;
    return s;
}

}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() = "Inspection bases: BaseInspector (teach/inspect) and ModelState (the taught state)";
    py::module_::import(kSchemasModule);

    py::class_<ModelState>(m, "ModelState", py::dynamic_attr(),
                           "What teaching one inspection module leaves for one product.")
        .def(py::init(&make_state), py::arg("module"), py::arg("product_id") = "unknown",
             py::arg("threshold") = 0.0, py::arg("params") = py::none())
        .def_readwrite("module", &ModelState::module)
        .def_readwrite("product_id", &ModelState::product_id)
        .def_readwrite("threshold", &ModelState::threshold)
        .def_readwrite("params", &ModelState::params)
        .def("to_dict", &ModelState::to_dict,
             "The state as a plain map (module, product_id, threshold, params) for keeping as JSON.")
        .def_static(
            "from_dict",
            [](py::handle d) {
                py::object product_id = param(d, "product_id", py::str("unknown"));
                py::object threshold = param(d, "threshold", py::float_(0.0));
                return make_state(py_str(d[py::str("module")]),
                                  product_id.is_none() ? std::string("unknown") : py_str(product_id),
                                  threshold.is_none() ? 0.0 : py_float(threshold), param(d, "params"));
            },
            py::arg("d"), "A state from a map written by to_dict().")
        .def("__eq__",
             [](const ModelState& a, py::handle other) -> py::object {
                 if (!py::isinstance<ModelState>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const auto& b = other.cast<const ModelState&>();
                 return py::bool_(a.module == b.module && a.product_id == b.product_id && a.threshold == b.threshold &&
                                  a.params.equal(b.params));
             })
        .def("__repr__", [](const ModelState& s) {
            return "ModelState(module=" + py_repr(py::str(s.module)) + ", product_id=" + py_repr(py::str(s.product_id)) +
                   ", threshold=" + py_repr(py::float_(s.threshold)) + ", params=" + py_repr(s.params) + ")";
        });

    py::class_<BaseInspector, PyBaseInspector<>, py::smart_holder>(
        m, "BaseInspector", py::dynamic_attr(),
        "Base of every inspection module: a class attribute `name` (the registry key), teach() and inspect().")
        .def(py::init<>())
        .def("teach", LORSA_OWN(BaseInspector, teach), py::arg("images"), py::arg("config"),
             "Teach from good sample frames (possibly none) and the product's settings; returns a ModelState.")
        .def("inspect", own_inspect<BaseInspector>(), py::arg("image"), py::arg("model_state"), py::kw_only(),
             py::arg("with_overlay") = true,
             "Judge one frame with the taught state (None inspects as untaught); returns an InspectionResult.");
    m.attr("BaseInspector").attr("name") = "";  // every module class sets its own
}
