#include "lorsa/_native/support.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include <sched.h>
#include <sys/socket.h>

namespace lorsa {

Ref Log::get() const {
    if (module_ != nullptr) {
        return attr_of(self_module(module_), "logger");
    }
    // getLogger is Python code that takes logging's lock: on a daemon thread too.
    return pycall(attr_of(self_module("logging"), "getLogger"), name_);
}

void init_logger(py::module_& m, const char* logger_name) {
    // A module may first be imported on a daemon thread: getLogger is Python code.
    set_attr(m, "logger", pycall(attr_of(self_module("logging"), "getLogger"), logger_name));
}

Ref make_error(py::module_& m, const char* name, py::handle base, const char* doc) {
    std::string qual = py_str(attr_of(m, "__name__")) + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qual.c_str(), doc, base.ptr(), nullptr);
    if (cls == nullptr) {
        throw py::error_already_set();
    }
    py::object obj = py::reinterpret_steal<py::object>(cls);
    set_attr(m, name, obj);
    return obj;
}

Ref error_type(const char* module_path, const char* type_name) {
    return attr_of(self_module(module_path), type_name);
}

void raise(py::handle type, const std::string& msg) {
    PyErr_SetObject(type.ptr(), py::str(msg).ptr());
    throw py::error_already_set();
}

void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise(const char* module_path, const char* type_name, const std::string& msg) {
    raise(error_type(module_path, type_name), msg);
}

void raise_from(py::error_already_set& cause, py::handle type, const std::string& msg) {
    py::raise_from(cause, type.ptr(), msg.c_str());
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, const char* module_path, const char* type_name,
                const std::string& msg) {
    py::object t = error_type(module_path, type_name);
    raise_from(cause, t, msg);
}

namespace {

// The UTF-8 bytes of a text, with a character that has none (a lone surrogate) as "\\udcXX".
std::string utf8_lossless(py::handle text) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!b) throw py::error_already_set();
    return std::string(py::reinterpret_borrow<py::bytes>(b));
}

}  // namespace

std::string error_text(const py::error_already_set& e) {
    py::object text = call_exit_safe(reinterpret_cast<PyObject*>(&PyUnicode_Type), py::make_tuple(e.value()));
    return utf8_lossless(text);
}

Ref import_required(const char* name, const char* install) {
    py::module_ m;
    if (auto failed = caught<py::error_already_set>([&] { m = exit_safe([&] { return py::module_::import(name); }); })) {
        if (!is_ordinary(*failed)) throw *failed;
        // A C++ error, not a Python one: pybind11 turns its text into the ImportError as is.
        throw py::import_error(std::string(name) + " cannot be imported (" + error_text(*failed) +
                               ") - install it with: pip install " + install);
    }
    return m;
}

std::string escape_controls(const std::string& utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        unsigned code = 0x100;  // none: the byte is kept
        if (c < 0x20 || c == 0x7f) {
            code = c;
        } else if (c == 0xc2 && i + 1 < utf8.size()) {
            // U+0080..U+009F, the C1 controls (CSI among them), are C2 80..C2 9F in UTF-8.
            const auto next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                code = next;
                ++i;
            }
        }
        if (code == 0x100) {
            out += static_cast<char>(c);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[code >> 4];
            out += kHex[code & 0xf];
        }
    }
    return out;
}

std::string display_text(py::handle v) { return escape_controls(utf8_lossless(str_of(v))); }

std::string mask_password(const std::string& text) {
    const std::size_t scheme = text.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t colon = text.find_first_of(":/?#", start);
    if (colon == std::string::npos || text[colon] != ':') return text;
    std::size_t end = text.find_first_of("/?#", colon);
    if (end == std::string::npos) end = text.size();
    std::size_t at = text.rfind('@', end - 1);
    if (at == std::string::npos || at < colon) {
        at = text.rfind('@');
        if (at == std::string::npos || at < colon) return text;
    }
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

Int py_int_exact(py::handle v) {
    PyObject* i = exit_safe([&] { return PyNumber_Long(v.ptr()); });  // __int__ may be Python code
    if (i == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::int_>(i);
}

Int py_index(py::handle v) {
    PyObject* i = exit_safe([&] { return PyNumber_Index(v.ptr()); });
    if (i == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::int_>(i);
}

long long py_int(py::handle v) {
    Int i = py_int_exact(v);
    const long long n = PyLong_AsLongLong(i.raw());
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return n;
}

long long py_int_clamped(py::handle v, long long lo, long long hi) {
    Int i = py_int_exact(v);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(i.raw(), &overflow);
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow > 0 || n > hi) {
        return hi;
    }
    if (overflow < 0 || n < lo) {
        return lo;
    }
    return n;
}

int py_int_c(py::handle v, const std::string& who) {
    Int i = py_int_exact(v);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(i.raw(), &overflow);
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow != 0 || n < INT_MIN || n > INT_MAX) {
        raise(PyExc_ValueError, who + ": " + py_str(i) + " is out of range for a C int");
    }
    return static_cast<int>(n);
}

Ref self_module(const char* path) {
    PyObject* m = PyImport_GetModule(py::str(path).ptr());
    // None there marks a module as blocked (not installed): the import below raises the
    // ImportError an import statement would.
    if (m != nullptr && m != Py_None) return py::reinterpret_steal<py::module_>(m);
    Py_XDECREF(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    // A first import runs the module's Python code, maybe on a daemon thread.
    return exit_safe([&] { return py::module_::import(path); });
}

bool truth(py::handle v) {
    const int t = exit_safe([&] { return PyObject_IsTrue(v.ptr()); });  // __bool__ / __len__ may be Python code
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

double py_float(py::handle v) {
    PyObject* f = exit_safe([&] { return PyNumber_Float(v.ptr()); });
    if (f == nullptr) {
        throw py::error_already_set();
    }
    double d = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return d;
}

namespace {
// The UTF-8 text of a str; a lone surrogate raises Python's own UnicodeEncodeError.
std::string utf8_of(PyObject* text) {
    if (text == nullptr) {
        throw py::error_already_set();
    }
    py::object held = py::reinterpret_steal<py::object>(text);
    Py_ssize_t size = -1;
    const char* buf = PyUnicode_AsUTF8AndSize(text, &size);
    if (buf == nullptr) {
        throw py::error_already_set();
    }
    return std::string(buf, static_cast<std::size_t>(size));
}
}  // namespace

// __str__ and __repr__ may be Python code: called exit-safe.
std::string py_str(py::handle v) { return utf8_of(exit_safe([&] { return PyObject_Str(v.ptr()); })); }
Str str_of(py::handle v) {
    PyObject* s = exit_safe([&] { return PyObject_Str(v.ptr()); });
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}
std::string py_repr(py::handle v) { return utf8_of(exit_safe([&] { return PyObject_Repr(v.ptr()); })); }

Ref py_round(py::handle v, const Ref& ndigits) {
    py::object round = attr_of(self_module("builtins"), "round");
    if (ndigits.is_none()) {
        return pycall(round, v);  // __round__ may be Python code
    }
    return pycall(round, v, ndigits);
}

std::string type_name(py::handle v) {
    // The type's own name (a metaclass's __getattribute__ is not asked).
    PyObject* n = PyType_GetName(Py_TYPE(v.ptr()));
    if (n == nullptr) throw py::error_already_set();
    return utf8_of(n);
}

std::string class_name(py::handle self) { return type_name(self); }

Ref param(py::handle params, const char* key, const Ref& dflt) {
    if (params.is_none()) {
        return dflt;
    }
    return pycall_method(params, "get", key, dflt);  // any mapping: its get may be Python code
}

Ref params_or_empty(Ref params) {
    if (params.is_none()) {
        return py::dict();
    }
    return params;
}

double wall_time() { return py_float(pycall(attr_of(self_module("time"), "time"))); }

Ref start_daemon_thread(const std::string& name, const Ref& target) {
    // Thread() runs Python code (its __init__ takes threading's locks): exit-safe like the start.
    py::object thread = pycall(attr_of(self_module("threading"), "Thread"), py::arg("target") = target,
                               py::arg("name") = name.empty() ? py::object(py::none()) : py::str(name),
                               py::arg("daemon") = true);
    pycall_method(thread, "start");
    return thread;
}

bool join_thread(py::handle thread, double timeout_s) {
    // Thread.join releases the GIL itself while it waits.
    py::object held = py::reinterpret_borrow<py::object>(thread);  // the caller's may be replaced meanwhile
    pycall_method(held, "join", timeout_s);
    return !truth(pycall_method(held, "is_alive"));
}

std::chrono::steady_clock::duration seconds(double s) {
    if (!(s > 0.0)) {
        return std::chrono::steady_clock::duration::zero();
    }
    // Cap absurd values so the arithmetic cannot overflow.
    if (s > 1e9) {
        s = 1e9;
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

bool event_wait(py::handle ev, double timeout_s) {
    // Event.wait refuses time-outs past threading.TIMEOUT_MAX: an endless (or huge) period
    // waits that long instead of ending the waiting thread with an error.
    // Read with the GIL held and no lock or once-flag around the read (a once-flag would take the
    // GIL inside it): two first readers read the same value.
    static std::atomic<double> timeout_max{0.0};
    double cap = timeout_max.load();
    if (!(cap > 0.0)) {
        cap = py_float(attr_of(self_module("threading"), "TIMEOUT_MAX"));
        timeout_max.store(cap);
    }
    if (timeout_s > cap) {
        timeout_s = cap;
    }
    // threading.Event.wait releases the GIL while it waits. Called through the C API with
    // no C++ object alive across the call, so a thread ended at shutdown is parked here.
    PyObject* r = nullptr;
    r = exit_safe([&] { return PyObject_CallMethod(ev.ptr(), "wait", "d", timeout_s); });
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return truth(py::reinterpret_steal<py::object>(r));
}

bool contains(py::handle container, py::handle item) {
    const int r = exit_safe([&] { return PySequence_Contains(container.ptr(), item.ptr()); });
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool py_equal(py::handle a, py::handle b) {
    const int r = exit_safe([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ); });
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void release_exit_safe(py::object& o) {
    PyObject* p = o.release().ptr();
    exit_safe([&] { Py_XDECREF(p); });
}

bool has_attr(py::handle obj, const char* name) {
    return exit_safe([&] { return py::hasattr(obj, name); });
}

Ref attr_or(py::handle obj, const char* name, py::handle dflt) {
    // As getattr(obj, name, dflt): only an AttributeError gives the default; any other
    // error (a property's own, an interrupt) propagates.
    Str key = new_str(name);
    PyObject* r = nullptr;
    if (exit_safe([&] { return _PyObject_LookupAttr(obj.ptr(), key.raw(), &r); }) < 0) {
        throw py::error_already_set();
    }
    return r == nullptr ? Ref::borrow(dflt.ptr()) : Ref::steal(r);
}

void set_attr(py::handle obj, const char* name, py::handle value) {
    if (exit_safe([&] { return PyObject_SetAttrString(obj.ptr(), name, value.ptr()); }) != 0) {
        throw py::error_already_set();
    }
}

Ref item_of(py::handle obj, py::handle key) {
    PyObject* r = exit_safe([&] { return PyObject_GetItem(obj.ptr(), key.ptr()); });
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

Ref item_of(py::handle obj, const char* key) { return item_of(obj, py::str(key)); }

void set_item(py::handle obj, py::handle key, py::handle value) {
    if (exit_safe([&] { return PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()); }) != 0) {
        throw py::error_already_set();
    }
}

void set_item(py::handle obj, const char* key, py::handle value) { set_item(obj, py::str(key), value); }

bool is_instance(py::handle obj, py::handle cls) {
    const int r = exit_safe([&] { return PyObject_IsInstance(obj.ptr(), cls.ptr()); });
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {
Ref number_op(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
    PyObject* r = exit_safe([&] { return op(a.ptr(), b.ptr()); });
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
}  // namespace

Ref py_add(py::handle a, py::handle b) { return number_op(PyNumber_Add, a, b); }
Ref py_sub(py::handle a, py::handle b) { return number_op(PyNumber_Subtract, a, b); }
Ref py_mul(py::handle a, py::handle b) { return number_op(PyNumber_Multiply, a, b); }
Ref py_floordiv(py::handle a, py::handle b) { return number_op(PyNumber_FloorDivide, a, b); }

bool py_compare(py::handle a, int op, py::handle b) {
    const int r = exit_safe([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), op); });
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::size_t py_len(py::handle obj) {
    const Py_ssize_t n = exit_safe([&] { return PyObject_Size(obj.ptr()); });
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

List list_of(py::handle iterable) {
    PyObject* r = exit_safe([&] { return PySequence_List(iterable.ptr()); });
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(r);
}

bool event_is_set(py::handle ev) {
    return truth(call_method_exit_safe(ev, "is_set"));
}

Ref call_exit_safe(py::handle callable, py::handle args, py::handle kwargs) {
    PyObject* r = nullptr;
    r = exit_safe([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

PyObject* override_of(const void* ptr, const std::type_info& type, const char* name) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(type);
    if (tinfo == nullptr) return nullptr;
    PyObject* self = py::detail::get_object_handle(ptr, tinfo).ptr();
    if (self == nullptr) return nullptr;
    // Hooks found not overridden by a class are remembered in pybind11's own cache.
    auto key = std::make_pair(static_cast<const PyObject*>(reinterpret_cast<PyObject*>(Py_TYPE(self))), name);
    const bool not_overridden = py::detail::with_internals([&key](py::detail::internals& in) {
        return in.inactive_override_cache.find(key) != in.inactive_override_cache.end();
    });
    if (not_overridden) return nullptr;
    PyObject* fn = exit_safe([&] { return PyObject_GetAttrString(self, name); });
    if (fn == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* target = py::detail::get_function(fn).ptr();
    if (target != nullptr && PyCFunction_Check(target)) {
        // The C++ hook itself: not overridden by this class.
        py::detail::with_internals([&key](py::detail::internals& in) { in.inactive_override_cache.insert(key); });
        Ref::drop_raw(fn);
        return nullptr;
    }
    // An override that calls the base's hook by this name from its own body (the calling
    // frame is a function of that name whose first argument is this object) gets the C++
    // body, not itself again. Raw pointers only, exit-safe: building the frame's locals may
    // let go of values whose finalisers are Python code.
    const bool from_itself = exit_safe([&] {
        bool same = false;
        PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
        if (frame == nullptr) return false;
        PyCodeObject* code = PyFrame_GetCode(frame);
        const char* code_name = PyUnicode_AsUTF8(code->co_name);
        if (code_name != nullptr && std::strcmp(code_name, name) == 0 && code->co_argcount > 0) {
            PyObject* locals = PyEval_GetLocals();  // borrowed
            PyObject* varnames = locals != nullptr ? PyCode_GetVarnames(code) : nullptr;
            if (varnames != nullptr && PyTuple_GET_SIZE(varnames) > 0 && PyDict_Check(locals)) {
                Py_INCREF(locals);
                PyObject* caller = PyDict_GetItemWithError(locals, PyTuple_GET_ITEM(varnames, 0));
                same = caller == self;
                Py_DECREF(locals);
            }
            Py_XDECREF(varnames);
        }
        PyErr_Clear();
        Py_DECREF(code);
        Py_DECREF(frame);
        return same;
    });
    if (from_itself) {
        Ref::drop_raw(fn);
        return nullptr;
    }
    return fn;
}

Ref call_method_exit_safe(py::handle obj, const char* name) {
    PyObject* r = nullptr;
    r = exit_safe([&] { return PyObject_CallMethod(obj.ptr(), name, nullptr); });
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

namespace {
thread_local UnlockedOnPark* t_unlocked_on_park = nullptr;
}  // namespace

void UnlockedOnPark::enter() {
    outer_ = t_unlocked_on_park;
    t_unlocked_on_park = this;
}

UnlockedOnPark::~UnlockedOnPark() { t_unlocked_on_park = outer_; }

void park_thread_forever() {
    for (UnlockedOnPark* s = t_unlocked_on_park; s != nullptr; s = s->outer_) {
        s->unlock_(s->lk_);
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Once the interpreter finalises, a thread other than the main one never asks for the GIL:
// during finalisation CPython would end it by unwinding its stack, and once finished the
// interpreter is gone (PyGILState_Ensure then crashes). It parks instead.
GilRelease::~GilRelease() {
    if (gil_gone()) park_thread_forever();
    exit_safe([&] { PyEval_RestoreThread(ts_); });
}

GilAcquire::GilAcquire() {
    if (gil_gone()) park_thread_forever();
    state_ = exit_safe([] { return PyGILState_Ensure(); });
}

GilAcquire::~GilAcquire() { PyGILState_Release(state_); }

void SignalPoll::raise_exiting() {
    GilAcquire gil;
    PyErr_SetString(PyExc_RuntimeError, kExitingText);
}

void check_interrupts() {
    if (closing_here()) {
        PyErr_SetString(PyExc_RuntimeError, kExitingText);
        throw py::error_already_set();
    }
    if (exit_safe([] { return PyErr_CheckSignals(); }) != 0) {
        throw py::error_already_set();
    }
}

void check_signals(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    {
        // A wait is no work the drain waits for: it goes on until the interpreter ends it.
        GilAcquire gil;
        if (exit_safe([] { return PyErr_CheckSignals(); }) != 0) {
            throw py::error_already_set();
        }
    }
    lk.lock();
}

void base64_into(const unsigned char* p, size_t n, char* out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (i < n) {
        const bool two = n - i == 2;
        const uint32_t v = (uint32_t{p[i]} << 16) | (two ? uint32_t{p[i + 1]} << 8 : 0u);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
}

bool base64_decode(std::string_view text, std::vector<unsigned char>& out) {
    static const auto values = [] {
        std::array<signed char, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return v;
    }();
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    int held = 0;  // characters of the quad in hand
    for (const char ch : text) {
        if (ch == '=') {
            break;
        }
        const int v = values[static_cast<unsigned char>(ch)];
        if (v < 0) {
            continue;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++held == 4) {
            out.push_back(static_cast<unsigned char>(acc >> 16));
            out.push_back(static_cast<unsigned char>(acc >> 8));
            out.push_back(static_cast<unsigned char>(acc));
            acc = 0;
            held = 0;
        }
    }
    if (held == 1) {
        return false;
    }
    if (held == 2) {
        out.push_back(static_cast<unsigned char>(acc >> 4));
    } else if (held == 3) {
        out.push_back(static_cast<unsigned char>(acc >> 10));
        out.push_back(static_cast<unsigned char>(acc >> 2));
    }
    return true;
}

}  // namespace lorsa

namespace lorsa {

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

void Ref::drop(PyObject* p) noexcept {
    // The last reference runs the object's finaliser, which may be Python code.
    if (p != nullptr) exit_safe([&] { Py_DECREF(p); });
}

Ref Ref::steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return Ref(py::reinterpret_steal<py::object>(p));
}

Ref Ref::getattr(const char* name) const { return attr_of(*this, name); }
Ref Ref::getattr_or(const char* name, const Ref& dflt) const { return attr_or(*this, name, dflt); }
bool Ref::hasattr(const char* name) const { return has_attr(*this, name); }
void Ref::setattr(const char* name, const Ref& v) const { set_attr(*this, name, v); }
Ref Ref::item(const Ref& key) const { return item_of(*this, key); }
Ref Ref::item(const char* key) const { return item_of(*this, key); }
Ref Ref::item(long long index) const {
    Ref key = Ref::steal(PyLong_FromLongLong(index));
    return item_of(*this, key);
}
void Ref::set_item(const Ref& key, const Ref& v) const { lorsa::set_item(*this, key, v); }
void Ref::set_item(const char* key, const Ref& v) const { lorsa::set_item(*this, key, v); }
void Ref::del_item(const Ref& key) const {
    if (exit_safe([&] { return PyObject_DelItem(p_, key.raw()); }) != 0) throw py::error_already_set();
}
bool Ref::has(const Ref& key) const { return contains(*this, key); }
bool Ref::has(const char* key) const { return contains(*this, key); }
Ref Ref::get(const char* key, const Ref& dflt) const { return param(*this, key, dflt); }
Ref Ref::get(const char* key) const { return param(*this, key); }
std::size_t Ref::len() const { return py_len(*this); }
std::vector<Ref> Ref::elements() const {
    List l = list_of(*this);
    std::vector<Ref> out;
    const std::size_t n = l.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(l.at(i));
    return out;
}
bool Ref::truth() const { return lorsa::truth(*this); }
long long Ref::as_int() const { return py_int(*this); }
double Ref::as_float() const { return py_float(*this); }
std::string Ref::str() const { return py_str(*this); }
std::string Ref::repr() const { return py_repr(*this); }
std::string Ref::type_name() const { return lorsa::type_name(*this); }

std::size_t Dict::size() const noexcept { return static_cast<std::size_t>(PyDict_GET_SIZE(raw())); }
std::vector<std::pair<Ref, Ref>> Dict::pairs() const {
    std::vector<std::pair<Ref, Ref>> out;
    out.reserve(size());
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(raw(), &pos, &k, &v)) out.emplace_back(Ref::borrow(k), Ref::borrow(v));
    return out;
}

std::size_t List::size() const noexcept { return static_cast<std::size_t>(PyList_GET_SIZE(raw())); }
Ref List::at(std::size_t i) const { return Ref::borrow(PyList_GET_ITEM(raw(), static_cast<Py_ssize_t>(i))); }
void List::append(const Ref& v) const {
    if (PyList_Append(raw(), v.raw()) != 0) throw py::error_already_set();
}
void List::put(std::size_t i, const Ref& v) const {
    // The item it replaces is let go of exit-safe.
    PyObject* old = PyList_GET_ITEM(raw(), static_cast<Py_ssize_t>(i));
    Py_XINCREF(v.raw());
    PyList_SET_ITEM(raw(), static_cast<Py_ssize_t>(i), v.raw());
    Ref::steal(old == nullptr ? Py_NewRef(Py_None) : old);
}

std::size_t Tuple::size() const noexcept { return static_cast<std::size_t>(PyTuple_GET_SIZE(raw())); }
Ref Tuple::at(std::size_t i) const { return Ref::borrow(PyTuple_GET_ITEM(raw(), static_cast<Py_ssize_t>(i))); }

std::string Str::utf8() const {
    Py_ssize_t size = -1;
    const char* buf = PyUnicode_AsUTF8AndSize(raw(), &size);
    if (buf == nullptr) throw py::error_already_set();
    return std::string(buf, static_cast<std::size_t>(size));
}

std::string_view Bytes::view() const {
    char* buf = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw(), &buf, &size) != 0) throw py::error_already_set();
    return std::string_view(buf, static_cast<std::size_t>(size));
}

Dict new_dict() { return Dict(Ref::steal(PyDict_New())); }
List new_list(std::size_t n) {
    List l(Ref::steal(PyList_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(l.raw(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    return l;
}
Str new_str(std::string_view utf8) {
    return Str(Ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr)));
}
Bytes new_bytes(std::string_view data) {
    return Bytes(Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()))));
}
Ref none() { return Ref::borrow(Py_None); }
Ref error_value(const PyError& e) { return Ref(e.value()); }
Ref import_module(const char* path) { return self_module(path); }

}  // namespace lorsa

namespace lorsa {

Ref Ref::iter() const { return Ref::steal(exit_safe([&] { return PyObject_GetIter(p_); })); }
Ref Ref::next() const {
    PyObject* r = exit_safe([&] { return PyIter_Next(p_); });
    if (r == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return r == nullptr ? Ref() : Ref::steal(r);
}
long long Ref::hash() const {
    const Py_hash_t h = exit_safe([&] { return PyObject_Hash(p_); });
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<long long>(h);
}
Ref Ref::type() const { return Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(p_))); }
bool Ref::compare(int op, const Ref& other) const { return py_compare(*this, op, other); }
bool Ref::equals(const Ref& other) const { return py_equal(*this, other); }

Ref error_type_of(const PyError& e) { return Ref(e.type()); }
Str fs_text(std::string_view bytes) {
    return Str(Ref::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
}
Ref new_set() { return Ref::steal(PySet_New(nullptr)); }

List as_list(const Ref& v) { return v.is_list() ? List(v) : list_of(v); }
Dict as_dict(const Ref& v) {
    // dict(v) runs v's own keys() and __getitem__, which may be Python code.
    return v.is_dict() ? Dict(v) : Dict(pycall(reinterpret_cast<PyObject*>(&PyDict_Type), v));
}
Tuple as_tuple(const Ref& v) {
    return v.is_tuple() ? Tuple(v) : Tuple(Ref::steal(exit_safe([&] { return PySequence_Tuple(v.raw()); })));
}
Int as_int(const Ref& v) { return v.is_int() ? Int(v) : py_int_exact(v); }

BufferView::BufferView(const Ref& obj, bool writable) {
    const int flags = writable ? PyBUF_WRITABLE : PyBUF_SIMPLE;
    if (exit_safe([&] { return PyObject_GetBuffer(obj.raw(), &buf_, flags); }) != 0) throw py::error_already_set();
}
BufferView::~BufferView() {
    exit_safe([&] { PyBuffer_Release(&buf_); });
}

long long send_now(int fd, std::string_view data) noexcept {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<long long>(n);
}

}  // namespace lorsa
