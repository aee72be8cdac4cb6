// Private header of product packages: what their source files share.
//
// ../../portability.cpp  the module, its errors, modules_in
// hash.cpp               SHA-256 of a file
// collect.cpp            which files of a product folder go into a package
// archive.cpp            reading packages: entries, names as stored, peek, version gate
// export.cpp             writing a package with one zip writer, and export_product
// stitch.cpp             packing entries on workers and stitching them into one zip
// import.cpp             extraction into a staging folder, checks, import_product
#pragma once

#include "lorsa/_native/archive_paths.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/files.hpp"
#include "lorsa/_native/sha256.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace lorsa::portability {


// fs_bytes, pathlib_path, raise_os_error, remove_tree, write_all, Sha256
using namespace lorsa::files;

inline constexpr const char* kModule = "lorsa.portability";
inline constexpr long long kHashBlock = 1 << 20;
inline constexpr std::size_t kCopyBlock = 1 << 20;
// Deflate at its fastest setting: packages are mostly model weights and images that
// compress little, and the time goes into the search that higher levels make.
inline constexpr const char* kDeflateLevel = "1";
inline constexpr const char* kIndent = "\n        ";
// The record store's inspection history in a product's logs folder.
inline constexpr const char* kHistoryName = "results.jsonl";
// Workers that pack or inflate a package's entries side by side.
inline constexpr std::size_t kMaxWorkers = 4;
// What the manifest and a bundle meta may take when unpacked: a manifest lists about
// 150 bytes per file, so this bound passes products of some 400,000 files; a bundle meta
// holds a few settings. A package whose entry inflates past it is refused, not read.
inline constexpr std::size_t kManifestMax = 64u << 20;
inline constexpr std::size_t kMetaMax = 1u << 20;
// Packages past the classic zip limits (4 GiB, 65535 entries) are written by one
// libarchive writer instead of being stitched.
inline constexpr std::uint64_t kParallelMaxBytes = 3ull << 30;
inline constexpr std::size_t kParallelMaxEntries = 60000;

// ---------------------------------------------------------------------------
// The module (portability.cpp)
// ---------------------------------------------------------------------------

Ref self();
[[noreturn]] void portability_error(const std::string& msg);
// Refuses a product id that is no UTF-8 text (a name read from a file system in another
// encoding): it could never be written into a package's manifest.
void check_id_text(const Ref& product_id);
// Refuses (PortabilityError) a product definition at `path` that is no JSON of UTF-8 text:
// "<shown>: the product definition is not valid JSON (<reason>: line L column C) - <advice>".
// A file that cannot be read raises OSError.
void check_definition(const Ref& path, const std::string& shown, const std::string& advice);
// Raises `type(msg)` chained to a new `cause_type(cause_msg)`.
[[noreturn]] void raise_with_cause(const Ref& type, const std::string& msg, const Ref& cause_type,
                                   const std::string& cause_msg);
// The reader's own complaint (zipfile.BadZipFile), the error a refusal is chained to.
Ref bad_zip();

// ---------------------------------------------------------------------------
// Hashing (hash.cpp)
// ---------------------------------------------------------------------------

// SHA-256 of a file as lowercase hexadecimal text (Sha256 is lorsa::files::Sha256).
Str sha256(Ref path, Ref chunk_obj);

// ---------------------------------------------------------------------------
// File selection (collect.cpp)
// ---------------------------------------------------------------------------

struct Picked {
    std::string rel;  // relative path with "/" separators
    std::string full;
    // When not negative, the bytes to pack: the inspection history, which the line may be
    // appending to, is packed as its whole lines when the export began.
    long long cap = -1;
};

// The product's files to export, in export order (images and training folders left out
// unless `with_images`). A folder that cannot be listed, or an entry that cannot be
// looked at, raises OSError naming it.
std::vector<Picked> collect(const Ref& product_dir, bool with_images);
List collect_py(Ref product_dir, Ref with_images);

// ---------------------------------------------------------------------------
// Reading packages (archive.cpp)
// ---------------------------------------------------------------------------

struct ArchiveReader {
    archive* a = nullptr;
    int fd = -1;
    ArchiveReader() = default;
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    ~ArchiveReader();
    std::string error() const {
        const char* s = a ? archive_error_string(a) : nullptr;
        return s ? s : "unreadable archive";
    }
};

// Little-endian fields of zip records.
inline std::uint32_t get_u32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Reads the zip archive at `path` (already found to be a regular file) with its central
// directory; false when libarchive cannot (its reason is r.error()).
bool open_reader(ArchiveReader& r, const std::string& path);
// Opens a zip archive for reading with its central directory. Raises OSError when the
// file cannot be opened, PortabilityError when it is no regular file; answers false
// with `why` when it is no zip archive.
bool open_zip(const Ref& archive, const std::string& path, ArchiveReader& r, std::string& why);
// Next entry: 1 with a header, 0 at the end, -1 on a damaged or foreign archive.
int next_entry(ArchiveReader& r, archive_entry*& e);
// The entry names of the package read by `r`, as stored, in archive order; false when
// the archive is damaged or foreign (the reason is r.error()).
bool package_names(ArchiveReader& r, std::vector<std::string>& out);

// The central directory of the zip archive on `fd` (Zip64 too): its bytes and where it
// starts; false when it cannot be found or read.
bool read_central_directory(int fd, std::string& cd, std::uint64_t& cd_off);
// The local header offset of the central-directory record at `rec`, from its Zip64 extra
// field where the record holds the 0xFFFFFFFF mark.
std::uint64_t header_offset(const unsigned char* rec, std::size_t name_len, std::size_t extra_len);

[[noreturn]] void refuse_manifest(const Ref& archive, const std::string& what);
// An archive that cannot be read as a zip archive, also when that shows only part-way.
[[noreturn]] void refuse_unreadable(const Ref& archive, const std::string& why);

Ref peek(Ref archive);
Tuple version_tuple(Ref v);
void check_version(Ref archive);

// ---------------------------------------------------------------------------
// Writing packages (export.cpp)
// ---------------------------------------------------------------------------

struct Written {
    std::string rel;
    std::string sha;
    long long size = 0;
};

// A libarchive zip writer (deflate at kDeflateLevel, UTF-8 names), freed with its owner.
struct ZipWriter {
    archive* a = archive_write_new();
    ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter();
    std::string error() const {
        const char* s = a ? archive_error_string(a) : nullptr;
        return s ? s : "archive write failed";
    }
};

// Starts an entry. libarchive's writer would store a non-ASCII name in composed form
// (NFC), so such a name is written as a stand-in of its length (each non-ASCII byte a
// "_") and set right by set_entry_names once the package is complete.
bool add_entry_header(ZipWriter& w, const std::string& name, long long size, time_t mtime);
// Writes the entry names `names` (in archive order, each as long as its stand-in), byte
// for byte and flagged as UTF-8, into the complete package at `path`; 0 or the errno.
int set_entry_names(const std::string& path, const std::vector<std::string>& names);
bool write_data(ZipWriter& w, const char* p, std::size_t n);
// What stops a packing between two blocks of a file (Ctrl+C).
using StopCheck = std::function<bool()>;

// The size of the entry for file `f` whose size is `st_size` now: its cap when it has one.
inline long long entry_size(const Picked& f, long long st_size) { return f.cap >= 0 ? f.cap : st_size; }

// Streams the open file `fd` (`f`, `size` bytes: its entry_size) into the writer's current
// entry, hashing it on the way; `total` is what was written. A read failure sets err and
// err_path; a write failure, a file that changed size (one with a cap may grow past it)
// or `stopped` answering true sets err_msg. `stopped` is asked once per block.
void pump_file(ZipWriter& w, int fd, const Picked& f, long long size, std::vector<char>& buf, Sha256& h,
               long long& total, int& err, std::string& err_path, std::string& err_msg, const StopCheck& stopped);

Dict export_product(Ref product_id, Ref dest, Ref with_images_obj, Ref root);

// ---------------------------------------------------------------------------
// Parallel packing (stitch.cpp)
// ---------------------------------------------------------------------------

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
    int write_err = 0;  // the errno of a write into the spill file that failed
    ~Mini() { reset(); }
    void reset();
};

// Packs one file `file` (or, with `data`, the given bytes under `name`) as a one-entry
// zip; `stop`, when set, ends it between two blocks.
void pack_mini(const std::string& name, const Picked* file, const std::string* data, const std::string& tmpdir,
               Mini& m, const std::atomic<bool>* stop = nullptr);

// Appends one-entry zips in order to the package being written on `fd` (its writer's
// temporary file; failures name `shown`, the package) and writes the central directory
// gathered from them.
class Stitcher {
public:
    Stitcher(int fd, const std::string& shown) : path_(shown), fd_(fd) {}
    Stitcher(const Stitcher&) = delete;
    Stitcher& operator=(const Stitcher&) = delete;

    // Appends the entry of a one-entry zip; false on failure (err/err_msg set).
    bool append(Mini& m);
    bool finish();

    int err = 0;
    std::string err_path;
    std::string err_msg;

private:
    bool fail(int e, const std::string& p);
    bool layout_error();
    bool read_at(Mini& m, std::uint64_t off, unsigned char* out, std::size_t n);
    bool write_all(const char* p, std::size_t n);
    bool copy_body(Mini& m, std::uint64_t len);

    std::string path_;
    int fd_ = -1;
    std::uint64_t pos_ = 0;
    std::string cd_;
    std::size_t count_ = 0;
};

// Packs `files` on workers and appends them in order; fills `done`. On failure the
// stitcher's or the failing entry's error is copied into err/err_path/err_msg. Ctrl+C
// (seen by `watch` while the entries are awaited) stops the packing.
void pack_files_parallel(Stitcher& st, const std::vector<Picked>& files, const std::string& tmpdir,
                         std::vector<Written>& done, int& err, std::string& err_path, std::string& err_msg,
                         SignalPoll& watch);

// ---------------------------------------------------------------------------
// Import (import.cpp)
// ---------------------------------------------------------------------------

Ref import_product(Ref archive, Ref product_id, Ref force_obj, Ref root);

}  // namespace lorsa::portability
