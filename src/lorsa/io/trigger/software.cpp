// Software trigger: any thread queues a fire, the engine's trigger thread takes it.
#include <deque>
#include <memory>

#include "lorsa/_native/bases.hpp"

using namespace lorsa;

namespace {

// How long one wait on the queue lasts before the stop event is looked at again.
constexpr double kSliceS = 0.2;

// Unbounded FIFO of pending fires (their metadata maps). The deque holds owned
// references as raw pointers so that it can be touched with the GIL released:
// references are only created and dropped while the GIL is held.
class FireQueue {
public:
    FireQueue() = default;
    FireQueue(const FireQueue&) = delete;
    FireQueue& operator=(const FireQueue&) = delete;

    ~FireQueue() {
        // Dropped with the GIL held (owner's or wrapper's deallocation).
        for (PyObject* p : items_) {
            Ref::drop_raw(p);
        }
    }

    // Never blocks beyond the brief hand-over; the queue has no bound. Without `notify`
    // the waiting thread is not woken now (see wake()); it finds the item at the end of
    // its wait slice at the latest.
    void put(Ref item, bool notify = true) {
        {
            // Uncontended, the GIL is kept: a request thread that fires does not give it up
            // (and wait to take it back behind busy threads) for a hand-over that cannot wait.
            std::unique_lock lk(c_.mu, std::try_to_lock);
            if (lk.owns_lock()) {
                items_.push_back(item.raw());  // a bad_alloc leaves the reference with `item`
                item.into_raw();
                lk.unlock();
                if (notify) {
                    c_.cv.notify_one();
                }
                return;
            }
        }
        PyObject* raw = item.into_raw();
        bool stored = false;
        {
            GilRelease nogil;
            try {
                std::lock_guard lk(c_.mu);
                items_.push_back(raw);
                stored = true;
            } catch (const std::bad_alloc&) {
            }
            if (notify) {
                c_.cv.notify_one();
            }
        }
        if (!stored) {
            Ref::drop_raw(raw);
            throw std::bad_alloc();
        }
    }

    // Wakes the waiting thread for items put without notifying; never blocks, keeps the GIL.
    void wake() { c_.cv.notify_one(); }

    // The oldest element, waiting at most timeout_s with the GIL released; a null
    // object when the time ran out with the queue empty.
    Ref take(double timeout_s) {
        PyObject* raw = nullptr;
        {
            // A fire waiting and the queue uncontended: taken keeping the GIL, so that a flood
            // of fires is taken one after another without giving the GIL up (and waiting to
            // take it back behind busy threads) for each.
            std::unique_lock lk(c_.mu, std::try_to_lock);
            if (lk.owns_lock() && !items_.empty()) {
                raw = items_.front();
                items_.pop_front();
                return Ref::steal(raw);
            }
        }
        {
            GilRelease nogil;
            std::unique_lock lk(c_.mu);
            if (timeout_s > 0.0) {
                c_.cv.wait_for(lk, seconds(timeout_s), [this] { return !items_.empty(); });
            }
            if (!items_.empty()) {
                raw = items_.front();
                items_.pop_front();
            }
        }
        if (raw == nullptr) {
            return Ref();
        }
        return Ref::steal(raw);
    }

    size_t size() {
        GilRelease nogil;
        std::lock_guard lk(c_.mu);
        return items_.size();
    }

private:
    Condition c_;
    std::deque<PyObject*> items_;
};

class SoftwareTrigger : public TriggerSource {
public:
    explicit SoftwareTrigger(Ref params = none())
        : TriggerSource(std::move(params)), _q(std::make_shared<FireQueue>()) {}

    // One fire gives exactly one event; an absent or empty map becomes a new empty map,
    // a non-empty one travels as the very same object.
    // With wake false the waiting thread is woken by a later wake() (or finds the fire at
    // the end of its wait slice): a request thread can answer before the run starts on it.
    void fire(Ref metadata, bool wake = true) {
        Ref item = truthy(metadata) ? metadata : Ref(new_dict());
        queue()->put(std::move(item), wake);
    }

    void wake() { queue()->wake(); }

    Ref wait_for_trigger() override {
        while (true) {
            // The stop is looked at only between slices: a fire taken by a slice is
            // delivered even if the stop came meanwhile, and what is still queued stays.
            if (event_is_set(_stop)) {
                return none();
            }
            std::shared_ptr<FireQueue> q = queue();  // kept alive across the GIL-free wait
            Ref meta = q->take(kSliceS);
            if (meta) {
                return _next_event(meta);
            }
            check_interrupts();
        }
    }

    std::shared_ptr<FireQueue> _q;

private:
    std::shared_ptr<FireQueue> queue() {
        if (!_q) {
            raise(PyExc_TypeError, class_name(to_python(this)) + ": _q holds no queue");
        }
        return _q;
    }
};

class PySoftwareTrigger : public PyTriggerSource<SoftwareTrigger> {
public:
    using PyTriggerSource<SoftwareTrigger>::PyTriggerSource;
};

}  // namespace

PYBIND11_MODULE(software, m) {
    m.doc() = "SoftwareTrigger: inspections fired on request from any thread";
    import_module(kTriggerBaseModule);
    import_module(kSchemasModule);  // TriggerEvent

    py::class_<FireQueue, py::smart_holder>(m, "_FireQueue")
        .def(py::init<>())
        .def("put", &FireQueue::put, py::arg("item"), py::arg("notify") = true)
        .def("wake", &FireQueue::wake)
        .def("get_nowait",
             [](FireQueue& q) {
                 Ref item = q.take(0.0);
                 if (!item) {
                     raise(attr_of(self_module("queue"), "Empty"), "");
                 }
                 return item;
             })
        .def("qsize", &FireQueue::size)
        .def("empty", [](FireQueue& q) { return q.size() == 0; });

    py::class_<SoftwareTrigger, TriggerSource, PySoftwareTrigger, py::smart_holder>(
        m, "SoftwareTrigger",
        "A trigger fired on request: any thread calls fire(), the waiting runtime takes one event per fire.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("fire", &SoftwareTrigger::fire, py::arg("metadata") = none(), py::arg("wake") = true,
             "Queues one trigger whose event carries a copy of metadata (a dict, empty by default).\n\n"
             "With wake=False the waiting runtime is not woken now: call wake() once the caller's own\n"
             "work is done (a reply written); the fire is taken by the end of the runtime's 0.2 s\n"
             "wait slice at the latest even without it.")
        .def("wake", &SoftwareTrigger::wake,
             "Wakes the waiting runtime for fires queued with wake=False; harmless when none is queued.")
        .def("wait_for_trigger", LORSA_OWN(SoftwareTrigger, wait_for_trigger),
             "Returns the TriggerEvent of the next fire(), or None once stopped.")
        .def_readwrite("_q", &SoftwareTrigger::_q);
}
