// Shared helpers for every lorsa extension module: logging bridge, Python errors,
// Python's own conversions, GIL-aware waiting and named daemon threads.
//
// Calling convention used throughout the package: every C++ function that Python can
// reach is entered with the GIL held. Code gives the GIL up only around waits, I/O of
// size and pixel kernels, and takes a C++ mutex only while the GIL is released.
#pragma once

#include "lorsa/_native/text_caster.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lorsa {

namespace py = pybind11;

[[noreturn]] void park_thread_forever();

// ---------------------------------------------------------------------------
// Interpreter exit
// ---------------------------------------------------------------------------
//
// Exit is a drain, not a race. The first compiled module loaded registers, once for the
// process, an `atexit` hook (it runs on the main thread before the interpreter finalises,
// while every thread still runs) that marks the package closing and waits, at most 2 s in
// all, for the native work in progress (NativeWork scopes) to end. From then on:
// - long work on another thread stops at its next Ctrl+C poll (SignalPoll, check_interrupts)
//   with a RuntimeError, and a NativeWork scope entered on another thread raises ExitRefused
//   at once instead of starting (waits, check_signals, go on: the drain does not wait for them);
// - a thread other than the main one that would take the GIL once the interpreter finalises
//   (GilAcquire, the end of GilRelease, SignalPoll) parks instead;
// - std::terminate on such a thread (the interpreter ending it inside a noexcept frame) parks
//   it instead of aborting the process.
// Objects that native workers use are never destroyed at exit: a function-local static a
// worker touches is a leaked heap object (`static auto& x = *new T;`), and libraries with exit
// handlers of their own (OpenSSL) are initialised without them.

// The text of the errors raised when the package closes under work.
inline constexpr const char* kExitingText = "the interpreter is exiting: no new native work is started";

// Whether the calling thread is the process's main thread (the one that ends the interpreter).
bool on_main_thread();
// Whether the package is closing (the drain has begun).
bool package_closing();
// Whether the package is closing and the calling thread is not the main one: long work stops.
bool closing_here();
// Whether the calling thread, not the main one, must no longer take the GIL: the interpreter
// is finalising or has finished.
bool gil_gone();

// Raised by a NativeWork scope entered on a thread other than the main one once the package
// is closing (a RuntimeError in Python).
class ExitRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Native work in progress that the drain at exit waits for: held by a pool (export, import,
// weights transfer, coreset) for as long as its worker threads run, entered before they start.
// Entering it on a thread other than the main one while the package closes raises ExitRefused.
class NativeWork {
public:
    NativeWork();
    ~NativeWork();
    NativeWork(const NativeWork&) = delete;
    NativeWork& operator=(const NativeWork&) = delete;
};

// A std::mutex that is usable in a child after fork(): a lock another thread held at the
// fork would stay held there for good, so the child makes every one of these new. For the
// package's own locks that a forked child may take (the record store's).
class ForkSafeMutex {
public:
    ForkSafeMutex();
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;
    void lock() { mu_.lock(); }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    friend struct ForkRenewal;
    std::mutex mu_;
    ForkSafeMutex* prev_ = nullptr;
    ForkSafeMutex* next_ = nullptr;
};

// Runs `body` and hands back what it threw (nullptr when it returned), for code that must
// clean up before passing an error on and calls Python to do so (outside the handler). A
// thread that the interpreter ends inside `body` parks: its forced unwinding is never held.
//   if (std::exception_ptr failed = failure_of([&] { ... })) { clean up; std::rethrow_exception(failed); }
template <class F>
std::exception_ptr failure_of(F&& body) {
    try {
        std::forward<F>(body)();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        park_thread_forever();
#endif
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Runs `body` so that every failure leaves it as a Python error: a C++ exception (a failed
// cast, an error of the pixel code) is translated as pybind11 would translate it at the
// module boundary. A thread that the interpreter ends inside `body` parks.
template <class F>
decltype(auto) python_errors(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (py::error_already_set&) {
        throw;
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        park_thread_forever();
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    throw py::error_already_set();
}

// Runs `call`, a call into Python that may run Python code on a daemon thread. If the
// interpreter ends the thread during the call (see GilRelease), the thread is parked
// inside it, so no C++ frame around it is unwound (unwinding would drop its Python
// references without the GIL and crash the exiting process). Errors propagate.
template <class F>
decltype(auto) exit_safe(F&& call) {
#if defined(__GLIBCXX__)
    try {
        return std::forward<F>(call)();
    } catch (abi::__forced_unwind&) {
        park_thread_forever();
    }
#else
    return std::forward<F>(call)();
#endif
}

// callable(*args, **kwargs) for calls that may run Python code on a daemon thread (see
// exit_safe). Raises the call's error.
py::object call_exit_safe(py::handle callable, py::handle args, py::handle kwargs = py::handle());
// obj.name() the same way.
py::object call_method_exit_safe(py::handle obj, const char* name);

// callable(a...) the same way, with pybind11's own argument forms (values, py::arg("k") = v,
// *args, **kwargs): the form every Python call on a path a daemon thread can take uses.
template <py::return_value_policy P = py::return_value_policy::automatic_reference, class... A>
py::object pycall(py::handle callable, A&&... a) {
    auto collected = py::detail::collect_arguments<P>(std::forward<A>(a)...);
    return exit_safe([&] { return collected.call(callable.ptr()); });
}
// obj.name, the same way: a property or __getattr__ may be Python code (an enum's value).
inline py::object attr_of(py::handle obj, const char* name) {
    PyObject* r = exit_safe([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// obj.name(a...) the same way.
template <py::return_value_policy P = py::return_value_policy::automatic_reference, class... A>
py::object pycall_method(py::handle obj, const char* name, A&&... a) {
    py::object fn = attr_of(obj, name);
    return pycall<P>(fn, std::forward<A>(a)...);
}
// hasattr(obj, name) and getattr(obj, name, dflt), the same way.
bool has_attr(py::handle obj, const char* name);
py::object attr_or(py::handle obj, const char* name, py::handle dflt);
// obj.name = value, the same way (a property setter or __setattr__ may be Python code).
void set_attr(py::handle obj, const char* name, py::handle value);
// obj[key] and obj[key] = value, the same way (__getitem__ / __setitem__ may be Python code).
py::object item_of(py::handle obj, py::handle key);
py::object item_of(py::handle obj, const char* key);
void set_item(py::handle obj, py::handle key, py::handle value);
void set_item(py::handle obj, const char* key, py::handle value);
// len(obj), the same way.
std::size_t py_len(py::handle obj);
// isinstance(obj, cls), the same way (a class's __instancecheck__ may be Python code).
bool is_instance(py::handle obj, py::handle cls);
// a + b, a - b, a * b and a // b by Python's rules, the same way (the operators of a class may
// be Python code); the operators of pybind11's object types are not used.
py::object py_add(py::handle a, py::handle b);
py::object py_sub(py::handle a, py::handle b);
py::object py_mul(py::handle a, py::handle b);
py::object py_floordiv(py::handle a, py::handle b);
// a < b (op Py_LT), <=, ==, !=, >, >= (Py_GE) by Python's rules, the same way.
bool py_compare(py::handle a, int op, py::handle b);
// list(iterable), the same way: iterate a Python object through this (its __iter__ and
// __next__ may be Python code), then walk the list.
py::list list_of(py::handle iterable);
// pybind11's conversion of `v` to T, the same way (a conversion may call __index__,
// __float__ or __fspath__, which may be Python code).
template <class T>
T cast_to(py::handle v) {
    return exit_safe([&]() -> T { return py::cast<T>(v); });
}

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

bool truth(py::handle v);  // below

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
        emit_kw("error", err, fmt, std::forward<A>(a)...);
    }
    template <class... A>
    void exception(const py::error_already_set& e, const char* fmt, A&&... a) const {
        exception(e.value(), fmt, std::forward<A>(a)...);
    }
    // Debug-level record with a stack trace (swallowed, harmless failures).
    template <class... A>
    void debug_trace(const py::error_already_set& e, const char* fmt, A&&... a) const {
        emit_kw("debug", e.value(), fmt, std::forward<A>(a)...);
    }

    bool enabled_for(int level) const { return truth(pycall_method(get(), "isEnabledFor", level)); }

private:
    Log(const char* module_path, const char* name) : module_(module_path), name_(name) {}
    // Log calls run Python code (handlers) and may come from daemon threads.
    template <class... A>
    void emit(const char* level, const char* fmt, A&&... a) const {
        py::object meth = attr_of(get(), level);
        py::tuple args = py::make_tuple(fmt, std::forward<A>(a)...);
        call_exit_safe(meth, args);
    }
    template <class... A>
    void emit_kw(const char* level, py::handle exc, const char* fmt, A&&... a) const {
        py::object meth = attr_of(get(), level);
        py::tuple args = py::make_tuple(fmt, std::forward<A>(a)...);
        py::dict kwargs;
        set_item(kwargs, "exc_info", exc);
        call_exit_safe(meth, args, kwargs);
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
// by default, with `doc` as its docstring), stores it as a module attribute and returns it.
py::object make_error(py::module_& m, const char* name, py::handle base = PyExc_RuntimeError,
                      const char* doc = nullptr);

// Imports `name`, a library the calling module cannot load without. At module load a failure
// ends the load with an ImportError that names the library, its own error and the package that
// brings it (`install`, for pip): raised otherwise, pybind11 reports only "initialization failed"
// and leaves the cause in the chain.
py::module_ import_required(const char* name, const char* install);

// The exception class `type_name` of the (imported) module `module_path`.
py::object error_type(const char* module_path, const char* type_name);

// Raise `type(msg)`. Needs the GIL.
[[noreturn]] void raise(py::handle type, const std::string& msg);
[[noreturn]] void raise(const char* module_path, const char* type_name, const std::string& msg);

// Raise `type(msg)` chained to the error `cause` (`raise type(msg) from cause`). Needs the GIL.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle type, const std::string& msg);
[[noreturn]] void raise_from(py::error_already_set& cause, const char* module_path, const char* type_name,
                             const std::string& msg);

// True for Python's ordinary errors (Exception subclasses); interrupts and exit
// requests (KeyboardInterrupt, SystemExit, GeneratorExit) are not ordinary.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// The error's text as Python's str() gives it (an exit-safe call: str() may run Python code);
// a character that has no UTF-8 form (a surrogate of an undecodable file name) shows as
// "\\udcXX" instead of failing.
std::string error_text(const py::error_already_set& e);

// Shows an address (a camera stream, a download source) with the password of its user
// part masked: in "scheme://user:password@host/...", everything between the user's colon
// and the last "@" of the authority (which ends at the first "/", "?" or "#"). A password
// typed with an unencoded "/", "?" or "#" ends the authority early; then the mask runs to
// the last "@" of the text, so that such a password is not shown either.
std::string mask_password(const std::string& text);

// Text from outside (a peer's reply, a file name) made safe to print on a terminal: every
// control character (C0 with CR, LF and TAB, DEL, and the C1 range) is written as an escape
// ("\\n", "\\r", "\\t", "\\x1b", "\\x9b"), so the text can neither move the cursor, retitle
// the window nor start a line of its own. `utf8` is UTF-8; other bytes pass unchanged.
std::string escape_controls(const std::string& utf8);

// str(v) for showing to a person: text that has no UTF-8 form (a file name's undecodable bytes,
// kept as surrogates) shows those as "\\udcXX" instead of failing, and control characters are
// escaped as by escape_controls.
std::string display_text(py::handle v);

// Standard base64 of n bytes (RFC 4648 alphabet, "=" padding, no line breaks) into out,
// which has room for 4 * ceil(n / 3) characters. Plain C++: callable without the GIL.
void base64_into(const unsigned char* p, size_t n, char* out);

// Base64 text decoded as the base64 module's b64decode does by default: characters outside
// the alphabet are skipped and the data ends at its padding. False (out unspecified) when
// the text ends in the middle of a byte. Plain C++: callable without the GIL.
bool base64_decode(std::string_view text, std::vector<unsigned char>& out);

// Runs `body` and hands back the exception of type E that it throws, moved out of the catch
// handler, so that the caller reports it or cleans up with no handler active: a Python call
// inside a handler aborts the process when the interpreter ends the thread there (and the
// handled exception's own destructor runs Python code too). Anything else propagates.
//   if (auto err = caught<py::error_already_set>([&] { ... })) { clean up; throw *err; }
template <class E, class F>
std::optional<E> caught(F&& body) {
    try {
        body();
    } catch (E& e) {
        return std::optional<E>(std::move(e));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Python's own conversions (where their exact semantics matter)
// ---------------------------------------------------------------------------

// int(v); a value beyond 64 bits raises Python's own OverflowError.
long long py_int(py::handle v);
// int(v) kept as a Python int, exact however large.
py::int_ py_int_exact(py::handle v);
// operator.index(v): v as a Python int where Python wants a true integer (a size, an
// index); a float or a text raises Python's TypeError.
py::int_ py_index(py::handle v);
// int(v) held to [lo, hi]: for counts and limits where every value past an end means
// the same as that end (a queue depth of 10**30 is as good as unbounded).
long long py_int_clamped(py::handle v, long long lo, long long hi);
// int(v) for a C int parameter (OpenCV's sizes, ids and time-outs): a value outside
// int's range raises a value error "<who>: <value> is out of range for a C int".
int py_int_c(py::handle v, const std::string& who);
// Python's truth test of v (`bool(v)`); a truth test that fails raises its error.
bool truth(py::handle v);
// The same, with None read as false.
inline bool truthy(py::handle v) { return !v.is_none() && truth(v); }
// The module at `path`, taken from sys.modules (imported on a miss); a module's attributes
// are read through it so that they stay live and patchable. The look-up skips the import
// machinery, which costs more than many a call that reads an attribute per request.
py::module_ self_module(const char* path);

// The number of cores this process may run on (its CPU affinity mask, which a container or
// `taskset` narrows), at least 1; worker pools are sized by it, not by the machine's count.
unsigned usable_cores();
double py_float(py::handle v);         // float(v)
std::string py_str(py::handle v);      // str(v)
py::str str_of(py::handle v);          // str(v) as a Python str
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

// Starts a Python daemon threading.Thread named `name` (an empty name leaves Python's
// default "Thread-N") whose body is `target` (called with the GIL held) and returns it.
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

// Ends the calling thread's part in the program: it blocks for good, holding nothing.
// Used for daemon threads that the interpreter wants to end while it shuts down.
[[noreturn]] void park_thread_forever();

// A C++ lock held across calls into Python (a log line under the lock): should the
// interpreter end the thread inside such a call, the parked thread lets go of the lock
// (as unwinding would), so that the threads finishing the exit can still take it.
// Scopes nest; the lock is let go of only when `lk` owns it at that moment. Takes the
// unique_lock of a std::mutex or of a std::recursive_mutex.
class UnlockedOnPark {
public:
    template <class M>
    explicit UnlockedOnPark(std::unique_lock<M>& lk)
        : lk_(&lk), unlock_([](void* p) {
              auto& l = *static_cast<std::unique_lock<M>*>(p);
              if (l.owns_lock()) l.unlock();
          }) {
        enter();
    }
    ~UnlockedOnPark();
    UnlockedOnPark(const UnlockedOnPark&) = delete;
    UnlockedOnPark& operator=(const UnlockedOnPark&) = delete;

private:
    friend void park_thread_forever();
    void enter();
    void* lk_;
    void (*unlock_)(void*);
    UnlockedOnPark* outer_ = nullptr;
};

// While the interpreter shuts down, CPython ends a daemon thread that asks for the GIL
// back by unwinding its stack (pthread_exit). Unwinding through C++ frames would drop
// Python references without the GIL and crash the exiting process, so these scopes stop
// such a thread right where it asks for the GIL and park it instead (as newer CPython
// releases do themselves).
//
// The GIL given up for the scope (entered with it held).
class GilRelease {
public:
    GilRelease() : ts_(PyEval_SaveThread()) {}
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* ts_;
};

// The GIL taken for the scope by a thread that has a Python thread state (e.g. to log
// under a C++ lock inside a GilRelease scope). A thread other than the main one that asks
// once the interpreter finalises parks (see "Interpreter exit").
class GilAcquire {
public:
    GilAcquire();
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// A C++ mutex taken for the scope by a thread that holds the GIL, for operations that must
// not interleave (start and stop, open and close of one object) and call Python inside:
// taken at once when free, else waited for with the GIL released. Should the interpreter
// end the thread inside a Python call of the scope, the parked thread lets go of it.
// GilHeldLock takes a std::mutex; GilHeldReentrantLock a std::recursive_mutex, for an
// operation that runs another one of the set (open() closing what is open first, or a
// hook that calls close()).
template <class M>
class BasicGilHeldLock {
public:
    explicit BasicGilHeldLock(M& mu) : lk_(mu, std::try_to_lock) {
        if (!lk_.owns_lock()) {
            GilRelease nogil;
            lk_.lock();
        }
    }
    BasicGilHeldLock(const BasicGilHeldLock&) = delete;
    BasicGilHeldLock& operator=(const BasicGilHeldLock&) = delete;

private:
    std::unique_lock<M> lk_;
    UnlockedOnPark unlock_if_parked_{lk_};
};
using GilHeldLock = BasicGilHeldLock<std::mutex>;
using GilHeldReentrantLock = BasicGilHeldLock<std::recursive_mutex>;

// Asked from inside long work done with the GIL released (reading, writing, packing):
// whether Ctrl+C (or another signal handler) has raised. Looked at no more than every
// 200 ms (the handlers run on the main thread only); the raised error stays set for the
// caller to throw once it holds the GIL again. On a thread other than the main one, the
// package closing at exit counts as raised (a RuntimeError, at once).
class SignalPoll {
public:
    bool operator()() {
        if (raised_) {
            return true;
        }
        if (closing_here()) {
            raise_exiting();
            raised_ = true;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) {
            return false;
        }
        next_ = now + std::chrono::milliseconds(200);
        GilAcquire gil;
        raised_ = exit_safe([] { return PyErr_CheckSignals(); }) != 0;
        return raised_;
    }
    // Whether an earlier look saw it (no new look).
    bool raised() const { return raised_; }

private:
    static void raise_exiting();  // sets the error, taking the GIL
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    bool raised_ = false;
};

// Waits on `ev` (a threading.Event or anything with wait(timeout)) for up to
// `timeout_s`; answers true when it is set.
bool event_wait(py::handle ev, double timeout_s);
// `item in container` (exit-safe: __contains__ and the hash of the item may be Python code).
bool contains(py::handle container, py::handle item);
inline bool contains(py::handle container, const char* key) { return contains(container, py::str(key)); }
// a == b by Python's rules, exit-safe (__eq__ may be Python code).
bool py_equal(py::handle a, py::handle b);
// Drops the reference `o` holds now, exit-safe: the last reference to an object runs its
// finaliser, which may be Python code that gives up the GIL. The form for every reference
// released on a path a daemon thread can take: left to a py::object's destructor, a thread
// the interpreter ends there is ended inside a noexcept frame.
void release_exit_safe(py::object& o);

// ev.is_set() for daemon threads: a thread the interpreter ends inside the call is parked
// there, as in event_wait. Answers Python's truth of the result.
bool event_is_set(py::handle ev);

// The Ctrl+C poll of long work done with the GIL held (between blocks): runs the
// interpreter's signal handlers and raises a handler's error; on a thread other than the
// main one, raises the exit error once the package closes.
void check_interrupts();

// For a long wait under a C++ lock with the GIL released: lets go of the lock, runs the
// interpreter's signal handlers (Ctrl+C on the main thread) and takes the lock again, so a
// handler may use what the lock guards. A handler's error propagates.
void check_signals(std::unique_lock<std::mutex>& lk);

// ---------------------------------------------------------------------------
// Trampolines
// ---------------------------------------------------------------------------

// A hook of C++ class `Base`, called from C++ on the object `self`: the Python subclass's
// override when there is one, called exit-safe (hooks run on daemon threads) with `a...`
// and its result converted by `convert` (an exit-safe conversion); else `fallback()`, the C++
// body. The look-up (a descriptor's __get__ or a property may be Python code) runs exit-safe
// too. The override and its answer are held here, outside every exit-safe call, and let go of
// exit-safe: a thread the interpreter ends inside one of the steps parks there, and nothing
// that holds a reference is unwound without the GIL.
template <class R, class Base, class Convert, class Fallback, class... A>
R dispatch_override_as(Convert&& convert, const Base* self, const char* name, Fallback&& fallback, A&&... a) {
    {
        GilAcquire gil;
        py::object fn;
        exit_safe([&] { fn = py::get_override(self, name); });
        if (fn) {
            py::object answer = pycall(fn, std::forward<A>(a)...);
            release_exit_safe(fn);
            if constexpr (std::is_void_v<R>) {
                release_exit_safe(answer);
                return;
            } else {
                R out = convert(answer);
                release_exit_safe(answer);
                return out;
            }
        }
    }
    return fallback();
}

// The same with pybind11's conversion of the override's result to R, exit-safe (cast_to).
template <class R, class Base, class Fallback, class... A>
R dispatch_override(const Base* self, const char* name, Fallback&& fallback, A&&... a) {
    return dispatch_override_as<R>([](py::handle r) -> R {
        if constexpr (!std::is_void_v<R>) return cast_to<R>(r);
    }, self, name,
                                   std::forward<Fallback>(fallback), std::forward<A>(a)...);
}

// The body of every trampoline override: LORSA_OVERRIDE(ret, Base, hook, args...) in a
// trampoline of `Base` (or of a subclass that keeps Base's hook) calls the Python override
// of `hook` exit-safe, else Base::hook(args...).
#define LORSA_OVERRIDE(ret, Base, hook, ...)                                                            \
    return ::lorsa::dispatch_override<ret>(                                                             \
        static_cast<const Base*>(this), #hook, [&]() -> ret { return Base::hook(__VA_ARGS__); }         \
        __VA_OPT__(, ) __VA_ARGS__)

}  // namespace lorsa
