// Shared helpers for every lorsa extension module: logging bridge, Python errors,
// Python's own conversions, GIL-aware waiting and named daemon threads.
//
// Calling convention used throughout the package: every C++ function that Python can
// reach is entered with the GIL held. Code gives the GIL up only around waits, I/O of
// size and pixel kernels, and takes a C++ mutex only while the GIL is released.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace lorsa {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

// A handle on a Python logger, looked up at call time so that the module's `logger`
// attribute stays patchable. Messages keep printf-style formats with separate args,
// exactly as Python's logging expects them.
class Log {
public:
    // The live `logger` attribute of an imported module (e.g. "lorsa.runtime.phase_keeper").
    static Log of_module(const char* module_path) { return Log(module_path, nullptr); }
    // logging.getLogger(name), fetched at the moment of logging.
    static Log named(const char* logger_name) { return Log(nullptr, logger_name); }

    py::object get() const;

    template <class... A> void debug(const char* fmt, A&&... a) const { emit("debug", fmt, std::forward<A>(a)...); }
    template <class... A> void info(const char* fmt, A&&... a) const { emit("info", fmt, std::forward<A>(a)...); }
    template <class... A> void warning(const char* fmt, A&&... a) const { emit("warning", fmt, std::forward<A>(a)...); }
    template <class... A> void error(const char* fmt, A&&... a) const { emit("error", fmt, std::forward<A>(a)...); }

    // Error-level record with the stack trace of `err` (a Python exception instance).
    template <class... A>
    void exception(py::handle err, const char* fmt, A&&... a) const {
        get().attr("error")(fmt, std::forward<A>(a)..., py::arg("exc_info") = err);
    }
    template <class... A>
    void exception(const py::error_already_set& e, const char* fmt, A&&... a) const {
        exception(e.value(), fmt, std::forward<A>(a)...);
    }
    // Debug-level record with a stack trace (swallowed, harmless failures).
    template <class... A>
    void debug_trace(const py::error_already_set& e, const char* fmt, A&&... a) const {
        get().attr("debug")(fmt, std::forward<A>(a)..., py::arg("exc_info") = e.value());
    }

    bool enabled_for(int level) const { return get().attr("isEnabledFor")(level).cast<bool>(); }

private:
    Log(const char* module_path, const char* name) : module_(module_path), name_(name) {}
    template <class... A>
    void emit(const char* level, const char* fmt, A&&... a) const {
        get().attr(level)(fmt, std::forward<A>(a)...);
    }
    const char* module_;
    const char* name_;
};

// Sets the module attribute `logger` to logging.getLogger(name).
void init_logger(py::module_& m, const char* logger_name);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Creates an exception class `name` in module `m` (deriving from `base`, RuntimeError
// by default), stores it as a module attribute and returns it.
py::object make_error(py::module_& m, const char* name, py::handle base = PyExc_RuntimeError);

// The exception class `type_name` of the (imported) module `module_path`.
py::object error_type(const char* module_path, const char* type_name);

// Raise `type(msg)`. Needs the GIL.
[[noreturn]] void raise(py::handle type, const std::string& msg);
[[noreturn]] void raise(const char* module_path, const char* type_name, const std::string& msg);

// Raise `type(msg)` chained to the error `cause` (`raise type(msg) from cause`). Needs the GIL.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle type, const std::string& msg);
[[noreturn]] void raise_from(py::error_already_set& cause, const char* module_path, const char* type_name,
                             const std::string& msg);

// True for the host's ordinary errors (Exception subclasses); interrupts and exit
// requests (KeyboardInterrupt, SystemExit, GeneratorExit) are not ordinary.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The error's text as Python's str() gives it.
std::string error_text(const py::error_already_set& e);

// ---------------------------------------------------------------------------
// Python's own conversions (where their exact semantics matter)
// ---------------------------------------------------------------------------

long long py_int(py::handle v);        // int(v)
double py_float(py::handle v);         // float(v)
std::string py_str(py::handle v);      // str(v)
std::string py_repr(py::handle v);     // repr(v)
py::object py_round(py::handle v, py::object ndigits = py::none());  // round(v[, n])
std::string type_name(py::handle v);   // type(v).__name__
std::string class_name(py::handle self);  // the most derived class name of an object

// params.get(key, default) for any mapping; an absent map (None) answers the default.
py::object param(py::handle params, const char* key, py::object dflt = py::none());
// A params map as the components keep it: None becomes a new empty dict.
py::object params_or_empty(py::object params);

// time.time()
double wall_time();

// ---------------------------------------------------------------------------
// Threads and waiting
// ---------------------------------------------------------------------------

// Starts a Python daemon threading.Thread named `name` whose body is `target`
// (called with the GIL held) and returns the thread object.
py::object start_daemon_thread(const std::string& name, py::object target);

// Joins a Python thread for at most `timeout_s` seconds (GIL released while waiting);
// answers whether it has ended.
bool join_thread(py::handle thread, double timeout_s);

// Seconds as a steady-clock duration; negative and NaN become zero.
std::chrono::steady_clock::duration seconds(double s);

// A mutex and condition variable pair that is only ever locked with the GIL released.
// Use: { GilRelease nogil; std::unique_lock lk(c.mu); ... c.cv.wait_for(...); }
struct Condition {
    std::mutex mu;
    std::condition_variable cv;
};

using GilRelease = py::gil_scoped_release;
using GilAcquire = py::gil_scoped_acquire;

// Waits on `ev` (a threading.Event or anything with wait(timeout)) for up to
// `timeout_s`; answers true when it is set.
bool event_wait(py::handle ev, double timeout_s);
inline bool event_is_set(py::handle ev) { return ev.attr("is_set")().cast<bool>(); }

}  // namespace lorsa
