// Camera layer: the camera bases, frames, trigger modes and the
// one error of the layer.
#include "lorsa/_native/bases.hpp"

using namespace lorsa;

// Registers the layer's Python-visible types: one error, one enum, the frame pair and two camera
// bases that Python classes can subclass. A driver derives from one of the bases and hands out
// images through grab(). A camera whose frames arrive by themselves implements _receive() instead,
// and its grab() serves those frames. The bases are bound with trampoline classes, so calls made
// from C++ can reach Python overrides. CameraDriver has to be registered before
// TriggerCoupledCamera, since pybind11 refuses a class whose base it does not know yet.
PYBIND11_MODULE(base, m) {
    m.doc() = "Camera bases: CameraDriver, TriggerCoupledCamera, Frame, TriggerMode, CameraError";
    make_error(m, "CameraError", PyExc_RuntimeError,
               "A camera cannot be opened, lost its connection, or gave no frame in time.");
    set_attr(make_enum<TriggerMode>(m), "__doc__",
             new_str("How a camera takes pictures: continuous (free run), software (on a command) or hardware (on a line signal)."));

    py::class_<Frame>(m, "Frame",
                      "One frame of a trigger-coupled camera: the image and a dict describing its origin.\n"
                      "It unpacks and indexes like the pair (image, meta).",
                      py::dynamic_attr())
        .def(py::init([](Ref image, Ref meta) {
                 // A meta of None becomes a new dict for this frame, so frames built without meta
                 // never share one and each can be filled on its own.
                 return Frame{std::move(image), meta.is_none() ? Ref(new_dict()) : meta};
             }),
             py::arg("image"), py::arg("meta") = none())
        .def_readwrite("image", &Frame::image, "The picture (a numpy array).")
        .def_readwrite("meta", &Frame::meta, "Where the frame came from (a dict).")
        // A frame is the pair (image, meta): it unpacks and indexes like one.
        .def("__len__", [](const Frame&) { return 2; })
        .def("__getitem__",
             [](const Frame& f, py::ssize_t i) -> Ref {
                 // Python's negative indices: -1 becomes 1 (meta) and -2 becomes 0 (image). -3
                 // becomes -1, which matches neither test and ends in the IndexError, as does 2.
                 if (i < 0) i += 2;
                 if (i == 0) return f.image;
                 if (i == 1) return f.meta;
                 throw py::index_error("Frame index out of range");
             })
        .def("__iter__", [](const Frame& f) { return tuple_of(f.image, f.meta).iter(); })
        .def("__repr__", [](const Frame& f) {
            // Only the shape is printed, not the pixels. An image without a shape attribute, such
            // as None, prints as shape=None instead of making repr() fail.
            Ref shape = f.image.hasattr("shape") ? f.image.getattr("shape") : none();
            return "Frame(image shape=" + py_repr(shape) + ", meta=" + py_repr(f.meta) + ")";
        });

    py::class_<CameraDriver, PyCameraDriver<>, py::smart_holder>(
        m, "CameraDriver",
        "Base of every camera: open(), grab() one image, close().\n\n"
        "params is the camera's configuration map (empty when None). Subclasses implement grab();\n"
        "the base raises NotImplementedError. Failures raise CameraError.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("open", LORSA_OWN(CameraDriver, open), "Connects to the camera; CameraError when it cannot.")
        .def("grab", LORSA_OWN(CameraDriver, grab), "Takes one image and returns it as a numpy array; CameraError on failure.")
        .def("close", LORSA_OWN(CameraDriver, close), "Releases the camera; safe to call twice.")
        .def_readwrite("params", &CameraDriver::params, "The camera's configuration map.")
        .def_readwrite("_opened", &CameraDriver::_opened);

    // Naming CameraDriver as the base gives this class its open(), close() and params, while
    // grab() is bound again for the version built on _receive(). Both classes must use the same
    // holder type, smart_holder, or pybind11 rejects the registration.
    py::class_<TriggerCoupledCamera, CameraDriver, PyTriggerCoupledCamera<>, py::smart_holder>(
        m, "TriggerCoupledCamera",
        "Base of cameras whose frames arrive on their own (pushed by the device or a peer), so a\n"
        "CameraCoupledTrigger can take each arrival as a trigger. Subclasses implement _receive().",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("_receive", LORSA_OWN(TriggerCoupledCamera, _receive), py::arg("timeout_s"),
             "Hook: waits at most timeout_s seconds for the next frame and returns it as a Frame, or None\n"
             "when none came in time. grab() and a camera-coupled trigger call it; subclasses implement it.")
        .def("grab", LORSA_OWN(TriggerCoupledCamera, grab),
             "The frame a trigger already took, else the next one within params[\"timeout_s\"] (5 s);\n"
             "CameraError when none arrives in time.")
        .def("set_trigger_mode", LORSA_OWN(TriggerCoupledCamera, set_trigger_mode), py::arg("mode"),
             "Sets the TriggerMode; the base only remembers it, drivers that can apply it do.")
        .def_readwrite("_pending", &TriggerCoupledCamera::_pending)
        .def_readwrite("_trigger_mode", &TriggerCoupledCamera::_trigger_mode);
}
