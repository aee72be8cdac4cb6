// Product packages: reading a package. Entries through libarchive with the central
// directory, the names as they are stored, the manifest without extracting (peek), and
// the gate that refuses a module bundle made for a newer lorsa.
#include "lorsa/portability_impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace lorsa::portability {

// ---------------------------------------------------------------------------
// Archives
// ---------------------------------------------------------------------------

ArchiveReader::~ArchiveReader() {
    if (a != nullptr) {
        archive_read_free(a);  // leaves the descriptor open
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

namespace {

// Opens a package file for reading without waiting on it (opening a FIFO or a device
// may block for good); the descriptor, or -1 with errno set, and its status in `st`.
int open_package(const std::string& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Reads the zip archive on `fd` (which the reader now owns) with its central directory;
// false when libarchive cannot (its reason is r.error()).
bool open_reader(ArchiveReader& r, int fd) {
    r.fd = fd;
    r.a = archive_read_new();
    archive_read_support_format_zip_seekable(r.a);
    archive_read_support_filter_none(r.a);
    return archive_read_open_fd(r.a, fd, 1 << 16) == ARCHIVE_OK;
}

}  // namespace

bool open_reader(ArchiveReader& r, const std::string& path) {
    struct stat st {};
    const int fd = open_package(path, st);
    if (fd < 0) {
        r.a = archive_read_new();
        archive_set_error(r.a, errno, "%s", std::strerror(errno));
        return false;
    }
    return open_reader(r, fd);
}

namespace {

std::string base_name(py::handle archive) { return py_str(pathlib_path(archive).attr("name")); }

}  // namespace

// Opens a zip archive for reading with its central directory. Raises OSError when the
// file cannot be opened, PortabilityError when it is no regular file; answers false
// with `why` when it is no zip archive.
bool open_zip(py::handle archive, const std::string& path, ArchiveReader& r, std::string& why) {
    struct stat st {};
    const int fd = open_package(path, st);
    if (fd < 0) {
        raise_os_error(errno, path);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) {
            raise_os_error(EISDIR, path);
        }
        portability_error(base_name(archive) + " is not a regular file; a product package is a zip file");
    }
    if (!open_reader(r, fd)) {
        why = r.error();
        return false;
    }
    // The smallest zip archive is its end record (22 bytes); shorter files are no zip.
    if (st.st_size < 22) {
        why = "File is not a zip file";
        return false;
    }
    return true;
}

// Next entry: 1 with a header, 0 at the end, -1 on a damaged or foreign archive.
int next_entry(ArchiveReader& r, archive_entry*& e) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) {
        return 0;
    }
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        return 1;
    }
    return -1;
}

namespace {

std::string entry_name(archive_entry* e) {
    const char* n = archive_entry_pathname_utf8(e);
    if (n == nullptr) {
        n = archive_entry_pathname(e);
    }
    return n ? n : "";
}

// The names of the entries from the reader's place on, in archive order; false when the
// archive is damaged or foreign (the reason is r.error()).
bool entry_names(ArchiveReader& r, std::vector<std::string>& out) {
    archive_entry* e = nullptr;
    while (true) {
        const int rc = next_entry(r, e);
        if (rc == 0) {
            return true;
        }
        if (rc < 0) {
            return false;
        }
        out.push_back(entry_name(e));
    }
}

enum class ReadAll { Read, Damaged, TooLarge };

// Reads the whole data of the current entry, stopping once it passes `limit` bytes.
ReadAll read_all(ArchiveReader& r, std::string& out, size_t limit) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t off = 0;
    while (true) {
        const int rc = archive_read_data_block(r.a, &buf, &size, &off);
        if (rc == ARCHIVE_EOF) {
            return ReadAll::Read;
        }
        if (rc != ARCHIVE_OK) {
            return ReadAll::Damaged;  // a warning while reading data is a checksum mismatch
        }
        if (off < 0 || static_cast<uint64_t>(off) > limit || size > limit - static_cast<size_t>(off)) {
            return ReadAll::TooLarge;
        }
        if (static_cast<size_t>(off) > out.size()) {
            out.resize(static_cast<size_t>(off), '\0');
        }
        out.append(static_cast<const char*>(buf), size);
        if (out.size() > limit) {
            return ReadAll::TooLarge;
        }
    }
}

}  // namespace

[[noreturn]] void refuse_manifest(py::handle archive, const std::string& what) {
    portability_error(base_name(archive) + " is not a usable lorsa product package: " + what);
}

namespace {

// A package entry that unpacks to more than a sane size (a zip bomb, most likely).
[[noreturn]] void refuse_oversized(py::handle archive, const std::string& entry, size_t limit) {
    refuse_manifest(archive, "its " + entry + " unpacks to more than " + std::to_string(limit >> 20) + " MiB");
}

}  // namespace

// The reader's own complaint, as the error the refusal is chained to.
py::object bad_zip(const std::string& why) { return py::module_::import("zipfile").attr("BadZipFile")(why); }

// An archive that cannot be read as a zip archive, also when that shows only part-way.
[[noreturn]] void refuse_unreadable(py::handle archive, const std::string& why) {
    raise_with_cause(self().attr("PortabilityError"), base_name(archive) + " is not a readable zip file", bad_zip(why));
}

py::object peek(py::object archive) {
    const std::string path = fs_bytes(archive);
    const std::string manifest_name = py_str(self().attr("MANIFEST_NAME"));
    ArchiveReader r;
    std::string why;
    std::string data;
    int state = 0;  // 0 no manifest, 1 found, -1 not a zip, -2 damaged manifest, -3 oversized
    bool opened = open_zip(archive, path, r, why);
    if (opened) {
        GilRelease nogil;
        archive_entry* e = nullptr;
        while (true) {
            const int rc = next_entry(r, e);
            if (rc < 0) {
                why = r.error();
                state = -1;
                break;
            }
            if (rc == 0) {
                break;
            }
            // A name given twice stands for its last entry, as a zip reader's lookup by
            // name gives it.
            if (entry_name(e) == manifest_name) {
                data.clear();
                const ReadAll got = read_all(r, data, kManifestMax);
                if (got == ReadAll::TooLarge) {
                    state = -3;
                    break;
                }
                state = got == ReadAll::Read ? 1 : -2;
                if (state == -2) {
                    why = r.error();
                    break;
                }
            }
        }
    } else {
        state = -1;
    }
    if (state == -3) {
        refuse_oversized(archive, manifest_name, kManifestMax);
    }
    if (state < 0) {
        refuse_unreadable(archive, why);
    }
    if (state == 0) {
        raise_with_cause(self().attr("PortabilityError"),
                         base_name(archive) + " is not an lorsa product package (no " + manifest_name + " inside)",
                         py::module_::import("builtins")
                             .attr("KeyError")("There is no item named " + py_repr(py::str(manifest_name)) +
                                               " in the archive"));
    }
    return py::module_::import("json").attr("loads")(py::bytes(data));
}
// ---------------------------------------------------------------------------
// Version gate
// ---------------------------------------------------------------------------

py::tuple version_tuple(py::object v) {
    const std::string text = py_str(v);
    py::list parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string digits;
        // Decimal digits of any script count (int() reads them); other digit-like
        // characters, such as superscripts, are dropped like letters.
        py::str upart(part);
        for (auto ch : upart) {
            py::str c = py::reinterpret_borrow<py::str>(ch);
            if (c.attr("isdecimal")().cast<bool>()) {
                digits += py_str(c);
            }
        }
        parts.append(digits.empty() ? py::int_(0) : py::int_(py::module_::import("builtins").attr("int")(digits)));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return py::tuple(parts);
}

void check_version(py::object archive) {
    std::string meta;
    std::string meta_name;
    bool found = false;
    ReadAll got = ReadAll::Damaged;
    const std::string path = fs_bytes(archive);
    ArchiveReader r;
    std::string why;
    bool opened = false;
    if (auto err = caught<py::error_already_set>([&] { opened = open_zip(archive, path, r, why); })) {
        if (err->matches(PyExc_OSError)) {
            return;  // no file to read: nothing to test
        }
        throw std::move(*err);
    }
    if (!opened) {
        return;
    }
    {
        GilRelease nogil;
        archive_entry* e = nullptr;
        const std::string suffix = "ovald_meta.json";
        while (next_entry(r, e) > 0) {
            const std::string n = entry_name(e);
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found = true;
                meta_name = n;
                got = read_all(r, meta, kMetaMax);
                break;
            }
        }
    }
    if (found && got == ReadAll::TooLarge) {
        refuse_oversized(archive, meta_name, kMetaMax);
    }
    if (!found || got != ReadAll::Read) {
        return;
    }
    py::object doc;
    if (auto err = caught<py::error_already_set>(
            [&] { doc = py::module_::import("json").attr("loads")(py::bytes(meta).attr("decode")("utf-8")); })) {
        if (err->matches(PyExc_ValueError)) {  // JSON syntax and UTF-8 decoding errors
            return;
        }
        throw std::move(*err);
    }
    if (!py::isinstance<py::dict>(doc)) {
        return;  // a meta without members states no requirement
    }
    py::object required = doc.attr("get")("requires_lorsa");
    if (!truth(required)) {
        return;
    }
    py::object running = py::module_::import("lorsa").attr("__version__");
    py::object tup = self().attr("_tuple");
    if (tup(running) >= tup(required)) {
        return;
    }
    py::object branches = doc.attr("get")("branches");
    if (!truth(branches)) {
        branches = py::list();
    }
    const bool logical = branches.attr("__contains__")(py::str("logical")).cast<bool>();
    const std::string extra = logical ? "" : " It has no logical branch, which older versions require.";
    portability_error("this package needs lorsa " + py_str(required) + " or newer (this is " + py_str(running) +
                      ")." + extra + kIndent + "Upgrade lorsa on this machine, then import it again.");
}

// ---------------------------------------------------------------------------
// Entry names as stored
// ---------------------------------------------------------------------------
//
// libarchive takes a backslash in a name that holds no slash for a Windows separator and
// answers "/" in its place, so a file named back\slash.txt (a plain name on Linux) would
// come back as a folder and a file. The central directory holds every name as stored;
// such names are given back from it.

namespace {

uint64_t get_u64(const unsigned char* p) { return get_u32(p) | (static_cast<uint64_t>(get_u32(p + 4)) << 32); }

bool pread_exact(int fd, uint64_t off, size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t k = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        got += static_cast<size_t>(k);
    }
    return true;
}

// The names of the central directory of the zip archive on `fd`, as stored; false when
// the directory cannot be found or read.
bool stored_names(int fd, std::set<std::string>& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22) {
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, 22 + 0xFFFF));
    std::string tail;
    if (!pread_exact(fd, size - tail_len, tail_len, tail)) {
        return false;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    size_t at = tail_len - 22 + 1;
    while (at-- > 0 && get_u32(t + at) != 0x06054b50u) {
    }
    if (at == static_cast<size_t>(-1)) {
        return false;
    }
    uint64_t cd_size = get_u32(t + at + 12);
    uint64_t cd_off = get_u32(t + at + 16);
    if (get_u16(t + at + 10) == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_off == 0xFFFFFFFFu) {
        // Zip64: the locator stands right before the end record and points at the
        // Zip64 end record, which holds the directory's true size and place.
        const uint64_t end_at = size - tail_len + at;
        std::string rec;
        if (end_at < 20 || !pread_exact(fd, end_at - 20, 20, rec) ||
            get_u32(reinterpret_cast<const unsigned char*>(rec.data())) != 0x07064b50u) {
            return false;
        }
        const uint64_t z64 = get_u64(reinterpret_cast<const unsigned char*>(rec.data()) + 8);
        if (z64 > size || !pread_exact(fd, z64, 56, rec) ||
            get_u32(reinterpret_cast<const unsigned char*>(rec.data())) != 0x06064b50u) {
            return false;
        }
        cd_size = get_u64(reinterpret_cast<const unsigned char*>(rec.data()) + 40);
        cd_off = get_u64(reinterpret_cast<const unsigned char*>(rec.data()) + 48);
    }
    std::string cd;
    if (cd_off > size || cd_size > size - cd_off || !pread_exact(fd, cd_off, static_cast<size_t>(cd_size), cd)) {
        return false;
    }
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    for (size_t k = 0; k + 46 <= cd.size() && get_u32(c + k) == 0x02014b50u;) {
        const size_t name_len = get_u16(c + k + 28);
        const size_t rest = name_len + get_u16(c + k + 30) + get_u16(c + k + 32);
        if (k + 46 + rest > cd.size()) {
            return false;
        }
        out.insert(cd.substr(k + 46, name_len));
        k += 46 + rest;
    }
    return true;
}

// Gives back the stored form of every name that libarchive turned from backslashes into
// slashes: a name with "/" and no "\\" whose backslash form is stored while it is not.
void restore_stored_names(int fd, std::vector<std::string>& names) {
    std::set<std::string> stored;
    bool looked = false;
    for (std::string& n : names) {
        if (n.find('/') == std::string::npos || n.find('\\') != std::string::npos) {
            continue;
        }
        if (!looked) {
            looked = true;
            if (!stored_names(fd, stored)) {
                return;
            }
        }
        std::string back = n;
        std::replace(back.begin(), back.end(), '/', '\\');
        if (stored.count(back) != 0 && stored.count(n) == 0) {
            n = back;
        }
    }
}

}  // namespace

// The entry names of the package read by `r`, as stored, in archive order; false when
// the archive is damaged or foreign (the reason is r.error()).
bool package_names(ArchiveReader& r, std::vector<std::string>& out) {
    if (!entry_names(r, out)) {
        return false;
    }
    restore_stored_names(r.fd, out);
    return true;
}

}  // namespace lorsa::portability
