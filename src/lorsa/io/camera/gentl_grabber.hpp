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
py::module_ module();
// The module's live `logger`.
Log log();

// What the camera and the enumeration say when harvesters/genicam are missing.
inline constexpr const char* kExtraMissing = "the GenICam extra is not installed. Run: pip install \"lorsa[genicam]\"";

// harvesters.core.Harvester, imported inside the operation that needs it. When the
// extra is missing it answers a null object and `missing` holds the ImportError; other
// import failures propagate.
inline py::object harvester_class(std::optional<py::error_already_set>& missing) {
    try {
        return attr_of(exit_safe([] { return py::module_::import("harvesters.core"); }), "Harvester");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        missing = e;
        return py::object();
    }
}

// The traceback of a caught error, None when it has none (raised from C++).
inline py::object trace_of(const py::error_already_set& e) {
    return e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
}

// The guards and scopes around GenTL calls see every failure as a Python error.
using lorsa::python_errors;

// Runs `body(entered)` inside the context manager `ctx` with the statement semantics of
// `with`: __exit__ runs however the block ends, sees the block's error and may swallow it
// (the result is then None). The scope's methods are Python code that may run on the run's
// acquire thread (a fetched buffer): they are called exit-safe.
template <class F>
py::object with_scope(py::object ctx, F&& body) {
    py::object exit = attr_of(ctx, "__exit__");
    py::object entered = pycall(attr_of(ctx, "__enter__"));
    py::object result;
    // __exit__ is Python code: called once out of the handler
    if (auto e = caught<py::error_already_set>(
            [&] { result = python_errors([&] { return py::object(body(entered)); }); })) {
        if (truthy(pycall(exit, e->type(), e->value(), trace_of(*e)))) {
            return py::none();
        }
        throw *e;
    }
    pycall(exit, py::none(), py::none(), py::none());
    return result;
}

// Node lookup by name on a GenApi node map: nullopt when the map has no such node
// (AttributeError, or a None value); any other failure propagates.
std::optional<py::object> find_node(py::handle node_map, const std::string& name);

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
    py::object signal_;
    py::object saved_;
};

// --- GenTL access helpers --------------------------------------------------------
py::object safe_info(py::handle obj, const std::string& name);
py::object open_acquirer(py::object h, py::object index);
bool is_writable(py::handle node);
bool is_timeout(py::handle exc);

// Binds the helpers, the event scope type and enumerate_devices into the module.
void bind_access(py::module_& m);

// --- The acquisition lock --------------------------------------------------------
// A plain (non re-entrant) lock that is only ever waited for with the GIL released.
// Python sees the usual lock protocol, so host code may hold it to pause acquisition;
// like a Python lock it may be released by another thread than the one that took it.
class FetchLock {
public:
    // Python side, GIL held on entry.
    bool acquire(bool blocking, double timeout);
    void release();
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
    explicit GentlGrabber(py::object params = py::none());

    void open() override;
    virtual long long _select_device(py::object devices);
    virtual py::object _node_map();
    virtual bool _set_node(const std::string& name, py::object value, bool required);
    virtual bool _execute_node(const std::string& name);
    virtual void _enable_manual_control(const std::string& target);
    virtual void _apply_features();
    virtual void _select_trigger_selector();
    virtual void _apply_trigger_mode();
    void set_trigger_mode(py::object mode) override;
    void close() override;
    py::object _receive(double timeout_s) override;
    virtual py::object _node_pixel_format();
    virtual py::object _to_bgr(py::object comp, py::object node_fmt);

    py::object _harvester = py::none();
    py::object _ia = py::none();
    py::object _device_info;
    py::object _privilege = py::none();
    py::object _fetch_lock;

private:
    py::object self() { return py::cast(this); }
    // Held across open() and close(), so that two threads driving one camera never leave
    // a second acquirer holding the device. Re-entrant: open() closes what is open first.
    std::recursive_mutex life_;
    // The frame of one held buffer (inside its scope).
    py::object frame_of(py::object buffer, py::object node_fmt);
};

// Python subclasses (test doubles, host code) may override every hook.
class PyGentlGrabber : public PyTriggerCoupledCamera<GentlGrabber> {
public:
    using PyTriggerCoupledCamera<GentlGrabber>::PyTriggerCoupledCamera;
    long long _select_device(py::object devices) override;
    py::object _node_map() override { LORSA_OVERRIDE(py::object, GentlGrabber, _node_map); }
    bool _set_node(const std::string& name, py::object value, bool required) override;
    bool _execute_node(const std::string& name) override;
    void _enable_manual_control(const std::string& target) override {
        LORSA_OVERRIDE(void, GentlGrabber, _enable_manual_control, target);
    }
    void _apply_features() override { LORSA_OVERRIDE(void, GentlGrabber, _apply_features); }
    void _select_trigger_selector() override { LORSA_OVERRIDE(void, GentlGrabber, _select_trigger_selector); }
    void _apply_trigger_mode() override { LORSA_OVERRIDE(void, GentlGrabber, _apply_trigger_mode); }
    py::object _node_pixel_format() override { LORSA_OVERRIDE(py::object, GentlGrabber, _node_pixel_format); }
    py::object _to_bgr(py::object comp, py::object node_fmt) override {
        LORSA_OVERRIDE(py::object, GentlGrabber, _to_bgr, comp, node_fmt);
    }
};

void bind_grabber(py::module_& m);

}  // namespace lorsa::gentl
