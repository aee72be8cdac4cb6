// PushCamera and its receive queue (declared in push.hpp).
#include "lorsa/io/camera/push.hpp"

#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <utility>

namespace lorsa {

namespace {

// The logger of lorsa.io.camera.push, whatever module the subclass lives in.
Log push_log() { return Log::of_module(kPushModule); }

constexpr double kReceiverJoinS = 5.0;

// A long wait for a frame is cut into slices of this length, between which the
// interpreter's signal handlers run: Ctrl+C reaches the main thread as in Python's own waits.
constexpr double kSignalSliceS = 0.2;

}  // namespace

// ---------------------------------------------------------------------------
// FrameQueue
// ---------------------------------------------------------------------------

FrameQueue::FrameQueue(long long max_queue) : max_(max_queue < 1 ? 1 : max_queue) {}

FrameQueue::~FrameQueue() {
    // Owners drop the queue with the GIL held; the frames go with it.
    dq_.clear();
}

void FrameQueue::put(Ref item) {
    Ref oldest;  // released after the GIL is back
    {
        GilRelease nogil;
        std::unique_lock lk(cv_.mu);
        UnlockedOnPark unlock_if_parked(lk);  // the warning below takes the GIL under the lock
        if (static_cast<long long>(dq_.size()) >= max_.load()) {
            oldest = std::move(dq_.front());
            dq_.pop_front();
            const long long total = ++dropped;
            // Every drop is warned, under the lock, so totals appear in order.
            GilAcquire gil;
            push_log().warning("push queue full - dropping the oldest frame, %d total", total);
        }
        dq_.push_back(std::move(item));
        cv_.cv.notify_one();
    }
}

Ref FrameQueue::get(double timeout_s) {
    Ref out;
    {
        GilRelease nogil;
        std::unique_lock lk(cv_.mu);
        if (dq_.empty()) {
            // One wait only: a wake-up, a put or the time-out ends it. It runs in
            // slices so that signals are handled meanwhile; the end of a slice is not
            // a wake-up, and a frame or a wake() that came between slices ends it.
            using clock = std::chrono::steady_clock;
            const auto deadline = clock::now() + seconds(timeout_s);
            const unsigned long long woken = wakes_;
            for (;;) {
                const auto slice_end = clock::now() + seconds(kSignalSliceS);
                const bool last = deadline <= slice_end;
                if (cv_.cv.wait_until(lk, last ? deadline : slice_end) == std::cv_status::no_timeout) {
                    break;
                }
                if (last || !dq_.empty() || wakes_ != woken || clock::now() >= deadline) {
                    break;
                }
                check_signals(lk);
                if (!dq_.empty() || wakes_ != woken) {
                    break;
                }
            }
        }
        if (!dq_.empty()) {
            out = std::move(dq_.front());
            dq_.pop_front();
        }
    }
    if (!out) {
        return none();
    }
    return out;
}

void FrameQueue::wake() {
    GilRelease nogil;
    std::unique_lock lk(cv_.mu);
    ++wakes_;
    cv_.cv.notify_all();
}

void FrameQueue::clear() {
    std::deque<Ref> doomed;  // released after the GIL is back
    {
        GilRelease nogil;
        std::unique_lock lk(cv_.mu);
        doomed.swap(dq_);
    }
}

List FrameQueue::snapshot() {
    List out = new_list();
    {
        GilRelease nogil;
        std::unique_lock lk(cv_.mu);
        GilAcquire gil;  // lock first, then the GIL: the one order allowed
        for (const Ref& f : dq_) {
            out.append(f);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// PushCamera
// ---------------------------------------------------------------------------

PushCamera::PushCamera(Ref p)
    : TriggerCoupledCamera(std::move(p)),
      // A depth past 64 bits is as good as unbounded.
      _queue(std::make_shared<FrameQueue>(py_int_clamped(param(params, "max_queue", to_python(4)), 1, LLONG_MAX))),
      _rx_stop(pycall_method(self_module("threading"), "Event")) {}

void PushCamera::_receive_loop() {
    raise(PyExc_NotImplementedError,
          class_name(to_python(this)) + ": _receive_loop() must be supplied by the push source");
}

void PushCamera::_emit(Ref image, Ref meta) {
    if (!truthy(meta)) {
        meta = new_dict();
    }
    Ref frame = to_python(Frame{std::move(image), std::move(meta)});  // moved into the object
    // A copy of the pointer: the queue outlives this call even if _queue is replaced meanwhile.
    std::shared_ptr<FrameQueue> queue = _queue;
    queue->put(std::move(frame));
}

void PushCamera::open() {
    GilHeldReentrantLock life(life_);
    Ref self = to_python(this);
    // A source that is still open is closed first, so no receiver is left behind.
    if (_opened || !_rx_thread.is_none()) {
        close();
    }
    // A receiver that outlived close()'s wait still runs the loop on this object's
    // tables; a second one beside it would share them. Refuse until it has ended.
    if (!rx_lingering_.is_none()) {
        if (truth(pycall_method(rx_lingering_, "is_alive"))) {
            camera_error(class_name(self) +
                         ": the receiver of the previous opening is still running; "
                         "wait until it stops, then call open() again");
        }
        rx_lingering_ = none();
    }
    _prepare();
    pycall_method(_rx_stop, "clear");
    _rx_error = none();
    std::shared_ptr<FrameQueue>(_queue)->clear();
    _rx_thread = start_daemon_thread("rx-" + class_name(self), attr_of(self, "_run_receiver"));
    _opened = true;
}

void PushCamera::_run_receiver() {
    Ref self = to_python(this);
    std::shared_ptr<FrameQueue> queue = _queue;
    auto record = [&](PyError& e) {
        std::string text = error_text(e);
        if (text.empty()) {
            // An error without a message must still reach the consumer.
            text = type_name(error_value(e));
        }
        _rx_error = new_str(text);
        push_log().exception(e, "%s 수신 스레드 중단", class_name(self));
    };
    // The failure is taken out of the handler before it is recorded and logged: Python code
    // inside a handler aborts the process when the interpreter ends this thread there.
    // A C++ failure of the call becomes its Python error, as at the module boundary.
    std::optional<PyError> failed = caught<PyError>([&] {
        python_errors([&] {
            // Through Python's own dispatch, so a subclass's loop runs with no C++ frame of
            // ours between it and this call (see call_method_exit_safe).
            call_method_exit_safe(self, "_receive_loop");
        });
    });
    if (failed) {
        if (!is_ordinary(*failed)) {
            queue->wake();
            throw *failed;
        }
        record(*failed);
    }
    queue->wake();
}

Ref PushCamera::_receive(double timeout_s) {
    if (!_opened) {
        camera_error(class_name(to_python(this)) + ": call open() first");
    }
    std::shared_ptr<FrameQueue> queue = _queue;  // kept alive across the wait
    Ref item = queue->get(timeout_s);
    if (!item.is_none()) {
        return item;
    }
    if (truthy(_rx_error)) {
        camera_error(class_name(to_python(this)) + ": receiver stopped - " + py_str(_rx_error));
    }
    return none();
}

void PushCamera::close() {
    GilHeldReentrantLock life(life_);
    std::shared_ptr<FrameQueue> queue = _queue;
    pycall_method(_rx_stop, "set");
    queue->wake();
    if (!_rx_thread.is_none()) {
        Ref thread = _rx_thread;
        const bool ended = join_thread(thread, kReceiverJoinS);
        _rx_thread = none();
        if (!ended) {
            rx_lingering_ = thread;
        }
    }
    std::exception_ptr failed = failure_of([&] {
        _release();
    });
    // Dropping the frames releases Python objects: done out of the handler.
    std::shared_ptr<FrameQueue>(_queue)->clear();
    _opened = false;
    if (failed) std::rethrow_exception(failed);
}

}  // namespace lorsa
