// Push-source base: a receiver thread feeding a small drop-oldest queue from which the
// run engine takes frames through _receive().
#include <climits>

#include "lorsa/io/camera/push.hpp"

using namespace lorsa;

namespace {

// A time-out in seconds taken as Python's own waits take it: a real number (10**400 is
// Python's OverflowError, a text its TypeError: float() would read a text, so only a type
// with __float__ or __index__ is converted).
double timeout_arg(const Ref& t) {
    if (!t.is_float()) {
        // The methods are looked up on the type, where Python's own number protocol looks, so a
        // __float__ set on one instance does not count. An int such as 2 passes because its type
        // has __float__; the text "2" has neither method and is refused.
        const Ref type = t.type();
        if (!type.hasattr("__float__") && !type.hasattr("__index__")) {
            raise(PyExc_TypeError, "must be real number, not " + t.type_name());
        }
    }
    return t.as_float();
}

}  // namespace

PYBIND11_MODULE(push, m) {
    m.doc() = "Push sources: PushCamera and its receive queue _FrameQueue";
    // Must run before PushCamera is registered below: pybind11 refuses a class whose C++ base,
    // here TriggerCoupledCamera, is not registered yet.
    Ref base = import_module(kCameraBaseModule);
    set_attr(m, "CameraError", base.getattr("CameraError"));
    set_attr(m, "Frame", base.getattr("Frame"));
    set_attr(m, "TriggerCoupledCamera", base.getattr("TriggerCoupledCamera"));
    init_logger(m, "lorsa.camera.push");

    // The limit is clamped to at least 1, so 0 or -3 gives a one-frame queue. With the default 4,
    // a fifth put() drops the first frame and raises dropped to 1. Setting _max does not trim what
    // is queued: put() removes at most one frame before adding its own, so four frames under a new
    // limit of 2 stay four until get() takes some.
    py::class_<FrameQueue, py::smart_holder>(m, "_FrameQueue")
        .def(py::init([](Ref max_queue) { return std::make_shared<FrameQueue>(py_int_clamped(max_queue, 1, LLONG_MAX)); }),
             py::arg("max_queue") = 4)
        .def("put", &FrameQueue::put, py::arg("item"))
        .def("get", [](FrameQueue& q, const Ref& t) { return q.get(timeout_arg(t)); }, py::arg("timeout_s"))
        .def("wake", &FrameQueue::wake)
        .def("clear", &FrameQueue::clear)
        .def_property(
            "_max", &FrameQueue::max, [](FrameQueue& q, const Ref& v) { q.set_max(py_int_clamped(v, 1, LLONG_MAX)); })
        .def_property_readonly("_dq",
                               [](FrameQueue& q) {
                                   // Built from a snapshot, so changing this deque leaves the
                                   // queue as it was; the frames in it are the same objects.
                                   return pycall_method(self_module("collections"), "deque", q.snapshot());
                               })
        .def_property(
            "dropped", [](const FrameQueue& q) { return q.dropped.load(); },
            [](FrameQueue& q, const Ref& v) { q.dropped.store(py_int(v)); });

    // PushCamera is abstract, so constructing it from Python builds the PyPushCamera trampoline,
    // through which open(), close() and the receiver reach Python overrides of the hooks. _receive
    // is bound with a qualified call, so an override that calls super()._receive() gets the C++
    // body and not itself again.
    py::class_<PushCamera, TriggerCoupledCamera, PyPushCamera<>, py::smart_holder>(
        m, "PushCamera",
        "Base of cameras fed by a receiver thread of their own (a folder watcher, a network peer).\n\n"
        "open() starts the receiver, which hands frames over with _emit(); they wait in a queue of\n"
        "params[\"max_queue\"] (4) frames, the oldest dropped (and counted) when it is full. Subclasses\n"
        "implement _receive_loop() and may override _prepare()/_release().",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("_receive_loop", LORSA_OWN(PushCamera, _receive_loop),
             "Hook: the receiver thread's body. Hands each frame to _emit() until the camera is closed (a\n"
             "wait on the stop event ends it); subclasses implement it.")
        .def("_prepare", LORSA_OWN(PushCamera, _prepare),
             "Hook: sets the source up in open(), before the receiver thread starts; the base does nothing.")
        .def("_release", LORSA_OWN(PushCamera, _release),
             "Hook: releases the source once the receiver thread has ended; the base does nothing.")
        .def("_emit", &PushCamera::_emit, py::arg("image"), py::arg("meta") = none())
        .def("open", LORSA_OWN(PushCamera, open), "Prepares the source and starts the receiver thread; CameraError when it cannot.")
        .def("_run_receiver", &PushCamera::_run_receiver)
        .def("_receive", [](PushCamera& c, const Ref& t) { return c.PushCamera::_receive(timeout_arg(t)); }, py::arg("timeout_s"),
             "Takes the oldest queued frame, waiting at most timeout_s seconds; None when none came in time.")
        .def_property_readonly("dropped", &PushCamera::dropped, "Frames dropped because the queue was full.")
        .def("close", LORSA_OWN(PushCamera, close), "Stops the receiver thread, discards queued frames and releases the source.")
        .def_property(
            "_queue", [](PushCamera& c) { return c._queue; },
            [](PushCamera& c, std::shared_ptr<FrameQueue> q) {
                // None arrives here as a null pointer, and _emit(), _receive(), open() and close()
                // use _queue without a null check.
                if (!q) throw py::type_error("PushCamera._queue must be a _FrameQueue");
                // Frames waiting in the old queue are not carried over, and a _receive() already
                // waiting stays on the old one, which its own reference keeps alive.
                c._queue = std::move(q);
            })
        .def_readwrite("_rx_thread", &PushCamera::_rx_thread)
        .def_readwrite("_rx_stop", &PushCamera::_rx_stop)
        .def_readwrite("_rx_error", &PushCamera::_rx_error);
}
