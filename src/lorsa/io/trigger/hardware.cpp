// Hardware trigger: the camera waits for its own trigger input line, so a frame's
// arrival is the trigger. This class only switches the bound camera into that mode.
#include "lorsa/_native/bases.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

class HardwareTrigger : public CameraCoupledTrigger {
public:
    using CameraCoupledTrigger::CameraCoupledTrigger;

    void bind_camera(py::object camera) override {
        CameraCoupledTrigger::bind_camera(camera);
        // Presence alone decides, and the camera's own configuration wins: a key the
        // camera already holds is never overwritten.
        for (const char* key : {"line", "activation"}) {
            if (!contains(params, py::str(key))) {
                continue;
            }
            py::str cam_key(std::string("trigger_") + key);
            py::object cam_params = attr_of(camera, "params");
            if (!contains(cam_params, cam_key)) {
                set_item(cam_params, cam_key, item_of(params, key));
            }
        }
        // The camera reads trigger_line/trigger_activation when it applies the mode,
        // so the keys must be in place before this call.
        pycall_method(camera, "set_trigger_mode", to_py(TriggerMode::HARDWARE));
    }
};

class PyHardwareTrigger : public PyCameraCoupledTrigger<HardwareTrigger> {
public:
    using PyCameraCoupledTrigger<HardwareTrigger>::PyCameraCoupledTrigger;
};

}  // namespace

PYBIND11_MODULE(hardware, m) {
    m.doc() = "HardwareTrigger: the bound camera's trigger input line fires the inspection";
    py::module_::import(kTriggerBaseModule);
    py::module_::import(kCameraBaseModule);  // TriggerMode

    py::class_<HardwareTrigger, CameraCoupledTrigger, PyHardwareTrigger, py::smart_holder>(
        m, "HardwareTrigger",
        "A trigger fired by the camera's own trigger input line: binding switches the camera to\n"
        "TriggerMode.HARDWARE, and each frame it delivers is one trigger.",
        py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("bind_camera", LORSA_OWN(HardwareTrigger, bind_camera), py::arg("camera"),
             "Couples the trigger to the camera and sets its trigger mode to HARDWARE.");
}
