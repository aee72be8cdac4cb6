// Result-sink layer of the host package: the sink base and the layer's error.
#include "lorsa/_native/bases.hpp"

namespace py = pybind11;
using namespace lorsa;

PYBIND11_MODULE(base, m) {
    m.doc() = "Result-sink base: ResultSink, SinkError";
    make_error(m, "SinkError");

    py::class_<ResultSink, PyResultSink<>, py::smart_holder>(m, "ResultSink", py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("open", LORSA_OWN(ResultSink, open))
        .def("close", LORSA_OWN(ResultSink, close))
        .def("send", LORSA_OWN(ResultSink, send), py::arg("result"), py::arg("context"))
        .def_readwrite("params", &ResultSink::params);
}
