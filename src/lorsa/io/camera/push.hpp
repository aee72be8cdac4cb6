// Push sources: a camera whose own receiver thread obtains frames and hands them to
// the consumer through a small drop-oldest queue.
//
// The implementation (push_camera.cpp) is compiled into every module that binds or
// derives from these classes; the types are registered once, by lorsa.io.camera.push.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "lorsa/_native/bases.hpp"

namespace lorsa {

inline constexpr const char* kPushModule = "lorsa.io.camera.push";

// Bounded FIFO of frames that drops its oldest entry when full. Its lock is only ever
// taken with the GIL released; queued objects are moved in and out under the lock and
// their references are only counted with the GIL held.
class FrameQueue {
public:
    explicit FrameQueue(long long max_queue = 4);
    ~FrameQueue();

    void put(Ref item);
    Ref get(double timeout_s);
    void wake();
    void clear();

    // A snapshot of the queued frames, oldest first.
    List snapshot();
    long long max() const { return max_.load(); }
    void set_max(long long v) { max_.store(v < 1 ? 1 : v); }

    std::atomic<long long> dropped{0};

private:
    std::atomic<long long> max_;
    Condition cv_;
    std::deque<Ref> dq_;
    // Counts wake() calls (under the lock), so a waiter between two slices of its wait
    // still sees a wake-up that came while it was not waiting.
    unsigned long long wakes_ = 0;
};

class PushCamera : public TriggerCoupledCamera {
public:
    explicit PushCamera(Ref params = none());

    // Body of the receiver thread; a subclass must supply it.
    virtual void _receive_loop() = 0;
    // Runs first in open(); raises CameraError when the source cannot start.
    virtual void _prepare() {}
    // Runs last in close(), after the receiver thread was waited for.
    virtual void _release() {}

    void _emit(Ref image, Ref meta = none());
    void open() override;
    void _run_receiver();
    Ref _receive(double timeout_s) override;
    long long dropped() const { return _queue ? _queue->dropped.load() : 0; }
    void close() override;

    // Python may replace it; every use holds its own reference for the call, whose
    // waits release the GIL, so a replaced queue is never freed under a waiter.
    std::shared_ptr<FrameQueue> _queue;
    Ref _rx_thread = none();
    Ref _rx_stop;
    Ref _rx_error = none();

protected:
    // A receiver that close() stopped waiting for; open() refuses to start a second
    // receiver beside it.
    Ref rx_lingering_ = none();
    // Held across open() and close(), so that two threads driving one camera never start
    // two receivers nor close one another's half-opened source. Re-entrant: open() closes
    // what is open first, and a hook may call close().
    std::recursive_mutex life_;
};

// Trampoline for PushCamera and its C++ subclasses: every hook reaches a Python override.
template <class Base = PushCamera>
class PyPushCamera : public PyTriggerCoupledCamera<Base> {
public:
    using PyTriggerCoupledCamera<Base>::PyTriggerCoupledCamera;
    void _receive_loop() override { LORSA_OVERRIDE(void, Base, _receive_loop); }
    void _prepare() override { LORSA_OVERRIDE(void, Base, _prepare); }
    void _release() override { LORSA_OVERRIDE(void, Base, _release); }
};

}  // namespace lorsa
