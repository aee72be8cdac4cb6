// Run phase of the system: one thread-safe state machine with a table of allowed moves.
//
// The table only decides whether a move is worth a warning; every requested move is made.
#include "lorsa/_native/enums.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/gc_members.hpp"

#include <atomic>
#include <mutex>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.runtime.phase_keeper";
constexpr size_t kPhases = EnumInfo<RuntimeState>::members.size();

const Log& log() {
    static const Log l = Log::of_module(kModule);
    return l;
}

// An enum's value is a Python property.
Ref value_of(RuntimeState s) { return to_py(s).getattr("value"); }

class StateMachine {
public:
    explicit StateMachine(Ref on_change) : _on_change(std::move(on_change)) {}

    RuntimeState state() const { return _state.load(std::memory_order_acquire); }
    void set_state(const Ref& obj) {
        RuntimeState s;
        if (!from_py(obj, s)) {
            raise(PyExc_TypeError, "StateMachine._state must be a RuntimeState member, not " + obj.type_name());
        }
        _state.store(s, std::memory_order_release);
    }

    void transition(const Ref& target_obj) {
        RuntimeState target;
        if (!from_py(target_obj, target)) {
            raise(PyExc_TypeError, "StateMachine.transition: target must be a RuntimeState member, not " +
                                       target_obj.type_name());
        }
        // The table is read now (tests and callers may patch it). Working out, for every
        // phase, whether the move would be in the table lets the lock be held for the test
        // and the write alone.
        const unsigned listed = listed_sources(target);

        RuntimeState prev;
        {
            GilRelease nogil;
            std::unique_lock lk(_lock);
            UnlockedOnPark on_park(lk);
            prev = _state.load(std::memory_order_relaxed);
            if (prev == target) {
                return;
            }
            if (!(listed & bit(prev)) && target != RuntimeState::ERROR) {
                // Logged under the lock so that forced moves are reported in the order made.
                GilAcquire gil;
                log().warning("invalid state transition %s -> %s (forced)", value_of(prev), value_of(target));
            }
            _state.store(target, std::memory_order_release);
        }

        log().info("state transition: %s -> %s", value_of(prev), value_of(target));
        Ref cb = _on_change;
        if (cb.is_none()) {
            return;
        }
        // The callback may run on a daemon thread that the interpreter ends at exit; its
        // error is logged once out of the handler.
        Tuple args = tuple_of(to_py(prev), to_py(target));  // held outside the exit-safe call
        if (auto e = caught<PyError>([&] { call_exit_safe(cb, args); })) {
            if (!is_ordinary(*e)) {
                throw *e;
            }
            log().exception(*e, "상태 전이 콜백 오류");
        }
    }

    Ref _on_change;

private:
    static unsigned bit(RuntimeState s) { return 1u << static_cast<unsigned>(s); }

    // Bit i set when the table lists `target` among the moves out of phase i; a phase
    // without a row counts as an empty set. Transitions come from the run's daemon threads,
    // and an enum member's hash is Python code: every look-up is exit-safe.
    static unsigned listed_sources(RuntimeState target) {
        Ref table = self_module(kModule).getattr("_ALLOWED");
        Ref tgt = to_py(target);
        unsigned mask = 0;
        for (size_t i = 0; i < kPhases; ++i) {
            Ref row = table.method("get", to_py(static_cast<RuntimeState>(i)), new_set());
            if (row.has(tgt)) {
                mask |= 1u << i;
            }
        }
        return mask;
    }

    std::atomic<RuntimeState> _state{RuntimeState::IDLE};
    std::mutex _lock;  // not re-entrant; never taken with the GIL held
};

Dict build_allowed() {
    using S = RuntimeState;
    auto row = [](std::initializer_list<S> targets) {
        Ref s = new_set();
        for (S t : targets) {
            s.method("add", to_py(t));
        }
        return s;
    };
    Dict d = new_dict();
    d.set_item(to_py(S::IDLE), row({S::RUNNING, S::TEACHING, S::ERROR}));
    d.set_item(to_py(S::RUNNING), row({S::IDLE, S::ERROR, S::RECOVERING}));
    d.set_item(to_py(S::TEACHING), row({S::IDLE, S::ERROR}));
    d.set_item(to_py(S::RECOVERING), row({S::RUNNING, S::ERROR, S::IDLE}));
    d.set_item(to_py(S::ERROR), row({S::RECOVERING, S::IDLE}));
    return d;
}

}  // namespace

PYBIND11_MODULE(phase_keeper, m) {
    m.doc() = "Run phase state machine: StateMachine and its table of allowed transitions _ALLOWED";
    set_attr(m, "RuntimeState", import_module("lorsa.schemas.common").getattr("RuntimeState"));
    init_logger(m, "lorsa.state");
    set_attr(m, "_ALLOWED", build_allowed());

    py::class_<StateMachine>(m, "StateMachine",
                             "Thread-safe holder of the runtime's RuntimeState, IDLE at first. Every move is logged\n"
                             "and reported to on_change(previous, new) when given; an error of the callback is logged.",
                             py::dynamic_attr(),
                             runtime::gc_members<StateMachine, &StateMachine::_on_change>())
        .def(py::init<Ref>(), py::arg("on_change") = none())
        .def_property_readonly("state", &StateMachine::state, "The current RuntimeState (read without the lock).")
        .def("transition", &StateMachine::transition, py::arg("target"),
             "Moves to `target`; a move outside _ALLOWED is warned about and made all the same.")
        .def_property("_state", &StateMachine::state, &StateMachine::set_state)
        .def_readwrite("_on_change", &StateMachine::_on_change);
}
