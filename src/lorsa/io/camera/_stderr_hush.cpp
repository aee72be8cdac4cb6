// Keeps the GenTL producers' harmless native chatter ("GenTL producer does not
// implement DSGetNumFlows", once per producer and function) off the console.
//
// Native code writes it straight to file descriptor 2, past the logging system, so the
// descriptor itself is pointed at a temporary file while producers load, and every
// captured line that is not known to be harmless is written back afterwards.
//
// The descriptor belongs to the whole process: one process-wide lock serialises the
// scopes of different threads (re-entrant on one thread, so nesting still works), so a
// scope can never restore a descriptor that another thread's scope has already closed.
#include "lorsa/_native/support.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <exception>
#include <thread>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.camera._stderr_hush";

// Process-wide, re-entrant on the owning thread. Only taken with the GIL released.
class ScopeLock {
public:
    // Waits at most `slice` for the lock; true when it is now held by this thread.
    bool try_acquire_for(std::chrono::steady_clock::duration slice) {
        const auto me = std::this_thread::get_id();
        std::unique_lock lk(c_.mu);
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            return true;
        }
        if (!c_.cv.wait_for(lk, slice, [&] { return depth_ == 0; })) {
            return false;
        }
        owner_ = me;
        depth_ = 1;
        return true;
    }
    void release() {
        std::lock_guard lk(c_.mu);
        if (depth_ > 0 && --depth_ == 0) {
            c_.cv.notify_one();
        }
    }

private:
    Condition c_;
    std::thread::id owner_;
    int depth_ = 0;
};

ScopeLock& scope_lock() {
    static ScopeLock* lock = new ScopeLock();  // never destroyed: may be held at exit
    return *lock;
}

[[noreturn]] void raise_errno() {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

py::object host_stderr() { return attr_of(self_module("sys"), "stderr"); }

bool is_quiet_error(const py::error_already_set& e) {
    return e.matches(PyExc_AttributeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OSError);
}

// One use of the scope. Python's `with` enters and leaves it on one thread.
class QuietScope {
public:
    void enter() {
        if (active_) {
            throw py::value_error("quiet_gentl_chatter scope is already open");
        }
        // Another thread's scope may hold the descriptor for a while: wait in slices so
        // that an interrupt (Ctrl+C) still reaches this thread.
        for (;;) {
            bool held;
            {
                GilRelease nogil;
                held = scope_lock().try_acquire_for(seconds(0.1));
            }
            if (held) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        locked_ = true;
        active_ = true;
        std::exception_ptr failed = failure_of([&] {
            setup();
        });
        if (failed) {
            active_ = false;
            unlock();  // out of the handler: it gives up and takes back the GIL
            std::rethrow_exception(failed);
        }
    }

    // Always lets the block's own error propagate (returns false).
    bool exit() {
        struct Unlock {
            QuietScope* s;
            ~Unlock() {
                s->active_ = false;
                s->unlock();
            }
        } unlock_at_end{this};
        if (!capturing_) {
            return false;
        }
        capturing_ = false;
        // Text Python buffered during the block belongs to the capture.
        auto flushed = caught<py::error_already_set>([&] { pycall_method(host_stderr(), "flush"); });
        if (flushed && !(flushed->matches(PyExc_ValueError) || flushed->matches(PyExc_OSError))) {
            // Never leave the descriptor on the capture file.
            (void)caught<py::error_already_set>([&] { restore_and_filter(); });
            throw *flushed;
        }
        py::object kept = restore_and_filter();
        if (!kept.is_none()) {
            py::object err = host_stderr();
            pycall_method(err, "write", kept);
            pycall_method(err, "flush");
        }
        return false;
    }

private:
    void unlock() {
        if (locked_) {
            locked_ = false;
            GilRelease nogil;
            scope_lock().release();
        }
    }

    void setup() {
        long long fd = -1;
        try {
            py::object err = host_stderr();
            if (err.is_none()) return;
            py::object fileno = exit_safe([&] { return py::getattr(err, "fileno", py::none()); });
            if (fileno.is_none()) return;
            py::object v = pycall(fileno);
            if (v.is_none()) return;
            fd = py_int(v);
        } catch (py::error_already_set& e) {
            if (is_quiet_error(e)) return;
            throw;
        }
        if (fd < 0 || fd > INT_MAX) return;  // no descriptor can be that number
        const int saved = ::dup(static_cast<int>(fd));
        if (saved < 0) return;  // cannot duplicate: run uncaptured

        py::object tmp;
        try {
            tmp = pycall_method(self_module("tempfile"), "TemporaryFile");
        } catch (...) {
            ::close(saved);
            throw;
        }
        std::exception_ptr failed = failure_of([&] {
            pycall_method(host_stderr(), "flush");
            const int tfd = py_int(pycall_method(tmp, "fileno"));
            if (::dup2(tfd, static_cast<int>(fd)) < 0) raise_errno();
        });
        if (failed) {
            // Undo what was done (out of the handler: closing runs Python code); the block
            // does not run.
            ::dup2(saved, static_cast<int>(fd));
            ::close(saved);
            (void)caught<py::error_already_set>([&] { pycall_method(tmp, "close"); });
            std::rethrow_exception(failed);
        }
        fd_ = static_cast<int>(fd);
        saved_ = saved;
        tmp_ = tmp;
        capturing_ = true;
    }

    // Steps after the block: restore the descriptor, read the capture back, keep the
    // lines worth showing. Returns the text to write back (None for none).
    py::object restore_and_filter() {
        py::object tmp = std::move(tmp_);
        const int saved = saved_;
        saved_ = -1;
        bool restore_failed = false;
        int restore_errno = 0;
        if (::dup2(saved, fd_) < 0) {
            restore_failed = true;
            restore_errno = errno;
        }
        const bool close_failed = ::close(saved) != 0;
        const int close_errno = errno;

        py::object text = py::str("");
        try {
            pycall_method(tmp, "seek", 0);
            py::bytes raw = pycall_method(tmp, "read");
            text = pycall_method(raw, "decode", "utf-8", "replace");
        } catch (py::error_already_set& e) {
            if (!(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))) throw;
            text = py::str("");
        }
        pycall_method(tmp, "close");
        if (restore_failed) {
            errno = restore_errno;
            raise_errno();
        }
        if (close_failed) {
            errno = close_errno;
            raise_errno();
        }

        py::object benign = attr_of(self_module(kModule), "BENIGN");
        py::list kept;
        for (py::handle line : list_of(pycall_method(text, "splitlines"))) {
            if (!truth(pycall_method(line, "strip"))) continue;
            if (!pycall_method(benign, "match", line).is_none()) continue;
            kept.append(line);
        }
        if (kept.empty()) return py::none();
        return pycall_method(py::str("\n"), "join", kept) + py::str("\n");
    }

    bool active_ = false;
    bool locked_ = false;
    bool capturing_ = false;
    int fd_ = -1;
    int saved_ = -1;
    py::object tmp_;
};

}  // namespace

PYBIND11_MODULE(_stderr_hush, m) {
    m.doc() = "Filters the GenTL producers' harmless native standard-error lines";
    m.attr("BENIGN") = py::module_::import("re").attr("compile")(R"(^GenTL producer does not implement \w+\s*$)");

    py::class_<QuietScope>(m, "_QuietScope")
        .def("__enter__", [](QuietScope& s) { s.enter(); })
        .def("__exit__", [](QuietScope& s, py::handle, py::handle, py::handle) { return s.exit(); });

    m.def("quiet_gentl_chatter", [] { return QuietScope(); },
          "A context manager that keeps the producers' harmless native standard-error lines off the\n"
          "console while it is active; other lines are written back when it ends.");
}
