// Small file helpers shared by the record store, product packages and the weights manager.
#pragma once

#include "lorsa/_native/support.hpp"

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace lorsa::files {

// Raises OSError for `err` naming `path`, as Python's own file calls do.
[[noreturn]] inline void raise_os_error(int err, const std::string& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw pybind11::error_already_set();
}

// The file-system spelling of a path-like object (as os.fsencode gives it); a path with
// a NUL byte is refused with ValueError, as the host's own file calls refuse it.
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

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& held() {
        static std::set<std::string> names;
        return names;
    }
    std::string name_;
};

}  // namespace lorsa::files
