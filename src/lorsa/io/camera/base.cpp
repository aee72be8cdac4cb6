// Camera layer of the host package: the camera bases, frames, trigger modes and the
// one error of the layer.
#include "lorsa/_native/bases.hpp"

namespace py = pybind11;
using namespace lorsa;

PYBIND11_MODULE(base, m) {
    m.doc() = "Camera bases: CameraDriver, TriggerCoupledCamera, Frame, TriggerMode, CameraError";
    make_error(m, "CameraError");
    make_enum<TriggerMode>(m);

    py::class_<Frame>(m, "Frame", py::dynamic_attr())
        .def(py::init([](py::object image, py::object meta) {
                 return Frame{std::move(image), meta.is_none() ? py::dict() : meta};
             }),
             py::arg("image"), py::arg("meta") = py::none())
        .def_readwrite("image", &Frame::image)
        .def_readwrite("meta", &Frame::meta)
        // A frame is the pair (image, meta): it unpacks and indexes like one.
        .def("__len__", [](const Frame&) { return 2; })
        .def("__getitem__",
             [](const Frame& f, py::ssize_t i) -> py::object {
                 if (i < 0) i += 2;
                 if (i == 0) return f.image;
                 if (i == 1) return f.meta;
                 throw py::index_error("Frame index out of range");
             })
        .def("__iter__", [](const Frame& f) { return py::iter(py::make_tuple(f.image, f.meta)); })
        .def("__repr__", [](const Frame& f) {
            py::object shape = py::hasattr(f.image, "shape") ? f.image.attr("shape") : py::object(py::none());
            return "Frame(image shape=" + py_repr(shape) + ", meta=" + py_repr(f.meta) + ")";
        });

    py::class_<CameraDriver, PyCameraDriver<>, py::smart_holder>(m, "CameraDriver", py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("open", LORSA_OWN(CameraDriver, open))
        .def("grab", LORSA_OWN(CameraDriver, grab))
        .def("close", LORSA_OWN(CameraDriver, close))
        .def_readwrite("params", &CameraDriver::params)
        .def_readwrite("_opened", &CameraDriver::_opened);

    py::class_<TriggerCoupledCamera, CameraDriver, PyTriggerCoupledCamera<>, py::smart_holder>(
        m, "TriggerCoupledCamera", py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("_receive", LORSA_OWN(TriggerCoupledCamera, _receive), py::arg("timeout_s"))
        .def("grab", LORSA_OWN(TriggerCoupledCamera, grab))
        .def("set_trigger_mode", LORSA_OWN(TriggerCoupledCamera, set_trigger_mode), py::arg("mode"))
        .def_readwrite("_pending", &TriggerCoupledCamera::_pending)
        .def_readwrite("_trigger_mode", &TriggerCoupledCamera::_trigger_mode);
}
