// Product packages: SHA-256 of a file, read in blocks with the GIL released.
#include "lorsa/_src/portability/impl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace lorsa::portability {

namespace {

// SHA-256 of a file read in blocks of `chunk`; errno (0 on success).
int sha256_file(const std::string& path, size_t chunk, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    Sha256 h;
    std::vector<char> buf(chunk);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) {
            break;
        }
        h.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    out = h.hexdigest();
    return 0;
}

}  // namespace

Str sha256(Ref path, Ref chunk_obj) {
    const long long chunk = py_int(chunk_obj);
    if (chunk < 1) {
        raise(PyExc_ValueError, "_sha256: chunk must be at least 1 byte");
    }
    const std::string p = fs_bytes(path);
    std::string out;
    int err = 0;
    {
        GilRelease nogil;
        err = sha256_file(p, static_cast<size_t>(chunk), out);
    }
    if (err != 0) {
        raise_os_error(err, p);
    }
    return new_str(out);
}

}  // namespace lorsa::portability
