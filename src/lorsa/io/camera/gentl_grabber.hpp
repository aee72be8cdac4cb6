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

// The traceback of a caught error, None when it has none (raised from C++).
inline py::object trace_of(const py::error_already_set& e) {
    return e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
}

// Runs `body` inside the context manager `ctx` with the statement semantics of `with`:
// __exit__ sees the block's error and may swallow it (the result is then None).
template <class F>
py::object with_scope(py::object ctx, F&& body) {
    py::object exit = ctx.attr("__exit__");
    ctx.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        py::object suppress = exit(e.type(), e.value(), trace_of(e));
        if (suppress.ptr() != nullptr && PyObject_IsTrue(suppress.ptr()) == 1) {
            return py::none();
        }
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// Node lookup by name on a GenApi node map: nullopt when the map has no such node
// (AttributeError, or a None value); any other failure propagates.
std::optional<py::object> find_node(py::handle node_map, const std::string& name);

// True when the error object's own class name contains `part` (case kept).
bool class_name_contains(py::handle err, const char* part);

// --- GenTL access helpers --------------------------------------------------------
py::object safe_info(py::handle obj, const std::string& name);
py::object open_acquirer(py::object h, py::object index);
bool is_writable(py::handle node);
bool is_timeout(py::handle exc);
// The scope object returned by _tolerate_unsupported_module_events().
py::object tolerate_unsupported_module_events();

// --- Device enumeration ----------------------------------------------------------
py::dict enumerate_devices(py::object cti_path);

// Binds the helpers, the scope type and enumerate_devices into the module.
void bind_access(py::module_& m);

// --- The acquisition lock --------------------------------------------------------
// A plain (non re-entrant) lock that is only ever waited for with the GIL released.
// Python sees the usual lock protocol, so the field stays usable from host code.
class FetchLock {
public:
    bool acquire(bool blocking, double timeout);
    void release();
    bool locked();
    // C++ side: take / give back with the GIL held on entry.
    void lock_nogil();
    void unlock() {
        held_.store(false);
        mu_.unlock();
    }

private:
    std::timed_mutex mu_;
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
    // The frame of one held buffer (inside its scope).
    py::object frame_of(py::object buffer, py::object node_fmt);
};

// Python subclasses (test doubles, host code) may override every hook.
class PyGentlGrabber : public PyTriggerCoupledCamera<GentlGrabber> {
public:
    using PyTriggerCoupledCamera<GentlGrabber>::PyTriggerCoupledCamera;
    long long _select_device(py::object devices) override;
    py::object _node_map() override { PYBIND11_OVERRIDE(py::object, GentlGrabber, _node_map, ); }
    bool _set_node(const std::string& name, py::object value, bool required) override;
    bool _execute_node(const std::string& name) override;
    void _enable_manual_control(const std::string& target) override {
        PYBIND11_OVERRIDE(void, GentlGrabber, _enable_manual_control, target);
    }
    void _apply_features() override { PYBIND11_OVERRIDE(void, GentlGrabber, _apply_features, ); }
    void _select_trigger_selector() override { PYBIND11_OVERRIDE(void, GentlGrabber, _select_trigger_selector, ); }
    void _apply_trigger_mode() override { PYBIND11_OVERRIDE(void, GentlGrabber, _apply_trigger_mode, ); }
    py::object _node_pixel_format() override { PYBIND11_OVERRIDE(py::object, GentlGrabber, _node_pixel_format, ); }
    py::object _to_bgr(py::object comp, py::object node_fmt) override {
        PYBIND11_OVERRIDE(py::object, GentlGrabber, _to_bgr, comp, node_fmt);
    }
};

void bind_grabber(py::module_& m);

}  // namespace lorsa::gentl
