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

const Log& log() {
    static const Log l = Log::of_module(kModule);
    return l;
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

// The error's text; an error whose str() itself fails is handed over as it is, for the
// log record to format as best it can.
py::object message_of(const py::error_already_set& e) {
    try {
        return py::str(e.value());
    } catch (py::error_already_set& inner) {
        if (!is_ordinary(inner)) {
            throw;
        }
        return py::reinterpret_borrow<py::object>(e.value());
    }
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

bool retry_with_backoff(py::object action, py::handle max_retries_obj, double backoff_s, py::object stop_event,
                        py::object label) {
    const long long max_retries = attempts_of(max_retries_obj);
    const bool has_stop = !stop_event.is_none();
    double delay = backoff_s;
    for (long long attempt = 1; attempt <= max_retries; ++attempt) {
        if (has_stop && truthy(stop_event.attr("is_set")())) {
            return false;
        }
        try {
            action();
            if (attempt > 1) {
                log().info("%s recovered (after %d attempts)", label, attempt);
            }
            return true;
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) {
                throw;
            }
            log().warning("%s failed (attempt %d/%d): %s", label, attempt, max_retries_obj, message_of(e));
        }
        if (attempt >= max_retries) {
            log().error("%s could not be recovered: retries exhausted", label);
            return false;
        }
        // A negative or NaN back-off waits nothing (the wait helpers would refuse it).
        double wait = std::min(delay, kMaxWaitS);
        if (!(wait > 0.0)) {
            wait = 0.0;
        }
        if (has_stop) {
            if (truthy(stop_event.attr("wait")(wait))) {
                return false;
            }
        } else {
            // time.sleep gives the GIL up and stays interruptible.
            py::module_::import("time").attr("sleep")(wait);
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
