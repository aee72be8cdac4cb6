// Base classes and records of the package: results, frames, cameras, triggers and
// result sinks. Each is bound by the extension module at its import path
// (lorsa.schemas.common, lorsa.io.camera.base, lorsa.io.trigger.base, lorsa.io.sink.base);
// a module that derives from one imports that module first and binds its subclass with
// py::class_<Derived, Base, Trampoline, py::smart_holder>.
//
// All virtual hooks are called with the GIL held.
#pragma once

#include "lorsa/_native/enums.hpp"
#include "lorsa/_native/support.hpp"

namespace lorsa {

inline constexpr const char* kSchemasModule = "lorsa.schemas.common";
inline constexpr const char* kCameraBaseModule = "lorsa.io.camera.base";
inline constexpr const char* kTriggerBaseModule = "lorsa.io.trigger.base";
inline constexpr const char* kSinkBaseModule = "lorsa.io.sink.base";

[[noreturn]] inline void camera_error(const std::string& msg) { raise(kCameraBaseModule, "CameraError", msg); }
[[noreturn]] inline void trigger_error(const std::string& msg) { raise(kTriggerBaseModule, "TriggerError", msg); }
[[noreturn]] inline void sink_error(const std::string& msg) { raise(kSinkBaseModule, "SinkError", msg); }

// ---------------------------------------------------------------------------
// lorsa.schemas.common
// ---------------------------------------------------------------------------

struct InspectionResult {
    Verdict verdict = Verdict::ERROR;
    double score = 0.0;
    double threshold = 0.0;
    std::string module;
    Ref details;     // dict, never None
    Ref overlay = new_str("");  // PNG as base64 text, "", or None (no picture asked for)
    // The overlay as a picture (a BGR ndarray), or null. While `overlay` is null the text is
    // still to be made from it: a picture travels to the record store as pixels, and its PNG
    // text is encoded only when something reads `overlay`.
    Ref overlay_picture;
    Ref roi;         // dict x, y, w, h, or {}
    Ref frame_id;    // text or integer (None until set)
    double inspected_at = 0.0;
    double elapsed_ms = 0.0;

    // The result of an inspection that failed to run.
    static InspectionResult error(const std::string& module, const std::string& message);
};

struct TriggerEvent {
    Ref meta;  // dict
    double ts = 0.0;  // wall-clock seconds when the event was built
};

// What the records' fields hold, checked where a value comes in (constructors, setters):
// a map field is a dict (another mapping is copied into a new one, None gives an empty one),
// frame_id text, an integer or None, overlay text or None. TypeError names the field.
Ref record_dict(py::handle v, const char* field);
Ref record_frame_id(py::handle v);
Ref record_overlay(py::handle v);

// ---------------------------------------------------------------------------
// lorsa.io.camera.base
// ---------------------------------------------------------------------------

// One frame of a trigger-coupled camera: the image and a map describing its origin.
struct Frame {
    Ref image;
    Ref meta;  // dict
};

class CameraDriver {
public:
    explicit CameraDriver(Ref params = none());
    virtual ~CameraDriver() = default;

    virtual void open();
    virtual Ref grab();
    virtual void close();

    Ref params;  // the configuration map
    bool _opened = false;
};

class TriggerCoupledCamera : public CameraDriver {
public:
    explicit TriggerCoupledCamera(Ref params = none());

    // Waits up to timeout_s for a frame; a Frame, or None when none arrived in time.
    virtual Ref _receive(double timeout_s);
    // The pending frame first, else one _receive() of at most params["timeout_s"] (5.0 s).
    Ref grab() override;
    // Remembers the mode; drivers that can apply it override this.
    virtual void set_trigger_mode(Ref mode);

    Ref _pending = none();       // Frame taken by a camera-coupled trigger
    Ref _trigger_mode;               // TriggerMode member, CONTINUOUS after construction
};

// ---------------------------------------------------------------------------
// lorsa.io.trigger.base
// ---------------------------------------------------------------------------

class TriggerSource {
public:
    explicit TriggerSource(Ref params = none());
    virtual ~TriggerSource() = default;

    virtual void open();   // clears the stop event
    virtual void close();  // sets the stop event
    virtual void stop();   // sets the stop event
    virtual Ref wait_for_trigger();
    virtual Ref _next_event(Ref meta);

    Ref params;
    Ref _stop;  // threading.Event
};

class CameraCoupledTrigger : public TriggerSource {
public:
    using TriggerSource::TriggerSource;

    virtual void bind_camera(Ref camera);
    // Waits for the bound camera in slices of params["poll_timeout_s"] (0.5 s); the frame
    // that arrives becomes the camera's pending frame and the event carries its meta.
    Ref wait_for_trigger() override;

    Ref _camera = none();
};

// ---------------------------------------------------------------------------
// lorsa.io.sink.base
// ---------------------------------------------------------------------------

class ResultSink {
public:
    explicit ResultSink(Ref params = none());
    virtual ~ResultSink() = default;

    virtual void open() {}
    virtual void close() {}
    virtual void send(Ref result, Ref context);

    Ref params;
};

// ---------------------------------------------------------------------------
// Trampolines: every hook can be overridden by a Python subclass, also of a C++
// subclass (use PyX<Derived> as that subclass's trampoline base).
//
// The trampoline's override lookup is for calls from C++ only. Python calls of a hook
// bound on a C++ class run that class's own body, bound with LORSA_OWN(Cls, hook): a
// Python subclass may reach the base's hook other than by a direct super() call (a
// wrapper such as `inspect = logged(ColorInspector.inspect)`, super() from a helper or
// a lambda), and a virtual call would lead straight back to the override. A C++ subclass
// therefore binds every hook it overrides, each with LORSA_OWN.
// ---------------------------------------------------------------------------

template <class Cls, class R, class C, class... A, class Body>
auto own_hook(R (C::*)(A...), Body body) {
    return [body](Cls& self, A... a) -> R { return body(self, std::forward<A>(a)...); };
}

#define LORSA_OWN(Cls, hook)                                                                         \
    ::lorsa::own_hook<Cls>(&Cls::hook, [](Cls& self, auto&&... a) -> decltype(auto) {                 \
        return self.Cls::hook(std::forward<decltype(a)>(a)...);                                      \
    })

template <class Base = CameraDriver>
class PyCameraDriver : public Base, public py::trampoline_self_life_support {
public:
    using Base::Base;
    void open() override { LORSA_OVERRIDE(void, Base, open); }
    Ref grab() override { LORSA_OVERRIDE(Ref, Base, grab); }
    void close() override { LORSA_OVERRIDE(void, Base, close); }
};

template <class Base = TriggerCoupledCamera>
class PyTriggerCoupledCamera : public PyCameraDriver<Base> {
public:
    using PyCameraDriver<Base>::PyCameraDriver;
    Ref _receive(double timeout_s) override { LORSA_OVERRIDE(Ref, Base, _receive, timeout_s); }
    void set_trigger_mode(Ref mode) override { LORSA_OVERRIDE(void, Base, set_trigger_mode, mode); }
};

template <class Base = TriggerSource>
class PyTriggerSource : public Base, public py::trampoline_self_life_support {
public:
    using Base::Base;
    void open() override { LORSA_OVERRIDE(void, Base, open); }
    void close() override { LORSA_OVERRIDE(void, Base, close); }
    void stop() override { LORSA_OVERRIDE(void, Base, stop); }
    Ref wait_for_trigger() override { LORSA_OVERRIDE(Ref, Base, wait_for_trigger); }
    Ref _next_event(Ref meta) override { LORSA_OVERRIDE(Ref, Base, _next_event, meta); }
};

template <class Base = CameraCoupledTrigger>
class PyCameraCoupledTrigger : public PyTriggerSource<Base> {
public:
    using PyTriggerSource<Base>::PyTriggerSource;
    void bind_camera(Ref camera) override { LORSA_OVERRIDE(void, Base, bind_camera, camera); }
};

template <class Base = ResultSink>
class PyResultSink : public Base, public py::trampoline_self_life_support {
public:
    using Base::Base;
    void open() override { LORSA_OVERRIDE(void, Base, open); }
    void close() override { LORSA_OVERRIDE(void, Base, close); }
    void send(Ref result, Ref context) override {
        LORSA_OVERRIDE(void, Base, send, result, context);
    }
};

}  // namespace lorsa
