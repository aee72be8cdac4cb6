// The one way to place a file (lorsa/_native/files.hpp), for the writers written in Python:
// the site file, product definitions, inspection settings.
#include "lorsa/_native/files.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

using namespace lorsa;

namespace {

// Python objects are read here first, while the GIL is held; the part that runs without it uses
// only `dest` and the view. The view borrows the memory of `data`, so `data` has to outlive the
// write, which the caller's reference sees to.
void write_atomic(const Ref& path, const Bytes& data, bool replace, int mode, bool sync) {
    const std::string dest = files::fs_bytes(path);
    const std::string_view bytes = data.view();
    int err = 0;
    std::string refusal;
    {
        GilRelease nogil;
        // Declared after the GIL release, so it is destroyed before the GIL is taken back: its
        // clean-up also runs without holding up other threads, and must not touch Python.
        files::TempFile tmp;
        // Each step runs only if the one before gave 0, so `err` keeps the code of the first
        // failure. With a full disk write_all fails, place() is skipped, and the file at `dest`
        // stays as it was. The mask drops file-type bits from a mode copied out of a stat: 0100644
        // becomes 0644.
        if ((err = tmp.create(dest, static_cast<mode_t>(mode) & 07777)) == 0 &&
            (err = files::write_all(tmp.fd(), bytes.data(), bytes.size())) == 0) {
            err = tmp.place(replace ? files::Existing::replace : files::Existing::keep, sync);
            // Copied out now because `tmp` ends with this block, while the text is needed after
            // it.
            refusal = tmp.refusal();
        }
    }
    // Raised only after the block, since making a Python exception needs the GIL again.
    if (err != 0) {
        files::raise_placement(err, refusal, dest);
    }
}

// A product folder's lock or run hold as Python holds it: taken when made, given back by
// release(), at the end of a `with` block, or when the object goes.
struct HeldLock {
    files::ProductLock lock;
};

// Turns Python's timeout into the seconds the lock functions take: None becomes -1.0, which stands
// for no bound. Negative numbers from the caller are refused, so that -1 cannot slip through as
// "wait for ever"; 0 is accepted.
double timeout_of(const Ref& timeout) {
    if (timeout.is_none()) {
        return -1.0;
    }
    const double t = py_float(timeout);
    // NaN needs its own test because `t < 0` is false for it.
    if (std::isnan(t) || t < 0) {
        raise(PyExc_ValueError, "timeout must be None or a number of seconds of at least 0, not " + py_repr(timeout));
    }
    return t;
}

// The path and the timeout are converted before any lock is touched, so a bad argument raises with
// nothing held. If taking the lock raises, the unique_ptr frees the holder on the way out.
std::unique_ptr<HeldLock> product_lock(const Ref& product_dir, const Ref& timeout) {
    const std::string dir = files::fs_bytes(product_dir);
    const double t = timeout_of(timeout);
    auto held = std::make_unique<HeldLock>();
    files::take_with_gil(held->lock, dir, files::ProductLockKind::write, false, t);
    return held;
}

// Takes two locks in a fixed order: the product's write lock, then the run file. The first is a
// local that is given back when the function ends, by return or by exception, so only the run hold
// goes to the caller. Each wait gets the whole timeout: with timeout=5 the call can last about 10
// seconds.
std::unique_ptr<HeldLock> run_hold(const Ref& product_dir, const Ref& timeout) {
    const std::string dir = files::fs_bytes(product_dir);
    const double t = timeout_of(timeout);
    auto held = std::make_unique<HeldLock>();
    files::ProductLock writers;
    files::take_with_gil(writers, dir, files::ProductLockKind::write, false, t);
    // A look whether a run is active takes the run file exclusively for a moment, also
    // without the product's lock: waited for, as any other holder.
    files::take_with_gil(held->lock, dir, files::ProductLockKind::run, true, t);
    return held;
}

// The answer holds only for the moment of the call; a run may start right after it. A caller that
// needs "no run" to stay true must hold product_lock() while asking and acting, because run_hold()
// has to take that lock first.
bool run_active(const Ref& product_dir) {
    const std::string dir = files::fs_bytes(product_dir);
    int err = 0;
    const bool held = files::run_holds(dir, err);
    // The error comes back apart from the answer, so that a lock file that cannot be opened is not
    // read as "no run".
    if (err != 0) {
        files::raise_os_error(err, files::product_lock_path(dir, files::ProductLockKind::run));
    }
    return held;
}

}  // namespace

PYBIND11_MODULE(_files, m) {
    m.doc() = "Placing a file whole: a temporary file of the writer's own beside it, then one checked rename";
    m.def("write_atomic", &write_atomic, py::arg("path"), py::arg("data"), py::kw_only(), py::arg("replace") = true,
          py::arg("mode") = 0666, py::arg("sync") = true,
          "Writes `data` to `path` through a temporary file beside it and one rename, so that a reader sees\n"
          "the old file or the new one whole. A temporary file of a writer that is gone is removed on the way.\n"
          "An existing file is replaced (unless `replace` is false: FileExistsError) and keeps its permission\n"
          "bits; a new one gets `mode` less the umask. With `sync` the bytes are on disk before the rename.\n"
          "Raises OSError naming `path`: a folder, a symbolic link or another non-regular file there is\n"
          "refused, and a failed write gives the system's cause (a full disk, a file-size limit).");

    // No constructor is bound, so Python code gets one only from the two functions below, already
    // held. It is registered before them so that pybind11 can name the type in their signatures.
    // __exit__ returns false, which lets an exception from the `with` block go on to the caller.
    py::class_<HeldLock>(m, "ProductLock",
                         "A product folder's lock (or a run's hold on it), held from when it is made until\n"
                         "release(), the end of its `with` block, or the object's end. Made by product_lock()\n"
                         "and run_hold().")
        .def("release", [](HeldLock& h) { h.lock.release(); }, "Gives the lock back (again: nothing).")
        .def_property_readonly("held", [](const HeldLock& h) { return h.lock.held(); }, "Whether it is held still.")
        .def_property_readonly("path", [](const HeldLock& h) { return files::pathlib_path(fs_text(h.lock.path())); },
                               "The lock file (a pathlib.Path), outside the products folder.")
        .def("__enter__", [](const Ref& self) { return self; })
        .def("__exit__", [](HeldLock& h, const Ref&, const Ref&, const Ref&) { h.lock.release(); return false; });
    m.def("product_lock", &product_lock, py::arg("product_dir"), py::kw_only(), py::arg("timeout") = none(),
          "Takes the lock of the product folder `product_dir` and returns it held (a ProductLock, also a\n"
          "context manager): `with product_lock(d): ...`. Every writer of a product folder holds it - the\n"
          "record store while it places pictures and a history line, an import while it puts a product in\n"
          "place, a teach, an export while it takes its view - in any thread or process. Not re-entrant.\n"
          "The lock file lives outside the products folder (<artifacts>/.lorsa-locks/products/<id>.lock),\n"
          "so replacing the product folder leaves it in place. Waits without the GIL for up to `timeout` seconds (None: no\n"
          "bound); Ctrl+C on the main thread ends the wait (KeyboardInterrupt). Raises TimeoutError naming\n"
          "the product when the time passes, OSError when the lock file cannot be made.");
    m.def("run_hold", &run_hold, py::arg("product_dir"), py::kw_only(), py::arg("timeout") = none(),
          "The hold an active run keeps on its product folder (a ProductLock to release when the run\n"
          "ends; several runs may hold one product). Taken under the product's lock, waited for as\n"
          "product_lock() waits, so an import holding that lock either sees the run or keeps it waiting.\n"
          "Raises as product_lock() does.");
    m.def("run_active", &run_active, py::arg("product_dir"),
          "Whether a run, in this process or another, holds the product folder `product_dir` now.\n"
          "Raises OSError when its lock file cannot be opened.");
}
