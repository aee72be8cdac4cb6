// Product packages: writing a package. Files are streamed through libarchive's zip writer
// and hashed on the way; export_product chooses between that single writer and the
// parallel packing of stitch.cpp, and writes the manifest last.
#include "lorsa/_src/portability/impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace lorsa::portability {

ZipWriter::ZipWriter() {
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    archive_write_set_format_option(a, "zip", "compression-level", kDeflateLevel);
    archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
}

ZipWriter::~ZipWriter() {
    if (a != nullptr) {
        archive_write_free(a);
    }
}

namespace {

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool add_entry_header(ZipWriter& w, const std::string& name, long long size, time_t mtime) {
    std::string stand_in = name;
    for (char& c : stand_in) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '_';
        }
    }
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, stand_in.c_str());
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

int set_entry_names(const std::string& path, const std::vector<std::string>& names) {
    if (std::all_of(names.begin(), names.end(), is_ascii)) {
        return 0;  // written as they are
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    auto put = [fd](const void* p, size_t n, uint64_t at) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        return w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
    };
    std::string cd;
    uint64_t cd_off = 0;
    int err = read_central_directory(fd, cd, cd_off) ? 0 : EIO;
    auto* c = reinterpret_cast<unsigned char*>(cd.data());
    size_t k = 0;
    for (size_t i = 0; err == 0 && i < names.size(); ++i) {
        if (k + 46 > cd.size() || get_u32(c + k) != 0x02014b50u) {
            err = EIO;
            break;
        }
        const size_t name_len = get_u16(c + k + 28);
        const size_t extra_len = get_u16(c + k + 30);
        const size_t rest = name_len + extra_len + get_u16(c + k + 32);
        const std::string& want = names[i];
        if (k + 46 + rest > cd.size() || name_len != want.size()) {
            err = EIO;
            break;
        }
        if (!is_ascii(want)) {
            const uint64_t at = header_offset(c + k, name_len, extra_len);
            unsigned char local[30];
            if (::pread(fd, local, sizeof local, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof local) ||
                get_u32(local) != 0x04034b50u || get_u16(local + 26) != name_len) {
                err = EIO;
                break;
            }
            // General-purpose flag bit 11 (in the flags' second byte): the name is UTF-8.
            const unsigned char high = static_cast<unsigned char>(local[7] | 0x08);
            if ((err = put(&high, 1, at + 7)) != 0 || (err = put(want.data(), want.size(), at + 30)) != 0) {
                break;
            }
            c[k + 9] = static_cast<unsigned char>(c[k + 9] | 0x08);
            std::copy(want.begin(), want.end(), cd.begin() + static_cast<std::ptrdiff_t>(k + 46));
        }
        k += 46 + rest;
    }
    if (err == 0) {
        err = put(cd.data(), cd.size(), cd_off);
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

void pump_file(ZipWriter& w, int fd, const Picked& f, long long size, std::vector<char>& buf, Sha256& h,
               long long& total, int& err, std::string& err_path, std::string& err_msg, const StopCheck& stopped) {
    const std::string changed = "a file changed while it was being packed: " + f.rel;
    // A file with a cap is appended to while it is packed: what follows the cap is not
    // looked at.
    const bool may_grow = f.cap >= 0;
    total = 0;
    while (true) {
        if (stopped && stopped()) {
            err_msg = "interrupted";
            return;
        }
        if (may_grow && total >= size) {
            return;
        }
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
            err_path = f.full;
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

namespace {

// Packs `files` one after another through the writer `w`; fills `done`. Stops at the
// first failure (or at once if one is already set), with its cause in err/err_path/err_msg,
// and at Ctrl+C (seen by `watch`) between two blocks.
void pack_files_single(ZipWriter& w, const std::vector<Picked>& files, std::vector<Written>& done, int& err,
                       std::string& err_path, std::string& err_msg, SignalPoll& watch) {
    std::vector<char> buf(kCopyBlock);
    const StopCheck stopped = [&watch] { return watch(); };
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
        const long long size = entry_size(f, static_cast<long long>(st.st_size));
        if (!add_entry_header(w, f.rel, size, st.st_mtime)) {
            err_msg = w.error();
            ::close(fd);
            break;
        }
        Sha256 h;
        long long total = 0;
        pump_file(w, fd, f, size, buf, h, total, err, err_path, err_msg, stopped);
        ::close(fd);
        done.push_back({f.rel, h.hexdigest(), total});
    }
}

}  // namespace

namespace {

// The entry names of a package holding `done` and the manifest, in archive order.
std::vector<std::string> names_of(const std::vector<Written>& done, const std::string& manifest_name) {
    std::vector<std::string> names;
    names.reserve(done.size() + 1);
    for (const Written& d : done) {
        names.push_back(d.rel);
    }
    names.push_back(manifest_name);
    return names;
}

[[noreturn]] void refuse_destination(const Ref& dest, const std::string& what) {
    portability_error("cannot write the package to " + py_repr(fs_text(fs_bytes(dest))) + ": " + what + kIndent +
                      "name a new file, or an earlier package to replace, as the destination");
}

// The packed size of the history file `path` of `size` bytes: up to its last line break,
// so that a line being appended now is left for the next export. -1 when it cannot be read.
long long whole_lines(const std::string& path, long long size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const long long cut = files::whole_lines_end(fd, size);
    ::close(fd);
    return cut < 0 ? size : cut;  // shorter than it was: the packing says so
}

}  // namespace

Dict export_product(Ref product_id, Ref dest, Ref with_images_obj, Ref root) {
    const NativeWork work;  // the drain at exit waits for the packing and its workers
    Ref version = attr_of(self_module("lorsa"), "__version__");
    Ref paths = self_module("lorsa.paths");
    // The id goes into the manifest, which is UTF-8 text.
    check_id_text(product_id);
    // Path code is Python: an export may run on a daemon thread, so these calls are exit-safe.
    Ref pdir = pycall(attr_of(paths, "product_dir"), product_id, root);
    const std::string pid = py_str(product_id);
    if (!truth(pycall_method(pdir, "is_dir"))) {
        portability_error("no such product: " + pid + kIndent + "looked in " + py_str(pdir));
    }
    const bool with_images = truth(with_images_obj);
    // The view of the product that is packed is taken under the product's lock: its files, and
    // the history's length, whose lines name pictures that are all in place by then (the
    // record store places them and writes the line under the same lock). The packing itself
    // goes on without the lock, so the line keeps writing its history meanwhile.
    const std::string pdir_s = fs_bytes(pdir);
    const std::string history = py_str(attr_of(paths, "LOGS_DIRNAME")) + "/" + kHistoryName;
    struct stat folder_seen {};
    std::vector<Picked> files;
    {
        files::ProductLock view;
        files::take_with_gil(view, pdir_s, files::ProductLockKind::write, false, -1.0);
        if (::stat(pdir_s.c_str(), &folder_seen) != 0) {
            const int err = errno;
            view.ProductLock::release();  // the lock file's, not a Python object's
            if (err == ENOENT) {
                portability_error("no such product: " + pid + kIndent + "looked in " + py_str(pdir));
            }
            raise_os_error(err, pdir_s);
        }
        files = collect(pdir, with_images);
        for (Picked& f : files) {
            if (f.rel == history) {
                struct stat st {};
                GilRelease nogil;
                if (::stat(f.full.c_str(), &st) == 0) {
                    f.cap = whole_lines(f.full, static_cast<long long>(st.st_size));
                }
            }
        }
    }
    // Whether an import has put another folder in the product's place since the view was taken:
    // what was packed may then be part one product, part the other.
    auto replaced = [&] {
        struct stat now {};
        return ::stat(pdir_s.c_str(), &now) != 0 || now.st_dev != folder_seen.st_dev || now.st_ino != folder_seen.st_ino;
    };
    if (files.empty()) {
        portability_error("product '" + pid + "' has no files to export: " + py_str(pdir));
    }
    Ref def_name = attr_of(paths, "PRODUCT_DEF_FILENAME");
    if (!truth(pycall_method(pycall_method(pdir, "joinpath", def_name), "is_file"))) {
        portability_error("product '" + pid + "' has no " + py_str(def_name) +
                          " - there is a trained bundle here but no product definition." + kIndent +
                          "The receiving machine would unpack it and still not list the product." + kIndent +
                          "Create the product in the dashboard (or via the API) first, then export.");
    }
    {
        Ref def_path = pycall_method(pdir, "joinpath", def_name);
        check_definition(def_path, py_str(def_path), "fix the file before exporting");
    }
    const std::string manifest_name = py_str(attr_of(self(), "MANIFEST_NAME"));
    // Entry names and the manifest's keys are text: a name that is no UTF-8 has no place
    // in a package. Refused before anything is written.
    for (const Picked& f : files) {
        if (auto bad = caught<PyError>([&] { new_str(f.rel); })) {
            if (!bad->matches(PyExc_UnicodeDecodeError)) {
                throw std::move(*bad);
            }
            portability_error("product '" + pid + "' holds a file whose name is not UTF-8 text: " +
                              py_repr(fs_text(f.full)) + kIndent + "rename it, then export again");
        }
        // An import takes the top-level entry of that name for the manifest, never a file.
        if (f.rel == manifest_name) {
            portability_error("product '" + pid + "' holds a file named " + manifest_name +
                              ", the name a package keeps for its manifest: " + py_repr(fs_text(f.full)) + kIndent +
                              "rename or remove it, then export again");
        }
    }
    if (fs_bytes(dest).empty()) {
        refuse_destination(dest, "the path is empty");
    }
    Ref dest_path = pathlib_path(dest);
    const std::string final_path = fs_bytes(dest_path);
    if (const std::string what = files::destination_refusal(final_path); !what.empty()) {
        refuse_destination(dest, what);
    }
    Dict manifest = new_dict();
    set_item(manifest, "format", attr_of(self(), "FORMAT_VERSION"));
    set_item(manifest, "lorsa", version);
    set_item(manifest, "product_id", product_id);
    set_item(manifest, "with_images", to_python(with_images));
    Dict listed = new_dict();
    set_item(manifest, "files", listed);

    pycall_method(attr_of(dest_path, "parent"), "mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
    // The package's own temporary file; what exports ended by a kill left in the folder goes.
    files::TempFile tmpf;
    int err = 0;
    {
        GilRelease nogil;
        err = tmpf.create(final_path);
    }
    if (err != 0) {
        raise_os_error(err, final_path);
    }
    const std::string& tmp = tmpf.path();

    std::vector<Written> done;
    std::string blocked;
    std::string err_path;
    std::string err_msg;
    SignalPoll watch;
    // A write the system refused (a full disk, a file-size limit) names the package and the
    // cause; what libarchive alone complains of is said in its words.
    auto fail_archive = [&](ZipWriter& w) {
        const int e = archive_errno(w.a);
        if (e > 0 && e != EILSEQ && e != EINVAL && e != ENOMEM && err == 0) {
            err = e;
            err_path = final_path;
        } else {
            err_msg = w.error();
        }
    };
    // The package's last step: it takes its name, unless something a package must not
    // replace has come to stand there meanwhile (`blocked` says what).
    bool was_replaced = false;
    auto place_package = [&]() {
        if ((was_replaced = replaced())) {
            return;
        }
        err = tmpf.place(files::Existing::replace);
        if (err != 0) {
            blocked = tmpf.refusal();
            err_path = final_path;
            if (!blocked.empty()) {
                err = 0;
            }
        }
    };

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
            Dict entry = new_dict();
            set_item(entry, "sha256", new_str(d.sha));
            set_item(entry, "size", to_python(d.size));
            listed.set_item(fs_text(d.rel), entry);
        }
        const Ref text = pycall(attr_of(self_module("json"), "dumps"), manifest, py::arg("indent") = 2,
                              py::arg("ensure_ascii") = false);
        return cast_to<std::string>(text);  // UTF-8
    };
    const bool parallel = total_bytes < kParallelMaxBytes && files.size() < kParallelMaxEntries;
    const std::string tmpdir = parallel ? fs_bytes(attr_of(dest_path, "parent")) : std::string();
    try {
        if (parallel) {
            Stitcher st(tmpf.fd(), final_path);
            {
                GilRelease nogil;
                pack_files_parallel(st, files, tmpdir, done, err, err_path, err_msg, watch);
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
                } else if ((err = set_entry_names(tmp, names_of(done, manifest_name))) != 0) {
                    err_path = final_path;
                } else {
                    place_package();
                }
            }
        } else {
            ZipWriter w;
            {
                GilRelease nogil;
                if (archive_write_open_fd(w.a, tmpf.fd()) != ARCHIVE_OK) {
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
                } else if ((err = set_entry_names(tmp, names_of(done, manifest_name))) != 0) {
                    err_path = final_path;
                } else {
                    place_package();
                }
            }
        }
    } catch (...) {
        tmpf.discard();
        throw;
    }
    {
        GilRelease nogil;  // removing a package of gigabytes takes a while
        tmpf.discard();
    }
    if (watch.raised()) {
        throw PyError();  // Ctrl+C: no package, and no part of one
    }
    if (was_replaced || ((err != 0 || !err_msg.empty()) && replaced())) {
        portability_error("product '" + pid + "' was replaced by an import while it was being exported: " +
                          py_str(pdir) + kIndent + "export it again");
    }
    if (!blocked.empty()) {
        refuse_destination(dest, blocked);
    }
    if (err != 0) {
        raise_os_error(err, err_path);
    }
    if (!err_msg.empty()) {
        raise(PyExc_OSError, err_msg);
    }
    return manifest;
}

}  // namespace lorsa::portability
