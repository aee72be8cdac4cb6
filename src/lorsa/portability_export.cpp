// Product packages: writing a package. Files are streamed through libarchive's zip writer
// and hashed on the way; export_product chooses between that single writer and the
// parallel packing of portability_stitch.cpp, and writes the manifest last.
#include "lorsa/portability_impl.hpp"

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

namespace {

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

}  // namespace

py::dict export_product(py::object product_id, py::object dest, py::object with_images_obj, py::object root) {
    py::object version = py::module_::import("lorsa").attr("__version__");
    py::module_ paths = py::module_::import("lorsa.paths");
    // Path code is Python: an export may run on a daemon thread, so these calls are exit-safe.
    py::object pdir = pycall(paths.attr("product_dir"), product_id, root);
    const std::string pid = py_str(product_id);
    if (!truth(pycall_method(pdir, "is_dir"))) {
        portability_error("no such product: " + pid + kIndent + "looked in " + py_str(pdir));
    }
    const bool with_images = truth(with_images_obj);
    std::vector<Picked> files = collect(pdir, with_images);
    if (files.empty()) {
        portability_error("product '" + pid + "' has no files to export: " + py_str(pdir));
    }
    py::object def_name = paths.attr("PRODUCT_DEF_FILENAME");
    if (!truth(pycall_method(pycall_method(pdir, "joinpath", def_name), "is_file"))) {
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
    pycall_method(dest_path.attr("parent"), "mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
    const std::string final_path = fs_bytes(dest_path);
    const TempName tmp_name(final_path);  // two exports to one package never share it
    const std::string& tmp = tmp_name.str();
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
        py::str text = pycall(py::module_::import("json").attr("dumps"), manifest, py::arg("indent") = 2,
                              py::arg("ensure_ascii") = false);
        return text.cast<std::string>();  // UTF-8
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

}  // namespace lorsa::portability
