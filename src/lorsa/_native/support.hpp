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
#include <typeinfo>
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

// ---------------------------------------------------------------------------
// Handles: how module code holds Python objects
// ---------------------------------------------------------------------------
//
// Module code holds a Python object only through a Ref (or one of the typed handles below),
// never through pybind11's object types: every operation of a Ref that can run Python code
// (a call, an attribute, an item, a conversion, an iteration, a comparison, and the release
// of a reference by its destructor, by an assignment or by a container that drops it) runs
// exit-safe, so no new call site can run Python where the interpreter may end the thread.
// A Ref is used with the GIL held, like any Python object. A null Ref holds nothing (not None).
//
// Bound functions take and return Refs as they took pybind11's objects; a typed handle
// (Dict, List, Str, ...) accepts at the boundary exactly what pybind11's type of the same
// name accepts.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // From pybind11's own objects (the support library, the binding boundary).
    Ref(py::object o) noexcept : p_(o.release().ptr()) {}  // NOLINT: implicit on purpose
    Ref(py::handle h) noexcept : p_(h.ptr()) { Py_XINCREF(p_); }  // NOLINT: a new reference
    Ref& operator=(const Ref& o) noexcept {
        Ref keep(o);
        swap(keep);
        return *this;  // `keep` lets go of the old object exit-safe
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref keep(std::move(o));
        swap(keep);
        return *this;
    }
    ~Ref() { drop(p_); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

    // A new reference to `p` / the reference `p` owns (nullptr: a Python error is set, raised).
    static Ref borrow(PyObject* p) noexcept { return Ref(py::handle(p)); }
    static Ref steal(PyObject* p);
    // The object, borrowed (for the support library and raw containers), and the reference
    // handed over to the caller (the Ref becomes null).
    PyObject* raw() const noexcept { return p_; }
    PyObject* into_raw() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // Lets go of the object now, exit-safe (the Ref becomes null).
    void reset() noexcept { drop(std::exchange(p_, nullptr)); }
    // Lets go of a reference held as a raw pointer (a queue's), exit-safe.
    static void drop_raw(PyObject* p) noexcept { drop(p); }

    // pybind11's object, for the support library (module code names no pybind11 type). A new
    // reference even from a temporary Ref: the temporary lets go of its own exit-safe, after
    // pybind11's object (made later) has let go of the one it took, never the last.
    operator py::object() const noexcept { return py::reinterpret_borrow<py::object>(p_); }  // NOLINT
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is_none() const noexcept { return p_ == Py_None; }
    bool is(const Ref& o) const noexcept { return p_ == o.p_; }
    // Exact tests of the object's built-in type (subclasses included), which run no Python
    // code; is_int is true for a bool too, as isinstance(v, int) is.
    bool is_str() const noexcept { return p_ != nullptr && PyUnicode_Check(p_); }
    bool is_bytes() const noexcept { return p_ != nullptr && PyBytes_Check(p_); }
    bool is_dict() const noexcept { return p_ != nullptr && PyDict_Check(p_); }
    bool is_list() const noexcept { return p_ != nullptr && PyList_Check(p_); }
    bool is_tuple() const noexcept { return p_ != nullptr && PyTuple_Check(p_); }
    bool is_int() const noexcept { return p_ != nullptr && PyLong_Check(p_); }
    bool is_bool() const noexcept { return p_ != nullptr && PyBool_Check(p_); }
    bool is_float() const noexcept { return p_ != nullptr && PyFloat_Check(p_); }
    bool is_callable() const noexcept { return p_ != nullptr && PyCallable_Check(p_) != 0; }

    // self(a...), self.name(a...), with pybind11's argument forms (values, arg("k") = v).
    template <class... A> Ref operator()(A&&... a) const;
    template <class... A> Ref method(const char* name, A&&... a) const;
    // self.name; getattr(self, name, dflt); hasattr(self, name); self.name = v.
    Ref getattr(const char* name) const;
    Ref getattr_or(const char* name, const Ref& dflt) const;
    bool hasattr(const char* name) const;
    void setattr(const char* name, const Ref& v) const;
    // self[key]; self[key] = v; del self[key]; key in self.
    Ref item(const Ref& key) const;
    Ref item(const char* key) const;
    Ref item(long long index) const;
    void set_item(const Ref& key, const Ref& v) const;
    void set_item(const char* key, const Ref& v) const;
    void del_item(const Ref& key) const;
    bool has(const Ref& key) const;
    bool has(const char* key) const;
    // self.get(key, dflt) of a mapping (None answers dflt).
    Ref get(const char* key, const Ref& dflt) const;
    Ref get(const char* key) const;
    // len(self); list(self) as Refs (its __iter__ / __next__ may be Python code).
    std::size_t len() const;
    std::vector<Ref> elements() const;
    // iter(self), and next(it) of such an iterator: a null Ref at its end.
    Ref iter() const;
    Ref next() const;
    // hash(self); type(self); self OP other by Python's rules (Py_LT ... Py_GE).
    long long hash() const;
    Ref type() const;
    bool compare(int op, const Ref& other) const;
    bool equals(const Ref& other) const;
    // bool(self); int(self); float(self); str(self); repr(self); type(self).__name__.
    bool truth() const;
    long long as_int() const;
    double as_float() const;
    std::string str() const;
    std::string repr() const;
    std::string type_name() const;
    // pybind11's conversion of self to T (a C++ type, or a bound class by reference).
    template <class T> T to() const;

private:
    static void drop(PyObject* p) noexcept;
    PyObject* p_ = nullptr;
};

// A handle on an object of Python type P (pybind11's type of that name): what a binding's
// parameter of this kind accepts (the same checks and conversions as pybind11's type).
template <class P>
class Typed : public Ref {
public:
    using pybind_type = P;
    using Ref::Ref;
    Typed() = default;
    explicit Typed(Ref r) noexcept : Ref(std::move(r)) {}
};

// A dict, with the operations that run no Python code of their own (the key's hash and
// equality may: those go through exit-safe calls).
class Dict : public Typed<py::dict> {
public:
    using Typed::Typed;
    std::size_t size() const noexcept;
    // The (key, value) pairs, as they stand now.
    std::vector<std::pair<Ref, Ref>> pairs() const;
};

class List : public Typed<py::list> {
public:
    using Typed::Typed;
    std::size_t size() const noexcept;
    Ref at(std::size_t i) const;  // a new reference to item i (i < size(), not checked)
    void append(const Ref& v) const;
    void put(std::size_t i, const Ref& v) const;  // self[i] = v, for i < size()
};

class Tuple : public Typed<py::tuple> {
public:
    using Typed::Typed;
    std::size_t size() const noexcept;
    Ref at(std::size_t i) const;
};

class Str : public Typed<py::str> {
public:
    using Typed::Typed;
    // The text as UTF-8 (a lone surrogate raises Python's UnicodeEncodeError).
    std::string utf8() const;
};

class Bytes : public Typed<py::bytes> {
public:
    using Typed::Typed;
    // The bytes' own memory (valid while the object lives).
    std::string_view view() const;
};

using Int = Typed<py::int_>;
using Float = Typed<py::float_>;
using Bool = Typed<py::bool_>;

// The module being built by a module's init (PYBIND11_MODULE's `m`): what it binds.
using Module = py::module_;
// A Python error caught in C++ (as pybind11 throws it). Its object is error_value(e).
using PyError = py::error_already_set;

// A new empty dict; a new list of n Nones (filled with put); a str of UTF-8 text; bytes.
Dict new_dict();
List new_list(std::size_t n = 0);
Str new_str(std::string_view utf8);
Bytes new_bytes(std::string_view data);

// None; C++ values as Python objects (pybind11's conversion, exit-safe: a bound class's
// conversion may run Python code).
Ref none();
template <class T> Ref to_python(T&& v);
// A tuple of the values (as pybind11's make_tuple).
template <class... A> Tuple tuple_of(A&&... a);
// A Python callable that runs `f` (a C++ function or lambda; pybind11's conversions of its
// arguments and result), with binding declarations (py::arg("name"), ...) as extras.
template <class F, class... Extra> Ref function_of(F&& f, const Extra&... extra);
// The value of a caught Python error (its exception instance), and its type.
Ref error_value(const PyError& e);
Ref error_type_of(const PyError& e);
// A Python function that runs `f` with a binding's *args and **kwargs: f(lead..., Tuple args,
// Dict kwargs) for star_args, f(lead..., Dict kwargs) for kwargs_only.
template <class... Lead, class F>
auto star_args(F f) {
    return [f](Lead... lead, py::args a, py::kwargs k) {
        return f(std::move(lead)..., Tuple(Ref(std::move(a))), Dict(Ref(std::move(k))));
    };
}
template <class... Lead, class F>
auto kwargs_only(F f) {
    return [f](Lead... lead, py::kwargs k) { return f(std::move(lead)..., Dict(Ref(std::move(k)))); };
}
// A file name's bytes as Python's text of it (os.fsdecode), and a path-like object's bytes
// (os.fsencode(os.fspath(p)); see fs_bytes in files.hpp).
Str fs_text(std::string_view bytes);
// A new empty set.
Ref new_set();
// `v` as a list, dict, tuple or int the way pybind11's conversion to that type took it: the
// object itself when it is one already, else list(v) / dict(v) / tuple(v) / int(v).
List as_list(const Ref& v);
Dict as_dict(const Ref& v);
Tuple as_tuple(const Ref& v);
Int as_int(const Ref& v);

// The memory of an object that offers it (bytes, bytearray, memoryview, an array) for the
// scope; taken and let go of exit-safe (a class's __buffer__ may be Python code).
class BufferView {
public:
    explicit BufferView(const Ref& obj, bool writable = false);
    ~BufferView();
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    void* data() const { return buf_.buf; }
    std::size_t size() const { return static_cast<std::size_t>(buf_.len); }
    bool readonly() const { return buf_.readonly != 0; }

private:
    Py_buffer buf_{};
};
// The module at `path` (see self_module).
Ref import_module(const char* path);

}  // namespace lorsa

namespace pybind11::detail {
// A Ref at the binding boundary: any object (a null Ref returned is an error already set).
template <>
struct type_caster<lorsa::Ref> {
    PYBIND11_TYPE_CASTER(lorsa::Ref, handle_type_name<object>::name);
    bool load(handle src, bool) {
        if (!src) return false;
        value = lorsa::Ref(src);
        return true;
    }
    static handle cast(const lorsa::Ref& r, return_value_policy, handle) { return handle(r.raw()).inc_ref(); }
};
// A typed handle: pybind11's own check and conversion for its type.
template <class H>
struct lorsa_typed_caster {
    using P = typename H::pybind_type;
    PYBIND11_TYPE_CASTER(H, handle_type_name<P>::name);
    bool load(handle src, bool convert) {
        make_caster<P> inner;
        if (!inner.load(src, convert)) return false;
        value = H(lorsa::Ref(cast_op<P&&>(std::move(inner))));
        return true;
    }
    static handle cast(const H& r, return_value_policy, handle) { return handle(r.raw()).inc_ref(); }
};
template <class P>
struct type_caster<lorsa::Typed<P>> : lorsa_typed_caster<lorsa::Typed<P>> {};
template <> struct type_caster<lorsa::Dict> : lorsa_typed_caster<lorsa::Dict> {};
template <> struct type_caster<lorsa::List> : lorsa_typed_caster<lorsa::List> {};
template <> struct type_caster<lorsa::Tuple> : lorsa_typed_caster<lorsa::Tuple> {};
template <> struct type_caster<lorsa::Str> : lorsa_typed_caster<lorsa::Str> {};
template <> struct type_caster<lorsa::Bytes> : lorsa_typed_caster<lorsa::Bytes> {};
}  // namespace pybind11::detail

namespace lorsa {

// callable(*args, **kwargs) for calls that may run Python code on a daemon thread (see
// exit_safe). Raises the call's error.
Ref call_exit_safe(py::handle callable, py::handle args, py::handle kwargs = py::handle());
// obj.name() the same way.
Ref call_method_exit_safe(py::handle obj, const char* name);

// callable(a...) the same way, with pybind11's own argument forms (values, py::arg("k") = v,
// *args, **kwargs): the form every Python call on a path a daemon thread can take uses.
template <py::return_value_policy P = py::return_value_policy::automatic_reference, class... A>
Ref pycall(py::handle callable, A&&... a) {
    // The arguments are held here, outside both exit-safe scopes: a thread that the
    // interpreter ends inside the call (or inside an argument's conversion, which may run
    // Python code too) parks with them, instead of unwinding their release without the GIL.
    // (Made in place: the collectors' own variadic constructor would take a moved collector.)
    std::optional<decltype(py::detail::collect_arguments<P>(std::forward<A>(a)...))> collected;
    exit_safe([&] { collected.emplace(std::forward<A>(a)...); });
    return exit_safe([&] { return Ref(collected->call(callable.ptr())); });
}
// obj.name, the same way: a property or __getattr__ may be Python code (an enum's value).
inline Ref attr_of(py::handle obj, const char* name) {
    PyObject* r = exit_safe([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (r == nullptr) throw py::error_already_set();
    return Ref::steal(r);
}
// obj.name(a...) the same way.
template <py::return_value_policy P = py::return_value_policy::automatic_reference, class... A>
Ref pycall_method(py::handle obj, const char* name, A&&... a) {
    Ref fn = attr_of(obj, name);
    return pycall<P>(fn, std::forward<A>(a)...);
}
// hasattr(obj, name) and getattr(obj, name, dflt), the same way.
bool has_attr(py::handle obj, const char* name);
Ref attr_or(py::handle obj, const char* name, py::handle dflt);
// obj.name = value, the same way (a property setter or __setattr__ may be Python code).
void set_attr(py::handle obj, const char* name, py::handle value);
// obj[key] and obj[key] = value, the same way (__getitem__ / __setitem__ may be Python code).
Ref item_of(py::handle obj, py::handle key);
Ref item_of(py::handle obj, const char* key);
void set_item(py::handle obj, py::handle key, py::handle value);
void set_item(py::handle obj, const char* key, py::handle value);
// len(obj), the same way.
std::size_t py_len(py::handle obj);
// isinstance(obj, cls), the same way (a class's __instancecheck__ may be Python code).
bool is_instance(py::handle obj, py::handle cls);
// a + b, a - b, a * b and a // b by Python's rules, the same way (the operators of a class may
// be Python code); the operators of pybind11's object types are not used.
Ref py_add(py::handle a, py::handle b);
Ref py_sub(py::handle a, py::handle b);
Ref py_mul(py::handle a, py::handle b);
Ref py_floordiv(py::handle a, py::handle b);
// a < b (op Py_LT), <=, ==, !=, >, >= (Py_GE) by Python's rules, the same way.
bool py_compare(py::handle a, int op, py::handle b);
// list(iterable), the same way: iterate a Python object through this (its __iter__ and
// __next__ may be Python code), then walk the list.
List list_of(py::handle iterable);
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

    Ref get() const;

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
        Ref meth = attr_of(get(), level);
        Tuple args = tuple_of(fmt, std::forward<A>(a)...);
        call_exit_safe(meth, args);
    }
    template <class... A>
    void emit_kw(const char* level, py::handle exc, const char* fmt, A&&... a) const {
        Ref meth = attr_of(get(), level);
        Tuple args = tuple_of(fmt, std::forward<A>(a)...);
        Dict kwargs = new_dict();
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
Ref make_error(py::module_& m, const char* name, py::handle base = PyExc_RuntimeError,
                      const char* doc = nullptr);

// Imports `name`, a library the calling module cannot load without. At module load a failure
// ends the load with an ImportError that names the library, its own error and the package that
// brings it (`install`, for pip): raised otherwise, pybind11 reports only "initialization failed"
// and leaves the cause in the chain.
Ref import_required(const char* name, const char* install);

// The exception class `type_name` of the (imported) module `module_path`.
Ref error_type(const char* module_path, const char* type_name);

// Raise `type(msg)`. Needs the GIL.
[[noreturn]] void raise(py::handle type, const std::string& msg);
[[noreturn]] void raise(const char* module_path, const char* type_name, const std::string& msg);
// Raise the exception instance `exc` as it is (`raise exc`). Needs the GIL.
[[noreturn]] void raise_object(py::handle exc);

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
Int py_int_exact(py::handle v);
// operator.index(v): v as a Python int where Python wants a true integer (a size, an
// index); a float or a text raises Python's TypeError.
Int py_index(py::handle v);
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
Ref self_module(const char* path);

// The number of cores this process may run on (its CPU affinity mask, which a container or
// `taskset` narrows), at least 1; worker pools are sized by it, not by the machine's count.
unsigned usable_cores();
double py_float(py::handle v);         // float(v)
std::string py_str(py::handle v);      // str(v)
Str str_of(py::handle v);          // str(v) as a Python str
std::string py_repr(py::handle v);     // repr(v)
Ref py_round(py::handle v, const Ref& ndigits = none());  // round(v[, n])
std::string type_name(py::handle v);   // type(v).__name__
std::string class_name(py::handle self);  // the most derived class name of an object

// params.get(key, default) for any mapping; an absent map (None) answers the default.
Ref param(py::handle params, const char* key, const Ref& dflt = none());
// A params map as the components keep it: None becomes a new empty dict.
Ref params_or_empty(Ref params);

// time.time()
double wall_time();

// ---------------------------------------------------------------------------
// Threads and waiting
// ---------------------------------------------------------------------------

// Starts a Python daemon threading.Thread named `name` (an empty name leaves Python's
// default "Thread-N") whose body is `target` (called with the GIL held) and returns it.
Ref start_daemon_thread(const std::string& name, const Ref& target);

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

// As much of `data` as the connected socket `fd` takes at once, never waiting (for a short
// message on a line's link: a send that fits the socket's buffer costs no GIL hand-over):
// the bytes sent, or -1 when it would have to wait or failed, and the caller then sends
// through the socket object, which waits with its time-out or raises its error.
long long send_now(int fd, std::string_view data) noexcept;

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
inline bool contains(py::handle container, const char* key) { return contains(container, new_str(key)); }
// a == b by Python's rules, exit-safe (__eq__ may be Python code).
bool py_equal(py::handle a, py::handle b);
// Drops the reference `o` holds now, exit-safe: the last reference to an object runs its
// finaliser, which may be Python code that gives up the GIL. The form for every reference
// released on a path a daemon thread can take: left to a py::object's destructor, a thread
// the interpreter ends there is ended inside a noexcept frame.
void release_exit_safe(py::object& o);
inline void release_exit_safe(Ref& o) { o.reset(); }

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

// The Python override of hook `name` of the C++ object at `ptr` (bound as C++ type `type`): a
// new reference, or nullptr when the object's class does not override it (any failure of the
// look-up counts as no override). Needs the GIL. Python code may run in the look-up (a
// descriptor's __get__, a property); across it nothing is held but raw pointers, so a thread
// the interpreter ends there parks with nothing to let go of. (pybind11's own look-up holds the
// override in C++ objects, which the unwinding would drop without the GIL.)
PyObject* override_of(const void* ptr, const std::type_info& type, const char* name);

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
        Ref fn;
        if (PyObject* found = override_of(self, typeid(Base), name)) fn = Ref::steal(found);
        if (fn) {
            Ref answer = pycall(fn, std::forward<A>(a)...);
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

// ---------------------------------------------------------------------------
// Handles: the templates
// ---------------------------------------------------------------------------

template <class... A>
Ref Ref::operator()(A&&... a) const {
    return pycall(*this, std::forward<A>(a)...);
}
template <class... A>
Ref Ref::method(const char* name, A&&... a) const {
    return pycall_method(*this, name, std::forward<A>(a)...);
}
template <class T>
T Ref::to() const {
    return cast_to<T>(*this);
}
template <class T>
Ref to_python(T&& v) {
    return exit_safe([&] { return py::cast(std::forward<T>(v)); });
}
template <class... A>
Tuple tuple_of(A&&... a) {
    return Tuple(Ref(exit_safe([&] { return py::make_tuple(std::forward<A>(a)...); })));
}
template <class F, class... Extra>
Ref function_of(F&& f, const Extra&... extra) {
    return Ref(py::cpp_function(std::forward<F>(f), extra...));
}

}  // namespace lorsa
