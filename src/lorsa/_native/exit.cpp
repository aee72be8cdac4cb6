// Interpreter exit as a drain, once for the whole package (see support.hpp, "Interpreter exit").
//
// Every compiled module carries its own copy of the support library, so what must be one per
// process (the closing flag, the count of native work, the registered locks, the hooks) lives
// in one never-freed ExitState that the first module to load creates and leaves in the
// interpreter's dict for the others. Each module keeps a plain pointer to it: it stays valid
// after the interpreter is gone, when parked or late threads still look at it.
#include "lorsa/_native/support.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lorsa {

namespace {

// How long the drain waits for native work in progress to end.
constexpr auto kDrainBound = std::chrono::seconds(2);
// The key of the shared state in the interpreter's dict (a capsule).
constexpr const char* kStateKey = "lorsa._native.exit_state";

}  // namespace

struct ExitState {
    std::atomic<bool> closing{false};
    std::atomic<bool> finished{false};
    std::mutex mu;  // work, locks; never held across a Python call
    std::condition_variable cv;
    long work = 0;
    ForkSafeMutex* locks = nullptr;  // every live ForkSafeMutex, linked through `next_`
    std::terminate_handler previous = nullptr;
};

namespace {

ExitState* g_state = nullptr;  // this module's pointer to the one state
std::once_flag g_attached;

void on_finished() { g_state->finished.store(true); }

[[noreturn]] void on_terminate() {
    // A thread ended by the exiting interpreter inside a noexcept frame (a reference dropped
    // in a destructor whose release gave up the GIL) gets here: it parks instead.
    ExitState* s = g_state;
    if (!on_main_thread() && s != nullptr && (s->closing.load() || s->finished.load() || _Py_IsFinalizing())) {
        park_thread_forever();
    }
    if (s != nullptr && s->previous != nullptr) {
        s->previous();
    }
    std::abort();
}

// fork: the child has only the forking thread, so a lock another thread held stays held and
// work in progress never ends there. The locks are taken around the fork and made new in the child.
void before_fork() { g_state->mu.lock(); }
void after_fork_parent() { g_state->mu.unlock(); }
void after_fork_child();

PyObject* drain(PyObject*, PyObject*) {
    ExitState& s = *g_state;
    {
        GilRelease nogil;  // the work may need the GIL to end
        std::unique_lock lk(s.mu);
        s.closing.store(true);
        s.cv.wait_for(lk, kDrainBound, [&] { return s.work == 0; });
    }
    Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {"_lorsa_exit_drain", drain, METH_NOARGS,
                           "Stops lorsa's native work before the interpreter finalises."};

// The first module to load makes the state and registers the hooks; the others find it.
// Runs on the importing thread with the GIL held.
ExitState* shared_state() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) return nullptr;
    PyObject* found = PyDict_GetItemString(dict, kStateKey);  // borrowed
    if (found != nullptr) {
        return static_cast<ExitState*>(PyCapsule_GetPointer(found, kStateKey));
    }
    auto* s = new ExitState;  // never freed: threads may look at it after the interpreter is gone
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(s, kStateKey, nullptr));
    if (!capsule || PyDict_SetItemString(dict, kStateKey, capsule.ptr()) != 0) {
        PyErr_Clear();
        return s;
    }
    g_state = s;
    Py_AtExit(on_finished);
    s->previous = std::set_terminate(on_terminate);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    // atexit's hooks run on the main thread before the interpreter finalises, while every
    // thread still runs: the moment to stop our own work.
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&g_drain_def, nullptr));
    if (!fn || caught<py::error_already_set>([&] { pycall_method(self_module("atexit"), "register", fn); })) {
        PyErr_Clear();
    }
    return s;
}

void attach() {
    std::call_once(g_attached, [] {
        ExitState* s = nullptr;
        // (a thread state of its own is current only while the thread holds the GIL)
        if (Py_IsInitialized() && _PyThreadState_UncheckedGet() != nullptr) {
            s = shared_state();
        }
        g_state = s != nullptr ? s : new ExitState;
    });
}

ExitState& state() {
    if (g_state == nullptr) attach();
    return *g_state;
}

// At load (the importing thread holds the GIL): the first compiled module imported registers
// the drain, however the package is entered.
const bool g_loaded = (attach(), true);

}  // namespace

// Only the forking thread runs in the child: nothing else can hold or link a lock meanwhile.
struct ForkRenewal {
    static void renew(ExitState& s) {
        new (&s.mu) std::mutex;
        new (&s.cv) std::condition_variable;
        s.work = 0;
        for (ForkSafeMutex* m = s.locks; m != nullptr; m = m->next_) {
            new (&m->mu_) std::mutex;
        }
    }
};

namespace {
void after_fork_child() { ForkRenewal::renew(*g_state); }
}  // namespace

// Asked afresh every time: a thread that forks is the main thread of the child.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool package_closing() { return state().closing.load(); }

bool gil_gone() { return (state().finished.load() || _Py_IsFinalizing()) && !on_main_thread(); }

bool closing_here() { return state().closing.load() && !on_main_thread(); }

NativeWork::NativeWork() {
    ExitState& s = state();
    std::lock_guard lk(s.mu);
    if (s.closing.load() && !on_main_thread()) {
        throw ExitRefused(kExitingText);
    }
    ++s.work;
}

NativeWork::~NativeWork() {
    ExitState& s = state();
    {
        std::lock_guard lk(s.mu);
        --s.work;
    }
    s.cv.notify_all();
}

ForkSafeMutex::ForkSafeMutex() {
    ExitState& s = state();
    std::lock_guard lk(s.mu);
    next_ = s.locks;
    if (next_ != nullptr) next_->prev_ = this;
    s.locks = this;
}

ForkSafeMutex::~ForkSafeMutex() {
    ExitState& s = state();
    std::lock_guard lk(s.mu);
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        s.locks = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace lorsa
