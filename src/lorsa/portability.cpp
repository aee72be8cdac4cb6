// Product packages: one product folder as one verified zip file, so that a trained
// product travels from the training PC to the line PCs whole or not at all.
//
// The zip work (deflate, central directory) is libarchive's and the hashing OpenSSL's,
// both with the GIL released; each file is read once, its SHA-256 taken as it streams
// into the archive or out of it. An import extracts into a staging folder beside the
// product and moves the files into place only when every check has passed.
#include "lorsa/_native/support.hpp"
#include "lorsa/management/file_helpers.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace lorsa;

namespace {

using lorsa::files::fs_bytes;
using lorsa::files::pathlib_path;
using lorsa::files::python_error_of;
using lorsa::files::raise_os_error;
using lorsa::files::remove_tree;
using lorsa::files::write_all;

constexpr const char* kModule = "lorsa.portability";
constexpr long long kHashBlock = 1 << 20;
constexpr size_t kCopyBlock = 1 << 20;
// Deflate at its fastest setting: packages are mostly model weights and images that
// compress little, and the time goes into the search that higher levels make.
constexpr const char* kDeflateLevel = "1";
constexpr const char* kIndent = "\n        ";
// Workers that inflate a package's entries side by side.
constexpr size_t kMaxWorkers = 4;
// What the manifest and a bundle meta may take when unpacked: a manifest lists about
// 150 bytes per file, so this bound passes products of some 400,000 files; a bundle meta
// holds a few settings. A package whose entry inflates past it is refused, not read.
constexpr size_t kManifestMax = 64u << 20;
constexpr size_t kMetaMax = 1u << 20;

py::module_ self() { return py::module_::import(kModule); }
py::object fs_text(const std::string& b) { return py::module_::import("os").attr("fsdecode")(py::bytes(b)); }

[[noreturn]] void portability_error(const std::string& msg) { raise(self().attr("PortabilityError"), msg); }

[[noreturn]] void raise_with_cause(py::handle type, const std::string& msg, py::object cause) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
    py::error_already_set e;
    raise_from(e, type, msg);
}

std::string hex(const unsigned char* d, unsigned n) {
    static const char* k = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        s[2 * i] = k[d[i] >> 4];
        s[2 * i + 1] = k[d[i] & 15];
    }
    return s;
}

// Streaming SHA-256.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string hexdigest() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, d, &n);
        return hex(d, n);
    }

private:
    EVP_MD_CTX* ctx_;
};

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

py::str sha256(py::object path, py::object chunk_obj) {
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
    return py::str(out);
}

// ---------------------------------------------------------------------------
// File selection
// ---------------------------------------------------------------------------

struct Picked {
    std::string rel;  // relative path with "/" separators
    std::string full;
};

// Every regular file below `dir` (links to files count as what they point to; linked
// folders are not entered), sorted component by component by character codes.
void walk(const std::string& dir, const std::string& rel, std::vector<Picked>& out) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string full = dir + "/" + n;
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat lst {};
        if (::lstat(full.c_str(), &lst) != 0) {
            continue;
        }
        if (S_ISDIR(lst.st_mode)) {
            walk(full, r, out);
            continue;
        }
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back({r, full});
        }
    }
}

bool skipped(const std::string& rel, py::handle skip_dirs) {
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) {
            end = rel.size();
        }
        py::object part = fs_text(rel.substr(start, end - start));
        if (skip_dirs.attr("__contains__")(part).cast<bool>()) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::vector<Picked> collect(py::handle product_dir, bool with_images) {
    const std::string root = fs_bytes(product_dir);
    std::vector<Picked> all;
    {
        GilRelease nogil;
        walk(root, "", all);
    }
    if (with_images) {
        return all;
    }
    py::object skip_dirs = self().attr("_SKIP_DIRS");
    std::vector<Picked> kept;
    for (auto& p : all) {
        if (!skipped(p.rel, skip_dirs)) {
            kept.push_back(std::move(p));
        }
    }
    return kept;
}

py::list collect_py(py::object product_dir, py::object with_images) {
    py::object base = pathlib_path(product_dir);
    py::list out;
    for (const Picked& p : collect(base, truth(with_images))) {
        out.append(base.attr("joinpath")(fs_text(p.rel)));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Archives
// ---------------------------------------------------------------------------

struct ArchiveReader {
    archive* a = nullptr;
    int fd = -1;
    ArchiveReader() = default;
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    ~ArchiveReader() {
        if (a != nullptr) {
            archive_read_free(a);  // leaves the descriptor open
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::string error() const {
        const char* s = a ? archive_error_string(a) : nullptr;
        return s ? s : "unreadable archive";
    }
};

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

// The same for a package already found to be a regular file.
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

std::string base_name(py::handle archive) { return py_str(pathlib_path(archive).attr("name")); }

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

[[noreturn]] void refuse_manifest(py::handle archive, const std::string& what) {
    portability_error(base_name(archive) + " is not a usable lorsa product package: " + what);
}

// A package entry that unpacks to more than a sane size (a zip bomb, most likely).
[[noreturn]] void refuse_oversized(py::handle archive, const std::string& entry, size_t limit) {
    refuse_manifest(archive, "its " + entry + " unpacks to more than " + std::to_string(limit >> 20) + " MiB");
}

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
    if (auto err = python_error_of([&] { opened = open_zip(archive, path, r, why); })) {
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
    if (auto err = python_error_of(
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
// Export
// ---------------------------------------------------------------------------

struct Written {
    std::string rel;
    std::string sha;
    long long size = 0;
};

// A libarchive zip writer (deflate at kDeflateLevel, UTF-8 names), freed with its owner.
struct ZipWriter {
    archive* a = archive_write_new();
    ZipWriter() {
        archive_write_set_format_zip(a);
        archive_write_zip_set_compression_deflate(a);
        archive_write_set_format_option(a, "zip", "compression-level", kDeflateLevel);
        archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter() {
        if (a != nullptr) {
            archive_write_free(a);
        }
    }
    std::string error() const {
        const char* s = a ? archive_error_string(a) : nullptr;
        return s ? s : "archive write failed";
    }
};

bool add_entry_header(ZipWriter& w, const std::string& name, long long size, time_t mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, mtime, 0);
    const int rc = archive_write_header(w.a, e);
    archive_entry_free(e);
    return rc == ARCHIVE_OK || rc == ARCHIVE_WARN;
}

bool write_data(ZipWriter& w, const char* p, size_t n) {
    while (n > 0) {
        const la_ssize_t k = archive_write_data(w.a, p, n);
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Streams the open file `fd` (`full`, `size` bytes when it was opened) into the writer's
// current entry `rel`, hashing it on the way; `total` is what was written. A read failure
// sets err and err_path; a write failure or a file that changed size sets err_msg.
void pump_file(ZipWriter& w, int fd, const std::string& full, const std::string& rel, long long size,
               std::vector<char>& buf, Sha256& h, long long& total, int& err, std::string& err_path,
               std::string& err_msg) {
    const std::string changed = "a file changed while it was being packed: " + rel;
    total = 0;
    while (true) {
        // The entry's size is in its header: no more than that is read, and one byte
        // asked for past it tells a file that grew (the writer would refuse the excess).
        const size_t want = total < size ? static_cast<size_t>(std::min<long long>(
                                               static_cast<long long>(buf.size()), size - total))
                                         : 1;
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            err_path = full;
            return;
        }
        if (n == 0) {
            break;
        }
        if (total >= size) {
            err_msg = changed;
            return;
        }
        h.update(buf.data(), static_cast<size_t>(n));
        if (!write_data(w, buf.data(), static_cast<size_t>(n))) {
            err_msg = w.error();
            return;
        }
        total += n;
    }
    if (total != size) {
        err_msg = changed;
    }
}

// Packs `files` one after another through the writer `w`; fills `done`. Stops at the
// first failure (or at once if one is already set), with its cause in err/err_path/err_msg,
// and at Ctrl+C (seen by `watch`) between two files.
void pack_files_single(ZipWriter& w, const std::vector<Picked>& files, std::vector<Written>& done, int& err,
                       std::string& err_path, std::string& err_msg, SignalPoll& watch) {
    std::vector<char> buf(kCopyBlock);
    for (const Picked& f : files) {
        if (!err_msg.empty() || err != 0 || watch()) {
            break;
        }
        int fd = ::open(f.full.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            err = errno;
            err_path = f.full;
            if (fd >= 0) {
                ::close(fd);
            }
            break;
        }
        if (!add_entry_header(w, f.rel, st.st_size, st.st_mtime)) {
            err_msg = w.error();
            ::close(fd);
            break;
        }
        Sha256 h;
        long long total = 0;
        pump_file(w, fd, f.full, f.rel, static_cast<long long>(st.st_size), buf, h, total, err, err_path, err_msg);
        ::close(fd);
        done.push_back({f.rel, h.hexdigest(), total});
    }
}

// ---------------------------------------------------------------------------
// Parallel packing
// ---------------------------------------------------------------------------
//
// Deflate is the whole cost of an export. Each file is packed by libarchive on a worker
// into a one-entry zip of its own; the writer then appends each entry's local header and
// data to the package in file order and gathers the central-directory records, with
// their local-header offsets set to where the entries now stand. Packages past the
// classic zip limits (4 GiB, 65535 entries) are written by one libarchive writer instead.

constexpr uint64_t kParallelMaxBytes = 3ull << 30;
constexpr size_t kParallelMaxEntries = 60000;
constexpr long long kInMemoryMax = 8ll << 20;  // larger entries are packed into a temporary file

uint32_t get_u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_u32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}
void put_u16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// One entry packed as a zip of its own, in memory or in an unnamed temporary file.
struct Mini {
    int fd = -1;
    std::string mem;
    std::string sha;
    long long size = 0;
    int err = 0;
    std::string err_path;
    std::string err_msg;
    bool ready = false;
    ~Mini() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::string().swap(mem);
    }
};

la_ssize_t mini_write(archive*, void* client, const void* buf, size_t n) {
    Mini& m = *static_cast<Mini*>(client);
    if (m.fd < 0) {
        m.mem.append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    }
    if (write_all(m.fd, buf, n) != 0) {
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

int temp_file(const std::string& dir) {
#ifdef O_TMPFILE
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
#endif
    std::string tmpl = dir + "/.lorsa-pack-XXXXXX";
    int fd2 = ::mkstemp(tmpl.data());
    if (fd2 >= 0) {
        ::unlink(tmpl.c_str());
    }
    return fd2;
}

// Packs one file (or, with `data`, the given bytes) as a one-entry zip.
void pack_mini(const std::string& name, const std::string* full, const std::string* data, const std::string& tmpdir,
               Mini& m) {
    struct stat st {};
    int in = -1;
    if (full != nullptr) {
        in = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::fstat(in, &st) != 0) {
            m.err = errno;
            m.err_path = *full;
            if (in >= 0) {
                ::close(in);
            }
            return;
        }
    } else {
        st.st_size = static_cast<off_t>(data->size());
        st.st_mtime = ::time(nullptr);
    }
    if (st.st_size > kInMemoryMax) {
        m.fd = temp_file(tmpdir);
        if (m.fd < 0) {
            m.err = errno;
            m.err_path = tmpdir;
            ::close(in);
            return;
        }
    } else {
        m.mem.reserve(static_cast<size_t>(st.st_size) + 512);
    }
    ZipWriter w;
    archive_write_set_bytes_per_block(w.a, 0);  // no padding after the end record
    if (archive_write_open(w.a, &m, nullptr, mini_write, nullptr) != ARCHIVE_OK ||
        !add_entry_header(w, name, st.st_size, st.st_mtime)) {
        m.err_msg = w.error();
        if (in >= 0) ::close(in);
        return;
    }
    Sha256 h;
    long long total = 0;
    if (data != nullptr) {
        h.update(data->data(), data->size());
        if (!write_data(w, data->data(), data->size())) {
            m.err_msg = w.error();
            return;
        }
        total = static_cast<long long>(data->size());
    } else {
        std::vector<char> buf(kCopyBlock);
        pump_file(w, in, *full, name, static_cast<long long>(st.st_size), buf, h, total, m.err, m.err_path, m.err_msg);
        ::close(in);
        if (m.err != 0 || !m.err_msg.empty()) {
            return;
        }
    }
    if (archive_write_close(w.a) != ARCHIVE_OK) {
        m.err_msg = w.error();
        return;
    }
    m.sha = h.hexdigest();
    m.size = total;
}

class Stitcher {
public:
    explicit Stitcher(const std::string& path) : path_(path) {}
    ~Stitcher() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            fail(errno, path_);
        }
        return fd_ >= 0;
    }

    // Appends the entry of a one-entry zip; false on failure (err/err_msg set).
    bool append(Mini& m) {
        uint64_t total = 0;
        if (m.fd >= 0) {
            const off_t end = ::lseek(m.fd, 0, SEEK_END);
            if (end < 0) {
                return fail(errno, path_);
            }
            total = static_cast<uint64_t>(end);
        } else {
            total = m.mem.size();
        }
        unsigned char eocd[22];
        if (total < 22 || !read_at(m, total - 22, eocd, 22) || get_u32(eocd) != 0x06054b50u) {
            return layout_error();
        }
        const uint32_t cd_size = get_u32(eocd + 12);
        const uint32_t cd_off = get_u32(eocd + 16);
        if (get_u16(eocd + 10) != 1 || static_cast<uint64_t>(cd_off) + cd_size + 22 != total || cd_size < 46) {
            return layout_error();
        }
        std::string rec(cd_size, '\0');
        if (!read_at(m, cd_off, reinterpret_cast<unsigned char*>(rec.data()), cd_size)) {
            return layout_error();
        }
        const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
        if (get_u32(r) != 0x02014b50u || get_u32(r + 42) != 0 || pos_ + cd_off >= 0xFFFFFFFFull) {
            return layout_error();
        }
        const uint32_t at = static_cast<uint32_t>(pos_);
        for (int k = 0; k < 4; ++k) {
            rec[42 + k] = static_cast<char>((at >> (8 * k)) & 0xFF);
        }
        if (!copy_body(m, cd_off)) {
            return false;
        }
        cd_ += rec;
        ++count_;
        pos_ += cd_off;
        return true;
    }

    bool finish() {
        if (pos_ + cd_.size() >= 0xFFFFFFFFull || count_ > 0xFFFF) {
            return layout_error();
        }
        std::string tail = cd_;
        put_u32(tail, 0x06054b50u);
        put_u16(tail, 0);
        put_u16(tail, 0);
        put_u16(tail, static_cast<uint16_t>(count_));
        put_u16(tail, static_cast<uint16_t>(count_));
        put_u32(tail, static_cast<uint32_t>(cd_.size()));
        put_u32(tail, static_cast<uint32_t>(pos_));
        put_u16(tail, 0);
        if (!write_all(tail.data(), tail.size())) {
            return false;
        }
        if (::close(fd_) != 0) {
            fd_ = -1;
            return fail(errno, path_);
        }
        fd_ = -1;
        return true;
    }

    int err = 0;
    std::string err_path;
    std::string err_msg;

private:
    bool fail(int e, const std::string& p) {
        err = e;
        err_path = p;
        return false;
    }
    bool layout_error() {
        err_msg = "the zip writer produced an entry of unexpected layout";
        return false;
    }
    bool read_at(Mini& m, uint64_t off, unsigned char* out, size_t n) {
        if (m.fd < 0) {
            if (off + n > m.mem.size()) return false;
            std::memcpy(out, m.mem.data() + off, n);
            return true;
        }
        size_t got = 0;
        while (got < n) {
            const ssize_t k = ::pread(m.fd, out + got, n - got, static_cast<off_t>(off + got));
            if (k <= 0) {
                if (k < 0 && errno == EINTR) continue;
                return false;
            }
            got += static_cast<size_t>(k);
        }
        return true;
    }
    bool write_all(const char* p, size_t n) {
        const int e = lorsa::files::write_all(fd_, p, n);
        return e == 0 || fail(e, path_);
    }
    bool copy_body(Mini& m, uint64_t len) {
        if (m.fd < 0) {
            return write_all(m.mem.data(), static_cast<size_t>(len));
        }
        off_t in_off = 0;
        while (static_cast<uint64_t>(in_off) < len) {
#ifdef __linux__
            const ssize_t k = ::copy_file_range(m.fd, &in_off, fd_, nullptr, static_cast<size_t>(len - in_off), 0);
            if (k > 0) {
                continue;
            }
            if (k < 0 && errno == EINTR) {
                continue;
            }
#endif
            // No in-kernel copy here: copy through a buffer.
            std::vector<char> buf(kCopyBlock);
            while (static_cast<uint64_t>(in_off) < len) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - in_off));
                const ssize_t r = ::pread(m.fd, buf.data(), want, in_off);
                if (r <= 0) {
                    if (r < 0 && errno == EINTR) continue;
                    return fail(r < 0 ? errno : EIO, path_);
                }
                if (!write_all(buf.data(), static_cast<size_t>(r))) return false;
                in_off += r;
            }
        }
        return true;
    }

    std::string path_;
    int fd_ = -1;
    uint64_t pos_ = 0;
    std::string cd_;
    size_t count_ = 0;
};

// Packs `files` on workers and appends them in order; fills `done`. On failure the
// stitcher's or the failing entry's error is copied into err/err_path/err_msg. Ctrl+C
// (seen by `watch` while the entries are awaited) stops the packing.
void pack_files_parallel(Stitcher& st, const std::vector<Picked>& files, const std::string& tmpdir,
                         std::vector<Written>& done, int& err, std::string& err_path, std::string& err_msg,
                         SignalPoll& watch) {
    const size_t n = files.size();
    std::vector<Mini> minis(n);
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0;
    size_t written = 0;
    bool stop = false;
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::max<size_t>(1, std::min<size_t>({hw, kMaxWorkers, n}));
    const size_t window = 4 * workers;  // bounds what waits, packed, to be appended

    auto worker = [&]() {
        while (true) {
            size_t i = 0;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stop || next >= n || next < written + window; });
                if (stop || next >= n) {
                    return;
                }
                i = next++;
            }
            pack_mini(files[i].rel, &files[i].full, nullptr, tmpdir, minis[i]);
            {
                std::lock_guard lk(mu);
                minis[i].ready = true;
                if (minis[i].err != 0 || !minis[i].err_msg.empty()) {
                    stop = true;
                }
            }
            cv.notify_all();
        }
    };
    std::vector<std::thread> threads;
    for (size_t k = 0; k < workers; ++k) {
        threads.emplace_back(worker);
    }
    for (size_t i = 0; i < n; ++i) {
        bool interrupted = watch();
        {
            std::unique_lock lk(mu);
            auto arrived = [&] { return minis[i].ready || (stop && i >= next); };
            while (!interrupted && !cv.wait_for(lk, std::chrono::milliseconds(200), arrived)) {
                lk.unlock();
                interrupted = watch();
                lk.lock();
            }
            if (interrupted || !minis[i].ready) {
                break;  // the workers are stopped below
            }
        }
        Mini& m = minis[i];
        if (m.err != 0 || !m.err_msg.empty()) {
            err = m.err;
            err_path = m.err_path;
            err_msg = m.err_msg;
            break;
        }
        if (!st.append(m)) {
            err = st.err;
            err_path = st.err_path;
            err_msg = st.err_msg;
            break;
        }
        done.push_back({files[i].rel, m.sha, m.size});
        m.reset();
        {
            std::lock_guard lk(mu);
            written = i + 1;
        }
        cv.notify_all();
    }
    {
        std::lock_guard lk(mu);
        stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    if (err == 0 && err_msg.empty()) {
        for (const Mini& m : minis) {
            if (m.err != 0 || !m.err_msg.empty()) {
                err = m.err;
                err_path = m.err_path;
                err_msg = m.err_msg;
                break;
            }
        }
    }
}

py::dict export_product(py::object product_id, py::object dest, py::object with_images_obj, py::object root) {
    py::object version = py::module_::import("lorsa").attr("__version__");
    py::module_ paths = py::module_::import("lorsa.paths");
    py::object pdir = paths.attr("product_dir")(product_id, root);
    const std::string pid = py_str(product_id);
    if (!pdir.attr("is_dir")().cast<bool>()) {
        portability_error("no such product: " + pid + kIndent + "looked in " + py_str(pdir));
    }
    const bool with_images = truth(with_images_obj);
    std::vector<Picked> files = collect(pdir, with_images);
    if (files.empty()) {
        portability_error("product '" + pid + "' has no files to export: " + py_str(pdir));
    }
    py::object def_name = paths.attr("PRODUCT_DEF_FILENAME");
    if (!pdir.attr("joinpath")(def_name).attr("is_file")().cast<bool>()) {
        portability_error("product '" + pid + "' has no " + py_str(def_name) +
                          " - there is a trained bundle here but no product definition." + kIndent +
                          "The receiving machine would unpack it and still not list the product." + kIndent +
                          "Create the product in the dashboard (or via the API) first, then export.");
    }
    // Entry names and the manifest's keys are text: a name that is no UTF-8 has no place
    // in a package. Refused before anything is written.
    for (const Picked& f : files) {
        PyObject* text = PyUnicode_DecodeUTF8(f.rel.data(), static_cast<Py_ssize_t>(f.rel.size()), "strict");
        if (text == nullptr) {
            PyErr_Clear();
            portability_error("product '" + pid + "' holds a file whose name is not UTF-8 text: " +
                              py_repr(fs_text(f.full)) + kIndent + "rename it, then export again");
        }
        Py_DECREF(text);
    }
    py::dict manifest;
    manifest["format"] = self().attr("FORMAT_VERSION");
    manifest["lorsa"] = version;
    manifest["product_id"] = product_id;
    manifest["with_images"] = py::bool_(with_images);
    py::dict listed;
    manifest["files"] = listed;

    py::object dest_path = pathlib_path(dest);
    dest_path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    const std::string final_path = fs_bytes(dest_path);
    const std::string tmp = final_path + ".part";
    const std::string manifest_name = py_str(self().attr("MANIFEST_NAME"));

    std::vector<Written> done;
    int err = 0;
    std::string err_path;
    std::string err_msg;
    SignalPoll watch;
    auto fail_archive = [&](ZipWriter& w) { err_msg = w.error(); };
    auto cleanup = [&]() { ::unlink(tmp.c_str()); };

    uint64_t total_bytes = 0;
    {
        GilRelease nogil;
        for (const Picked& f : files) {
            struct stat fst {};
            if (::stat(f.full.c_str(), &fst) == 0) {
                total_bytes += static_cast<uint64_t>(fst.st_size);
            }
        }
    }
    // The manifest lists what was packed, so it is made once the files are in.
    auto manifest_bytes = [&]() {
        for (const Written& d : done) {
            py::dict entry;
            entry["sha256"] = d.sha;
            entry["size"] = d.size;
            listed[fs_text(d.rel)] = entry;
        }
        py::str text = py::module_::import("json").attr("dumps")(manifest, py::arg("indent") = 2,
                                                                py::arg("ensure_ascii") = false);
        return text.attr("encode")("utf-8").cast<std::string>();
    };
    const bool parallel = total_bytes < kParallelMaxBytes && files.size() < kParallelMaxEntries;
    const std::string tmpdir = parallel ? fs_bytes(dest_path.attr("parent")) : std::string();
    try {
        if (parallel) {
            Stitcher st(tmp);
            {
                GilRelease nogil;
                ::unlink(tmp.c_str());
                if (!st.open()) {
                    err = st.err;
                    err_path = st.err_path;
                } else {
                    pack_files_parallel(st, files, tmpdir, done, err, err_path, err_msg, watch);
                }
            }
            if (err == 0 && err_msg.empty() && !watch()) {
                const std::string bytes = manifest_bytes();
                GilRelease nogil;
                Mini m;
                pack_mini(manifest_name, nullptr, &bytes, tmpdir, m);
                if (m.err != 0 || !m.err_msg.empty()) {
                    err = m.err;
                    err_path = m.err_path;
                    err_msg = m.err_msg;
                } else if (!st.append(m) || !st.finish()) {
                    err = st.err;
                    err_path = st.err_path;
                    err_msg = st.err_msg;
                } else if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
                    err = errno;
                    err_path = final_path;
                }
            }
        } else {
            ZipWriter w;
            {
                GilRelease nogil;
                ::unlink(tmp.c_str());
                if (archive_write_open_filename(w.a, tmp.c_str()) != ARCHIVE_OK) {
                    fail_archive(w);
                }
                pack_files_single(w, files, done, err, err_path, err_msg, watch);
            }
            if (err == 0 && err_msg.empty() && !watch()) {
                const std::string bytes = manifest_bytes();
                GilRelease nogil;
                if (!add_entry_header(w, manifest_name, static_cast<long long>(bytes.size()), ::time(nullptr)) ||
                    !write_data(w, bytes.data(), bytes.size())) {
                    fail_archive(w);
                } else if (archive_write_close(w.a) != ARCHIVE_OK) {
                    fail_archive(w);
                } else if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
                    err = errno;
                    err_path = final_path;
                }
            }
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    if (watch.raised()) {
        throw py::error_already_set();  // Ctrl+C: no package, and no part of one
    }
    if (err != 0) {
        raise_os_error(err, err_path);
    }
    if (!err_msg.empty()) {
        raise(PyExc_OSError, err_msg);
    }
    return manifest;
}

// ---------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Entry names as stored
// ---------------------------------------------------------------------------
//
// libarchive takes a backslash in a name that holds no slash for a Windows separator and
// answers "/" in its place, so a file named back\slash.txt (a plain name on Linux) would
// come back as a folder and a file. The central directory holds every name as stored;
// such names are given back from it.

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

// The entry names of the package read by `r`, as stored, in archive order; false when
// the archive is damaged or foreign (the reason is r.error()).
bool package_names(ArchiveReader& r, std::vector<std::string>& out) {
    if (!entry_names(r, out)) {
        return false;
    }
    restore_stored_names(r.fd, out);
    return true;
}

int make_parents(const std::string& file_path) {
    const size_t cut = file_path.rfind('/');
    if (cut == std::string::npos) {
        return 0;
    }
    std::error_code ec;
    fs::create_directories(file_path.substr(0, cut), ec);
    return ec ? ec.value() : 0;
}

// Extraction of a package into the staging folder. Entries are written as plain files
// and folders only (a link entry becomes a file holding its target text, never a link).
// Several workers share the entries, each reading the archive through its own reader:
// inflating is the cost, and the entries are independent.
struct Extracted {
    std::map<std::string, std::string> sha;  // rel -> hex, of every file written
    // Entries whose data the reader found damaged (checksum or compressed data), in
    // archive order, and the reader's complaint about the first of them.
    std::vector<std::string> damaged;
    std::string damage_why;
    int err = 0;
    std::string err_path;
    std::string bad_zip;
};

struct ExtractJob {
    std::string archive_path;
    std::string staging;
    // Per entry in archive order: where it lands ("" = not written: the manifest, the
    // product folder itself, or an earlier entry of a name that a later one replaces).
    std::vector<std::string> rel;
    std::vector<std::atomic<bool>> claimed;
    std::vector<std::string> sha;  // per entry, filled by the worker that wrote it
    std::vector<std::string> damage;  // per entry: the reader's complaint when its data is damaged
    std::atomic<bool> failed{false};
    std::mutex fail_mu;
    Extracted result;

    explicit ExtractJob(size_t n) : rel(n), claimed(n), sha(n), damage(n) {}

    void fail_os(int err, const std::string& path) {
        std::lock_guard lk(fail_mu);
        if (!failed.exchange(true)) {
            result.err = err;
            result.err_path = path;
        }
    }
    void fail_zip(const std::string& why) {
        std::lock_guard lk(fail_mu);
        if (!failed.exchange(true)) {
            result.bad_zip = why;
        }
    }
};

enum class EntryOutcome { Written, Failed, Damaged };

// Writes the current entry's data to `out`, hashing it on the way. Failed: the job has
// failed (recorded in it). Damaged: the reader found this entry's data damaged (its
// complaint in `why`); the other entries go on.
EntryOutcome extract_entry(ArchiveReader& r, archive_entry* e, const std::string& out, ExtractJob& job,
                           std::string& hexsum, std::string& why) {
    if (int err = make_parents(out); err != 0) {
        job.fail_os(err, out);
        return EntryOutcome::Failed;
    }
    ::unlink(out.c_str());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        job.fail_os(errno, out);
        return EntryOutcome::Failed;
    }
    Sha256 h;
    bool ok = true;
    bool damaged = false;
    auto put = [&](const char* p, size_t n) -> bool {
        h.update(p, n);
        const int werr = write_all(fd, p, n);
        if (werr != 0) {
            job.fail_os(werr, out);
            return false;
        }
        return true;
    };
    if (archive_entry_filetype(e) == AE_IFLNK) {
        const char* target = archive_entry_symlink_utf8(e);
        if (target == nullptr) {
            target = archive_entry_symlink(e);
        }
        const std::string t = target ? target : "";
        ok = put(t.data(), t.size());
    } else {
        std::vector<char> zeros;
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t off = 0;
        long long at = 0;
        while (ok) {
            const int drc = archive_read_data_block(r.a, &buf, &size, &off);
            if (drc == ARCHIVE_EOF) {
                break;
            }
            if (drc != ARCHIVE_OK) {  // a warning here is a checksum mismatch
                why = r.error();
                damaged = true;
                ok = false;
                break;
            }
            if (off > at) {  // a sparse hole: zeros
                zeros.assign(static_cast<size_t>(off - at), '\0');
                ok = put(zeros.data(), zeros.size());
                at = off;
            }
            ok = ok && put(static_cast<const char*>(buf), size);
            at += static_cast<long long>(size);
        }
    }
    if (::close(fd) != 0 && ok) {
        job.fail_os(errno, out);
        ok = false;
    }
    if (ok) {
        hexsum = h.hexdigest();
        return EntryOutcome::Written;
    }
    return damaged ? EntryOutcome::Damaged : EntryOutcome::Failed;
}

// One reading of the archive from its start, writing the entries nobody has claimed yet.
// True when the reader must be taken afresh (an entry was damaged), false when done.
bool extract_pass(ExtractJob& job, ArchiveReader& r, SignalPoll* watch) {
    archive_entry* e = nullptr;
    for (size_t i = 0; !job.failed.load(); ++i) {
        if (watch != nullptr && (*watch)()) {
            job.failed = true;  // Ctrl+C: every worker stops after its entry
            return false;
        }
        const int rc = next_entry(r, e);
        if (rc == 0) {
            return false;
        }
        if (rc < 0) {
            job.fail_zip(r.error());
            return false;
        }
        if (i >= job.rel.size() || job.rel[i].empty() || job.claimed[i].exchange(true)) {
            continue;  // another worker's, or nothing to write
        }
        const std::string out = job.staging + "/" + job.rel[i];
        if (archive_entry_filetype(e) == AE_IFDIR) {
            std::error_code ec;
            fs::create_directories(out, ec);
            if (ec) {
                job.fail_os(ec.value(), out);
                return false;
            }
            continue;
        }
        switch (extract_entry(r, e, out, job, job.sha[i], job.damage[i])) {
            case EntryOutcome::Written:
                break;
            case EntryOutcome::Failed:
                return false;
            case EntryOutcome::Damaged:
                return true;
        }
    }
    return false;
}

// After a damaged entry the reader may refuse to go on, so the worker takes a fresh one;
// the entries already claimed are passed over. The worker on the caller's thread is given
// `watch`, to see Ctrl+C between entries.
void extract_worker(ExtractJob& job, SignalPoll* watch) {
    while (!job.failed.load()) {
        ArchiveReader r;
        if (!open_reader(r, job.archive_path)) {
            job.fail_zip(r.error());
            return;
        }
        if (!extract_pass(job, r, watch)) {
            return;
        }
    }
}

void extract(const std::string& archive_path, const std::string& staging,
             const std::map<std::string, std::string>& where, Extracted& x, SignalPoll& watch) {
    std::vector<std::string> names_in_order;
    // Entry i of the archive is names[i] for every entry but the manifest, which the
    // readers see too: the plan is laid over the archive's own order.
    ExtractJob job(0);
    {
        ArchiveReader r;
        std::vector<std::string> order;
        if (!open_reader(r, archive_path) || !package_names(r, order)) {
            x.bad_zip = r.error();
            return;
        }
        ExtractJob planned(order.size());
        std::map<std::string, size_t> last;  // landing place -> last entry that writes it
        for (size_t i = 0; i < order.size(); ++i) {
            auto it = where.find(order[i]);
            if (it != where.end() && !it->second.empty()) {
                planned.rel[i] = it->second;
                last[it->second] = i;
            }
        }
        for (size_t i = 0; i < order.size(); ++i) {
            if (!planned.rel[i].empty() && last[planned.rel[i]] != i) {
                planned.rel[i].clear();  // a later entry of the same name replaces it
            }
        }
        job.rel.swap(planned.rel);
        job.claimed = std::vector<std::atomic<bool>>(order.size());
        job.sha.assign(order.size(), std::string());
        job.damage.assign(order.size(), std::string());
        names_in_order.swap(order);
    }
    job.archive_path = archive_path;
    job.staging = staging;
    size_t work = 0;
    for (const auto& r : job.rel) {
        work += r.empty() ? 0 : 1;
    }
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t n = std::max<size_t>(1, std::min<size_t>({hw, kMaxWorkers, work}));
    std::vector<std::thread> threads;
    for (size_t k = 1; k < n; ++k) {
        threads.emplace_back(extract_worker, std::ref(job), nullptr);
    }
    extract_worker(job, &watch);
    for (auto& t : threads) {
        t.join();
    }
    x.err = job.result.err;
    x.err_path = job.result.err_path;
    x.bad_zip = job.result.bad_zip;
    for (size_t i = 0; i < job.rel.size(); ++i) {
        if (!job.rel[i].empty() && !job.sha[i].empty()) {
            x.sha[job.rel[i]] = job.sha[i];
        }
        if (!job.damage[i].empty() && i < names_in_order.size()) {
            if (x.damaged.empty()) {
                x.damage_why = job.damage[i];
            }
            x.damaged.push_back(names_in_order[i]);
        }
    }
}

// Completes the staging folder with the files of the earlier product (`old_dir`) that the
// package does not hold, as hard links (copies where the file system has none), so that
// the folder put in place is the earlier product with the package's files over it while
// the earlier product itself stays whole until then. Answers 0 or the errno at `where`.
int keep_old_files(const std::string& old_dir, const std::string& staging, const std::string& rel,
                   std::string& where) {
    std::error_code ec;
    for (fs::directory_iterator it(rel.empty() ? old_dir : old_dir + "/" + rel, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string r = rel.empty() ? it->path().filename().string() : rel + "/" + it->path().filename().string();
        const std::string src = old_dir + "/" + r;
        const std::string dst = staging + "/" + r;
        struct stat st {};
        struct stat dt {};
        if (::lstat(src.c_str(), &st) != 0) {
            continue;
        }
        const bool taken = ::lstat(dst.c_str(), &dt) == 0;  // the package's own stands there
        int err = 0;
        if (S_ISDIR(st.st_mode)) {
            if (taken && !S_ISDIR(dt.st_mode)) {
                continue;
            }
            if (!taken && ::mkdir(dst.c_str(), st.st_mode & 07777) != 0) {
                err = errno;
            } else if ((err = keep_old_files(old_dir, staging, r, where)) != 0) {
                return err;
            }
        } else if (taken || ::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) {
            continue;
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code lec;
            fs::copy_symlink(src, dst, lec);
            err = lec.value();
        } else if (S_ISREG(st.st_mode)) {
            std::error_code cec;
            fs::copy_file(src, dst, cec);
            err = cec.value();
        }
        if (err != 0) {
            where = dst;
            return err;
        }
    }
    if (ec) {
        where = rel.empty() ? old_dir : old_dir + "/" + rel;
    }
    return ec.value();
}

// Puts the checked staging folder in place of the product folder `target`. Where there
// is no product (or an empty folder) that is one rename. Otherwise the earlier product is
// moved aside (to `aside_stem` and a number), the new one in, and only then the earlier
// one removed: the product folder holds either the earlier product whole or the new one,
// also when a step fails or the process is killed (paths.sweep_work_folders then puts an
// earlier product left aside back). Answers 0 or the errno at `where`.
int put_in_place(const std::string& staging, const std::string& target, const std::string& aside_stem,
                 std::string& where) {
    struct stat st {};
    where = target;
    if (::lstat(target.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) == 0)) {
        return ::rename(staging.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISDIR(st.st_mode)) {
        if (int err = keep_old_files(target, staging, "", where); err != 0) {
            return err;
        }
    }
    std::string aside;
    struct stat probe {};
    for (unsigned n = 0; aside.empty() || ::lstat(aside.c_str(), &probe) == 0; ++n) {
        aside = aside_stem + std::to_string(n);
    }
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        return errno;
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::rename(aside.c_str(), target.c_str());
        return err;
    }
    remove_tree(aside);
    return 0;
}

// Where entry `name` lands below the resolved product folder `base`: false when it
// would land outside it; `rel` is its path relative to `base` ("" for `base` itself).
// Below a folder that does not exist yet nothing can be a link, so the name's own
// parent-folder steps decide; below an existing one, links are followed as the file
// system would follow them.
bool landing(const std::string& base, const std::string& name, bool base_exists, std::string& rel) {
    std::vector<std::string> parts;
    std::string joined = name.empty() || name[0] != '/' ? base + "/" + name : name;
    if (base_exists) {
        std::error_code ec;
        fs::path canon = fs::weakly_canonical(fs::path(joined), ec);
        if (!ec) {
            joined = canon.lexically_normal().string();
        }
    }
    // Lexical normalisation: "." and empty steps dropped, ".." takes one step back.
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        const std::string step = joined.substr(start, end - start);
        if (step == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!step.empty() && step != ".") {
            parts.push_back(step);
        }
        start = end + 1;
    }
    std::string norm;
    for (const std::string& p : parts) {
        norm += "/" + p;
    }
    if (norm.empty()) {
        norm = "/";
    }
    if (norm == base) {
        rel.clear();
        return true;
    }
    if (norm.size() > base.size() && norm.compare(0, base.size(), base) == 0 &&
        (norm[base.size()] == '/' || base == "/")) {
        rel = norm.substr(base == "/" ? 1 : base.size() + 1);
        return true;
    }
    return false;
}

py::object import_product(py::object archive, py::object product_id, py::object force_obj, py::object root) {
    py::object manifest = self().attr("peek")(archive);
    const std::string manifest_name = py_str(self().attr("MANIFEST_NAME"));
    if (!py::isinstance<py::dict>(manifest)) {
        refuse_manifest(archive, "its " + manifest_name + " holds no JSON object");
    }
    py::object fmt = manifest.attr("get")("format");
    py::object want = self().attr("FORMAT_VERSION");
    if (!fmt.equal(want)) {
        py::object made = manifest.attr("get")("lorsa", "?");
        portability_error("unsupported package format " + py_repr(fmt) + " (this lorsa reads " + py_str(want) + ")." +
                          kIndent + "The package was made by lorsa " + py_str(made));
    }
    self().attr("_check_version")(archive);
    const bool own_id = !truthy(product_id);
    if (own_id && !manifest.attr("__contains__")("product_id").cast<bool>()) {
        refuse_manifest(archive, "its " + manifest_name + " names no product_id; import it with a product id");
    }
    py::object pid = own_id ? py::object(manifest["product_id"]) : product_id;
    py::object files = manifest.attr("get")("files");
    if (!py::isinstance<py::dict>(files)) {
        refuse_manifest(archive, "its " + manifest_name + " has no files map");
    }
    py::module_ paths = py::module_::import("lorsa.paths");
    py::object pdir;
    if (auto err = python_error_of([&] { pdir = paths.attr("product_dir")(pid, root); })) {
        // An id that cannot be a folder name (it may come from the package) is refused
        // with the path rules' own words.
        if (!err->matches(PyExc_ValueError)) {
            throw std::move(*err);
        }
        raise_from(*err, self().attr("PortabilityError"), py_str(err->value()));
    }
    const bool force = truth(force_obj);
    if (pdir.attr("exists")().cast<bool>() && !force) {
        bool any = false;
        if (pdir.attr("is_dir")().cast<bool>()) {
            for (auto item : pdir.attr("iterdir")()) {
                (void)item;
                any = true;
                break;
            }
        } else {
            any = true;
        }
        if (any) {
            portability_error("product '" + py_str(pid) + "' already exists here: " + py_str(pdir) + kIndent +
                              "replace it (--force), or import it under a different id (--as <id>)");
        }
    }

    const std::string apath = fs_bytes(archive);
    std::vector<std::string> names;
    {
        ArchiveReader r;
        std::string why;
        if (!open_zip(archive, apath, r, why)) {
            refuse_unreadable(archive, why);
        }
        std::vector<std::string> all;
        bool bad = false;
        {
            GilRelease nogil;
            bad = !package_names(r, all);
            if (bad) {
                why = r.error();
            }
        }
        if (bad) {
            refuse_unreadable(archive, why);
        }
        for (std::string& n : all) {
            if (n != manifest_name) {
                names.push_back(std::move(n));
            }
        }
    }

    // Where each entry lands, with links followed as the file system would follow them.
    py::object resolved_dir = pdir.attr("resolve")();
    const std::string base = fs_bytes(resolved_dir);
    const bool dir_exists = pdir.attr("exists")().cast<bool>();
    std::map<std::string, std::string> where;
    for (const std::string& n : names) {
        std::string rel;
        if (!landing(base, n, dir_exists, rel)) {
            portability_error("package entry escapes the product folder: " + py_repr(py::str(n)));
        }
        where[n] = rel;
    }
    std::set<std::string> have(names.begin(), names.end());
    py::list missing;
    for (auto k : files) {
        if (!have.count(py_str(k))) {
            missing.append(k);
        }
    }
    if (py::len(missing) > 0) {
        missing.attr("sort")();
        py::list first = missing[py::slice(0, 3, 1)];
        portability_error("package is incomplete - " + std::to_string(py::len(missing)) +
                          " file(s) listed but not present: " + py_str(py::str(", ").attr("join")(first)));
    }

    // Extract beside the product, check, and only then move into place.
    py::object parent = resolved_dir.attr("parent");
    parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // What imports ended by a crash left beside the products goes first.
    paths.attr("sweep_work_folders")(parent);
    const std::string target = fs_bytes(resolved_dir);
    // Work folders are named as paths.sweep_work_folders knows them.
    const std::string work_stem = fs_bytes(parent) + "/." + fs_bytes(resolved_dir.attr("name"));
    const std::string own = std::to_string(::getpid()) + "-";
    // Made like any folder (mode from the umask), as it becomes the product folder.
    std::string staging;
    {
        int err = 0;
        for (unsigned n = 0;; ++n) {
            staging = work_stem + ".import-" + own + std::to_string(n);
            if (::mkdir(staging.c_str(), 0777) == 0) {
                break;
            }
            err = errno;
            if (err != EEXIST || n > 10000) {
                raise_os_error(err, staging);
            }
        }
    }
    SignalPoll watch;
    bool placed = false;
    std::optional<py::error_already_set> failure = python_error_of([&] {
        Extracted x;
        {
            GilRelease nogil;
            extract(apath, staging, where, x, watch);
        }
        if (watch.raised()) {
            throw py::error_already_set();  // Ctrl+C
        }
        if (!x.bad_zip.empty()) {
            refuse_unreadable(archive, x.bad_zip);
        }
        if (x.err != 0) {
            raise_os_error(x.err, x.err_path);
        }
        py::list bad;
        long long bad_count = 0;
        for (auto item : files.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object key = kv[0];
            py::object info = kv[1];
            // A member without a digest cannot be verified: it counts as bad.
            py::object expect = py::isinstance<py::dict>(info) ? info.attr("get")("sha256") : py::none();
            // The file as it will stand in the product folder (every listed file is an
            // entry of the package, checked above).
            auto w = where.find(py_str(key));
            const std::string rel = w != where.end() ? w->second : std::string();
            bool ok = false;
            auto found = x.sha.find(rel);
            if (!rel.empty() && found != x.sha.end()) {
                ok = py::str(found->second).equal(expect);
            }
            if (!ok) {
                ++bad_count;
                if (py::len(bad) < 3) {
                    bad.append(key);
                }
            }
        }
        // Entries the reader found damaged that the manifest does not list are bad too:
        // nothing damaged is put in place.
        for (const std::string& n : x.damaged) {
            py::str name(n);
            if (!files.attr("__contains__")(name).cast<bool>()) {
                ++bad_count;
                if (py::len(bad) < 3) {
                    bad.append(name);
                }
            }
        }
        if (bad_count > 0) {
            const std::string msg = std::to_string(bad_count) + " file(s) did not survive the transfer: " +
                                    py_str(py::str(", ").attr("join")(bad)) + kIndent +
                                    "copy the package again - it was damaged on the way";
            if (!x.damaged.empty()) {
                raise_with_cause(self().attr("PortabilityError"), msg, bad_zip(x.damage_why));
            }
            portability_error(msg);
        }
        int err = 0;
        std::string err_path;
        {
            GilRelease nogil;
            err = put_in_place(staging, target, work_stem + ".replaced-" + own, err_path);
        }
        if (err != 0) {
            raise_os_error(err, err_path);
        }
        placed = true;
    });
    if (!placed) {
        GilRelease nogil;
        remove_tree(staging);
    }
    if (failure) {
        throw std::move(*failure);
    }
    return pdir;
}

// ---------------------------------------------------------------------------
// Modules of a product
// ---------------------------------------------------------------------------

py::list modules_in(py::object manifest_or_dir) {
    py::object doc;
    py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
    if (py::isinstance(manifest_or_dir, Mapping)) {
        doc = manifest_or_dir;
    } else {
        py::object file = pathlib_path(manifest_or_dir).attr("joinpath")(
            py::module_::import("lorsa.paths").attr("PRODUCT_DEF_FILENAME"));
        if (!file.attr("is_file")().cast<bool>()) {
            return py::list();
        }
        py::object text;
        if (auto err = python_error_of([&] { text = file.attr("read_bytes")().attr("decode")("utf-8"); })) {
            if (err->matches(PyExc_OSError)) {
                return py::list();
            }
            throw std::move(*err);  // not UTF-8: the value error reaches the caller
        }
        if (auto err = python_error_of([&] { doc = py::module_::import("json").attr("loads")(text); })) {
            if (err->matches(py::module_::import("json").attr("JSONDecodeError"))) {
                return py::list();
            }
            throw std::move(*err);
        }
    }
    py::list names;
    auto take = [&](py::object list) {
        if (!truth(list)) {
            return;
        }
        for (auto item : list) {
            if (py::isinstance<py::str>(item)) {
                names.append(item);
            } else {
                names.append(item.attr("get")("type", ""));
            }
        }
    };
    take(doc.attr("get")("modules"));
    py::object regions = doc.attr("get")("regions");
    if (truth(regions)) {
        for (auto region : regions) {
            take(region.attr("get")("modules"));
        }
    }
    py::set distinct;
    for (auto n : names) {
        if (truth(n)) {
            distinct.add(n);
        }
    }
    return py::module_::import("builtins").attr("sorted")(distinct);
}

}  // namespace

PYBIND11_MODULE(portability, m) {
    m.doc() = "Product packages: export, inspect and import one product as a verified zip file";
    make_error(m, "PortabilityError");
    m.attr("MANIFEST_NAME") = "lorsa-product.json";
    m.attr("FORMAT_VERSION") = 1;
    py::set skip;
    for (const char* s : {"_train", "images", "samples", "good", "ng"}) {
        skip.add(py::str(s));
    }
    m.attr("_SKIP_DIRS") = skip;

    m.def("export_product", &export_product, py::arg("product_id"), py::arg("dest"), py::kw_only(),
          py::arg("with_images") = false, py::arg("root") = py::none(),
          "Writes the product's folder as a zip package at `dest` and returns the manifest written.");
    m.def("peek", &peek, py::arg("archive"), "The manifest of a package, without extracting anything.");
    m.def("import_product", &import_product, py::arg("archive"), py::kw_only(), py::arg("product_id") = py::none(),
          py::arg("force") = false, py::arg("root") = py::none(),
          "Checks and unpacks a package into its product folder and returns that folder.");
    m.def("modules_in", &modules_in, py::arg("manifest_or_dir"),
          "The sorted, distinct inspection module names a product definition (or product folder) uses.");
    m.def("_sha256", &sha256, py::arg("path"), py::arg("chunk") = kHashBlock,
          "SHA-256 of a file's content as lowercase hexadecimal text.");
    m.def("_collect", &collect_py, py::arg("product_dir"), py::arg("with_images"),
          "The product's files to export, in export order.");
    m.def("_check_version", &check_version, py::arg("archive"),
          "Refuses a package whose module bundle needs a newer lorsa than this one.");
    m.def("_tuple", &version_tuple, py::arg("v"), "A dotted version as a tuple of integers.");
}
