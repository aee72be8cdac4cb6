// Retry with exponential back-off for reconnecting field equipment.
#include "lorsa/_native/support.hpp"
#include "lorsa/runtime/exit_safe.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.runtime.recovery";
// No single wait is longer than this, however far the delay has doubled.
constexpr double kMaxWaitS = 30.0;

// The truth of a call's result `r` (a new reference, or null when the call raised), which
// it drops. The stop event is called through the C API (see retry_with_backoff).
bool call_truthy(PyObject* r) {
    const int t = r == nullptr ? -1 : PyObject_IsTrue(r);
    Py_XDECREF(r);
    if (t < 0) {
        throw py::error_already_set();
    }
    return t != 0;
}
bool event_is_set_now(py::handle ev) { return call_truthy(PyObject_CallMethod(ev.ptr(), "is_set", nullptr)); }
bool event_wait_for(py::handle ev, double s) { return call_truthy(PyObject_CallMethod(ev.ptr(), "wait", "d", s)); }

// time.sleep(s), looked up at each wait; it gives the GIL up and stays interruptible.
void sleep_for(double s) {
    PyObject* time = PyImport_ImportModule("time");
    PyObject* r = time == nullptr ? nullptr : PyObject_CallMethod(time, "sleep", "d", s);
    Py_XDECREF(time);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(r);
}

// The text of the raised error `exc` as str() gives it (a new reference); an error whose
// str() itself fails is handed over as it is, for the log record to format as best it can.
PyObject* message_of(PyObject* exc) {
    if (PyObject* text = PyObject_Str(exc)) {
        return text;
    }
    PyObject* inner = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(inner, PyExc_Exception)) {
        PyErr_SetRaisedException(inner);
        return nullptr;
    }
    Py_DECREF(inner);
    return Py_NewRef(exc);
}

// The attempt count as range() takes it: integers only; beyond 64 bits is as good as endless.
long long attempts_of(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (i == nullptr) {
        throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(i);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : n;
}

// The caller's thread may be a daemon thread still retrying when the interpreter exits
// and is cut off there, so the arguments are borrowed and the calls into Python hold their
// references by hand (see exit_safe.hpp).
bool retry_with_backoff(py::handle action, py::handle max_retries_obj, double backoff_s, py::handle stop_event,
                        py::handle label) {
    const long long max_retries = attempts_of(max_retries_obj);
    const bool has_stop = !stop_event.is_none();
    double delay = backoff_s;
    for (long long attempt = 1; attempt <= max_retries; ++attempt) {
        if (has_stop && event_is_set_now(stop_event)) {
            return false;
        }
        if (PyObject* r = PyObject_CallNoArgs(action.ptr())) {
            Py_DECREF(r);
            if (attempt > 1) {
                runtime::log_line(kModule, "info", "%s recovered (after %d attempts)",
                                  {Py_NewRef(label.ptr()), PyLong_FromLongLong(attempt)});
            }
            return true;
        }
        PyObject* exc = PyErr_GetRaisedException();
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            PyErr_SetRaisedException(exc);  // interrupt and exit requests pass at once
            throw py::error_already_set();
        }
        PyObject* text = message_of(exc);
        Py_DECREF(exc);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        runtime::log_line(kModule, "warning", "%s failed (attempt %d/%d): %s",
                          {Py_NewRef(label.ptr()), PyLong_FromLongLong(attempt), Py_NewRef(max_retries_obj.ptr()),
                           text});
        if (attempt >= max_retries) {
            runtime::log_line(kModule, "error", "%s could not be recovered: retries exhausted",
                              {Py_NewRef(label.ptr())});
            return false;
        }
        // A negative or NaN back-off waits nothing (the wait helpers would refuse it).
        double wait = std::min(delay, kMaxWaitS);
        if (!(wait > 0.0)) {
            wait = 0.0;
        }
        if (has_stop) {
            if (event_wait_for(stop_event, wait)) {
                return false;
            }
        } else {
            sleep_for(wait);
        }
        delay *= 2.0;
    }
    return false;
}

}  // namespace

PYBIND11_MODULE(recovery, m, py::mod_gil_not_used()) {
    m.doc() = "Retry with exponential back-off: retry_with_backoff";
    init_logger(m, "lorsa.recovery");
    m.def("retry_with_backoff", &retry_with_backoff, py::arg("action"), py::arg("max_retries") = 5,
          py::arg("backoff_s") = 1.0, py::arg("stop_event") = py::none(), py::arg("label") = "operation",
          "Runs `action` until it returns, up to `max_retries` attempts, waiting `backoff_s` after the\n"
          "first failure and twice as long after each further one (at most 30 s a wait). True when an\n"
          "attempt succeeded; False when the attempts ran out or `stop_event` was set.");
}
