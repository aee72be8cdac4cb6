// Product packages: reading a package. Entries through libarchive with the central
// directory, the names as they are stored, the manifest without extracting (peek), and
// the gate that refuses a module bundle made for a newer lorsa.
#include "lorsa/_src/portability/impl.hpp"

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

// A name that is no UTF-8 (from a file system in another encoding) is shown escaped.
std::string base_name(const Ref& archive) {
    return std::string(Bytes(pycall_method(attr_of(pathlib_path(archive), "name"), "encode", "utf-8", "backslashreplace")).view());
}

}  // namespace

// Opens a zip archive for reading with its central directory. Raises OSError when the
// file cannot be opened, PortabilityError when it is no regular file; answers false
// with `why` when it is no zip archive.
bool open_zip(const Ref& archive, const std::string& path, ArchiveReader& r, std::string& why) {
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

// Product packages are zip archives: the package's one name rule for zip entries.
std::string entry_name(archive_entry* e) { return archive_paths::entry_name(e, /*zip=*/true); }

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

[[noreturn]] void refuse_manifest(const Ref& archive, const std::string& what) {
    portability_error(base_name(archive) + " is not a usable lorsa product package: " + what);
}

namespace {

// A package entry that unpacks to more than a sane size (a zip bomb, most likely).
[[noreturn]] void refuse_oversized(const Ref& archive, const std::string& entry, size_t limit) {
    refuse_manifest(archive, "its " + entry + " unpacks to more than " + std::to_string(limit >> 20) + " MiB");
}

}  // namespace

// The reader's own complaint, as the error the refusal is chained to.
Ref bad_zip() { return self_module("zipfile").getattr("BadZipFile"); }

// An archive that cannot be read as a zip archive, also when that shows only part-way.
[[noreturn]] void refuse_unreadable(const Ref& archive, const std::string& why) {
    raise_with_cause(attr_of(self(), "PortabilityError"), base_name(archive) + " is not a readable zip file", bad_zip(), why);
}

namespace {

// The manifest's JSON object from its bytes. A manifest that cannot be read as one is
// refused with what is wrong with it, chained to the reader's error.
Ref read_manifest(const Ref& archive, const std::string& data, const std::string& manifest_name) {
    Ref json = self_module("json");
    const std::string its = "its " + manifest_name;
    Ref doc;
    if (auto err = caught<PyError>([&] { doc = pycall_method(json, "loads", new_bytes(data)); })) {
        std::string what;
        if (err->matches(PyExc_RecursionError)) {
            what = its + " is nested too deeply to be read";
        } else if (err->matches(PyExc_UnicodeDecodeError)) {
            what = its + " is not UTF-8 text";
        } else if (err->matches(attr_of(json, "JSONDecodeError"))) {
            Ref e = error_value(*err);
            what = its + " is not valid JSON: " + py_str(attr_of(e, "msg")) + " at line " + py_str(attr_of(e, "lineno")) +
                   ", column " + py_str(attr_of(e, "colno"));
        } else if (err->matches(PyExc_ValueError)) {
            what = its + " holds a number too long to read";  // past the interpreter's digit limit
        } else {
            throw std::move(*err);
        }
        raise_from(*err, attr_of(self(), "PortabilityError"), base_name(archive) + " is not a usable lorsa product package: " + what);
    }
    if (!doc.is_dict()) {
        refuse_manifest(archive, its + " holds no JSON object");
    }
    if (cast_to<bool>(pycall_method(doc, "__contains__", "files")) && !item_of(doc, "files").is_dict()) {
        refuse_manifest(archive, its + " has no files map");
    }
    // JSON escapes can spell text that is no UTF-8 (a lone surrogate); such a name or id
    // could be neither shown nor written.
    if (auto err = caught<PyError>([&] {
            pycall_method(pycall_method(json, "dumps", doc, py::arg("ensure_ascii") = false), "encode", "utf-8");
        })) {
        if (!err->matches(PyExc_ValueError) && !err->matches(PyExc_RecursionError)) {
            throw std::move(*err);
        }
        raise_from(*err, attr_of(self(), "PortabilityError"),
                   base_name(archive) + " is not a usable lorsa product package: " + its +
                       " holds text that is not UTF-8 (an escaped lone surrogate)");
    }
    return doc;
}

}  // namespace

Ref peek(Ref archive) {
    const std::string path = fs_bytes(archive);
    const std::string manifest_name = py_str(attr_of(self(), "MANIFEST_NAME"));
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
        raise_with_cause(attr_of(self(), "PortabilityError"),
                         base_name(archive) + " is not an lorsa product package (no " + manifest_name + " inside)",
                         self_module("builtins").getattr("KeyError"),
                         "There is no item named " + py_repr(new_str(manifest_name)) + " in the archive");
    }
    return read_manifest(archive, data, manifest_name);
}
// ---------------------------------------------------------------------------
// Version gate
// ---------------------------------------------------------------------------

Tuple version_tuple(Ref v) {
    const std::string text = py_str(v);
    List parts = new_list();
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string digits;
        // Decimal digits of any script count (int() reads them); other digit-like
        // characters, such as superscripts, are dropped like letters.
        for (const Ref& c : new_str(part).elements()) {
            if (cast_to<bool>(pycall_method(c, "isdecimal"))) {
                digits += py_str(c);
            }
        }
        parts.append(digits.empty() ? to_python(0) : pycall_method(self_module("builtins"), "int", digits));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return Tuple(pycall(self_module("builtins").getattr("tuple"), parts));
}

void check_version(Ref archive) {
    std::string meta;
    std::string meta_name;
    bool found = false;
    ReadAll got = ReadAll::Damaged;
    const std::string path = fs_bytes(archive);
    ArchiveReader r;
    std::string why;
    bool opened = false;
    if (auto err = caught<PyError>([&] { opened = open_zip(archive, path, r, why); })) {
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
    Ref doc;
    if (auto err = caught<PyError>(
            [&] { doc = pycall_method(self_module("json"), "loads", pycall_method(new_bytes(meta), "decode", "utf-8")); })) {
        if (err->matches(PyExc_ValueError)) {  // JSON syntax and UTF-8 decoding errors
            return;
        }
        throw std::move(*err);
    }
    if (!doc.is_dict()) {
        return;  // a meta without members states no requirement
    }
    Ref required = pycall_method(doc, "get", "requires_lorsa");
    if (!truth(required)) {
        return;
    }
    Ref running = attr_of(self_module("lorsa"), "__version__");
    Ref tup = attr_of(self(), "_tuple");
    auto unreadable = [&](PyError& err, const std::string& what) {
        raise_from(err, attr_of(self(), "PortabilityError"),
                   base_name(archive) + " is not a usable lorsa product package: its " + meta_name +
                       " gives requires_lorsa no version lorsa can read (" + what + ")");
    };
    const Str required_text = str_of(required);
    if (auto err = caught<PyError>([&] { required_text.utf8(); })) {
        unreadable(*err, "text that is not UTF-8");  // a lone surrogate spelt by a JSON escape
    }
    bool new_enough = false;
    if (auto err = caught<PyError>([&] {
            Ref want = pycall(tup, required);
            new_enough = py_compare(pycall(tup, running), Py_GE, want);
        })) {
        if (!err->matches(PyExc_ValueError)) {
            throw std::move(*err);
        }
        // int() refuses a number past the interpreter's digit limit
        unreadable(*err, "a number of more than " +
                             py_str(pycall_method(self_module("sys"), "get_int_max_str_digits")) + " digits");
    }
    if (new_enough) {
        return;
    }
    Ref branches = pycall_method(doc, "get", "branches");
    if (!truth(branches)) {
        branches = new_list();
    } else if (!branches.is_list() && !branches.is_str()) {
        refuse_manifest(archive, "its " + meta_name + " has branches that are no list of branch names");
    }
    const bool logical = cast_to<bool>(pycall_method(branches, "__contains__", new_str("logical")));
    const std::string extra = logical ? "" : " It has no logical branch, which older versions require.";
    portability_error("this package needs lorsa " + py_str(required) + " or newer (this is " + py_str(running) +
                      ")." + extra + kIndent + "Upgrade lorsa on this machine, then import it again.");
}

// ---------------------------------------------------------------------------
// Entry names as stored
// ---------------------------------------------------------------------------
//
// libarchive does not give every name back as stored: it takes a backslash in a name that
// holds no slash for a Windows separator and answers "/" in its place (a file named
// back\slash.txt, a plain name on Linux, would come back as a folder and a file), and it
// gives UTF-8 names in composed form (NFC), so a name written decomposed (NFD, as macOS
// writes Hangul or an accent) would not be found under the name the manifest lists. The
// central directory holds every name as stored; the names are given back from it.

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

struct StoredName {
    uint64_t offset;  // of the entry's local header
    std::string name;
};

}  // namespace

uint64_t header_offset(const unsigned char* r, size_t name_len, size_t extra_len) {
    uint64_t off = get_u32(r + 42);
    if (off != 0xFFFFFFFFu) {
        return off;
    }
    const unsigned char* x = r + 46 + name_len;
    for (size_t k = 0; k + 4 <= extra_len;) {
        const size_t id = get_u16(x + k);
        const size_t len = get_u16(x + k + 2);
        if (k + 4 + len > extra_len) {
            break;
        }
        if (id == 0x0001) {
            // Present in this order, each only when its field in the record is marked.
            size_t at = k + 4;
            for (size_t field : {24u, 20u}) {
                if (get_u32(r + field) == 0xFFFFFFFFu) {
                    at += 8;
                }
            }
            if (at + 8 <= k + 4 + len) {
                return get_u64(x + at);
            }
            break;
        }
        k += 4 + len;
    }
    return off;
}

bool read_central_directory(int fd, std::string& cd, uint64_t& cd_off) {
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
    cd_off = get_u32(t + at + 16);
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
    if (cd_off > size || cd_size > size - cd_off || !pread_exact(fd, cd_off, static_cast<size_t>(cd_size), cd)) {
        return false;
    }
    return true;
}

namespace {

// The entries of the central directory of the zip archive on `fd`, as stored, in its
// order; false when the directory cannot be found or read.
bool stored_names(int fd, std::vector<StoredName>& out) {
    std::string cd;
    uint64_t cd_off = 0;
    if (!read_central_directory(fd, cd, cd_off)) {
        return false;
    }
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    for (size_t k = 0; k + 46 <= cd.size() && get_u32(c + k) == 0x02014b50u;) {
        const size_t name_len = get_u16(c + k + 28);
        const size_t extra_len = get_u16(c + k + 30);
        const size_t rest = name_len + extra_len + get_u16(c + k + 32);
        if (k + 46 + rest > cd.size()) {
            return false;
        }
        out.push_back({header_offset(c + k, name_len, extra_len), cd.substr(k + 46, name_len)});
        k += 46 + rest;
    }
    return true;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += len;
    }
    return true;
}

// Gives back the stored form of every name that libarchive changed. libarchive reads the
// entries in the order of their local headers, one per header, so the central directory
// in that order pairs with its names one to one; a stored name replaces libarchive's
// when it differs only by libarchive's own changes: backslashes, or the form of UTF-8 text.
void restore_stored_names(int fd, std::vector<std::string>& names) {
    std::vector<StoredName> stored;
    if (!stored_names(fd, stored)) {
        return;
    }
    std::stable_sort(stored.begin(), stored.end(),
                     [](const StoredName& a, const StoredName& b) { return a.offset < b.offset; });
    stored.erase(std::unique(stored.begin(), stored.end(),
                             [](const StoredName& a, const StoredName& b) { return a.offset == b.offset; }),
                 stored.end());
    if (stored.size() != names.size()) {
        return;  // not read one to one: the names stay as libarchive gives them
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& s = stored[i].name;
        if (s == names[i]) {
            continue;
        }
        std::string slashed = s;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        if (slashed == names[i] || is_utf8(s)) {
            names[i] = s;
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
