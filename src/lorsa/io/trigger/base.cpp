// Trigger layer: trigger bases and the layer's error.
#include "lorsa/_native/bases.hpp"

using namespace lorsa;

// The body runs when Python first imports the extension, and an exception from any step makes that
// import fail. The name given here must match the last part of the extension's module name, since
// Python looks up the init function by it.
PYBIND11_MODULE(base, m) {
    m.doc() = "Trigger bases: TriggerSource, CameraCoupledTrigger, TriggerError";
    import_module(kSchemasModule);  // TriggerEvent
    // Derives from RuntimeError, so a Python handler for RuntimeError catches it too.
    make_error(m, "TriggerError", PyExc_RuntimeError,
               "A trigger source cannot be opened or lost its signal (a camera, a PLC or an I/O line).");

    // PyTriggerSource is the trampoline that lets a Python subclass override the virtual methods
    // and have C++ callers reach the override. dynamic_attr gives instances a __dict__, so Python
    // code can set attributes that are not bound here.
    py::class_<TriggerSource, PyTriggerSource<>, py::smart_holder>(
        m, "TriggerSource",
        "Base of every trigger source: it tells the runtime when a part is in front of the camera.\n\n"
        "params is the configuration map (empty when None). Subclasses implement wait_for_trigger();\n"
        "stop() makes a waiting call return None. Failures raise TriggerError.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("open", LORSA_OWN(TriggerSource, open), "Starts the source (clears its stop flag); TriggerError when it cannot.")
        .def("close", LORSA_OWN(TriggerSource, close), "Stops the source and releases what it holds.")
        .def("stop", LORSA_OWN(TriggerSource, stop), "Makes a waiting wait_for_trigger() return None; callable from any thread.")
        .def("wait_for_trigger", LORSA_OWN(TriggerSource, wait_for_trigger),
             "Blocks until the next trigger and returns its TriggerEvent, or None once stopped.")
        .def("_next_event", LORSA_OWN(TriggerSource, _next_event), py::arg("meta") = none(),
             "Hook: the TriggerEvent for one trigger, carrying meta (a new dict when None) and the current\n"
             "time; wait_for_trigger() returns what it gives.")
        .def_readwrite("params", &TriggerSource::params, "The trigger's configuration map.")
        .def_readwrite("_stop", &TriggerSource::_stop);

    // Must stay after TriggerSource: pybind11 looks up the base when it creates the class, and an
    // unregistered base raises at import. Only bind_camera and wait_for_trigger are bound anew;
    // open, close, stop, _next_event, params and _stop come from the base's bindings. Assigning
    // _camera from Python sets the field directly, without going through bind_camera().
    py::class_<CameraCoupledTrigger, TriggerSource, PyCameraCoupledTrigger<>, py::smart_holder>(
        m, "CameraCoupledTrigger",
        "A trigger that fires when the bound TriggerCoupledCamera receives a frame; that frame\n"
        "becomes the camera's next grab() and the event carries its meta.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("bind_camera", LORSA_OWN(CameraCoupledTrigger, bind_camera), py::arg("camera"),
             "Couples the trigger to the camera whose frames it waits for (call before waiting).")
        .def("wait_for_trigger", LORSA_OWN(CameraCoupledTrigger, wait_for_trigger),
             "Waits for the camera's next frame in slices of params[\"poll_timeout_s\"] (0.5 s) and returns\n"
             "a TriggerEvent with the frame's meta, or None once stopped; TriggerError without a camera.")
        .def_readwrite("_camera", &CameraCoupledTrigger::_camera);
}
