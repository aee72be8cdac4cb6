// Result-sink layer: the sink base and the layer's error.
#include "lorsa/_native/bases.hpp"

using namespace lorsa;

// Exposes the sink base to Python, so that sinks written in either language share one interface.
// The module holds no delivery logic: it binds the C++ base's methods and adds a check_params that
// accepts everything, which a subclass replaces by defining its own under that name.
PYBIND11_MODULE(base, m) {
    m.doc() = "Result-sink base: ResultSink, SinkError";
    // Built on RuntimeError, so a caller that catches RuntimeError also catches a sink failure.
    make_error(m, "SinkError", PyExc_RuntimeError,
               "A result sink cannot reach its peer (a PLC, a relay, a ledger) or the peer refused the result.");

    // PyResultSink is the trampoline that lets a C++ virtual call reach a Python override.
    // dynamic_attr gives instances a __dict__; without it, setting an undeclared attribute on a
    // plain ResultSink would raise AttributeError.
    py::class_<ResultSink, PyResultSink<>, py::smart_holder>(
        m, "ResultSink",
        "Base of every result sink: it hands each InspectionResult to the line (a PLC, a relay, a log).\n\n"
        "params is the configuration map (empty when None). Subclasses implement send();\n"
        "failures raise SinkError.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("open", LORSA_OWN(ResultSink, open), "Connects to the peer; SinkError when it cannot.")
        .def("close", LORSA_OWN(ResultSink, close), "Releases the connection; safe to call twice.")
        .def("send", LORSA_OWN(ResultSink, send), py::arg("result"), py::arg("context"),
             "Delivers one InspectionResult; context is a dict about the frame (product_id, image).\n"
             "SinkError when the peer cannot take it.")
        // Called from Python only (the I/O factory checks every sink it builds).
        .def(
            "check_params", [](ResultSink&) {},
            "Check the settings in params without any I/O, so that a sink whose settings can never\n"
            "work is refused when it is built: ValueError or TypeError naming the setting. The base\n"
            "class accepts every map.")
        .def_readwrite("params", &ResultSink::params, "The sink's configuration map.");
}
