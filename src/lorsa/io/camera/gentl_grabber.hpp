// Internal declarations of lorsa.io.camera.gentl_grabber: the GenTL access helpers,
// device enumeration and the GentlGrabber camera driver. Only this module's sources
// include it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "lorsa/_native/bases.hpp"

namespace lorsa::gentl {

inline constexpr const char* kModule = "lorsa.io.camera.gentl_grabber";

// The module object, imported afresh so that its attributes are read at call time.
Ref module();
// The module's live `logger`.
Log log();

// What the camera and the enumeration say when harvesters/genicam are missing.
inline constexpr const char* kExtraMissing = "the GenICam extra is not installed. Run: pip install \"lorsa[genicam]\"";

// harvesters.core.Harvester, imported inside the operation that needs it. When the
// extra is missing it answers a null object and `missing` holds the ImportError; other
// import failures propagate.
inline Ref harvester_class(std::optional<PyError>& missing) {
    Ref cls;
    if (auto e = caught<PyError>([&] { cls = import_module("harvesters.core").getattr("Harvester"); })) {
        if (!e->matches(PyExc_ImportError)) {
            throw *e;
        }
        missing = std::move(e);
        return Ref();
    }
    return cls;
}

// The traceback of a caught error, None when it has none (raised from C++).
inline Ref trace_of(const PyError& e) { return error_value(e).getattr("__traceback__"); }

// The guards and scopes around GenTL calls see every failure as a Python error.
using lorsa::python_errors;

// Runs `body(entered)` inside the context manager `ctx` with the statement semantics of
// `with`: __exit__ runs however the block ends, sees the block's error and may swallow it
// (the result is then None). The scope's methods are Python code that may run on the run's
// acquire thread (a fetched buffer): they are called exit-safe.
template <class F>
Ref with_scope(const Ref& ctx, F&& body) {
    Ref exit = ctx.getattr("__exit__");
    Ref entered = ctx.getattr("__enter__")();
    Ref result;
    // __exit__ is Python code: called once out of the handler
    if (auto e = caught<PyError>([&] { result = python_errors([&] { return Ref(body(entered)); }); })) {
        if (truthy(exit(error_type_of(*e), error_value(*e), trace_of(*e)))) {
            return none();
        }
        throw *e;
    }
    exit(none(), none(), none());
    return result;
}

// Node lookup by name on a GenApi node map: nullopt when the map has no such node
// (AttributeError, or a None value); any other failure propagates.
std::optional<Ref> find_node(const Ref& node_map, const std::string& name);

// --- The process's Ctrl+C handler ------------------------------------------------
// harvesters installs a SIGINT handler of its own (one that destroys the acquirer) when
// it creates an acquirer on the main thread, and never puts the previous one back. The
// host owns the process's signal handling, so the calls into the consumer that create,
// stop or reset acquirers and harvesters run inside this scope, which puts back the
// handler it found however the block ends. GIL held on construction and destruction.
class KeepSigint {
public:
    KeepSigint();
    ~KeepSigint();
    KeepSigint(const KeepSigint&) = delete;
    KeepSigint& operator=(const KeepSigint&) = delete;

private:
    Ref signal_;
    Ref saved_;
};

// --- GenTL access helpers --------------------------------------------------------
Ref safe_info(const Ref& obj, const std::string& name);
Ref open_acquirer(Ref h, Ref index);
bool is_writable(const Ref& node);
bool is_timeout(const Ref& exc);

// Binds the helpers, the event scope type and enumerate_devices into the module.
void bind_access(Module& m);

// --- The acquisition lock --------------------------------------------------------
// A plain (non re-entrant) lock that is only ever waited for with the GIL released.
// Python sees the usual lock protocol, so host code may hold it to pause acquisition;
// like a Python lock it may be released by another thread than the one that took it.
class FetchLock {
public:
    // Python side, GIL held on entry.
    bool acquire(bool blocking, double timeout);
    void release_checked();  // Python's release(): an unheld lock raises RuntimeError
    bool locked() const { return held_.load(); }
    // C++ side, GIL held on entry (it is released while the lock is waited for).
    void lock_nogil();
    void unlock();

private:
    Condition c_;                 // c_.mu guards the changes of held_
    std::atomic<bool> held_{false};
};

// --- The camera driver -----------------------------------------------------------
class GentlGrabber : public TriggerCoupledCamera {
public:
    explicit GentlGrabber(Ref params = none());

    void open() override;
    virtual long long _select_device(Ref devices);
    virtual Ref _node_map();
    virtual bool _set_node(const std::string& name, Ref value, bool required);
    virtual bool _execute_node(const std::string& name);
    virtual void _enable_manual_control(const std::string& target);
    virtual void _apply_features();
    virtual void _select_trigger_selector();
    virtual void _apply_trigger_mode();
    void set_trigger_mode(Ref mode) override;
    void close() override;
    Ref _receive(double timeout_s) override;
    virtual Ref _node_pixel_format();
    virtual Ref _to_bgr(Ref comp, Ref node_fmt);

    Ref _harvester = none();
    Ref _ia = none();
    Ref _device_info;
    Ref _privilege = none();
    Ref _fetch_lock;

private:
    Ref self() { return to_python(this); }
    // Held across open() and close(), so that two threads driving one camera never leave
    // a second acquirer holding the device. Re-entrant: open() closes what is open first.
    std::recursive_mutex life_;
    // The frame of one held buffer (inside its scope).
    Ref frame_of(const Ref& buffer, const Ref& node_fmt);
};

// Python subclasses (test doubles, host code) may override every hook.
class PyGentlGrabber : public PyTriggerCoupledCamera<GentlGrabber> {
public:
    using PyTriggerCoupledCamera<GentlGrabber>::PyTriggerCoupledCamera;
    long long _select_device(Ref devices) override;
    Ref _node_map() override { LORSA_OVERRIDE(Ref, GentlGrabber, _node_map); }
    bool _set_node(const std::string& name, Ref value, bool required) override;
    bool _execute_node(const std::string& name) override;
    void _enable_manual_control(const std::string& target) override {
        LORSA_OVERRIDE(void, GentlGrabber, _enable_manual_control, target);
    }
    void _apply_features() override { LORSA_OVERRIDE(void, GentlGrabber, _apply_features); }
    void _select_trigger_selector() override { LORSA_OVERRIDE(void, GentlGrabber, _select_trigger_selector); }
    void _apply_trigger_mode() override { LORSA_OVERRIDE(void, GentlGrabber, _apply_trigger_mode); }
    Ref _node_pixel_format() override { LORSA_OVERRIDE(Ref, GentlGrabber, _node_pixel_format); }
    Ref _to_bgr(Ref comp, Ref node_fmt) override {
        LORSA_OVERRIDE(Ref, GentlGrabber, _to_bgr, comp, node_fmt);
    }
};

void bind_grabber(Module& m);

}  // namespace lorsa::gentl
