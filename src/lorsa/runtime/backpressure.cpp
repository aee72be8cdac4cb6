// Bounded frame queue between acquisition and inspection, with drop policies.
//
// One condition serves producers and consumers alike. Its mutex is never waited for with
// the GIL held: an uncontended call takes it with try_lock while keeping the GIL (the
// common case, and no blocking), and everything else gives the GIL up first (GilRelease,
// so that a consumer still waiting when the interpreter exits does not abort the process).
#include "lorsa/_native/support.hpp"

#include <atomic>
#include <climits>
#include <deque>
#include <exception>
#include <type_traits>
#include <utility>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.runtime.backpressure";
// A blocked producer re-tests room and close at least this often.
constexpr double kPutSliceS = 1.0;
// Long waits are cut into slices so Ctrl+C reaches the main thread as it would in Python.
constexpr double kSignalSliceS = 1.0;

enum class Policy { DropOldest, DropNewest, Block };

// A time-out in seconds as a C double takes a number: a float as it is, else what float()
// makes of an object that offers __float__ or __index__; text is refused, not parsed.
double seconds_of(const Ref& v) {
    if (v.is_float()) {
        return v.to<double>();
    }
    const Ref type = v.type();
    if (!type.hasattr("__float__") && !type.hasattr("__index__")) {
        throw py::type_error("must be real number, not " + v.type_name());
    }
    return v.as_float();
}

class BackpressureQueue {
public:
    // A capacity past 64 bits is as good as unbounded.
    BackpressureQueue(const Ref& max_queue, Ref policy) : _max(py_int_clamped(max_queue, 1, LLONG_MAX)) {
        set_policy(std::move(policy));
    }

    ~BackpressureQueue() {
        // An item's finaliser may be Python code, and the last reference to the queue may
        // go on a daemon thread.
        for (PyObject* item : _dq) {
            Ref::drop_raw(item);
        }
    }

    bool put(const Ref& item) {
        const Policy policy = _policy_kind;
        Ref dropped_head;  // released after the lock, never under it
        bool lk_taken = false;
        {
            std::unique_lock lk(_lock.mu, std::try_to_lock);
            lk_taken = lk.owns_lock();
            if (lk_taken) {
                UnlockedOnPark on_park(lk);  // the drop warnings are logged under the lock
                if (full()) {
                    if (policy == Policy::DropNewest) {
                        warn_newest();
                        return false;
                    }
                    if (policy == Policy::DropOldest) {
                        dropped_head = Ref::steal(_dq.front());
                        _dq.pop_front();
                        warn_oldest();
                    } else if (!_closed) {
                        lk.unlock();
                        return put_waiting(item);
                    }
                }
                _dq.push_back(item.raw());
                Ref(item).into_raw();  // the queue's own reference, once it holds the item
                wake_one();
            }
        }
        if (!lk_taken) {
            return put_waiting(item);
        }
        // The dropped head goes with the GIL held and no lock, exit-safe (its finaliser may
        // be Python code): not left to the destructor.
        release_exit_safe(dropped_head);
        return true;
    }

    Ref get(const Ref& timeout) {
        bool seen_empty = false;
        {
            std::unique_lock lk(_lock.mu, std::try_to_lock);
            if (lk.owns_lock()) {
                if (!_dq.empty()) {
                    return take_head();
                }
                seen_empty = true;
            }
        }
        // Only an empty queue looks at the time-out, as a plain condition wait would.
        const bool forever = timeout.is_none();
        double t = 0.0;
        if (!forever) {
            t = seconds_of(timeout);  // __float__ may be Python code
            if (seen_empty && !(t > 0.0)) {
                return none();
            }
        }
        PyObject* got = nullptr;
        {
            GilRelease nogil;
            std::unique_lock lk(_lock.mu);
            if (_dq.empty() && (forever || t > 0.0)) {
                wait_once(lk, forever, t);
            }
            if (!_dq.empty()) {
                got = _dq.front();
                _dq.pop_front();
                end_burst_if_empty();
                wake_one();
            }
        }
        if (got == nullptr) {
            return none();
        }
        return Ref::steal(got);
    }

    void close() {
        with_lock([this] {
            _closed = true;
            ++_wakes;
            _lock.cv.notify_all();
        });
    }

    long long dropped() const { return _dropped.load(std::memory_order_relaxed); }
    void set_dropped(long long v) { _dropped.store(v, std::memory_order_relaxed); }

    long long max() { return with_lock([this] { return _max; }); }
    void set_max(long long v) {
        with_lock([this, v] { _max = v; });
    }
    bool closed() { return with_lock([this] { return _closed; }); }
    void set_closed(bool v) {
        with_lock([this, v] { _closed = v; });
    }

    Ref policy() const { return _policy; }
    void set_policy(Ref policy) {
        // The value is kept as given; what it means is settled once here, with Python's
        // own equality, instead of on every put that finds the queue full.
        Policy kind = Policy::Block;
        if (policy.equals(new_str("drop_newest"))) {
            kind = Policy::DropNewest;
        } else if (policy.equals(new_str("drop_oldest"))) {
            kind = Policy::DropOldest;
        }
        _policy = std::move(policy);
        _policy_kind = kind;
    }

    // A snapshot of the queued items, oldest first.
    Tuple items() {
        List out;
        {
            GilRelease nogil;
            std::unique_lock lk(_lock.mu);
            UnlockedOnPark on_park(lk);
            GilAcquire gil;
            out = new_list(_dq.size());
            for (size_t i = 0; i < _dq.size(); ++i) {
                out.put(i, Ref::borrow(_dq[i]));
            }
        }
        return as_tuple(out);
    }

private:
    // Lock held. Every wake-up is counted so that a waiter can tell a real wake-up from
    // a spurious one or from the end of one of its slices.
    void wake_one() {
        ++_wakes;
        _lock.cv.notify_one();
    }

    // Lock held, GIL released. One wait on the condition: the first wake-up ends it, or
    // the time-out; long waits are sliced for signal handling.
    void wait_once(std::unique_lock<std::mutex>& lk, bool forever, double timeout_s) {
        using clock = std::chrono::steady_clock;
        const auto deadline = forever ? clock::time_point::max() : clock::now() + seconds(timeout_s);
        const unsigned long long start = _wakes;
        for (;;) {
            const auto slice_end = clock::now() + seconds(kSignalSliceS);
            const bool last = deadline <= slice_end;
            _lock.cv.wait_until(lk, last ? deadline : slice_end);
            if (_wakes != start || clock::now() >= deadline) {
                return;
            }
            if (!last) {
                check_signals(lk);
                if (_wakes != start) {
                    return;
                }
            }
        }
    }

    bool full() const { return static_cast<long long>(_dq.size()) >= _max; }

    // Called with the lock and the GIL held. Every drop is counted; only the first of a
    // burst is logged (a flood would otherwise write one line per frame), and the burst
    // ends once the consumer has emptied the queue.
    void warn_newest() {
        long long n = _dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        if (start_burst()) {
            Log::of_module(kModule).warning("backpressure: dropping the new frame (queue full), %d total", n);
        }
    }
    void warn_oldest() {
        long long n = _dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        if (start_burst()) {
            Log::of_module(kModule).warning("backpressure: dropping the oldest frame, %d total", n);
        }
    }
    bool start_burst() { return !std::exchange(_in_burst, true); }
    void end_burst_if_empty() {
        if (_dq.empty()) _in_burst = false;
    }

    // Lock held, GIL held, queue not empty.
    Ref take_head() {
        PyObject* got = _dq.front();
        _dq.pop_front();
        end_burst_if_empty();
        wake_one();
        return Ref::steal(got);
    }

    // Runs f under the lock: with the GIL kept when the lock is free, else with it given up.
    template <class F>
    std::invoke_result_t<F> with_lock(F f) {
        {
            std::unique_lock lk(_lock.mu, std::try_to_lock);
            if (lk.owns_lock()) {
                return f();
            }
        }
        GilRelease nogil;
        std::lock_guard lk(_lock.mu);
        return f();
    }

    // The full put with the GIL given up around the lock (contended, or a producer that
    // must wait for room).
    bool put_waiting(const Ref& item) {
        PyObject* own = Ref(item).into_raw();
        PyObject* release = nullptr;  // the dropped head or the refused item
        bool queued = true;
        std::exception_ptr failed = failure_of([&] {
            GilRelease nogil;
            std::unique_lock lk(_lock.mu);
            UnlockedOnPark on_park(lk);
            if (full()) {
                const Policy policy = _policy_kind;
                if (policy == Policy::DropNewest) {
                    GilAcquire gil;
                    release = own;
                    queued = false;
                    warn_newest();
                } else if (policy == Policy::DropOldest) {
                    release = _dq.front();
                    _dq.pop_front();
                    GilAcquire gil;
                    warn_oldest();
                } else {
                    while (full() && !_closed) {
                        if (_lock.cv.wait_for(lk, seconds(kPutSliceS)) == std::cv_status::timeout) {
                            check_signals(lk);
                        }
                    }
                }
            }
            if (queued) {
                _dq.push_back(own);
                wake_one();
            }
        });
        if (failed) {
            // Only a failing log line or an interrupt gets here; the item was not queued
            // unless the log line came after the drop of the head. Released out of the
            // handler: a release may run the item's Python finaliser.
            if (release != own) {
                Ref::drop_raw(own);
            }
            Ref::drop_raw(release);
            std::rethrow_exception(failed);
        }
        Ref::drop_raw(release);
        return queued;
    }

    long long _max;
    Ref _policy;
    std::atomic<Policy> _policy_kind{Policy::DropOldest};
    std::deque<PyObject*> _dq;  // owned references, oldest first
    Condition _lock;
    std::atomic<long long> _dropped{0};
    bool _closed = false;
    bool _in_burst = false;  // a drop was logged and the queue has not been empty since; guarded by _lock.mu
    unsigned long long _wakes = 0;  // guarded by _lock.mu
};

}  // namespace

PYBIND11_MODULE(backpressure, m) {
    m.doc() = "Bounded frame queue with drop policies: BackpressureQueue";
    init_logger(m, "lorsa.backpressure");

    py::class_<BackpressureQueue>(
        m, "BackpressureQueue",
        "Thread-safe bounded queue of frames between acquisition and inspection.\n\n"
        "max_queue: the capacity (at least 1). policy: what put() does when the queue is full:\n"
        "\"drop_oldest\" drops the head, \"drop_newest\" drops the offered item, anything else waits\n"
        "for room. Every drop is counted in `dropped`.",
        py::dynamic_attr())
        .def(py::init<Ref, Ref>(), py::arg("max_queue") = 4, py::arg("policy") = "drop_oldest")
        .def("put", &BackpressureQueue::put, py::arg("item"),
             "Offers one item; False only when the 'drop_newest' policy dropped it.")
        .def("get", &BackpressureQueue::get, py::arg("timeout") = 0.5,
             "Takes the head item, waiting once for up to `timeout` seconds; None when there is none.")
        .def("close", &BackpressureQueue::close, "Marks the queue closed and wakes every waiter.")
        .def_property_readonly("dropped", &BackpressureQueue::dropped, "Items dropped since construction.")
        .def_property("_max", &BackpressureQueue::max, &BackpressureQueue::set_max)
        .def_property("_policy", &BackpressureQueue::policy, &BackpressureQueue::set_policy)
        .def_property_readonly("_dq", &BackpressureQueue::items)
        .def_property("_dropped", &BackpressureQueue::dropped, &BackpressureQueue::set_dropped)
        .def_property("_closed", &BackpressureQueue::closed, &BackpressureQueue::set_closed);
}
