// Retry with exponential back-off for reconnecting field equipment.
#include "lorsa/_native/support.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.runtime.recovery";
// No single wait is longer than this, however far the delay has doubled.
constexpr double kMaxWaitS = 30.0;

// time.sleep(s), looked up at each wait; it gives the GIL up and stays interruptible.
void sleep_for(double s) {
    call_exit_safe(attr_of(self_module("time"), "sleep"), py::make_tuple(s));
}

// The text of the raised error as str() gives it; an error whose str() itself fails is
// handed over as it is, for the log record to format as best it can.
py::object message_of(const py::error_already_set& e) {
    py::object text;
    if (auto inner = caught<py::error_already_set>(
            [&] { text = call_exit_safe(reinterpret_cast<PyObject*>(&PyUnicode_Type), py::make_tuple(e.value())); })) {
        if (!is_ordinary(*inner)) {
            throw *inner;
        }
        return e.value();
    }
    return text;
}

// The attempt count as range() takes it: integers only; beyond 64 bits is as good as endless.
long long attempts_of(py::handle v) {
    const py::int_ i = py_index(v);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : n;
}

// The caller's thread may be a daemon thread still retrying when the interpreter exits
// and is ended there, so the calls that may run Python code or wait are made exit-safe.
bool retry_with_backoff(py::handle action, py::handle max_retries_obj, double backoff_s, py::handle stop_event,
                        py::handle label) {
    const Log log = Log::of_module(kModule);
    const long long max_retries = attempts_of(max_retries_obj);
    const bool has_stop = !stop_event.is_none();
    double delay = backoff_s;
    for (long long attempt = 1; attempt <= max_retries; ++attempt) {
        if (has_stop && event_is_set(stop_event)) {
            return false;
        }
        py::object text;  // the failure's message; left empty when the attempt succeeded
        if (auto e = caught<py::error_already_set>([&] { call_exit_safe(action, py::tuple()); })) {
            if (!is_ordinary(*e)) {
                throw *e;  // interrupt and exit requests pass at once
            }
            text = message_of(*e);
        }
        if (!text) {
            if (attempt > 1) {
                log.info("%s recovered (after %d attempts)", label, attempt);
            }
            return true;
        }
        log.warning("%s failed (attempt %d/%d): %s", label, attempt, max_retries_obj, text);
        if (attempt >= max_retries) {
            log.error("%s could not be recovered: retries exhausted", label);
            return false;
        }
        // A negative or NaN back-off waits nothing (the wait helpers would refuse it).
        double wait = std::min(delay, kMaxWaitS);
        if (!(wait > 0.0)) {
            wait = 0.0;
        }
        if (has_stop) {
            if (event_wait(stop_event, wait)) {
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

PYBIND11_MODULE(recovery, m) {
    m.doc() = "Retry with exponential back-off: retry_with_backoff";
    init_logger(m, "lorsa.recovery");
    m.def("retry_with_backoff", &retry_with_backoff, py::arg("action"), py::arg("max_retries") = 5,
          py::arg("backoff_s") = 1.0, py::arg("stop_event") = py::none(), py::arg("label") = "operation",
          "Runs `action` until it returns, up to `max_retries` attempts, waiting `backoff_s` after the\n"
          "first failure and twice as long after each further one (at most 30 s a wait). True when an\n"
          "attempt succeeded; False when the attempts ran out or `stop_event` was set.");
}
