// Hardware trigger: the camera waits for its own trigger input line, so a frame's
// arrival is the trigger. This class only switches the bound camera into that mode.
#include "lorsa/_native/bases.hpp"

using namespace lorsa;

namespace {

class HardwareTrigger : public CameraCoupledTrigger {
public:
    using CameraCoupledTrigger::CameraCoupledTrigger;

    void bind_camera(Ref camera) override {
        CameraCoupledTrigger::bind_camera(camera);
        // Presence alone decides, and the camera's own configuration wins: a key the
        // camera already holds is never overwritten.
        for (const char* key : {"line", "activation"}) {
            if (!params.has(key)) {
                continue;
            }
            Str cam_key = new_str(std::string("trigger_") + key);
            Ref cam_params = camera.getattr("params");
            if (!cam_params.has(cam_key)) {
                cam_params.set_item(cam_key, params.item(key));
            }
        }
        // The camera reads trigger_line/trigger_activation when it applies the mode,
        // so the keys must be in place before this call.
        camera.method("set_trigger_mode", to_py(TriggerMode::HARDWARE));
    }
};

class PyHardwareTrigger : public PyCameraCoupledTrigger<HardwareTrigger> {
public:
    using PyCameraCoupledTrigger<HardwareTrigger>::PyCameraCoupledTrigger;
};

}  // namespace

PYBIND11_MODULE(hardware, m) {
    m.doc() = "HardwareTrigger: the bound camera's trigger input line fires the inspection";
    import_module(kTriggerBaseModule);
    import_module(kCameraBaseModule);  // TriggerMode

    py::class_<HardwareTrigger, CameraCoupledTrigger, PyHardwareTrigger, py::smart_holder>(
        m, "HardwareTrigger",
        "A trigger fired by the camera's own trigger input line: binding switches the camera to\n"
        "TriggerMode.HARDWARE, and each frame it delivers is one trigger.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("bind_camera", LORSA_OWN(HardwareTrigger, bind_camera), py::arg("camera"),
             "Couples the trigger to the camera and sets its trigger mode to HARDWARE.");
}
