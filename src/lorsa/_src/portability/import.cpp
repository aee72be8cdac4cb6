// Product packages: import. A package is extracted into a staging folder beside the
// product, every file checked against the manifest, and only then put in place of the
// product folder, so that the folder holds either the earlier product or the new one.
#include "lorsa/_src/portability/impl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace lorsa::portability {

namespace fs = std::filesystem;

namespace {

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
                           std::string& hexsum, std::string& why, SignalPoll* watch) {
    if (int err = make_parents(out); err != 0) {
        job.fail_os(err, out);
        return EntryOutcome::Failed;
    }
    // The staging folder is this import's alone; a name met twice is written anew, and never
    // through what stands there.
    ::unlink(out.c_str());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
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
            // Ctrl+C, or another worker's failure, ends a large entry between two blocks.
            if (watch != nullptr && (*watch)()) {
                job.failed = true;
            }
            if (job.failed.load()) {
                ok = false;
                break;
            }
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
        switch (extract_entry(r, e, out, job, job.sha[i], job.damage[i], watch)) {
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

// Extracts the package at `archive_path`, whose entries are `order` (their names as
// stored, in archive order), into `staging`, each name to its landing place in `where`.
void extract(const std::string& archive_path, const std::vector<std::string>& order, const std::string& staging,
             const std::map<std::string, std::string>& where, Extracted& x, SignalPoll& watch) {
    // Entry i of the archive is order[i]: the plan is laid over the archive's own order.
    ExtractJob job(order.size());
    {
        std::map<std::string, size_t> last;  // landing place -> last entry that writes it
        for (size_t i = 0; i < order.size(); ++i) {
            auto it = where.find(order[i]);
            if (it != where.end() && !it->second.empty()) {
                job.rel[i] = it->second;
                last[it->second] = i;
            }
        }
        for (size_t i = 0; i < order.size(); ++i) {
            if (!job.rel[i].empty() && last[job.rel[i]] != i) {
                job.rel[i].clear();  // a later entry of the same name replaces it
            }
        }
    }
    job.archive_path = archive_path;
    job.staging = staging;
    size_t work = 0;
    for (const auto& r : job.rel) {
        work += r.empty() ? 0 : 1;
    }
    const size_t hw = usable_cores();
    const size_t n = std::max<size_t>(1, std::min<size_t>({hw, kMaxWorkers, work}));
    std::vector<std::thread> threads;
    std::mutex mu;
    std::condition_variable cv;
    size_t running = n - 1;
    for (size_t k = 1; k < n; ++k) {
        threads.emplace_back([&] {
            extract_worker(job, nullptr);
            {
                std::lock_guard lk(mu);
                --running;
            }
            cv.notify_all();
        });
    }
    extract_worker(job, &watch);
    {
        // The other workers may still be inflating large entries: Ctrl+C stops them too.
        std::unique_lock lk(mu);
        while (!cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return running == 0; })) {
            lk.unlock();
            if (watch()) {
                job.failed = true;
            }
            lk.lock();
        }
    }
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
        if (!job.damage[i].empty()) {
            if (x.damaged.empty()) {
                x.damage_why = job.damage[i];
            }
            x.damaged.push_back(order[i]);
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

// An import's hold on one of its work folders: the folder's exclusive lock, which tells a
// sweep of work folders that its importer is still at work (in any process namespace).
struct FolderHold {
    int fd = -1;
    // 0 once held; EWOULDBLOCK when a sweep holds it (unless `wait`), or the errno met.
    int take(const std::string& folder, bool wait) {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        int rc;
        while ((rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0 || !names_file(fd, folder)) {
            const int err = rc != 0 ? errno : ENOENT;
            release();
            return err;
        }
        return 0;
    }
    void release() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~FolderHold() { release(); }
};

// Puts the checked staging folder in place of the product folder `target`. Without `force`
// that is one rename that neither merges nor replaces: an empty folder there is taken
// away first, and anything standing there by the time of the rename (another import's
// product) gives EEXIST. With `force`, where there is no product (or an empty folder)
// that is one rename too; otherwise the earlier product is moved aside (to `aside_stem`
// and a number, held in `old_hold`, named in `aside`), the new one in; the caller removes
// the earlier one then. The product folder holds either the earlier product whole or the
// new one, also when a step fails or the process is killed (paths.sweep_work_folders then
// puts an earlier product left aside back). Answers 0 or the errno at `where`.
int put_in_place(const std::string& staging, const std::string& target, const std::string& aside_stem, bool force,
                 FolderHold& old_hold, std::string& aside, std::string& where) {
    struct stat st {};
    where = target;
    if (!force) {
        ::rmdir(target.c_str());  // only ever removes an empty folder
        return rename_noreplace(staging, target);
    }
    if (::lstat(target.c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) == 0)) {
        return ::rename(staging.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    // The earlier product is held under its folder's lock while it stands aside, so that a
    // sweep of work folders (paths.sweep_work_folders) leaves it to this import.
    if (S_ISDIR(st.st_mode)) {
        if (int err = old_hold.take(target, true); err != 0) {
            return err;
        }
        if (int err = keep_old_files(target, staging, "", where); err != 0) {
            return err;
        }
    }
    struct stat probe {};
    for (unsigned n = 0; aside.empty() || ::lstat(aside.c_str(), &probe) == 0; ++n) {
        aside = aside_stem + std::to_string(n);
    }
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        aside.clear();
        return err;
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::rename(aside.c_str(), target.c_str());
        aside.clear();
        return err;
    }
    return 0;
}

// Whether `dir` is a folder with something in it, or something other than a folder.
bool taken(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        return true;
    }
    for (const std::string& n : folder_names(dir)) {
        if (n != "." && n != "..") {
            return true;
        }
    }
    return false;
}

// The name the package's history takes in the product's logs/imported folder: the package
// file's name without its extension (cut to leave room), "-" and the UTC time of the import.
std::string history_name(const std::string& archive_path) {
    std::string stem = name_of(archive_path);
    if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
        stem.resize(dot);
    }
    if (stem.size() > 200) {
        size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a UTF-8 character
        }
        stem.resize(cut);
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stem + "-" + stamp;
}

// Moves the package's history (the staging folder's `logs`) to `logs`/imported/<name> in the
// staging folder, under a name that the earlier product `target` does not use there yet
// (`name`, else `name`-2, -3, ...): this machine's history then stays the product's, with
// the package's beside it. `placed` is where it went (relative); nothing when the package
// holds no history. 0 or the errno at `where`.
int history_beside(const std::string& staging, const std::string& target, const std::string& logs,
                   const std::string& name, std::string& placed, std::string& where) {
    const std::string from = staging + "/" + logs;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : (where = from, errno);
    }
    const std::string imported = logs + "/imported";
    std::string chosen;
    for (int n = 1; chosen.empty(); ++n) {
        const std::string cand = n == 1 ? name : name + "-" + std::to_string(n);
        if (::lstat((target + "/" + imported + "/" + cand).c_str(), &st) != 0) {
            chosen = cand;
        } else if (n > 10000) {
            where = target + "/" + imported;
            return EEXIST;
        }
    }
    std::string park;
    for (int n = 0;; ++n) {
        park = staging + "/.lorsa-history-" + std::to_string(n);
        const int err = rename_noreplace(from, park);
        if (err == 0) {
            break;
        }
        if (err != EEXIST || n > 10000) {
            where = from;
            return err;
        }
    }
    for (const std::string& dir : {from, staging + "/" + imported}) {
        if (::mkdir(dir.c_str(), 0777) != 0) {
            where = dir;
            return errno;
        }
    }
    placed = imported + "/" + chosen;
    if (::rename(park.c_str(), (staging + "/" + placed).c_str()) != 0) {
        where = staging + "/" + placed;
        return errno;
    }
    return 0;
}

// Where entry `name` lands below the resolved product folder `base`: false when it would
// land outside it; `rel` is its path relative to `base` ("" for `base` itself). The guard of
// every archive entry of the package: links on disk are followed one component at a time, as
// the file system will follow them (below a folder that does not exist yet nothing is a link,
// so the name's own parent-folder steps decide).
bool landing(const std::string& base, const std::string& name, std::string& rel) {
    const std::string target = archive_paths::resolve_below(base, name, nullptr, nullptr);
    if (target == base) {
        rel.clear();
        return true;
    }
    if (!archive_paths::inside(base, target)) {
        return false;
    }
    rel = target.substr(base == "/" ? 1 : base.size() + 1);
    return true;
}

}  // namespace

Ref import_product(Ref archive, Ref product_id, Ref force_obj, Ref root) {
    const NativeWork work;  // the drain at exit waits for the unpacking and its workers
    Ref manifest = pycall_method(self(), "peek", archive);
    const std::string manifest_name = py_str(attr_of(self(), "MANIFEST_NAME"));
    Ref fmt = pycall_method(manifest, "get", "format");
    Ref want = attr_of(self(), "FORMAT_VERSION");
    if (!py_equal(fmt, want)) {
        Ref made = pycall_method(manifest, "get", "lorsa", "?");
        portability_error("unsupported package format " + py_repr(fmt) + " (this lorsa reads " + py_str(want) + ")." +
                          kIndent + "The package was made by lorsa " + py_str(made));
    }
    pycall_method(self(), "_check_version", archive);
    const bool own_id = !truthy(product_id);
    if (own_id && !cast_to<bool>(pycall_method(manifest, "__contains__", "product_id"))) {
        refuse_manifest(archive, "its " + manifest_name + " names no product_id; import it with a product id");
    }
    Ref pid = own_id ? Ref(item_of(manifest, "product_id")) : product_id;
    check_id_text(pid);
    Ref files = pycall_method(manifest, "get", "files");
    if (!files.is_dict()) {
        refuse_manifest(archive, "its " + manifest_name + " has no files map");
    }
    Ref paths = self_module("lorsa.paths");
    Ref pdir;
    if (auto err = caught<PyError>([&] { pdir = pycall_method(paths, "product_dir", pid, root); })) {
        // An id that cannot be a folder name (it may come from the package) is refused
        // with the path rules' own words.
        if (!err->matches(PyExc_ValueError)) {
            throw std::move(*err);
        }
        raise_from(*err, attr_of(self(), "PortabilityError"), py_str(error_value(*err)));
    }
    const bool force = truth(force_obj);
    auto refuse_existing = [&] {
        portability_error("product '" + py_str(pid) + "' already exists here: " + py_str(pdir) + kIndent +
                          "replace it (--force), or import it under a different id (--as <id>)");
    };
    // A product whose run is active is left as it is: looked at now, and again under the
    // product's lock right before the product is put in place.
    const std::string pdir_s = fs_bytes(pdir);
    auto refuse_running = [&] {
        int err = 0;
        const bool active = files::run_holds(pdir_s, err);
        if (err != 0) {
            raise_os_error(err, files::product_lock_path(pdir_s, files::ProductLockKind::run));
        }
        if (active) {
            portability_error("product '" + py_str(pid) + "' is not replaced: its run is active - stop the run first, "
                              "then import again");
        }
    };
    refuse_running();
    if (cast_to<bool>(pycall_method(pdir, "exists")) && !force) {
        bool any = false;
        if (cast_to<bool>(pycall_method(pdir, "is_dir"))) {
            const Ref it = pycall_method(pdir, "iterdir").iter();
            any = static_cast<bool>(it.next());
        } else {
            any = true;
        }
        if (any) {
            refuse_existing();
        }
    }

    const std::string apath = fs_bytes(archive);
    std::vector<std::string> order;  // every entry's name, in archive order
    std::vector<std::string> names;  // those to extract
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
        for (const std::string& n : all) {
            if (n != manifest_name) {
                names.push_back(n);
            }
        }
        order.swap(all);
    }

    // Where each entry lands, with links followed as the file system would follow them.
    Ref resolved_dir = pycall_method(pdir, "resolve");
    const std::string base = fs_bytes(resolved_dir);
    std::map<std::string, std::string> where;
    for (const std::string& n : names) {
        std::string rel;
        if (!landing(base, n, rel)) {
            portability_error("package entry escapes the product folder: " + py_repr(new_str(n)));
        }
        where[n] = rel;
    }
    const std::string def_name = py_str(attr_of(paths, "PRODUCT_DEF_FILENAME"));
    const std::string logs_name = py_str(attr_of(paths, "LOGS_DIRNAME"));
    if (std::none_of(where.begin(), where.end(), [&](const auto& kv) { return kv.second == def_name; })) {
        refuse_manifest(archive, "it holds no product definition (" + def_name + ")" + kIndent +
                                     "export the product again where it was made");
    }
    std::set<std::string> have(names.begin(), names.end());
    List missing = new_list();
    for (const Ref& k : files.elements()) {
        if (!have.count(py_str(k))) {
            missing.append(k);
        }
    }
    if (py_len(missing) > 0) {
        pycall_method(missing, "sort");
        const List first = new_list();
        for (std::size_t i = 0; i < missing.size() && i < 3; ++i) {
            first.append(missing.at(i));
        }
        portability_error("package is incomplete - " + std::to_string(py_len(missing)) +
                          " file(s) listed but not present: " + py_str(pycall_method(new_str(", "), "join", first)));
    }

    // Extract beside the product, check, and only then move into place.
    Ref parent = attr_of(resolved_dir, "parent");
    pycall_method(parent, "mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
    // What imports ended by a crash left beside the products goes first.
    pycall_method(paths, "sweep_work_folders", parent);
    const std::string target = fs_bytes(resolved_dir);
    // Work folders are named as paths.sweep_work_folders knows them.
    const std::string work_stem = fs_bytes(parent) + "/." + fs_bytes(attr_of(resolved_dir, "name"));
    const std::string own = std::to_string(::getpid()) + "-";
    // Made like any folder (mode from the umask), as it becomes the product folder.
    // Held under its lock from the start: a sweep takes only folders whose lock it gets.
    std::string staging;
    FolderHold staging_hold;
    {
        int err = 0;
        for (unsigned n = 0;; ++n) {
            staging = work_stem + ".import-" + own + std::to_string(n);
            if (::mkdir(staging.c_str(), 0777) == 0) {
                // A sweep that took the new folder first removes it: another name then.
                if (staging_hold.take(staging, false) == 0) {
                    break;
                }
                continue;
            }
            err = errno;
            if (err != EEXIST || n > 10000) {
                raise_os_error(err, staging);
            }
        }
    }
    SignalPoll watch;
    bool placed = false;
    std::optional<PyError> failure = caught<PyError>([&] {
        Extracted x;
        {
            GilRelease nogil;
            extract(apath, order, staging, where, x, watch);
        }
        if (watch.raised()) {
            throw PyError();  // Ctrl+C
        }
        if (!x.bad_zip.empty()) {
            refuse_unreadable(archive, x.bad_zip);
        }
        if (x.err != 0) {
            raise_os_error(x.err, x.err_path);
        }
        List bad = new_list();
        long long bad_count = 0;
        for (const Ref& item : pycall_method(files, "items").elements()) {
            const Ref key = item.item(0LL);
            const Ref info = item.item(1LL);
            // A member without a digest cannot be verified: it counts as bad.
            Ref expect = info.is_dict() ? pycall_method(info, "get", "sha256") : none();
            // The file as it will stand in the product folder (every listed file is an
            // entry of the package, checked above).
            auto w = where.find(py_str(key));
            const std::string rel = w != where.end() ? w->second : std::string();
            bool ok = false;
            auto found = x.sha.find(rel);
            if (!rel.empty() && found != x.sha.end()) {
                ok = py_equal(new_str(found->second), expect);
            }
            if (!ok) {
                ++bad_count;
                if (py_len(bad) < 3) {
                    bad.append(key);
                }
            }
        }
        // Entries the reader found damaged that the manifest does not list are bad too:
        // nothing damaged is put in place.
        for (const std::string& n : x.damaged) {
            const Str name = new_str(n);
            if (!cast_to<bool>(pycall_method(files, "__contains__", name))) {
                ++bad_count;
                if (py_len(bad) < 3) {
                    bad.append(name);
                }
            }
        }
        if (bad_count > 0) {
            const std::string msg = std::to_string(bad_count) + " file(s) did not survive the transfer: " +
                                    py_str(pycall_method(new_str(", "), "join", bad)) + kIndent +
                                    "copy the package again - it was damaged on the way";
            if (!x.damaged.empty()) {
                raise_with_cause(attr_of(self(), "PortabilityError"), msg, bad_zip(), x.damage_why);
            }
            portability_error(msg);
        }
        check_definition(fs_text(staging + "/" + def_name), py_str(fs_text(apath)) + " (" + def_name + ")",
                         "fix it where the package was made and export it again");
        // The last step under the product's lock, which the record store holds while it places
        // pictures and writes a line: nothing written meanwhile is left behind in the earlier
        // folder. An import that waited here works on the product as it stands now.
        files::ProductLock product_lock;
        files::take_with_gil(product_lock, pdir_s, files::ProductLockKind::write, false, -1.0);
        refuse_running();
        const bool exists_now = taken(target);
        if (exists_now && !force) {
            refuse_existing();  // another import put its product there meanwhile
        }
        {
            // The landing places were worked out before the wait: another import may have put
            // a product with other links in place meanwhile.
            for (const auto& [n, rel] : where) {
                std::string again;
                if (!landing(base, n, again) || again != rel) {
                    portability_error("another import replaced product '" + py_str(pid) + "' while this one was unpacked: " +
                                      py_str(pdir) + kIndent + "import the package again");
                }
            }
        }
        int err = 0;
        std::string err_path;
        FolderHold old_hold;
        std::string aside;
        {
            GilRelease nogil;
            if (exists_now) {
                // This machine's history stays the product's; the package's goes beside it.
                std::string history_rel;
                err = history_beside(staging, target, logs_name, history_name(apath), history_rel, err_path);
            }
            if (err == 0) {
                err = put_in_place(staging, target, work_stem + ".replaced-" + own, force, old_hold, aside, err_path);
            }
        }
        product_lock.release();
        if (err == EEXIST && !force) {
            refuse_existing();  // another import put its product there meanwhile
        }
        if (err != 0) {
            raise_os_error(err, err_path);
        }
        placed = true;
        if (!aside.empty()) {
            GilRelease nogil;
            remove_tree(aside);
        }
    });
    if (!placed) {
        GilRelease nogil;
        remove_tree(staging);
    }
    staging_hold.FolderHold::release();  // the folder's hold, not a Python object's
    if (failure) {
        throw std::move(*failure);
    }
    // The import is complete: a Ctrl+C that came during its last step (the earlier product's
    // removal) is taken here, so the caller reports what happened - the product is in place.
    if (auto sig = caught<PyError>([] { check_interrupts(); })) {
        if (!sig->matches(PyExc_KeyboardInterrupt)) {
            throw std::move(*sig);
        }
    }
    return pdir;
}

}  // namespace lorsa::portability
