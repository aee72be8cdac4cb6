// Retry with exponential back-off for reconnecting field equipment.
#include "lorsa/_native/support.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.runtime.recovery";
// No single wait is longer than this, however far the delay has doubled.
constexpr double kMaxWaitS = 30.0;

// time.sleep(s), looked up at each wait; it gives the GIL up and stays interruptible.
void sleep_for(double s) {
    // The arguments are held here, outside the exit-safe call: a thread ended inside it is
    // parked there, and nothing it holds is let go of without the GIL.
    Ref sleep = self_module("time").getattr("sleep");
    Tuple args = tuple_of(s);
    call_exit_safe(sleep, args);
}

// The text of the raised error as str() gives it; an error whose str() itself fails is
// handed over as it is, for the log record to format as best it can.
Ref message_of(const PyError& e) {
    Ref text;
    const Ref str_type = new_str("").type();  // str itself, not a name that may be rebound
    Tuple args = tuple_of(error_value(e));
    if (auto inner = caught<PyError>([&] { text = call_exit_safe(str_type, args); })) {
        if (!is_ordinary(*inner)) {
            throw *inner;
        }
        return error_value(e);
    }
    return text;
}

// The attempt count as range() takes it: integers only; beyond 64 bits is as good as endless.
long long attempts_of(const Ref& v) {
    const long long n = py_int_clamped(py_index(v), LLONG_MIN, LLONG_MAX);
    return n == LLONG_MIN ? 0 : n;  // below the range: no attempt, as any count under 1
}

// The caller's thread may be a daemon thread still retrying when the interpreter exits
// and is ended there, so the calls that may run Python code or wait are made exit-safe.
bool retry_with_backoff(const Ref& action, const Ref& max_retries_obj, double backoff_s, const Ref& stop_event,
                        const Ref& label) {
    const Log log = Log::of_module(kModule);
    const long long max_retries = attempts_of(max_retries_obj);
    const bool has_stop = !stop_event.is_none();
    double delay = backoff_s;
    for (long long attempt = 1; attempt <= max_retries; ++attempt) {
        if (has_stop && event_is_set(stop_event)) {
            return false;
        }
        Ref text;  // the failure's message; left empty when the attempt succeeded
        if (auto e = caught<PyError>([&] { call_exit_safe(action, tuple_of()); })) {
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
          py::arg("backoff_s") = 1.0, py::arg("stop_event") = none(), py::arg("label") = "operation",
          "Runs `action` until it returns, up to `max_retries` attempts, waiting `backoff_s` after the\n"
          "first failure and twice as long after each further one (at most 30 s a wait). True when an\n"
          "attempt succeeded; False when the attempts ran out or `stop_event` was set.");
}
