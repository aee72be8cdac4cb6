// Archive extraction with an escape guard, and the licence-notice file.
//
// Every entry of an archive is checked before anything is written: a name that lands
// outside the extraction folder (absolute, "..", through a link), a link that points
// outside it, and device or pipe entries refuse the whole archive. Paths are resolved the
// way the operating system will resolve them when the files are written: through links
// already on disk and through the links that earlier entries of the same archive create.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lorsa/_native/archive_paths.hpp"
#include "lorsa/_native/files.hpp"
#include "lorsa/_src/weights/impl.hpp"

namespace lorsa::weights {

namespace {

constexpr const char* kUnsafeTail = "\n        refusing to extract. This archive is not safe.";

using namespace ::lorsa::archive_paths;

Str text_of(const std::string& bytes) { return Str(self_module("os").method("fsdecode", new_bytes(bytes))); }

void safe_members(const Ref& names, const Ref& dest) {
    const std::string root = resolve(fs_bytes(dest), nullptr);
    DirCache cache;
    for (const Ref& name : names.elements()) {
        const std::string raw = fs_bytes(name);
        if (raw.find('\0') != std::string::npos) {
            throw py::value_error("embedded null byte");
        }
        const std::string target = resolve_below(root, raw, nullptr, &cache);
        if (!inside(root, target)) {
            weights_error("archive entry escapes the destination folder: " + py_repr(name) + kUnsafeTail);
        }
    }
}

// ---------------------------------------------------------------------------
// Reading archives
// ---------------------------------------------------------------------------

struct Entry {
    std::string name;      // as the archive holds it
    mode_t type = 0;       // AE_IF*
    mode_t perm = 0;
    std::string symlink;   // link text of a symbolic link
    std::string hardlink;  // archive name of a hard link's target
    long long size = -1;   // bytes of content, when the header says
};

// An archive read from its file through our own callbacks, so that a long extraction sees
// Ctrl+C between reads.
class Reader {
public:
    Reader(const std::string& path, SignalPoll& poll) : a_(archive_read_new()), poll_(poll) {
        archive_read_support_filter_all(a_);
        archive_read_support_format_tar(a_);
        archive_read_support_format_gnutar(a_);
        // The central directory names the members, not the local headers.
        archive_read_support_format_zip_seekable(a_);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            archive_set_error(a_, errno, "Failed to open '%s': %s", path.c_str(), std::strerror(errno));
            rc_ = ARCHIVE_FATAL;
            return;
        }
        buf_.resize(64 * 1024);
        archive_read_set_callback_data(a_, this);
        archive_read_set_read_callback(a_, &Reader::on_read);
        archive_read_set_skip_callback(a_, &Reader::on_skip);
        archive_read_set_seek_callback(a_, &Reader::on_seek);
        rc_ = archive_read_open1(a_);
    }
    ~Reader() {
        archive_read_free(a_);
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    archive* get() { return a_; }
    bool ok() const { return rc_ == ARCHIVE_OK; }
    bool is_zip() { return (archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP; }
    std::string error() {
        const char* e = archive_error_string(a_);
        return e ? std::string(e) : std::string("not a zip or tar archive");
    }

private:
    static la_ssize_t on_read(archive* a, void* ud, const void** out) {
        auto* r = static_cast<Reader*>(ud);
        if (r->poll_()) {
            archive_set_error(a, EINTR, "interrupted");
            return -1;
        }
        ssize_t n;
        do {
            n = ::read(r->fd_, r->buf_.data(), r->buf_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            archive_set_error(a, errno, "Read error: %s", std::strerror(errno));
            return -1;
        }
        *out = r->buf_.data();
        return n;
    }
    // Skips forward within the file (never past its end); 0 lets the reader read instead.
    static la_int64_t on_skip(archive*, void* ud, la_int64_t request) {
        auto* r = static_cast<Reader*>(ud);
        struct stat st {};
        const off_t here = ::lseek(r->fd_, 0, SEEK_CUR);
        if (here < 0 || ::fstat(r->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            return 0;
        }
        const off_t to = std::min<off_t>(here + static_cast<off_t>(request), st.st_size);
        return ::lseek(r->fd_, to, SEEK_SET) < 0 ? 0 : static_cast<la_int64_t>(to - here);
    }
    static la_int64_t on_seek(archive*, void* ud, la_int64_t offset, int whence) {
        const off_t at = ::lseek(static_cast<Reader*>(ud)->fd_, static_cast<off_t>(offset), whence);
        return at < 0 ? ARCHIVE_FATAL : static_cast<la_int64_t>(at);
    }

    archive* a_;
    SignalPoll& poll_;
    int fd_ = -1;
    std::vector<char> buf_;
    int rc_ = ARCHIVE_OK;
};

// Reads every header (GIL released by the caller). Empty text, or the reader's error.
std::string scan(const std::string& path, std::vector<Entry>& out, bool& zip, SignalPoll& poll) {
    Reader r(path, poll);
    if (!r.ok()) {
        return r.error();
    }
    archive_entry* e = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(r.get(), &e);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            return r.error();
        }
        zip = r.is_zip();
        Entry x;
        x.name = entry_name(e, zip);
        x.type = archive_entry_filetype(e);
        x.perm = archive_entry_perm(e);
        if (archive_entry_size_is_set(e)) {
            x.size = static_cast<long long>(archive_entry_size(e));
        }
        if (const char* s = archive_entry_symlink(e)) {
            x.symlink = s;
        }
        if (const char* h = archive_entry_hardlink(e)) {
            x.hardlink = h;
        }
        out.push_back(std::move(x));
    }
    zip = zip || r.is_zip();
    return std::string();
}

// zipfile's member path: drive, empty, "." and ".." components dropped.
std::string zip_relative(const std::string& name) {
    std::string out;
    for (auto& c : split(name)) {
        if (c.empty() || c == "." || c == "..") {
            continue;
        }
        out += (out.empty() ? "" : "/") + c;
    }
    return out;
}

struct Plan {
    std::string path;      // where the entry is written
    std::string hardlink;  // where a hard link's target stands
    bool skip = false;
};

// Checks every entry beyond its name and works out where each one lands.
std::vector<Plan> plan_entries(const std::string& root, const std::vector<Entry>& entries, bool zip) {
    std::vector<Plan> plans(entries.size());
    Overlay links;
    std::map<std::string, std::string> link_names;  // the entry name of each link in `links`
    DirCache cache;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const bool special = e.type == AE_IFCHR || e.type == AE_IFBLK || e.type == AE_IFIFO || e.type == AE_IFSOCK;
        if (special) {
            weights_error("archive entry is a device or pipe: " + quoted(e.name) + kUnsafeTail);
        }
        const std::string rel = zip ? zip_relative(e.name) : e.name;
        if (rel.empty()) {
            plans[i].skip = true;  // the folder itself
            continue;
        }
        const std::string where = landing(root, rel, &links, &cache);
        if (where == root && e.type == AE_IFDIR) {
            plans[i].skip = true;
            continue;
        }
        if (!inside(root, where) || (where == root && e.type != AE_IFDIR)) {
            weights_error("archive entry escapes the destination folder: " + quoted(e.name) + kUnsafeTail);
        }
        plans[i].path = where;
        if (e.type == AE_IFLNK && !zip) {
            const bool absolute = !e.symlink.empty() && e.symlink[0] == '/';
            const std::string to = resolve_below(parent_of(where), e.symlink, &links, nullptr);
            if (absolute || !inside(root, to)) {
                weights_error("archive entry links outside the destination folder: " + quoted(e.name) + " -> " +
                              quoted(e.symlink) + kUnsafeTail);
            }
            links[where] = e.symlink;
            link_names[where] = e.name;
            cache.clear();  // folders resolved before may now lead through this link
            continue;
        }
        if (!e.hardlink.empty()) {
            const std::string to = resolve_below(root, zip ? zip_relative(e.hardlink) : e.hardlink, &links, &cache);
            if ((!e.hardlink.empty() && e.hardlink[0] == '/') || !inside(root, to) || to == root) {
                weights_error("archive entry links outside the destination folder: " + quoted(e.name) + " -> " +
                              quoted(e.hardlink) + kUnsafeTail);
            }
            plans[i].hardlink = to;
        }
        if (links.erase(where) > 0) {
            cache.clear();  // a file or folder written here replaces an earlier link
        }
    }
    // A link checked when it was written can lead outside once later links stand: "l -> a/.."
    // is inside while "a" is missing, and climbs out when "a -> b/.." follows. Every link is
    // checked again against the folder as the whole archive leaves it.
    for (const auto& [where, target] : links) {
        if (!inside(root, resolve_below(parent_of(where), target, &links, nullptr))) {
            const std::string& name = link_names[where];
            weights_error("archive entry links outside the destination folder: " + quoted(name) + " -> " +
                          quoted(target) + kUnsafeTail);
        }
    }
    return plans;
}

// libarchive's message for a failed write, with the system's reason kept
// ("Write failed: No space left on device").
std::string write_failure(archive* w) {
    const char* msg = archive_error_string(w);
    std::string text = msg ? msg : "cannot write";
    const int err = archive_errno(w);
    if (err > 0) {
        const std::string reason = std::strerror(err);
        if (text.find(reason) == std::string::npos) {
            text += ": " + reason;
        }
    }
    return text;
}

// Writes every entry (GIL released by the caller). Empty text, or the error met.
std::string write_entries(const std::string& path, const std::vector<Entry>& entries,
                          const std::vector<Plan>& plans, bool zip, SignalPoll& poll) {
    Reader r(path, poll);
    if (!r.ok()) {
        return r.error();
    }
    archive* w = archive_write_disk_new();
    int flags = ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (!zip) {
        flags |= ARCHIVE_EXTRACT_TIME;
    }
    archive_write_disk_set_options(w, flags);
    archive_write_disk_set_standard_lookup(w);
    std::string error;
    archive_entry* e = nullptr;
    std::vector<char> buf(kBlock);
    for (size_t i = 0;; ++i) {
        const int rc = archive_read_next_header(r.get(), &e);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            error = r.error();
            break;
        }
        if (i >= plans.size()) {
            error = "the archive changed while it was being extracted";
            break;
        }
        if (plans[i].skip) {
            continue;
        }
        if (poll()) {  // many small members are written between two reads of the archive
            error = "interrupted";
            break;
        }
        const Entry& x = entries[i];
        archive_entry* out = archive_entry_clone(e);
        archive_entry_copy_pathname(out, plans[i].path.c_str());
        archive_entry_set_uid(out, 0);
        archive_entry_set_gid(out, 0);
        archive_entry_copy_uname(out, nullptr);
        archive_entry_copy_gname(out, nullptr);
        std::string link_text;
        if (zip && x.type == AE_IFLNK) {
            // No link is made from a zip: its text becomes a plain file.
            link_text = x.symlink;
            archive_entry_set_filetype(out, AE_IFREG);
            archive_entry_copy_symlink(out, nullptr);
            archive_entry_set_size(out, static_cast<la_int64_t>(link_text.size()));
        }
        if (!plans[i].hardlink.empty()) {
            archive_entry_copy_hardlink(out, plans[i].hardlink.c_str());
            archive_entry_set_size(out, 0);
        }
        const mode_t type = archive_entry_filetype(out);
        if (type == AE_IFDIR) {
            archive_entry_set_perm(out, 0777);  // the process's umask applies
        } else if (type == AE_IFREG) {
            mode_t mode = zip ? 0666 : (x.perm & 0755);
            if (!zip) {
                if (!(mode & 0100)) {
                    mode &= ~0111;
                }
                mode |= 0600;
            }
            archive_entry_set_perm(out, mode);
        }
        int wrc = archive_write_header(w, out);
        if (wrc >= ARCHIVE_WARN && archive_entry_size(out) > 0) {
            if (!link_text.empty()) {
                if (archive_write_data(w, link_text.data(), link_text.size()) < 0) {
                    wrc = ARCHIVE_FATAL;
                }
            } else {
                for (;;) {
                    const la_ssize_t n = archive_read_data(r.get(), buf.data(), buf.size());
                    if (n == 0) {
                        break;
                    }
                    if (n < 0) {
                        error = r.error();
                        break;
                    }
                    if (archive_write_data(w, buf.data(), static_cast<size_t>(n)) < 0) {
                        wrc = ARCHIVE_FATAL;
                        break;
                    }
                }
            }
        }
        if (wrc >= ARCHIVE_WARN && error.empty()) {
            wrc = archive_write_finish_entry(w);
        }
        archive_entry_free(out);
        if (!error.empty()) {
            break;
        }
        if (wrc < ARCHIVE_WARN) {
            error = write_failure(w) + ": " + x.name;
            break;
        }
    }
    if (archive_write_close(w) != ARCHIVE_OK && error.empty()) {
        error = write_failure(w);
    }
    archive_write_free(w);
    return error;
}

// Writes `bytes` to `target` through a temporary file of this writer and one rename: a reader
// (or an interrupted writer) never leaves a part of it at the name.
void write_whole(const std::string& target, const std::string& bytes) {
    WriterFile tmp(target);
    int err;
    {
        GilRelease nogil;
        err = files::write_all(tmp.fd(), bytes.data(), bytes.size());
    }
    if (err != 0) {
        raise_os(err, tmp.display());
    }
    tmp.close_writer();
    tmp.rename_to();
}

[[noreturn]] void read_error(const std::string& msg) {
    raise(self_module("tarfile").getattr("ReadError"), msg);
}

void extract_archive(const Ref& src, const Ref& dest, const Ref& spec, bool show) {
    Ref src_path = Path(src);
    Ref extract_to = spec.method("get", "extract_to");
    std::string folder;
    if (!extract_to.is_none()) {
        // An empty name would unpack over the module's cache folder itself: refused as well.
        folder = py_str(extract_to);
        check_component("extract_to folder", folder);
    } else {
        if (py_str(src_path.getattr("suffix")).empty()) {
            weights_error("cannot tell where to unpack " + quoted(py_str(src_path.getattr("name"))) +
                          ": its name has no suffix and the manifest gives no 'extract_to'");
        }
        folder = py_str(src_path.getattr("stem"));
        check_component("extract_to folder", folder);
    }
    Ref out = Path(dest).method("joinpath", folder);
    Ref stamp = out.getattr("parent").method("joinpath", folder + ".extracted");
    Ref sha = spec.method("get", "sha256");
    const std::string expected = truthy(sha) ? py_str(sha) : std::string();

    const std::string stamp_b = fs_bytes(stamp);
    auto stamped = [&] {
        if (!is_regular_file(stamp_b)) {
            return false;
        }
        Ref text = stamp.method("read_text", py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
        return py_str(text.method("strip")) == expected;
    };
    auto already = [&] {
        if (show) {
            err_line("    already extracted -> " + py_str(out));
        }
    };
    if (stamped()) {
        already();
        return;
    }
    out.method("mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
    // One extraction into a folder at a time (threads and processes): a second provisioner
    // waits, then finds the stamp of the first. One that was interrupted wrote no stamp, so
    // the next extracts the whole archive over what it left.
    FolderLock lock(fs_bytes(out));
    if (stamped()) {
        already();
        return;
    }
    if (show) {
        err_line("    extracting -> " + py_str(out));
    }
    // From here on the folder no longer holds what an older stamp says.
    if (::unlink(stamp_b.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        raise_os(err, new_str(py_str(stamp)));
    }

    const std::string archive_path = fs_bytes(src_path);
    std::vector<Entry> entries;
    bool zip = false;
    std::string err;
    SignalPoll poll;
    {
        GilRelease nogil;
        err = scan(archive_path, entries, zip, poll);
    }
    if (poll.raised()) {
        throw PyError();
    }
    if (!err.empty()) {
        // A zip without members is no format the reader recognises; it unpacks to nothing,
        // as a zip reader unpacks it.
        Ref zipfile = self_module("zipfile");
        if (!entries.empty() || !zipfile.method("is_zipfile", src_path).to<bool>()) {
            read_error("cannot read the archive " + py_str(src_path) + ": " + err);
        }
        Ref zf = zipfile.method("ZipFile", src_path);
        const size_t members = zf.method("infolist").len();
        zf.method("close");
        if (members != 0) {
            read_error("cannot read the archive " + py_str(src_path) + ": " + err);
        }
        zip = true;
        err.clear();
    }
    List names = new_list();
    if (zip) {
        // Member names come from the central directory (as zip readers list them), never from
        // the local headers; libarchive walks the members in the order of their local headers.
        Ref zf = self_module("zipfile").method("ZipFile", src_path);
        List infos = list_of(zf.method("infolist"));
        zf.method("close");
        infos.method("sort", py::arg("key") = self_module("operator").method("attrgetter", "header_offset"));
        if (infos.size() != entries.size()) {
            weights_error("cannot extract " + py_str(src_path.getattr("name")) +
                          ": its central directory and its members disagree" + kUnsafeTail);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            Ref info = infos.at(i);
            Ref n = info.getattr("filename");
            const long long size = py_int(info.getattr("file_size"));
            if (entries[i].size >= 0 && entries[i].type == AE_IFREG && entries[i].size != size) {
                weights_error("cannot extract " + py_str(src_path.getattr("name")) +
                              ": its central directory and its members disagree" + kUnsafeTail);
            }
            entries[i].name = fs_bytes(n);
            names.append(n);
        }
    } else {
        for (const auto& e : entries) {
            names.append(text_of(e.name));
        }
    }
    call("_safe_members", names, out);
    const std::string root = resolve(fs_bytes(out), nullptr);
    std::vector<Plan> plans = plan_entries(root, entries, zip);
    if (!entries.empty()) {
        GilRelease nogil;
        err = write_entries(archive_path, entries, plans, zip, poll);
    }
    if (poll.raised()) {
        throw PyError();
    }
    if (!err.empty()) {
        weights_error("cannot extract " + py_str(src_path.getattr("name")) + ": " + err);
    }
    write_whole(stamp_b, expected);
}

void write_notices(const Ref& module, const Ref& files, const Ref& dest) {
    std::vector<std::string> items = {
        "Third-party assets used by the '" + py_str(module) + "' module of lorsa.",
        "Each file below keeps the licence of its original author.",
        "",
    };
    bool any = false;
    for (const auto& [file_name, spec] : items_of(files)) {
        Ref lic = spec.method("get", "license");
        if (!truthy(lic)) {
            continue;
        }
        any = true;
        items.push_back(py_str(file_name));
        Ref name = lic.method("get", "name", "see source");
        items.push_back("    licence : " + py_str(name));
        Ref source = lic.method("get", "source");
        if (truthy(source)) {
            items.push_back("    source  : " + py_str(source));
        }
        Ref notice = lic.method("get", "notice");
        if (truthy(notice)) {
            items.push_back("    notice  : " + py_str(notice));
        }
        items.push_back("");
    }
    if (!any) {
        return;
    }
    const std::string sep = py_str(self_module("os").getattr("linesep"));
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i ? sep : "") + items[i];
    }
    // The folder is made when nothing else has made it (every file found outside the cache).
    Ref folder = Path(dest);
    folder.method("mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
    write_whole(fs_bytes(folder.method("joinpath", "LICENSES.txt")), new_str(text).utf8());  // UTF-8
}

}  // namespace

void init_archive(Module& m) {
    m.def("_safe_members", &safe_members, py::arg("names"), py::arg("dest"),
          "Refuses (WeightsError) the first archive entry name that would land outside dest.");
    m.def("_extract_archive", &extract_archive, py::arg("src"), py::arg("dest"), py::arg("spec"), py::arg("show"),
          "Unpacks a zip or tar archive into its folder under dest unless its stamp holds the archive's digest; "
          "one unpacking per folder at a time.");
    m.def("_write_notices", &write_notices, py::arg("module"), py::arg("files"), py::arg("dest"),
          "Writes LICENSES.txt into dest for every file that carries a licence.");
}

}  // namespace lorsa::weights
