// File-system and decode helpers shared by the folder-based image sources
// (drop_inbox, still_reader). Header-only: each module is its own shared object.
//
// Functions marked "no GIL" touch no Python object and are meant to run inside a
// GilRelease scope; the others need the GIL.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "lorsa/_native/files.hpp"
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

namespace lorsa::image_files {

// The folder cameras' start check: ValueError naming `who`'s params['path'] and what it is
// (`what`) when it is missing.
inline void require_path_param(const Ref& params, const char* who, const char* what) {
    Ref raw = param(params, "path");
    if (!truthy(raw)) {
        raise(PyExc_ValueError, std::string(who) + ": params['path'] is required: " + what + ", got " + py_repr(raw));
    }
}

// ---------------------------------------------------------------------------
// Python <-> file-system names (os.fsencode / os.fsdecode semantics)
// ---------------------------------------------------------------------------

// The bytes of a path-like object as the OS sees them (os.fsencode(os.fspath(p))).
inline std::string fs_encode(const Ref& path) { return files::fs_bytes(path); }

// A file-system name as Python text (undecodable bytes become surrogate escapes).
inline Str fs_decode(const std::string& name) { return fs_text(name); }

// The OSError instance Python would raise for `err` on `filename` (the matching
// subclass, e.g. FileNotFoundError), so messages read exactly like the platform's.
inline Ref os_error(int err, const Ref& filename, const Ref& filename2 = Ref()) {
    Ref strerror = self_module("os").method("strerror", err);
    Ref cls = self_module("builtins").getattr("OSError");
    if (filename2) {
        return cls(err, strerror, filename, none(), filename2);
    }
    return cls(err, strerror, filename);
}

[[noreturn]] inline void raise_os_error(int err, const Ref& filename) { raise_object(os_error(err, filename)); }

inline bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

// The image types both folder sources take when nothing else is configured; each
// module exposes its own set of them as `_EXTS`.
inline Ref default_extensions() {
    Ref exts = new_set();
    for (const char* e : {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"}) {
        exts.method("add", new_str(e));
    }
    return exts;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

// Position of the extension's dot in a file name, or npos when the name has none:
// the last dot, provided it is neither the first nor the last character.
inline std::size_t extension_dot(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return std::string::npos;
    }
    return dot;
}

inline bool is_ascii(const std::string& s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

inline std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Lower-cases an extension as Python's str.lower() does: ASCII in C++, the rest by
// Python itself. Needs the GIL only for non-ASCII text.
inline std::string lower_ext(const std::string& ext_bytes) {
    if (is_ascii(ext_bytes)) {
        return ascii_lower(ext_bytes);
    }
    Ref lowered = fs_decode(ext_bytes).method("lower");
    return fs_encode(lowered);
}

// The text of folder / name as pathlib joins a child name onto a folder's text.
inline std::string join_child(const std::string& folder_text, const std::string& name) {
    if (folder_text.empty() || folder_text == ".") {
        return name;
    }
    const char last = folder_text.back();
    if (last == '/'
#ifdef _WIN32
        || last == '\\' || last == ':'
#endif
    ) {
        return folder_text + name;
    }
#ifdef _WIN32
    return folder_text + "\\" + name;
#else
    return folder_text + "/" + name;
#endif
}

// ---------------------------------------------------------------------------
// Listing and reading (no GIL)
// ---------------------------------------------------------------------------

struct DirEntry {
    std::string name;
    unsigned char d_type = DT_UNKNOWN;
};

// All entries of a folder but "." and ".."; 0 or an errno. No GIL.
inline int list_dir(const std::string& folder, std::vector<DirEntry>& out) {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr) {
        return errno;
    }
    int err = 0;
    while (true) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        out.push_back(DirEntry{e->d_name, e->d_type});
    }
    ::closedir(d);
    return err;
}

// The entries of `folder` (of every kind) whose extension, lower-cased, is one of the
// texts in `extensions` (entries that are not text match nothing). The set is taken
// before the folder is listed; the listing runs with the GIL released. 0 or an errno.
inline int list_with_extensions(const std::string& folder, const Ref& extensions, std::vector<DirEntry>& out) {
    std::unordered_set<std::string> accepted;
    for (const Ref& e : extensions.elements()) {
        if (e.is_str()) accepted.insert(fs_encode(e));
    }
    std::vector<DirEntry> all;
    int err;
    {
        GilRelease nogil;
        err = list_dir(folder, all);
    }
    if (err != 0) {
        return err;
    }
    for (auto& e : all) {
        const std::size_t dot = extension_dot(e.name);
        if (dot != std::string::npos && accepted.count(lower_ext(e.name.substr(dot)))) {
            out.push_back(std::move(e));
        }
    }
    return 0;
}

// Whether `path` names a regular file, following links; false on any error. No GIL.
inline bool is_regular_file(const std::string& path, unsigned char d_type) {
    if (d_type == DT_REG) return true;
    if (d_type != DT_UNKNOWN && d_type != DT_LNK) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// read_whole_file's answer for an entry that is not a regular file (not an errno).
inline constexpr int kNotRegularFile = -1;

// A byte buffer whose growth leaves the new bytes as they are: a file read over them at
// once needs no zero fill first (a multi-megapixel frame's worth of writes).
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using ByteBuffer = std::vector<uchar, UninitAllocator<uchar>>;

// Reads a whole file into `out`; 0, an errno, or kNotRegularFile. No GIL.
// Only a regular file is read: a named pipe would block the reader until a writer comes, and
// a device or a socket may never end. The open itself does not wait (O_NONBLOCK), and the kind
// is checked on what was opened, so an entry swapped after a check cannot slip through.
inline int read_whole_file(const std::string& path, ByteBuffer& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // One byte beyond the size it has now, so the end is seen without growing the buffer.
    const std::size_t guess = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    out.resize(guess);
    int err = 0;
    std::size_t used = 0;
    while (true) {
        if (used == out.size()) {
            out.resize(out.size() * 2);  // the file grew since fstat
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(err == 0 ? used : 0);
    return err;
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

struct Decoded {
    cv::Mat image;        // empty when the data is no image
    bool raised = false;  // the decoder itself threw
    std::string what;     // its text when it threw
};

// OpenCV's own allocator, except that large buffers are offered to the kernel for huge
// pages, as NumPy does for its arrays: a fresh multi-megapixel frame then costs a few
// page faults instead of thousands. The buffers stay OpenCV's, which frees them.
class LargePageAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        cv::UMatData* u = std_()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u != nullptr && data == nullptr && u->size >= (std::size_t{1} << 22)) {
            const auto start = reinterpret_cast<std::uintptr_t>(u->data);
            const std::uintptr_t page = 4096;
            const std::uintptr_t first = (start + page - 1) & ~(page - 1);
            ::madvise(reinterpret_cast<void*>(first), u->size - (first - start), MADV_HUGEPAGE);
        }
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return std_()->allocate(u, flags, usage);
    }
    void deallocate(cv::UMatData* u) const override { std_()->deallocate(u); }

    static cv::MatAllocator* get() {
        static auto* instance = new LargePageAllocator;  // never destroyed: frames may outlive exit()
        return instance;
    }

private:
    static cv::MatAllocator* std_() { return cv::Mat::getStdAllocator(); }
};

// An empty Mat whose pixels, once created, come from LargePageAllocator.
inline cv::Mat fresh_mat() {
    cv::Mat m;
    m.allocator = LargePageAllocator::get();
    return m;
}

// imdecode(IMREAD_COLOR) of an in-memory buffer: always 8-bit BGR, 3 channels.
// Empty data is no image (OpenCV would assert). No GIL.
inline Decoded decode_color(const ByteBuffer& buf) {
    Decoded d;
    if (buf.empty()) {
        return d;
    }
    if (buf.size() > static_cast<std::size_t>(INT_MAX)) {
        d.raised = true;
        d.what = "the file is too large to decode (" + std::to_string(buf.size()) + " bytes)";
        return d;
    }
    try {
        d.image = fresh_mat();
        const cv::Mat bytes(1, static_cast<int>(buf.size()), CV_8U, const_cast<uchar*>(buf.data()));
        cv::imdecode(bytes, cv::IMREAD_COLOR, &d.image);
    } catch (const cv::Exception& e) {
        d.raised = true;
        d.what = e.what();
        d.image.release();
    } catch (const std::exception& e) {
        d.raised = true;
        d.what = e.what();
        d.image.release();
    }
    return d;
}

// Reads a whole file and decodes it as decode_color does. No GIL.
struct FileImage {
    int read_error = 0;  // errno of reading the file; nothing was decoded then
    Decoded decoded;
};

inline FileImage read_and_decode(const std::string& path) {
    FileImage out;
    // Each reading thread keeps its buffer from frame to frame (its pages stay mapped);
    // one past a large frame's size is let go after use.
    static thread_local ByteBuffer buf;
    out.read_error = read_whole_file(path, buf);
    if (out.read_error == 0) {
        out.decoded = decode_color(buf);
    }
    if (buf.capacity() > (std::size_t{1} << 26)) {
        ByteBuffer().swap(buf);
    }
    return out;
}

// Hands a decoded image to NumPy without copying its pixels; copies only when the
// buffer is not the Mat's own (so the caller always owns the array alone).
inline Array owned_array(cv::Mat m) {
    if (m.u == nullptr || m.u->refcount != 1 || !m.isContinuous()) {
        cv::Mat copy;
        {
            GilRelease nogil;
            copy = m.clone();
        }
        m = std::move(copy);
    }
    return to_array(std::move(m));
}

}  // namespace lorsa::image_files
