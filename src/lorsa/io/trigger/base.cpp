// Trigger layer of the host package: trigger bases and the layer's error.
#include "lorsa/_native/bases.hpp"

namespace py = pybind11;
using namespace lorsa;

PYBIND11_MODULE(base, m) {
    m.doc() = "Trigger bases: TriggerSource, CameraCoupledTrigger, TriggerError";
    py::module_::import(kSchemasModule);  // TriggerEvent
    make_error(m, "TriggerError");

    py::class_<TriggerSource, PyTriggerSource<>, py::smart_holder>(m, "TriggerSource", py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("open", LORSA_OWN(TriggerSource, open))
        .def("close", LORSA_OWN(TriggerSource, close))
        .def("stop", LORSA_OWN(TriggerSource, stop))
        .def("wait_for_trigger", LORSA_OWN(TriggerSource, wait_for_trigger))
        .def("_next_event", LORSA_OWN(TriggerSource, _next_event), py::arg("meta") = py::none())
        .def_readwrite("params", &TriggerSource::params)
        .def_readwrite("_stop", &TriggerSource::_stop);

    py::class_<CameraCoupledTrigger, TriggerSource, PyCameraCoupledTrigger<>, py::smart_holder>(
        m, "CameraCoupledTrigger", py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("bind_camera", LORSA_OWN(CameraCoupledTrigger, bind_camera), py::arg("camera"))
        .def("wait_for_trigger", LORSA_OWN(CameraCoupledTrigger, wait_for_trigger))
        .def_readwrite("_camera", &CameraCoupledTrigger::_camera);
}
