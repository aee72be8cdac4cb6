// OK/NG output sink: every verdict sets an OK pin and an NG pin, OK pin first. No
// output device is driven; each pin write is one debug line.
#include "lorsa/_native/bases.hpp"
#include "lorsa/_native/param_convert.hpp"

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.sink.relay_sink";
constexpr const char* kOwner = "RelaySinkSink";

// int(params[key]), kept as a Python int so pin numbers have no range limit.
Ref pin_number(const Ref& params, const char* key, long dflt) {
    return conv::int_of(kOwner, conv::param_subject(key), params.get(key, to_python(dflt)), "an integer pin number");
}

class RelaySinkSink : public ResultSink {
public:
    using ResultSink::ResultSink;

    void send(Ref result, Ref context) override {
        // Both conversions come before the first write, so a bad pin writes nothing.
        Ref ok_pin = pin_number(params, "ok_pin", 0);
        Ref ng_pin = pin_number(params, "ng_pin", 1);
        Ref verdict = result.getattr("verdict");
        const bool ok = verdict.equals(to_py(Verdict::OK));
        // Any verdict other than OK (ERROR included) counts as NG.
        _set_pin(ok_pin, to_python(ok));
        _set_pin(ng_pin, to_python(!ok));
    }

    // Both pins read as send() reads them, before any I/O: a pin that is no integer would
    // fail every result of the run.
    void check_params() {
        for (const char* key : {"ok_pin", "ng_pin"}) {
            Ref v = params.get(key, to_python(0));
            // int() would take true as pin 1.
            if (v.is_bool()) conv::refuse(kOwner, key, "an integer pin number", v);
            pin_number(params, key, 0);
        }
    }

    // The sink's single output point.
    virtual void _set_pin(Ref pin, Ref state) {
        Log::of_module(kModule).debug("DIO pin %d -> %s", pin, state.truth() ? "HIGH" : "LOW");
    }
};

class PyRelaySinkSink : public PyResultSink<RelaySinkSink> {
public:
    using PyResultSink<RelaySinkSink>::PyResultSink;
    void _set_pin(Ref pin, Ref state) override {
        LORSA_OVERRIDE(void, RelaySinkSink, _set_pin, pin, state);
    }
};

}  // namespace

PYBIND11_MODULE(relay_sink, m) {
    m.doc() = "RelaySinkSink: OK/NG output pins, each write reported in the log";
    import_module(kSinkBaseModule);
    import_module(kSchemasModule);  // Verdict
    init_logger(m, "lorsa.sink.dio");

    py::class_<RelaySinkSink, ResultSink, PyRelaySinkSink, py::smart_holder>(
        m, "RelaySinkSink",
        "A sink that shows each verdict on two output pins, ok_pin (0) and ng_pin (1), OK pin first;\n"
        "each pin write is reported in the log. ValueError or TypeError for a pin that is not an integer.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("send", LORSA_OWN(RelaySinkSink, send), py::arg("result"), py::arg("context"),
             "Sets the OK pin on an OK verdict, else the NG pin, and clears the other.")
        .def("check_params", &RelaySinkSink::check_params,
             "Checks both pins without any I/O: ValueError or TypeError naming a pin that is not an integer.")
        .def("_set_pin", LORSA_OWN(RelaySinkSink, _set_pin), py::arg("pin"), py::arg("state"),
             "Hook: drives one output pin high (True) or low (False); the base reports it in the log.");
}
