// Liveness signal: a daemon thread that records a beat time every period and hands it to
// a callback, and a watchdog test on the age of the last beat.
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/gc_members.hpp"

#include <atomic>
#include <cmath>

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
    Heartbeat(const Ref& interval_s, Ref beat_fn)
        : _interval(clamp_interval(interval_s.as_float())),
          _beat_fn(std::move(beat_fn)),
          _thread(none()),
          _stop(self_module("threading").method("Event")) {}

    double last_beat() const { return _last_beat.load(std::memory_order_acquire); }
    void set_last_beat(double t) { _last_beat.store(t, std::memory_order_release); }

    bool is_alive(const Ref& max_age_s) const {
        const double last = last_beat();
        if (last == 0.0) {
            return false;
        }
        Ref age = to_python(wall_time() - last);
        Ref limit = max_age_s.is_none() ? to_python(_interval * kAlivePeriods) : max_age_s;
        return age.compare(Py_LE, limit);
    }

    // start() and stop() may come from any two threads: they take turns (ctl_), and each
    // holds its own reference to the thread it looks at, since the other may replace the
    // field while this one waits with the GIL released.
    static void start(const Ref& self) {
        Heartbeat& hb = self.to<Heartbeat&>();
        GilHeldLock turn(hb.ctl_);
        Ref running = hb._thread;
        if (!running.is_none() && running.method("is_alive").truth()) {
            return;
        }
        hb._stop.method("clear");
        // Stored before it starts, so the first beat already finds it in _thread. It holds
        // the bound _run, and with it the heartbeat, until it ends.
        Ref thread = self_module("threading").method("Thread", py::arg("target") = self.getattr("_run"),
                                                     py::arg("name") = kThreadName, py::arg("daemon") = true);
        hb._thread = thread;
        thread.method("start");
    }

    // Idempotent and silent: a second stop, a stop from the beat callback itself or a
    // _thread replaced by something that cannot be joined only ends the wait early.
    void stop() {
        GilHeldLock turn(ctl_);
        _stop.method("set");
        Ref thread = _thread;
        if (thread.is_none()) {
            return;
        }
        if (auto e = caught<PyError>([&] { join_thread(thread, kStopJoinS); })) {
            if (!is_ordinary(*e)) {
                throw *e;  // interrupts pass through
            }
        }
    }

    // The thread body. The interpreter may end this daemon thread at exit inside any call
    // into Python below; those that can run Python code or wait are made exit-safe.
    void run() {
        for (;;) {
            // Fields are read on every pass: the owner may swap them between beats (the pass
            // holds its own reference to the event it waits on).
            const Ref stop = _stop;
            if (event_is_set(stop)) {
                return;
            }
            const double now = wall_time();
            set_last_beat(now);  // before the callback, so a slow one does not hold it back
            beat(now);
            event_wait(stop, wait_slice());  // what it answers does not matter, the loop tests the event
        }
    }

    double _interval;
    Ref _beat_fn;
    Ref _thread;
    Ref _stop;

private:
    // _beat_fn(now); an ordinary error of the callback is logged and the heartbeat goes on.
    void beat(double now) {
        Ref fn = _beat_fn;
        if (fn.is_none()) {
            return;
        }
        // logged once out of the handler: Python code inside one aborts the exiting process
        Tuple args = tuple_of(now);  // held outside the exit-safe call
        if (auto e = caught<PyError>([&] {
                Ref r = call_exit_safe(fn, args);
                release_exit_safe(r);  // the callback's result may have a finaliser
            })) {
            if (!is_ordinary(*e)) {
                throw *e;  // interrupt and exit requests end the thread
            }
            Log::of_module(kModule).exception(*e, "하트비트 콜백 오류");
        }
    }

    static double clamp_interval(double s) { return s > kMinIntervalS ? s : kMinIntervalS; }

    // An endless period is held to threading.TIMEOUT_MAX by event_wait itself.
    double wait_slice() const { return std::isnan(_interval) ? kMinIntervalS : _interval; }

    std::atomic<double> _last_beat{0.0};
    std::mutex ctl_;
};

}  // namespace

PYBIND11_MODULE(heartbeat, m) {
    m.doc() = "Liveness signal: Heartbeat with its daemon thread \"heartbeat\"";
    init_logger(m, "lorsa.heartbeat");

    py::class_<Heartbeat>(m, "Heartbeat",
                          "Liveness signal: a daemon thread \"heartbeat\" that records a beat every interval_s\n"
                          "seconds (2.0) and calls beat_fn(time) with it; is_alive() tells whether beats are recent.\n"
                          "An error of beat_fn is logged and the beats go on.",
                          py::dynamic_attr(),
                          runtime::gc_members<Heartbeat, &Heartbeat::_beat_fn, &Heartbeat::_thread, &Heartbeat::_stop>())
        .def(py::init<Ref, Ref>(), py::arg("interval_s") = kDefaultIntervalS, py::arg("beat_fn") = none())
        .def_property_readonly("last_beat", &Heartbeat::last_beat,
                               "Wall-clock time of the last beat; 0.0 before the first one.")
        .def("is_alive", &Heartbeat::is_alive, py::arg("max_age_s") = none(),
             "Whether the last beat is at most `max_age_s` (default three periods) old.")
        .def("start", &Heartbeat::start, "Starts the heartbeat thread unless it is alive.")
        .def("stop", &Heartbeat::stop,
             "Asks the thread to end and waits for it up to 2.0 s; safe to call twice and from any thread.")
        .def("_run", &Heartbeat::run)
        .def_readwrite("_interval", &Heartbeat::_interval)
        .def_readwrite("_beat_fn", &Heartbeat::_beat_fn)
        .def_readwrite("_thread", &Heartbeat::_thread)
        .def_readwrite("_stop", &Heartbeat::_stop)
        .def_property("_last_beat", &Heartbeat::last_beat, &Heartbeat::set_last_beat);
}
