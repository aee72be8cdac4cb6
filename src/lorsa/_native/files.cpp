// The one way to place a file (see files.hpp): temporary files with a random tag under a
// writer's lock, their sweep, the destination rules and the no-replace rename.
#include "lorsa/_native/files.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace lorsa::files {

namespace {

// The name parts below are used twice: temp_name builds with them and is_temp_name tests against
// them. Change one of them and temporary files left under the earlier form are no longer
// recognised, so no sweep removes them.
constexpr const char* kMark = ".lorsa-";
constexpr const char* kSuffix = ".part";
constexpr std::size_t kTagLen = 10;
constexpr std::size_t kNameMax = NAME_MAX;  // 255 bytes on every file system Linux mounts

const std::string& tag_alphabet() {
    static const std::string a = "abcdefghijklmnopqrstuvwxyz0123456789";
    return a;
}

// kTagLen random letters and digits from the system's random source.
std::string random_tag() {
    unsigned char raw[kTagLen];
    std::size_t got = 0;
    // getrandom may answer fewer bytes than asked, so the count is added up. An interrupted call
    // matches neither branch and simply goes round again.
    while (got < sizeof raw) {
        const ssize_t k = ::getrandom(raw + got, sizeof raw - got, 0);
        if (k > 0) {
            got += static_cast<std::size_t>(k);
        } else if (k < 0 && errno != EINTR) {
            // No random source at all: the clock and a counter still differ between tries.
            static std::atomic<unsigned> n{0};
            const auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
            // Starts at `got`, so bytes already drawn stay. The shift takes one byte of the 64-bit
            // clock value per position; i = 8 and 9 start again with its two lowest bytes, and the
            // counter keeps two tries within one clock tick apart.
            for (std::size_t i = got; i < sizeof raw; ++i) {
                raw[i] = static_cast<unsigned char>((t >> (8 * (i % 8))) ^ (n.fetch_add(1) * 131u) ^ (::getpid() >> i));
            }
            got = sizeof raw;
        }
    }
    std::string out(kTagLen, 'a');
    for (std::size_t i = 0; i < kTagLen; ++i) {
        // A byte of 37 gives 37 % 36 = 1, the letter b. The slight favour for the first four
        // letters (256 = 7 * 36 + 4) does not matter: create relies on O_EXCL, not on the tag, for
        // a name of its own.
        out[i] = tag_alphabet()[raw[i] % tag_alphabet().size()];
    }
    return out;
}

// ".<visible>.lorsa-<tag>.part" for final name `final_name`: the visible part is cut (at a
// character boundary of UTF-8 text) so that the whole name stays within NAME_MAX.
std::string temp_name(const std::string& final_name, const std::string& tag) {
    // The leading dot, mark, tag and suffix take 1 + 7 + 10 + 5 = 23 bytes, which leaves 232 of
    // 255 for the visible part.
    const std::size_t fixed = 1 + std::strlen(kMark) + kTagLen + std::strlen(kSuffix);
    std::string visible = final_name;
    if (visible.size() + fixed > kNameMax) {
        std::size_t cut = kNameMax - fixed;
        // visible[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
        // (10xxxxxx) the cut would split a character, so it moves back: for a three-byte character
        // at 231 to 233, the cut goes from 232 to 231 and the character is dropped whole. The
        // index is valid because the name is longer than `cut` here.
        while (cut > 0 && (static_cast<unsigned char>(visible[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        visible.resize(cut);
    }
    return "." + visible + kMark + tag + kSuffix;
}

// An interrupted close counts as done: Linux has released the number by then, and closing it again
// could hit a descriptor another thread has just opened. Setting -1 makes a second call do nothing
// and answer 0.
int close_fd(int& fd) {
    int err = 0;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        err = errno;
    }
    fd = -1;
    return err;
}

// The fsync of a file covers its contents, not its name. The entry made by a rename lives in the
// folder, which therefore needs a flush of its own to outlast a power cut.
int sync_folder(const std::string& dir) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return errno;
    }
    // Some file systems cannot sync a folder (EINVAL): the rename itself then stands as it is.
    const int err = ::fsync(dfd) == 0 || errno == EINVAL || errno == EROFS ? 0 : errno;
    ::close(dfd);
    return err;
}

}  // namespace

// Reads the whole list before it returns, so a caller may delete entries while it walks the
// result. "." and ".." are included.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".", so the answer can be opened as a folder in
// all three cases.
std::string folder_of(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
}

// A path that ends in a slash gives an empty name; callers that may get one strip it first, as
// product_lock_path does.
std::string name_of(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Compares device and inode. The open descriptor keeps the inode from being reused, so equal
// numbers mean the very same file. A failed look at either side counts as no.
bool names_file(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_temp_name(const std::string& name) {
    const std::size_t mark = std::strlen(kMark);
    const std::size_t suffix = std::strlen(kSuffix);
    // The fixed tail is 22 bytes and the leading dot makes 23, the shortest name accepted.
    // ".lorsa-abcdefghij.part" alone has 22 and is turned down.
    const std::size_t tail = mark + kTagLen + suffix;
    if (name.size() < tail + 1 || name[0] != '.') {
        return false;
    }
    // Measured from the end, because the visible part has no fixed length and may itself contain
    // the mark.
    const std::size_t at = name.size() - tail;
    if (name.compare(at, mark, kMark) != 0 || name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
        return false;
    }
    for (std::size_t i = at + mark; i < at + mark + kTagLen; ++i) {
        if (tag_alphabet().find(name[i]) == std::string::npos) {
            return false;
        }
    }
    return true;
}

std::string destination_refusal(const std::string& dest) {
    struct stat st {};
    // A failed lstat also gives no refusal; a missing file is the usual case, and place_file does
    // its own look and answers other errors as an errno.
    if (::lstat(dest.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        return "";
    }
    if (S_ISLNK(st.st_mode)) {
        return "it is a symbolic link, which is never written through or replaced - name the file it points "
               "to, or remove the link";
    }
    return S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file (a device, FIFO or socket)";
}

// ---------------------------------------------------------------------------
// TempFile
// ---------------------------------------------------------------------------

TempFile::~TempFile() { discard(); }

// The object can be used again: an unplaced earlier file is removed first, while a placed one
// stays and only its lock is let go. On success both descriptors are open, fd_ for writing and
// hold_ for the lock.
int TempFile::create(const std::string& dest, mode_t mode, bool sweep) {
    discard();
    dest_ = dest;
    placed_ = false;
    refusal_.clear();
    const std::string dir = folder_of(dest);
    if (sweep) {
        sweep_temporaries(dir);
    }
    // The temporary file must be in the destination's own folder, as a rename cannot cross file
    // systems. A bare "x" gets no prefix, whereas "./x" keeps its "./".
    const std::string prefix = dir == "." && dest.find('/') == std::string::npos ? "" : dir + "/";
    // Starts as EEXIST so that a hundred tries without a free name answer that error.
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err != 0; ++attempt) {
        const std::string candidate = prefix + temp_name(name_of(dest), random_tag());
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A sweep that took the lock of the new file first removes it: another name then.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_file(fd, candidate)) {
            ::close(fd);
            // The loop condition stops at 0, so a lost try must leave an error here for the next
            // name to be tried.
            err = EEXIST;
            continue;
        }
        // Written through a second descriptor: closing it answers late write errors while
        // the lock stays with the first until the file is placed or removed.
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // The file exists and is locked by now but no member records it, so discard would not find
        // it; it has to be removed here.
        if (fd_ < 0) {
            err = errno;
            ::unlink(candidate.c_str());
            ::close(fd);
            return err;
        }
        hold_ = fd;
        path_ = candidate;
        err = 0;
    }
    return err;
}

// The descriptor is closed even when the flush fails, and the flush error, being the earlier one,
// is answered. A second call answers 0 and flushes nothing, so a writer that closes before place
// decides here whether the contents are flushed.
int TempFile::close_writer(bool sync) {
    if (fd_ < 0) {
        return 0;
    }
    int err = 0;
    if (sync && ::fsync(fd_) != 0 && errno != EINVAL) {
        err = errno;
    }
    const int cerr = close_fd(fd_);
    return err != 0 ? err : cerr;
}

// The destination stays untouched up to the rename. An error before that leaves `from` in place
// for the caller to remove.
int place_file(int fd, const std::string& from, const std::string& dest, Existing how, std::string& refusal,
               bool sync) {
    refusal.clear();
    if (sync && ::fsync(fd) != 0 && errno != EINVAL) {
        return errno;
    }
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            refusal = destination_refusal(dest);
            if (refusal.empty()) {
                refusal = "it is not a regular file";  // it changed between the two looks
            }
            return S_ISDIR(st.st_mode) ? EISDIR : (S_ISLNK(st.st_mode) ? ELOOP : EEXIST);
        }
        // An early answer only. A file that appears at the destination after this look is caught
        // by rename_noreplace.
        if (how == Existing::keep) {
            return EEXIST;
        }
        // The replacement keeps the replaced file's permission bits.
        if (::fchmod(fd, st.st_mode & 07777) != 0) {
            return errno;
        }
    } else if (errno != ENOENT) {
        return errno;
    }
    // Without this check, the rename would put whatever now stands under the temporary name at the
    // destination.
    if (!names_file(fd, from)) {
        refusal = "its temporary file " + from + " was removed or replaced while it was written";
        return ESTALE;
    }
    int err = 0;
    // rename swaps the name in one step, so a reader that opens the destination gets the old file
    // or the new one, never a gap.
    if (how == Existing::replace) {
        err = ::rename(from.c_str(), dest.c_str()) == 0 ? 0 : errno;
    } else {
        err = rename_noreplace(from, dest);
    }
    if (err != 0) {
        return err;
    }
    // An error from here comes after the rename: the file already has its final name.
    return sync ? sync_folder(folder_of(dest)) : 0;
}

int TempFile::place(Existing how, bool sync) {
    refusal_.clear();
    if (hold_ < 0) {
        return EBADF;
    }
    // Closed before the rename, so that a late write error ends the placement while the
    // destination still has its earlier file.
    if (int err = close_writer(sync); err != 0) {
        return err;
    }
    // Called without sync so that a failed rename and a failed folder flush can be told apart.
    // After the rename placed_ is set first; a flush error is then answered with placed() true,
    // and discard leaves the file alone.
    const int err = place_file(hold_, path_, dest_, how, refusal_, false);
    if (err == 0) {
        placed_ = true;
        return sync ? sync_folder(folder_of(dest_)) : 0;
    }
    return err;
}

// Works until discard, since hold_ stays open after a placement. A file that the placement
// replaced does not come back. Afterwards the file counts as unplaced, so the destructor removes
// it unless it is placed again.
int TempFile::withdraw() {
    if (!placed_) {
        return 0;
    }
    // If another writer has put its own file there since, that one is left where it is.
    if (!names_file(hold_, dest_)) {
        return ESTALE;
    }
    if (::rename(dest_.c_str(), path_.c_str()) != 0) {
        return errno;
    }
    placed_ = false;
    return 0;
}

void TempFile::discard() {
    if (hold_ < 0) {
        close_fd(fd_);
        return;
    }
    close_fd(fd_);
    // Removed while the lock is still held, and only if the name still stands for this file, so
    // another file that took the name survives.
    if (!placed_ && names_file(hold_, path_)) {
        ::unlink(path_.c_str());
    }
    close_fd(hold_);  // lets go of the lock
}

[[noreturn]] void raise_os_text(int err, const std::string& text, const std::string& filename) {
    // OSError(errno, text, filename): the subclass for errno, its strerror the whole text.
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size()));
    if (name == nullptr) {
        throw pybind11::error_already_set();
    }
    // The N format hands the reference to `name` over to the tuple, also when building it fails,
    // so `name` is not released separately.
    PyObject* args = Py_BuildValue("(isN)", err, text.c_str(), name);
    if (args == nullptr) {
        throw pybind11::error_already_set();
    }
    // With a tuple as its value, the exception is made by calling OSError with the items, and
    // OSError picks the subclass: ENOENT becomes FileNotFoundError.
    PyErr_SetObject(PyExc_OSError, args);
    exit_safe([&] { Py_DECREF(args); });
    throw pybind11::error_already_set();
}

[[noreturn]] void raise_placement(int err, const std::string& refusal, const std::string& dest) {
    // EISDIR with "it is a folder" reads "cannot write it: it is a folder"; EEXIST without a
    // refusal gets the system's own text.
    raise_os_text(err, refusal.empty() ? std::string(std::strerror(err)) : "cannot write it: " + refusal, dest);
}

// ---------------------------------------------------------------------------
// Sweep
// ---------------------------------------------------------------------------

Swept sweep_temporaries(const std::string& folder, const std::set<std::string>* keep) {
    Swept out;
    for (const std::string& name : folder_names(folder)) {
        if (!is_temp_name(name) || (keep != nullptr && keep->count(name) > 0)) {
            continue;
        }
        const std::string path = folder + "/" + name;
        // O_NONBLOCK keeps the open from waiting on a FIFO that has such a name, and O_NOFOLLOW
        // makes a link fail and be passed over.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The order counts: a writer may place its file and let go between the open and the lock,
        // so the name is checked again after the lock is taken and before the unlink.
        struct stat st {};
        // Only a file whose lock this sweep holds goes: its writer is gone.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            names_file(fd, path) && ::unlink(path.c_str()) == 0) {
            ++out.files;
            // The link count was read before the unlink. With a second name, as during the
            // hard-link step of rename_noreplace, the data lives on and no space is freed.
            if (st.st_nlink == 1) {
                out.bytes += static_cast<long long>(st.st_size);
            }
        }
        ::close(fd);
    }
    return out;
}

bool temp_in_use(const std::string& path) {
    if (!is_temp_name(name_of(path))) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A shared try fails only against an exclusive holder, so two callers looking at once do not
    // take each other for a writer.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// ---------------------------------------------------------------------------
// FolderLock and the no-replace rename
// ---------------------------------------------------------------------------

FolderLock::~FolderLock() { close_fd(fd_); }

// An object that already holds a lock answers 0 without looking at `folder`, so use one object per
// folder.
int FolderLock::try_for(const std::string& folder, int ms) {
    if (fd_ >= 0) {
        return 0;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Opened afresh on each try, because a flock belongs to the folder that was opened and not
        // to its path.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat a {};
            struct stat b {};
            if (::fstat(fd, &a) == 0 && ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
                fd_ = fd;
                return 0;
            }
            ::close(fd);  // the folder was replaced meanwhile: the lock goes to the new one
            continue;
        }
        const int e = errno;
        ::close(fd);
        if (e != EWOULDBLOCK && e != EINTR) {
            return e;
        }
        // Checked after a failed try, so `ms` of 0 still makes one try. The wait can run over by
        // about one nap.
        if (std::chrono::steady_clock::now() >= until) {
            return EWOULDBLOCK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int rename_noreplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // These three mean that the kernel or the file system does not offer the flag, and the
    // fallback follows. Other errors, EEXIST among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
#endif
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        // link fails on a taken name in one step, which a look followed by a rename could not
        // ensure. For a moment the file has both names.
        if (::link(from.c_str(), to.c_str()) != 0) {
            return errno;
        }
        ::unlink(from.c_str());
        return 0;
    }
    FolderLock lock;
    int err;
    // Each round waits up to a second and there is no limit on rounds, so this blocks for as long
    // as another holds the folder.
    while ((err = lock.try_for(folder_of(to), 1000)) == EWOULDBLOCK) {
    }
    if (err != 0) {
        return err;
    }
    // A plain rename would replace an empty folder at `to` without an error, hence the look first,
    // under the lock.
    if (::lstat(to.c_str(), &st) == 0) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// The locks of a product folder
// ---------------------------------------------------------------------------

std::string product_lock_path(const std::string& product_dir, ProductLockKind kind) {
    // With the slash left on, name_of would be empty: "/a/products/p1/" must give the same lock
    // file as "/a/products/p1".
    std::string dir = product_dir;
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    // <artifacts>/products/<id> -> <artifacts>/.lorsa-locks/products/<id>.lock
    const std::string products = folder_of(dir);
    return folder_of(products) + "/" + kLocksDirName + "/" + name_of(products) + "/" + name_of(dir) +
           (kind == ProductLockKind::run ? ".run" : ".lock");
}

// A held object answers 0 without comparing product, kind or mode. It does not turn a shared hold
// into an exclusive one: release it first.
int ProductLock::try_take(const std::string& product_dir, ProductLockKind kind, bool shared) {
    if (fd_ >= 0) {
        return 0;
    }
    // Set before the open, so that raise_lock_error can name the file when the open fails.
    path_ = product_lock_path(product_dir, kind);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        // The error code is not looked at because the second open fails as well if the folder
        // could not be made, and its errno is the answer.
        std::filesystem::create_directories(folder_of(path_), ec);
        fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        return errno;
    }
    int rc;
    while ((rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        // Saved first, since close may change errno and take depends on seeing EWOULDBLOCK.
        const int err = errno;
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int ProductLock::take(const std::string& product_dir, ProductLockKind kind, bool shared, long long timeout_ms,
                      const std::function<bool()>& stopped) {
    const auto start = std::chrono::steady_clock::now();
    // Short naps at first (a record append holds the lock for a few milliseconds), longer
    // ones behind a long holder (an import putting a product in place).
    int nap_ms = 1;
    for (;;) {
        const int err = try_take(product_dir, kind, shared);
        if (err != EWOULDBLOCK) {
            return err;
        }
        // Asked before the time limit is checked, so a stop wins when both are due. A limit of 0
        // still gets the one try above.
        if (stopped && stopped()) {
            return ECANCELED;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (timeout_ms >= 0 && waited >= timeout_ms) {
            return ETIMEDOUT;
        }
        long long nap = nap_ms;
        if (timeout_ms >= 0) {
            // The last nap is cut to the time left: with a limit of 10 ms, 7 waited and a nap of
            // 8, it sleeps 3.
            nap = std::max<long long>(1, std::min<long long>(nap, timeout_ms - waited));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(nap));
        // The naps run 1, 2, 4, 8, 16 and then 20 ms.
        nap_ms = std::min(nap_ms * 2, 20);
    }
}

// path_ keeps its value, and the object can take another lock afterwards.
void ProductLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        close_fd(fd_);
    }
}

// Searches backwards, so a long file with a line break near its end costs one read. pread leaves
// the file offset alone. For "abc\ndef\ngh" with size 10 the last break is at offset 7 and the
// answer is 8.
long long whole_lines_end(int fd, long long size) {
    char buf[4096];
    long long end = size;
    while (end > 0) {
        // A size of 5000 without breaks is read as 904 to 5000, then 0 to 904.
        const long long from = std::max<long long>(0, end - static_cast<long long>(sizeof buf));
        const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - from), from);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != end - from) {
            if (n >= 0) {
                errno = EIO;  // shorter than fstat said, under the lock: not ours to judge
            }
            return -1;
        }
        for (ssize_t i = n; i > 0; --i) {
            if (buf[i - 1] == '\n') {
                return from + i;
            }
        }
        end = from;
    }
    return 0;
}

bool run_holds(const std::string& product_dir, int& err) {
    // Only looked at: a run makes the file when it takes its hold.
    const std::string path = product_lock_path(product_dir, ProductLockKind::run);
    err = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno == ENOENT ? 0 : errno;
        return false;
    }
    int rc;
    // Tried exclusively because runs hold the file shared: a shared try would succeed beside them
    // and show nothing.
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    // Any other failure leaves the question open: the answer is false, and only `err` tells that
    // from a sure no.
    if (rc != 0 && !held) {
        err = errno;
    }
    ::close(fd);  // lets go of the lock when this look took it
    return held;
}

// A timeout of 0.5 becomes 500 ms. NaN means no limit too, as its comparison with 9.2e18 is false.
// Errors other than EWOULDBLOCK on the first try are raised at once, without a wait.
void take_with_gil(ProductLock& lock, const std::string& product_dir, ProductLockKind kind, bool shared,
                   double timeout_s) {
    int err = lock.try_take(product_dir, kind, shared);
    if (err == EWOULDBLOCK) {
        // No limit for a negative time, or one past what a count of milliseconds holds.
        const long long ms = timeout_s < 0 || !(timeout_s * 1000.0 < 9.2e18) ? -1 : static_cast<long long>(timeout_s * 1000.0);
        GilRelease nogil;
        SignalPoll watch;
        err = lock.take(product_dir, kind, shared, ms, [&watch] { return watch(); });
    }
    if (err != 0) {
        raise_lock_error(err, lock, product_dir, timeout_s);
    }
}

[[noreturn]] void raise_lock_error(int err, const ProductLock& lock, const std::string& product_dir,
                                   double timeout_s) {
    if (err == ECANCELED) {
        throw pybind11::error_already_set();  // the signal handler's error (Ctrl+C) is set
    }
    // The path is empty if the object never tried a lock; the write lock's file is named then.
    const std::string path = lock.path().empty() ? product_lock_path(product_dir, ProductLockKind::write) : lock.path();
    if (err == ETIMEDOUT) {
        std::string dir = product_dir;
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        const std::string name = name_of(dir);
        PyObject* id = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        // `file` is null when either conversion failed, so one test covers both, and `id` may be
        // null when it is released.
        PyObject* file = id == nullptr ? nullptr : PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
        if (file == nullptr) {
            exit_safe([&] { Py_XDECREF(id); });
            throw pybind11::error_already_set();
        }
        char secs[32];
        // Formatted beforehand because PyErr_Format has no conversion for floating-point numbers.
        std::snprintf(secs, sizeof secs, "%g", timeout_s);
        PyErr_Format(PyExc_TimeoutError,
                     "product '%U' is busy: another import, teach or record append held its lock (%U) for "
                     "all of %s s - try again once it is done",
                     id, file, secs);
        exit_safe([&] {
            Py_DECREF(id);
            Py_DECREF(file);
        });
        throw pybind11::error_already_set();
    }
    raise_os_error(err, path);
}

}  // namespace lorsa::files
