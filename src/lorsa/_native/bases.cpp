#include "lorsa/_native/bases.hpp"

#include <sstream>

namespace lorsa {

Ref record_dict(py::handle v, const char* field) {
    if (v.is_none()) return py::dict();
    if (PyDict_Check(v.ptr())) return Ref::borrow(v.ptr());
    // The records are built on the run's threads too: the ABC check and the copy may run
    // Python code (a subclass hook, a mapping's keys()), so both are exit-safe.
    Ref mapping = attr_of(self_module("collections.abc"), "Mapping");
    const int is_mapping = exit_safe([&] { return PyObject_IsInstance(v.ptr(), mapping.raw()); });
    if (is_mapping < 0) throw py::error_already_set();
    if (is_mapping) {
        return pycall(reinterpret_cast<PyObject*>(&PyDict_Type), v);
    }
    throw py::type_error(std::string(field) + " must be a dict, not " + type_name(v));
}

Ref record_frame_id(py::handle v) {
    if (v.is_none() || PyUnicode_Check(v.ptr())) return Ref::borrow(v.ptr());
    // Any integer (a NumPy one too) as a Python int; a bool is no frame number.
    if (!PyBool_Check(v.ptr()) && PyIndex_Check(v.ptr())) {
        PyObject* r = exit_safe([&] { return PyNumber_Index(v.ptr()); });  // __index__ may be Python code
        if (r == nullptr) throw py::error_already_set();
        return Ref::steal(r);
    }
    throw py::type_error("InspectionResult.frame_id must be text or an integer, not " + type_name(v));
}

Ref record_overlay(py::handle v) {
    if (v.is_none() || PyUnicode_Check(v.ptr())) return Ref::borrow(v.ptr());
    throw py::type_error("InspectionResult.overlay must be base64 PNG text or None, not " + type_name(v));
}

InspectionResult InspectionResult::error(const std::string& module, const std::string& message) {
    InspectionResult r;
    r.verdict = Verdict::ERROR;
    r.module = module;
    py::dict details;
    set_item(details, "error", py::cast(message));
    r.details = details;
    r.overlay = py::str("");
    r.roi = py::dict();
    r.frame_id = none();
    r.inspected_at = wall_time();
    return r;
}

CameraDriver::CameraDriver(Ref p) : params(params_or_empty(std::move(p))) {}

void CameraDriver::open() { _opened = true; }

Ref CameraDriver::grab() {
    raise(PyExc_NotImplementedError, class_name(py::cast(this)) + ": grab() is not implemented by this camera");
}

void CameraDriver::close() { _opened = false; }

TriggerCoupledCamera::TriggerCoupledCamera(Ref p)
    : CameraDriver(std::move(p)), _trigger_mode(to_py(TriggerMode::CONTINUOUS)) {}

Ref TriggerCoupledCamera::_receive(double) {
    raise(PyExc_NotImplementedError, class_name(py::cast(this)) + ": _receive() is not implemented by this camera");
}

static Ref frame_image(py::handle frame) {
    return pycall_method(frame, "__getitem__", 0);
}

Ref TriggerCoupledCamera::grab() {
    if (!_pending.is_none()) {
        Ref f = _pending;
        _pending = none();
        Ref image = frame_image(f);
        release_exit_safe(f);  // the frame's meta may hold objects with finalisers
        return image;
    }
    Ref self = py::cast(this);
    const double timeout_s = py_float(param(params, "timeout_s", py::float_(5.0)));
    // Dispatch through Python so that a Python subclass's _receive is the one used.
    Ref f = pycall_method(self, "_receive", timeout_s);
    if (f.is_none()) {
        std::ostringstream msg;
        msg << class_name(self) << ": no frame within " << py_str(py::float_(timeout_s))
            << " s (check the trigger and the camera connection)";
        camera_error(msg.str());
    }
    Ref image = frame_image(f);
    release_exit_safe(f);
    return image;
}

void TriggerCoupledCamera::set_trigger_mode(Ref mode) { _trigger_mode = std::move(mode); }

TriggerSource::TriggerSource(Ref p)
    : params(params_or_empty(std::move(p))), _stop(pycall(attr_of(self_module("threading"), "Event"))) {}

// Event.clear and Event.set are Python code, and stop() is called from any thread.
void TriggerSource::open() { pycall_method(_stop, "clear"); }
void TriggerSource::close() { pycall_method(_stop, "set"); }
void TriggerSource::stop() { pycall_method(_stop, "set"); }

Ref TriggerSource::wait_for_trigger() {
    raise(PyExc_NotImplementedError, class_name(py::cast(this)) + ": wait_for_trigger() is not implemented by this trigger");
}

Ref TriggerSource::_next_event(Ref meta) {
    TriggerEvent ev;
    ev.meta = record_dict(meta, "TriggerEvent.meta");
    ev.ts = wall_time();
    return py::cast(std::move(ev));
}

void CameraCoupledTrigger::bind_camera(Ref camera) { _camera = std::move(camera); }

Ref CameraCoupledTrigger::wait_for_trigger() {
    Ref self = py::cast(this);
    while (true) {
        if (event_is_set(_stop)) {
            return none();
        }
        const double slice = py_float(param(params, "poll_timeout_s", py::float_(0.5)));
        if (_camera.is_none()) {
            trigger_error(class_name(self) + ": no camera bound; call bind_camera(camera) before waiting");
        }
        Ref frame = pycall_method(_camera, "_receive", slice);
        if (frame.is_none()) {
            continue;  // a slice without a part is no fault
        }
        set_attr(_camera, "_pending", frame);
        Ref meta = pycall_method(frame, "__getitem__", 1);
        // dict(meta) runs meta's own keys(), which may be Python code: exit-safe.
        Dict copy = meta.is_none() ? new_dict() : Dict(pycall(reinterpret_cast<PyObject*>(&PyDict_Type), meta));
        return pycall_method(self, "_next_event", copy);
    }
}

ResultSink::ResultSink(Ref p) : params(params_or_empty(std::move(p))) {}

void ResultSink::send(Ref, Ref) {
    raise(PyExc_NotImplementedError, class_name(py::cast(this)) + ": send() is not implemented by this sink");
}

}  // namespace lorsa
