// Waits and log lines of the run primitives that stay safe at interpreter exit.
//
// The threads that run in these primitives are daemon threads. While the interpreter
// shuts down, CPython ends such a thread whenever it asks for the GIL back (after a wait,
// or in the middle of any Python code it runs) by unwinding its stack (pthread_exit).
// Two things then go wrong in C++: pybind11's gil_scoped_release asks from a noexcept
// destructor, so the unwinding aborts the process; and every py::object on the way is
// dropped without the GIL, which crashes. So the GIL is given up with NoGil below, and
// calls into Python that a daemon thread makes often (waits, callbacks, log lines) hold
// their references by hand: unwinding leaks them, which at exit is harmless.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace lorsa::runtime {

namespace py = pybind11;

// Set while this thread waits to take the GIL back; it stays set when that wait never
// returns because shutdown is unwinding the thread.
inline thread_local bool t_taking_gil = false;

// Takes the GIL back for the thread state `ts` (may end the thread at shutdown).
inline void take_gil(PyThreadState* ts) {
    t_taking_gil = true;
    PyEval_RestoreThread(ts);
    t_taking_gil = false;
}

// The GIL given up for the scope (entered with it held). Code inside holds no py::object
// across a take-back.
class NoGil {
public:
    NoGil() : ts_(PyEval_SaveThread()) {}
    ~NoGil() noexcept(false) {
        if (!t_taking_gil) {
            take_gil(ts_);
        }
    }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

    PyThreadState* thread_state() const { return ts_; }

private:
    PyThreadState* ts_;
};

// The GIL taken back for a scope inside a NoGil scope (e.g. to log under a C++ lock).
class WithGil {
public:
    explicit WithGil(const NoGil& outer) { take_gil(outer.thread_state()); }
    ~WithGil() { PyEval_SaveThread(); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;
};

// `logger.<level>(fmt, *args)` on the live `logger` attribute of the module `module`,
// with `exc_info=exc` when `exc` is given. Takes over the references in `args` (each a
// new reference; a null one means its making failed with a Python error). Raises what
// the logging call raises.
inline void log_line(const char* module, const char* level, const char* fmt, std::initializer_list<PyObject*> args,
                     PyObject* exc = nullptr) {
    PyObject* argv = PyTuple_New(static_cast<py::ssize_t>(args.size()) + 1);
    bool ok = argv != nullptr;
    py::ssize_t i = 1;
    for (PyObject* a : args) {
        ok = ok && a != nullptr;
        if (ok) {
            PyTuple_SET_ITEM(argv, i++, a);
        } else {
            Py_XDECREF(a);
        }
    }
    PyObject* text = ok ? PyUnicode_FromString(fmt) : nullptr;
    if (text != nullptr) {
        PyTuple_SET_ITEM(argv, 0, text);
    }
    PyObject* mod = text == nullptr ? nullptr : PyImport_ImportModule(module);
    PyObject* logger = mod == nullptr ? nullptr : PyObject_GetAttrString(mod, "logger");
    PyObject* method = logger == nullptr ? nullptr : PyObject_GetAttrString(logger, level);
    PyObject* kwargs = method == nullptr || exc == nullptr ? nullptr : Py_BuildValue("{s:O}", "exc_info", exc);
    PyObject* r = method == nullptr || (exc != nullptr && kwargs == nullptr) ? nullptr
                                                                             : PyObject_Call(method, argv, kwargs);
    Py_XDECREF(kwargs);
    Py_XDECREF(method);
    Py_XDECREF(logger);
    Py_XDECREF(mod);
    Py_XDECREF(argv);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(r);
}

}  // namespace lorsa::runtime
