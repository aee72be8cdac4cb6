// Small file helpers shared by the record store, product packages and the weights manager.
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
inline pybind11::object pathlib_path(pybind11::handle p) {
    return ::lorsa::pycall(pybind11::module_::import("pathlib").attr("Path"), p);  // Python code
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

// A temporary name beside `final_path` that no other writer uses at the same time:
// "<final>.<pid>.part", and "<final>.<pid>-<n>.part" while another thread of this process
// holds the first. Held for as long as the file is being written; the pid lets a later run
// tell the files of dead writers from those of living ones.
class TempName {
public:
    explicit TempName(const std::string& final_path) {
        const std::string base = final_path + "." + std::to_string(::getpid());
        std::lock_guard lk(mu());
        name_ = base + ".part";
        for (unsigned n = 1; !held().insert(name_).second; ++n) {
            name_ = base + "-" + std::to_string(n) + ".part";
        }
    }
    ~TempName() {
        std::lock_guard lk(mu());
        held().erase(name_);
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    const std::string& str() const { return name_; }

    // The writer's process id when `name` is a temporary name of `final_name` (a file name,
    // no folder), else 0.
    static long long writer_pid(const std::string& name, const std::string& final_name) {
        const std::string suffix = ".part";
        const std::string head = final_name + ".";
        if (name.size() <= head.size() + suffix.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return 0;
        }
        const std::string mid = name.substr(head.size(), name.size() - head.size() - suffix.size());
        const std::size_t dash = mid.find('-');
        auto digits = [](const std::string& t) {
            return !t.empty() && t.size() < 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (!digits(mid.substr(0, dash)) || (dash != std::string::npos && !digits(mid.substr(dash + 1)))) {
            return 0;
        }
        return std::stoll(mid.substr(0, dash));
    }

private:
    static ForkSafeMutex& mu() {
        static auto& m = *new ForkSafeMutex;  // a forked child makes it new; never destroyed
        return m;
    }
    static std::set<std::string>& held() {
        static auto& names = *new std::set<std::string>;  // never destroyed: workers may use it at exit
        return names;
    }
    std::string name_;
};

// The names in folder `dir`; none when it cannot be read.
inline std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// Whether the writer `pid` of a temporary file is gone: another process than this one, which
// the system no longer knows. A writer that still runs keeps its file (EPERM: it runs under
// another user).
inline bool writer_gone(long long pid) {
    return pid > 0 && pid != static_cast<long long>(::getpid()) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

// Removes the temporary files of `final_path` (TempName's) that writers ended by a crash or
// a kill left beside it; those of living processes, this one included, stay.
inline void remove_dead_temp_names(const std::string& final_path) {
    const std::size_t cut = final_path.rfind('/');
    const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : final_path.substr(0, cut));
    const std::string final_name = cut == std::string::npos ? final_path : final_path.substr(cut + 1);
    for (const std::string& name : folder_names(dir)) {
        if (!writer_gone(TempName::writer_pid(name, final_name))) {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::unlink(path.c_str());
        }
    }
}

// Renames `from` to `to` unless something stands at `to` (EEXIST then): never replaces,
// never merges. Where the file system has no such rename, the check and the rename are
// made under an exclusive lock on the target's folder, which every such caller takes.
// Answers 0 or the errno.
inline int rename_noreplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
#endif
    const std::size_t cut = to.rfind('/');
    const std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : to.substr(0, cut));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return errno;
    }
    while (::flock(dfd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    int err = 0;
    if (::lstat(to.c_str(), &st) == 0) {
        err = EEXIST;
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        err = errno;
    }
    ::close(dfd);  // lets go of the lock
    return err;
}

}  // namespace lorsa::files
