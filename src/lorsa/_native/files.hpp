// File helpers of every writer of the package: path bytes, whole writes, and the one way
// to place a file (TempFile and its sweep).
#pragma once

#include "lorsa/_native/support.hpp"

#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace lorsa::files {

// Raises OSError for `err` naming `path`, as Python's own file calls do.
[[noreturn]] inline void raise_os_error(int err, const std::string& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw pybind11::error_already_set();
}

// The file-system spelling of a path-like object (as os.fsencode gives it); a path with
// a NUL byte is refused with ValueError, as Python's own file calls refuse it.
inline std::string fs_bytes(pybind11::handle p) {
    PyObject* out = nullptr;
    // A path object's __fspath__ is Python code, and the record store runs on daemon threads.
    if (::lorsa::exit_safe([&] { return PyUnicode_FSConverter(p.ptr(), &out); }) == 0) {
        throw pybind11::error_already_set();
    }
    auto b = pybind11::reinterpret_steal<pybind11::bytes>(out);
    return std::string(PyBytes_AS_STRING(out), static_cast<std::size_t>(PyBytes_GET_SIZE(out)));
}

// pathlib.Path(p)
inline ::lorsa::Ref pathlib_path(pybind11::handle p) {
    return ::lorsa::pycall_method(::lorsa::self_module("pathlib"), "Path", p);  // Python code
}

// Writes all `n` bytes at `p` to `fd`, going on after short writes and interrupts;
// answers 0, or the errno of the write that failed.
inline int write_all(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t k = ::write(fd, c, n);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return 0;
}

// Removes a folder tree, passing over whatever cannot be removed; links are removed,
// never followed.
inline void remove_tree(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    if (ec) {
        return;
    }
    if (std::filesystem::is_directory(st)) {
        for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            remove_tree(it->path());
        }
    }
    std::filesystem::remove(p, ec);
}

// The names in folder `dir`; none when it cannot be read.
std::vector<std::string> folder_names(const std::string& dir);
// The folder part and the last component of a path ("." for a bare name).
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);
// Whether the name `path` (not followed when it is a link) still stands for the open file `fd`.
bool names_file(int fd, const std::string& path);

// ---------------------------------------------------------------------------
// Placing a file: the one way every writer of the package puts a file in place.
//
// A writer writes into a temporary file of its own beside the destination,
// ".<final name>.lorsa-<tag>.part": made with O_EXCL under a random tag (never opened over
// another writer's file, whatever process namespace it runs in), its visible part shortened
// so that the whole name stays within NAME_MAX. The writer holds an exclusive flock on it
// until it is placed or removed: that lock, never a process id, tells a live writer from a
// gone one, so a sweep removes exactly the files whose lock it can take.
//
// Destination rules, the same for every writer:
//  - something that exists and is not a regular file (a folder, FIFO, device, socket) is
//    refused;
//  - a symbolic link at the destination (dangling or not) is refused: it is neither written
//    through nor replaced, so a file shared through a link never silently splits in two;
//  - a replaced file keeps its permission bits;
//  - without replacement the final step is a no-replace rename (EEXIST when taken);
//  - the file is flushed to disk (fsync) before it takes the name, so an existing file is
//    only replaced by a whole one, and right before the rename the temporary name is checked
//    to still stand for the very file that was written.
// ---------------------------------------------------------------------------

// Whether `name` (no folder) is a temporary file name of the package.
bool is_temp_name(const std::string& name);

enum class Existing { keep, replace };

class TempFile {
public:
    TempFile() = default;
    ~TempFile();  // removes the file unless it was placed
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes the temporary file for `dest` (file-system bytes), with `mode` before the umask;
    // with `sweep`, stale temporary files in that folder go first. 0 or the errno. Needs no GIL.
    int create(const std::string& dest, mode_t mode = 0666, bool sweep = true);
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& dest() const { return dest_; }
    // Flushes (with `sync`) and closes the writing descriptor; a late write error (a disk
    // that filled up) is answered here. 0 or the errno.
    int close_writer(bool sync = true);
    // Puts the file at dest() under the rules above. 0, or the errno with refusal() telling
    // a destination rule or a lost temporary file in words (empty for a plain system error).
    int place(Existing how, bool sync = true);
    // place() under another destination than the one the file was made for (in its folder).
    int place_as(const std::string& dest, Existing how, bool sync = true) {
        dest_ = dest;
        return place(how, sync);
    }
    // Takes a placed file back under its temporary name (when its name is still the file's).
    int withdraw();
    // Removes the file now (unless placed) and lets go of it.
    void discard();
    const std::string& refusal() const { return refusal_; }
    bool placed() const { return placed_; }

private:
    std::string dest_;
    std::string path_;
    std::string refusal_;
    int fd_ = -1;
    int hold_ = -1;
    bool placed_ = false;
};

// The last step of a placement, for a file `from` held open as `fd` (its writer's lock on it):
// the destination rules, the permission bits kept, the check that `from` still names that
// file, the rename. 0 or the errno, with `refusal` in words as TempFile::place sets it.
int place_file(int fd, const std::string& from, const std::string& dest, Existing how, std::string& refusal,
               bool sync = true);

// What a destination rule says about `dest` as it stands now ("" when a file may be written
// there): a folder, a symbolic link, something else that is no regular file.
std::string destination_refusal(const std::string& dest);

// Raises OSError(err, text, dest) for a failed TempFile step: the refusal in words when there
// is one, else the system's text for err. The file named is the destination.
[[noreturn]] void raise_placement(int err, const std::string& refusal, const std::string& dest);

// Raises OSError(err, text, filename): the subclass for `err`, `text` as its strerror and
// `filename` (file-system bytes) as its file name.
[[noreturn]] void raise_os_text(int err, const std::string& text, const std::string& filename);

struct Swept {
    long long files = 0;
    long long bytes = 0;
};
// Removes from `folder` every temporary file of the package whose writer is gone (its lock
// can be taken), whatever its final name; names in `keep` stay. Needs no GIL.
Swept sweep_temporaries(const std::string& folder, const std::set<std::string>* keep = nullptr);
// Whether `path` is a temporary file of the package that a live writer holds.
bool temp_in_use(const std::string& path);

// An exclusive lock on a folder among every thread and process of the machine; given back
// when the object ends, or by the system when the process dies.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Tries for up to `ms` milliseconds: 0 when held, EWOULDBLOCK when another holds it
    // still, or the errno met opening the folder. Needs no GIL.
    int try_for(const std::string& folder, int ms);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Renames `from` to `to` unless something stands at `to` (EEXIST then): never replaces,
// never merges. Where the file system has no such rename, a file is hard-linked (which
// fails on a taken name too) and a folder is moved under the target folder's lock, which
// every such caller takes. Answers 0 or the errno.
int rename_noreplace(const std::string& from, const std::string& to);

// ---------------------------------------------------------------------------
// The locks of a product folder.
//
// Every writer of a product folder (the record store, an import, a teach, the snapshot an
// export takes) holds the product's lock: an exclusive flock on
// "<artifacts>/.lorsa-locks/products/<id>.lock". A run holds "<id>.run" there shared for as
// long as it is active, so that an import in any process can see it. The files live outside
// the products folder: an import replaces a product folder by a rename, and a lock inside it
// would leave with the earlier folder; nothing that lists products or sweeps an import's
// work folders ever meets them there. They are never removed (a lock file
// removed while another process opens it would split the lock in two). A lock belongs to
// the open file, so two threads of one process exclude each other as two processes do, in
// any process namespace, and the system gives it back when its process dies. Not re-entrant.
// ---------------------------------------------------------------------------

inline constexpr const char* kLocksDirName = ".lorsa-locks";

enum class ProductLockKind { write, run };

// The lock file of `kind` for the product folder `product_dir` (file-system bytes): the
// artifacts folder is the products folder's parent, as lorsa.paths lays them out.
std::string product_lock_path(const std::string& product_dir, ProductLockKind kind);

class ProductLock {
public:
    ProductLock() = default;
    ~ProductLock() { release(); }
    ProductLock(const ProductLock&) = delete;
    ProductLock& operator=(const ProductLock&) = delete;
    // One try: 0 when held, EWOULDBLOCK when it is held in a way that excludes this one, or
    // the errno met making or opening the lock file. Needs no GIL.
    int try_take(const std::string& product_dir, ProductLockKind kind, bool shared = false);
    // Tries until held, for up to `timeout_ms` (negative: no bound), asking `stopped`
    // between two tries: 0, ETIMEDOUT, ECANCELED once `stopped` answered true, or the errno.
    // Needs no GIL (and must not hold it).
    int take(const std::string& product_dir, ProductLockKind kind, bool shared, long long timeout_ms,
             const std::function<bool()>& stopped);
    // Lets go of it (first explicitly: a child forked meanwhile shares the open file).
    void release();
    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Where the whole lines of the open file `fd` of `size` bytes end: after its last line break
// (0 when it has none). -1 with errno when it cannot be read whole.
long long whole_lines_end(int fd, long long size);

// Whether a run holds the product folder now (in any process). Answers with the errno too:
// 0 when the answer is sure.
bool run_holds(const std::string& product_dir, int& err);

// take() for a caller that holds the GIL: one try with it held (the usual case), else the
// wait without it, Ctrl+C on the main thread ending it (KeyboardInterrupt). `timeout_s`
// below 0: no bound. Raises TimeoutError naming the product once the time has passed, and
// OSError naming the lock file when it cannot be made or opened.
void take_with_gil(ProductLock& lock, const std::string& product_dir, ProductLockKind kind, bool shared,
                   double timeout_s);
// Raises the error take() answered with `err` (not 0) for `product_dir`.
[[noreturn]] void raise_lock_error(int err, const ProductLock& lock, const std::string& product_dir,
                                   double timeout_s);

}  // namespace lorsa::files
