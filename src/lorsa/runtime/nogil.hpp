// Giving the GIL up around waits of the run primitives, safe at interpreter exit.
//
// The threads that wait in these primitives are daemon threads. While the interpreter
// shuts down, CPython ends such a thread when it asks for the GIL back, by unwinding its
// stack (pthread_exit). pybind11's gil_scoped_release asks from a noexcept destructor, so
// the unwinding aborts the whole process instead. These scopes let it pass: the take-back
// may unwind, and a scope left by that unwinding does not ask for the GIL a second time.
// Code inside them holds no py::object across a take-back (it would be dropped without
// the GIL on the way out).
#pragma once

#include <pybind11/pybind11.h>

namespace lorsa::runtime {

// Set while this thread waits to take the GIL back; it stays set when that wait never
// returns because shutdown is unwinding the thread.
inline thread_local bool t_taking_gil = false;

// Takes the GIL back for the thread state `ts` (may end the thread at shutdown).
inline void take_gil(PyThreadState* ts) {
    t_taking_gil = true;
    PyEval_RestoreThread(ts);
    t_taking_gil = false;
}

// The GIL given up for the scope (entered with it held).
class NoGil {
public:
    NoGil() : ts_(PyEval_SaveThread()) {}
    ~NoGil() noexcept(false) {
        if (!t_taking_gil) {
            take_gil(ts_);
        }
    }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

    PyThreadState* thread_state() const { return ts_; }

private:
    PyThreadState* ts_;
};

// The GIL taken back for a scope inside a NoGil scope (e.g. to log under a C++ lock).
class WithGil {
public:
    explicit WithGil(const NoGil& outer) { take_gil(outer.thread_state()); }
    ~WithGil() { PyEval_SaveThread(); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;
};

}  // namespace lorsa::runtime
