// Liveness signal: a daemon thread that records a beat time every period and hands it to
// a callback, and a watchdog test on the age of the last beat.
#include "lorsa/_native/support.hpp"
#include "lorsa/runtime/exit_safe.hpp"
#include "lorsa/runtime/gc_members.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.runtime.heartbeat";
constexpr double kDefaultIntervalS = 2.0;
constexpr double kMinIntervalS = 0.2;
constexpr double kAlivePeriods = 3.0;
constexpr double kStopJoinS = 2.0;
constexpr const char* kThreadName = "heartbeat";

class Heartbeat {
public:
    Heartbeat(py::handle interval_s, py::object beat_fn)
        : _interval(clamp_interval(py_float(interval_s))),
          _beat_fn(std::move(beat_fn)),
          _thread(py::none()),
          _stop(py::module_::import("threading").attr("Event")()) {}

    double last_beat() const { return _last_beat.load(std::memory_order_acquire); }
    void set_last_beat(double t) { _last_beat.store(t, std::memory_order_release); }

    bool is_alive(py::object max_age_s) const {
        const double last = last_beat();
        if (last == 0.0) {
            return false;
        }
        py::float_ age(wall_time() - last);
        py::object limit = max_age_s.is_none() ? py::object(py::float_(_interval * kAlivePeriods)) : max_age_s;
        return age <= limit;
    }

    static void start(py::object self) {
        Heartbeat& hb = self.cast<Heartbeat&>();
        if (!hb._thread.is_none() && hb._thread.attr("is_alive")().cast<bool>()) {
            return;
        }
        hb._stop.attr("clear")();
        // Stored before it starts, so the first beat already finds it in _thread. It holds
        // the bound _run, and with it the heartbeat, until it ends.
        hb._thread = py::module_::import("threading")
                         .attr("Thread")(py::arg("target") = self.attr("_run"), py::arg("name") = kThreadName,
                                         py::arg("daemon") = true);
        hb._thread.attr("start")();
    }

    void stop() {
        _stop.attr("set")();
        if (!_thread.is_none()) {
            join_thread(_thread, kStopJoinS);
        }
    }

    // The thread body. The daemon thread may be cut off at interpreter exit inside any
    // call below, so they hold their references by hand (see exit_safe.hpp).
    void run() {
        for (;;) {
            // Fields are read on every pass: the owner may swap them between beats.
            if (stop_is_set()) {
                return;
            }
            const double now = wall_time();
            set_last_beat(now);  // before the callback, so a slow one does not hold it back
            beat(now);
            wait_for_stop(wait_slice());
        }
    }

    double _interval;
    py::object _beat_fn;
    py::object _thread;
    py::object _stop;

private:
    // _stop.is_set()
    bool stop_is_set() {
        PyObject* ev = _stop.inc_ref().ptr();
        PyObject* r = PyObject_CallMethod(ev, "is_set", nullptr);
        Py_DECREF(ev);
        const int set = r == nullptr ? -1 : PyObject_IsTrue(r);
        Py_XDECREF(r);
        if (set < 0) {
            throw py::error_already_set();
        }
        return set != 0;
    }

    // _stop.wait(timeout_s); what it answers does not matter, the loop tests the event.
    void wait_for_stop(double timeout_s) {
        PyObject* ev = _stop.inc_ref().ptr();
        PyObject* r = PyObject_CallMethod(ev, "wait", "d", timeout_s);
        Py_DECREF(ev);
        if (r == nullptr) {
            throw py::error_already_set();
        }
        Py_DECREF(r);
    }

    // _beat_fn(now); an ordinary error of the callback is logged and the heartbeat goes on.
    void beat(double now) {
        if (_beat_fn.is_none()) {
            return;
        }
        PyObject* fn = _beat_fn.inc_ref().ptr();
        PyObject* t = PyFloat_FromDouble(now);
        PyObject* r = t == nullptr ? nullptr : PyObject_CallOneArg(fn, t);
        Py_XDECREF(t);
        Py_DECREF(fn);
        if (r != nullptr) {
            Py_DECREF(r);
            return;
        }
        PyObject* exc = PyErr_GetRaisedException();
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
            PyErr_SetRaisedException(exc);  // interrupt and exit requests end the thread
            throw py::error_already_set();
        }
        try {
            runtime::log_line(kModule, "error", "하트비트 콜백 오류", {}, exc);
        } catch (py::error_already_set&) {
            Py_DECREF(exc);
            throw;
        }
        Py_DECREF(exc);
    }

    static double clamp_interval(double s) { return s > kMinIntervalS ? s : kMinIntervalS; }

    // Event.wait refuses time-outs past threading.TIMEOUT_MAX; an endless period then
    // waits that long instead of killing the thread.
    double wait_slice() const {
        const double cap = py::module_::import("threading").attr("TIMEOUT_MAX").cast<double>();
        return std::isnan(_interval) ? kMinIntervalS : std::min(_interval, cap);
    }

    std::atomic<double> _last_beat{0.0};
};

}  // namespace

PYBIND11_MODULE(heartbeat, m, py::mod_gil_not_used()) {
    m.doc() = "Liveness signal: Heartbeat with its daemon thread \"heartbeat\"";
    init_logger(m, "lorsa.heartbeat");

    py::class_<Heartbeat>(m, "Heartbeat", py::dynamic_attr(),
                          runtime::gc_members<Heartbeat, &Heartbeat::_beat_fn, &Heartbeat::_thread, &Heartbeat::_stop>())
        .def(py::init<py::handle, py::object>(), py::arg("interval_s") = kDefaultIntervalS,
             py::arg("beat_fn") = py::none())
        .def_property_readonly("last_beat", &Heartbeat::last_beat,
                               "Wall-clock time of the last beat; 0.0 before the first one.")
        .def("is_alive", &Heartbeat::is_alive, py::arg("max_age_s") = py::none(),
             "Whether the last beat is at most `max_age_s` (default three periods) old.")
        .def("start", &Heartbeat::start, "Starts the heartbeat thread unless it is alive.")
        .def("stop", &Heartbeat::stop, "Asks the thread to end and waits for it up to 2.0 s.")
        .def("_run", &Heartbeat::run)
        .def_readwrite("_interval", &Heartbeat::_interval)
        .def_readwrite("_beat_fn", &Heartbeat::_beat_fn)
        .def_readwrite("_thread", &Heartbeat::_thread)
        .def_readwrite("_stop", &Heartbeat::_stop)
        .def_property("_last_beat", &Heartbeat::last_beat, &Heartbeat::set_last_beat);
}
