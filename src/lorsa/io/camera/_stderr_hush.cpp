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
#include <optional>
#include <thread>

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
    void leave() {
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

// The descriptor calls whose failure is reported go through Python's os module, which raises
// the OSError of their errno as the interpreter words it.
Ref os_module() { return self_module("os"); }

Ref host_stderr() { return attr_of(self_module("sys"), "stderr"); }

bool is_quiet_error(const PyError& e) {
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
            check_interrupts();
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
        auto flushed = caught<PyError>([&] { pycall_method(host_stderr(), "flush"); });
        if (flushed && !(flushed->matches(PyExc_ValueError) || flushed->matches(PyExc_OSError))) {
            // Never leave the descriptor on the capture file.
            (void)caught<PyError>([&] { restore_and_filter(); });
            throw *flushed;
        }
        Ref kept = restore_and_filter();
        if (!kept.is_none()) {
            Ref err = host_stderr();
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
            scope_lock().leave();
        }
    }

    void setup() {
        long long fd = -1;
        bool uncaptured = false;
        if (auto e = caught<PyError>([&] {
                Ref err = host_stderr();
                if (err.is_none()) return void(uncaptured = true);
                Ref fileno = err.getattr_or("fileno", none());
                if (fileno.is_none()) return void(uncaptured = true);
                Ref v = fileno();
                if (v.is_none()) return void(uncaptured = true);
                fd = v.as_int();
            })) {
            if (is_quiet_error(*e)) return;
            throw *e;
        }
        if (uncaptured) return;
        if (fd < 0 || fd > INT_MAX) return;  // no descriptor can be that number
        const int saved = ::dup(static_cast<int>(fd));
        if (saved < 0) return;  // cannot duplicate: run uncaptured

        Ref tmp;
        try {
            tmp = pycall_method(self_module("tempfile"), "TemporaryFile");
        } catch (...) {
            ::close(saved);
            throw;
        }
        std::exception_ptr failed = failure_of([&] {
            pycall_method(host_stderr(), "flush");
            const long long tfd = tmp.method("fileno").as_int();
            os_module().method("dup2", tfd, fd);
        });
        if (failed) {
            // Undo what was done (out of the handler: closing runs Python code); the block
            // does not run.
            ::dup2(saved, static_cast<int>(fd));
            ::close(saved);
            (void)caught<PyError>([&] { tmp.method("close"); });
            std::rethrow_exception(failed);
        }
        fd_ = static_cast<int>(fd);
        saved_ = saved;
        tmp_ = tmp;
        capturing_ = true;
    }

    // Steps after the block: restore the descriptor, read the capture back, keep the
    // lines worth showing. Returns the text to write back (None for none).
    Ref restore_and_filter() {
        Ref tmp = std::move(tmp_);
        const int saved = saved_;
        saved_ = -1;
        // The descriptor goes back before anything else runs; its failures are raised once
        // the capture is read and closed.
        const Ref os = os_module();
        std::optional<PyError> restore_failed = caught<PyError>([&] { os.method("dup2", saved, fd_); });
        std::optional<PyError> close_failed = caught<PyError>([&] { os.method("close", saved); });

        Ref text = new_str("");
        if (auto e = caught<PyError>([&] {
                tmp.method("seek", 0);
                Ref raw = tmp.method("read");
                text = raw.method("decode", "utf-8", "replace");
            })) {
            if (!(e->matches(PyExc_OSError) || e->matches(PyExc_ValueError))) throw *e;
            text = new_str("");
        }
        tmp.method("close");
        if (restore_failed) throw *restore_failed;
        if (close_failed) throw *close_failed;

        Ref benign = attr_of(self_module(kModule), "BENIGN");
        List kept = new_list();
        for (const Ref& line : text.method("splitlines").elements()) {
            if (!line.method("strip").truth()) continue;
            if (!benign.method("match", line).is_none()) continue;
            kept.append(line);
        }
        if (kept.size() == 0) return none();
        return py_add(new_str("\n").method("join", kept), new_str("\n"));
    }

    bool active_ = false;
    bool locked_ = false;
    bool capturing_ = false;
    int fd_ = -1;
    int saved_ = -1;
    Ref tmp_;
};

}  // namespace

PYBIND11_MODULE(_stderr_hush, m) {
    m.doc() = "Filters the GenTL producers' harmless native standard-error lines";
    set_attr(m, "BENIGN", import_module("re").method("compile", R"(^GenTL producer does not implement \w+\s*$)"));

    py::class_<QuietScope>(m, "_QuietScope")
        .def("__enter__", [](QuietScope& s) { s.enter(); })
        .def("__exit__", [](QuietScope& s, const Ref&, const Ref&, const Ref&) { return s.exit(); });

    m.def("quiet_gentl_chatter", [] { return QuietScope(); },
          "A context manager that keeps the producers' harmless native standard-error lines off the\n"
          "console while it is active; other lines are written back when it ends.");
}
