// Verified file transfer: SHA-256, verification against the manifest, source order, the
// mirror address, whole and resumable placing, split parts and the progress line.
//
// A file takes its final name only after its length and digest match, by one atomic rename.
// The digest is computed while the bytes are written (one pass over the data); a kept head
// of a resumed transfer is hashed once from disk before the new bytes are appended.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lorsa/_native/files.hpp"
#include "lorsa/_src/weights/impl.hpp"
#include "lorsa/_src/weights/stream.hpp"

namespace lorsa::weights {

namespace {

// Removing or closing a file of gigabytes can take a while: never with the GIL held.
int unlink_nogil(const std::string& path) {
    GilRelease nogil;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

void unlink_quiet(const std::string& path) { unlink_nogil(path); }


// The last path component of a path, as text.
std::string name_of(const Ref& path) { return py_str(Path(path).getattr("name")); }

Str display_of(const std::string& bytes) { return Str(self_module("os").method("fsdecode", new_bytes(bytes))); }

using files::names_file;

// Opens `path` (creating it) and takes its exclusive lock without waiting: 0 with the
// descriptor in `fd_out`, EWOULDBLOCK while another writer holds it, or the errno met.
// The lock belongs to the file the name stands for once it is held (not to one that was
// renamed or removed meanwhile).
int lock_file(const std::string& path, int flags, int& fd_out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && (flags & O_EXCL)) {
                return EEXIST;
            }
            return errno;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            // A new file already locked is being removed by someone else: another name then.
            return (flags & O_EXCL) ? EEXIST : err;
        }
        if (names_file(fd, path)) {
            fd_out = fd;
            return 0;
        }
        ::close(fd);
        if (flags & O_EXCL) {
            return EEXIST;  // our new file was taken away: the caller picks another name
        }
    }
    return EAGAIN;
}

}  // namespace

// ---------------------------------------------------------------------------
// A writer's own temporary file
// ---------------------------------------------------------------------------

WriterFile::WriterFile(const std::string& target) : target_(target) {
    int err;
    {
        GilRelease nogil;
        err = file_.create(target);
    }
    if (err != 0) {
        // A folder removed under a writer (a purge while a download ran) is said as such.
        files::raise_placement(err, err == ENOENT ? "its folder was removed meanwhile" : "", target);
    }
}

WriterFile::~WriterFile() {
    GilRelease nogil;  // removing a file of gigabytes takes a while
    file_.discard();
}

Str WriterFile::display() const { return display_of(file_.path()); }

void WriterFile::close_writer() {
    int err;
    {
        GilRelease nogil;
        err = file_.close_writer();
    }
    if (err != 0) {
        files::raise_placement(err, "", target_);
    }
}

void WriterFile::rename_to() {
    int err;
    {
        GilRelease nogil;
        err = file_.place(files::Existing::replace);
    }
    if (err != 0) {
        files::raise_placement(err, file_.refusal(), target_);
    }
}

// ---------------------------------------------------------------------------
// A folder's exclusive lock
// ---------------------------------------------------------------------------

FolderLock::FolderLock(const std::string& folder) {
    int err = 0;
    run_interruptible([&] { return (err = lock_.try_for(folder, 200)) != EWOULDBLOCK; });
    if (err != 0) {
        raise_os(err, display_of(folder));
    }
}

void remove_stale_temporaries(const std::string& folder, const std::set<std::string>& keep) {
    files::sweep_temporaries(folder, &keep);
}

// Feeds `fd` from its current position into `h` (GIL released by the caller): at most `limit`
// bytes (all when negative), until `stop` is set, or until `until` has passed. Answers 0 or
// the errno of a failed read; `at_end` tells whether the data (or the limit) was reached.
int hash_fd(int fd, Sha256& h, size_t chunk, long long limit, bool* at_end = nullptr,
            const std::atomic<bool>* stop = nullptr,
            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    std::unique_ptr<char[]> buf(new char[chunk]);
    if (at_end) {
        *at_end = false;
    }
    for (;;) {
        const size_t want = limit < 0 ? chunk : static_cast<size_t>(std::min<long long>(limit, static_cast<long long>(chunk)));
        if (want == 0) {
            break;
        }
        if ((stop && stop->load()) || std::chrono::steady_clock::now() >= until) {
            return 0;
        }
        const ssize_t r = ::read(fd, buf.get(), want);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (r == 0) {
            break;
        }
        h.update(buf.get(), static_cast<size_t>(r));
        if (limit >= 0) {
            limit -= r;
        }
    }
    if (at_end) {
        *at_end = true;
    }
    return 0;
}

std::string sha256_file(const Ref& path, size_t chunk) {
    const std::string p = fs_bytes(path);
    int fd;
    int err = 0;
    {
        GilRelease nogil;
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        raise_os(err, new_str(py_str(path)));
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    Sha256 h;
    // Hashed in slices so that Ctrl+C is seen between them, whatever the file's size.
    run_interruptible([&] {
        bool at_end = false;
        err = hash_fd(fd, h, chunk, -1, &at_end, nullptr,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        return err != 0 || at_end;
    });
    if (err != 0) {
        raise_os(err, new_str(py_str(path)));
    }
    return h.hexdigest();
}

void check_against(const Ref& path, const std::string& digest_or_empty, const Ref& expected, const Ref& size) {
    const std::string name = name_of(path);
    if (!size.is_none()) {
        struct stat st {};
        if (::stat(fs_bytes(path).c_str(), &st) != 0) {
            const int err = errno;  // before the file name is made
            raise_os(err, new_str(py_str(path)));
        }
        const long long want = py_int(size);
        if (static_cast<long long>(st.st_size) != want) {
            checksum_mismatch(name + ": size " + std::to_string(static_cast<long long>(st.st_size)) +
                              " != expected " + std::to_string(want));
        }
    }
    const std::string got = digest_or_empty.empty() ? sha256_file(path, kBlock) : digest_or_empty;
    const std::string want = expected.is_none() ? std::string() : py_str(expected);
    if (got != want) {
        // Digest heads for the message, cut by characters as Python slices text.
        const std::string want_head = text_head(want, 16);
        checksum_mismatch(name + ": sha256 " + got.substr(0, 16) + "\u2026 != expected " + want_head + "\u2026");
    }
}

namespace {

void verify(const Ref& path, const Ref& expected, const Ref& size) { check_against(path, "", expected, size); }

// ---------------------------------------------------------------------------
// Sources and the mirror address
// ---------------------------------------------------------------------------

// Default mirror location: the release host; repo, "/releases/download/", tag and name follow.
constexpr const char* kReleaseHost = "https://github.com/";

std::string url(const Ref& repo, const Ref& tag, const Ref& name) {
    Ref env = self_module("os").getattr("environ").method("get", "LORSA_WEIGHTS_BASE_URL");
    if (!env.is_none() && env.len() > 0) {
        std::string base = py_str(env);
        const std::string scheme = scheme_of(base);
        if (scheme != "http" && scheme != "https" && scheme != "file") {
            weights_error("LORSA_WEIGHTS_BASE_URL must be an http://, https:// or file:// address, not " +
                          quoted(mask_password(base)));
        }
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        return base + "/" + py_str(name);
    }
    return std::string(kReleaseHost) + py_str(repo) + "/releases/download/" + py_str(tag) + "/" + py_str(name);
}

List sources(const Ref& repo, const Ref& tag, const Ref& name, const Ref& meta, bool mirror_first) {
    Str mirror = new_str(py_str(call("_url", repo, tag, name)));
    Ref origin = meta.method("get", "origin");
    List out = new_list();
    if (!truthy(origin)) {
        out.append(mirror);
        return out;
    }
    if (mirror_first) {
        out.append(mirror);
        out.append(origin);
    } else {
        out.append(origin);
        out.append(mirror);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Progress line
// ---------------------------------------------------------------------------

Ref progress(const Ref& name) {
    Ref err = self_module("sys").getattr("stderr");
    Ref answer = err.is_none() ? Ref() : call_or_empty(err, "isatty");
    const bool tty = answer && truthy(answer);
    if (!tty) {
        return function_of([](const Ref&, const Ref&) {}, py::arg("done"), py::arg("total"));
    }
    const std::string label = py_str(name);
    return function_of(
        [label](const Ref& done, const Ref& total) {
            const double d = py_float(done);
            const double t = py_float(total);
            const double pct = t != 0.0 ? d / t * 100.0 : 0.0;
            char figures[128];
            std::snprintf(figures, sizeof figures, "%7.1f / %.1fMB  %5.1f%%", d / 1048576.0, t / 1048576.0, pct);
            err_write("\r  " + label + "  " + figures);
        },
        py::arg("done"), py::arg("total"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Copying a stream into a file
// ---------------------------------------------------------------------------

// The copy runs as a small pipeline: the caller reads block i+1 (network, disk or a
// Python stream) while one helper thread writes block i and another adds it to the
// digest. The helpers are plain C++ and never touch Python. A ring of a few 1 MiB buffers
// keeps memory flat whatever the file size; every block read is written, in order, before
// the pipeline ends, also when the read that follows it fails. A caller confined to one
// core writes and hashes each block itself as it submits it: there the helpers could only
// take turns with it.
class CopyPipe {
public:
    // `head_fd`, when open, is hashed first (by the hashing helper, beside the transfer): the
    // bytes a resumed file already holds.
    CopyPipe(int fd, Sha256& h, int head_fd = -1, long long head_len = 0)
        : fd_(fd), head_fd_(head_fd), head_len_(head_len), head_done_(head_fd < 0), h_(h),
          alone_(usable_cores() <= 1) {
        if (alone_ && head_fd_ >= 0) {
            const off_t at = ::lseek(head_fd_, 0, SEEK_CUR);
            head_start_ = at > 0 ? static_cast<long long>(at) : 0;
        }
        for (auto& b : ring_) {
            b.reset(new char[kBlock]);
            if (alone_) break;  // one buffer, taken back at once
        }
        if (!alone_) {
            writer_ = std::thread([this] { run(true); });
            hasher_ = std::thread([this] { run(false); });
        }
    }
    ~CopyPipe() { finish(); }
    CopyPipe(const CopyPipe&) = delete;
    CopyPipe& operator=(const CopyPipe&) = delete;

    // The next free buffer (GIL released by the caller: it may wait for the helpers).
    char* acquire() {
        if (alone_) return ring_[0].get();
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return submitted_ - std::min(written_, hashed_) < kRing; });
        return ring_[submitted_ % kRing].get();
    }
    void submit(size_t n) {
        if (alone_) {
            hash_head();
            write_block(ring_[0].get(), n);
            hash_block(ring_[0].get(), n);
            return;
        }
        {
            std::lock_guard lk(mu_);
            sizes_[submitted_ % kRing] = n;
            ++submitted_;
        }
        cv_.notify_all();
    }
    // The errno of a failed write so far, or 0.
    int write_error() const { return err_.load(); }
    // The errno of a failed read of the head, or 0 (valid after finish()).
    int head_error() const { return head_err_; }
    // The digest is no longer wanted (the copy failed): the head is not read any further.
    void cancel() { cancel_.store(true); }
    // Waits up to `slice` for every submitted block to be written and hashed (the head
    // included); true once they are.
    bool wait_drained(std::chrono::milliseconds slice) {
        if (alone_) {
            return hash_head(std::chrono::steady_clock::now() + slice);
        }
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, slice, [this] { return head_done_ && written_ == submitted_ && hashed_ == submitted_; });
    }
    // Writes and hashes everything submitted, then ends the helpers; answers the write errno or 0.
    int finish() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (writer_.joinable()) {
            writer_.join();
        }
        if (hasher_.joinable()) {
            hasher_.join();
        }
        return err_.load();
    }

private:
    static constexpr size_t kRing = 4;

    // The kept head into the digest, before any new block; false when `until` came first
    // (the head file keeps its place for the next call: a caller alone hashes a long head
    // in slices, with its Ctrl+C looked at between them).
    bool hash_head(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
        if (head_fd_ < 0 || head_hashed_) return true;
        bool at_end = false;
        head_err_ = hash_fd(head_fd_, h_, kBlock, head_len_ - head_read_, &at_end, &cancel_, until);
        if (head_err_ == 0 && !at_end && !cancel_.load()) {
            const off_t at = ::lseek(head_fd_, 0, SEEK_CUR);
            if (at >= 0) {
                head_read_ = static_cast<long long>(at) - head_start_;
                return false;
            }
            head_err_ = errno;
        }
        head_hashed_ = true;
        {
            std::lock_guard lk(mu_);
            head_done_ = true;
        }
        cv_.notify_all();
        return true;
    }
    void write_block(const char* p, size_t n) {
        if (err_.load() != 0) return;  // after a failed write, nothing more is written
        const int e = files::write_all(fd_, p, n);
        if (e != 0) {
            err_.store(e);
        } else {
            start_writeback();
        }
    }
    void hash_block(const char* p, size_t n) {
        if (!cancel_.load()) h_.update(p, n);
    }

    void run(bool writer) {
        if (!writer) hash_head();
        size_t& done = writer ? written_ : hashed_;
        for (;;) {
            size_t idx;
            size_t n;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || done < submitted_; });
                if (done == submitted_) {
                    return;  // stopping, nothing left
                }
                idx = done % kRing;
                n = sizes_[idx];
            }
            if (writer) {
                write_block(ring_[idx].get(), n);
            } else {
                hash_block(ring_[idx].get(), n);
            }
            {
                std::lock_guard lk(mu_);
                ++done;
            }
            cv_.notify_all();
        }
    }

    // Starts the disk writing the blocks written so far, without waiting for it: the sync
    // before the file takes its name then waits for the last blocks only, where it waited
    // for the whole file (the kernel starts on its own only at its dirty-page limits). A
    // hint: a file system that cannot take it is synced at the end all the same.
    void start_writeback() const {
#ifdef SYNC_FILE_RANGE_WRITE
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    }

    int fd_;
    int head_fd_;
    long long head_len_;
    int head_err_ = 0;
    bool head_hashed_ = false;  // by the hashing helper, or by a caller alone
    long long head_start_ = 0;  // a caller alone: where the head file was, and how much of it is hashed
    long long head_read_ = 0;
    bool head_done_;
    std::atomic<bool> cancel_{false};
    Sha256& h_;
    const bool alone_;  // confined to one core: no helpers
    std::unique_ptr<char[]> ring_[kRing];
    size_t sizes_[kRing] = {};
    size_t submitted_ = 0;
    size_t written_ = 0;
    size_t hashed_ = 0;
    std::atomic<int> err_{0};
    bool stopping_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    NativeWork work_;  // the drain at exit waits for the helpers
    std::thread writer_;
    std::thread hasher_;
};

// Ends the pipeline with the GIL released (also while an error is on its way out: every
// block read is still written, but the digest is given up).
struct PipeCloser {
    CopyPipe& pipe;
    ~PipeCloser() {
        pipe.cancel();
        GilRelease nogil;
        pipe.finish();
    }
};

long long copy_stream(const Ref& stream, int fd, const Ref& fd_name, Sha256& h, long long count, const Ref& size,
                      const Ref& on_progress, int head_fd = -1) {
    NativeSource* native = native_source(stream);
    Ref read = native ? Ref() : stream.getattr("read");
    const long long limit = size.is_none() ? -1 : py_int(size);
    // The progress line's total: the manifest's size, else what the source says it sends.
    Ref total = size;
    if (total.is_none()) {
        const long long said = native ? native->length() : -1;
        total = to_python(said >= 0 ? count + said : 0LL);
    }
    // A reply that announces another length than expected is refused before its body is read
    // (in the words of the length check, which it would fail).
    if (auto* http = dynamic_cast<HttpStream*>(native); http && limit >= 0) {
        const long long said = http->length();
        if (said >= 0 && count + said != limit) {
            checksum_mismatch(name_of(fd_name) + ": size " + std::to_string(count + said) + " != expected " +
                              std::to_string(limit));
        }
    }
    CopyPipe pipe(fd, h, head_fd, count);
    PipeCloser closer{pipe};
    if (native && on_progress.is_none()) {
        // A native source with no one to tell of progress: the whole copy runs without the
        // GIL, its Ctrl+C and exit-drain poll included (an atomic read per block; the
        // signal handlers are run every 200 ms), so no block waits for the interpreter.
        SignalPoll poll;
        bool failed = false;
        {
            GilRelease nogil;
            for (;;) {
                const size_t want = limit < 0 ? kBlock
                                              : static_cast<size_t>(std::clamp<long long>(
                                                    limit - count + 1, 1, static_cast<long long>(kBlock)));
                char* buf = pipe.acquire();
                const size_t got = native->read_released(buf, want, poll);
                if (got > 0) {
                    pipe.submit(got);
                }
                failed = native->failed();
                if (failed || pipe.write_error() != 0 || got == 0 || poll()) {
                    break;
                }
                count += static_cast<long long>(got);
                if (limit >= 0 && count > limit) {
                    break;
                }
            }
        }
        if (poll.raised()) {
            throw PyError();
        }
        if (failed) {
            native->raise_failure();
        }
        if (const int err = pipe.write_error()) {
            raise_os(err, fd_name);
        }
    }
    for (bool looping = !(native && on_progress.is_none()); looping;) {
        // Never more than one byte past the expected size is asked for: a source that sends
        // more (or trickles on for ever) is stopped as soon as it has.
        const size_t want = limit < 0 ? kBlock
                                      : static_cast<size_t>(std::clamp<long long>(limit - count + 1, 1,
                                                                                   static_cast<long long>(kBlock)));
        size_t got = 0;
        if (native) {
            char* buf;
            {
                GilRelease nogil;
                buf = pipe.acquire();
            }
            got = native->read_block(buf, want);
            if (got > 0) {
                GilRelease nogil;
                pipe.submit(got);
            }
        } else {
            Ref chunk = read(want);
            BufferView view(chunk);
            // A stream may answer more than asked: it goes through the ring in pieces.
            const char* data = static_cast<const char*>(view.data());
            size_t left = view.size();
            got = left;
            {
                GilRelease nogil;
                while (left > 0) {
                    const size_t k = std::min(left, kBlock);
                    std::memcpy(pipe.acquire(), data, k);
                    pipe.submit(k);
                    data += k;
                    left -= k;
                }
            }
        }
        if (const int err = pipe.write_error()) {
            raise_os(err, fd_name);
        }
        if (got == 0) {
            break;
        }
        count += static_cast<long long>(got);
        if (!on_progress.is_none()) {
            on_progress(count, total);
        }
        // Ctrl+C is seen between blocks, however fast they come.
        check_interrupts();
        // A source that sends more than the expected size cannot match it: stop instead of
        // filling the disk (verification then refuses the file by its length).
        if (limit >= 0 && count > limit) {
            break;
        }
    }
    // The helpers may still be hashing a long kept head: wait in slices, so Ctrl+C is seen.
    run_interruptible([&] { return pipe.wait_drained(std::chrono::milliseconds(200)); });
    int err;
    {
        GilRelease nogil;
        err = pipe.finish();
    }
    if (err == 0) {
        err = pipe.head_error();
    }
    if (err != 0) {
        raise_os(err, fd_name);
    }
    return count;
}

void close_checked(int& fd, const Ref& display) {
    if (fd >= 0) {
        int err;
        {
            GilRelease nogil;
            err = ::close(fd) == 0 ? 0 : errno;
        }
        fd = -1;
        if (err != 0) {
            raise_os(err, display);
        }
    }
}

namespace {

// Closes a source stream on the way out of a failed transfer; its own ordinary error is
// passed over (the transfer's error is the one that counts).
void close_stream_quietly(Ref& stream) {
    if (stream && !stream.is_none()) {
        call_or_empty(stream, "close");
    }
    stream.reset();
}

void require_digest(const Ref& expected, const Ref& dest) {
    if (expected.is_none()) {
        weights_error("no SHA-256 digest to check " + name_of(dest) +
                      " against: the manifest lists no 'sha256' for it, so it cannot be verified");
    }
}

void mkdir_parent(const Ref& dest) {
    dest.getattr("parent").method("mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
}

// ---------------------------------------------------------------------------
// Whole transfer through a temporary file
// ---------------------------------------------------------------------------

void place(const Ref& src_open, const Ref& dest_in, const Ref& expected, const Ref& size, const Ref& on_progress) {
    Ref dest = Path(dest_in);
    require_digest(expected, dest);
    mkdir_parent(dest);
    const std::string dest_b = fs_bytes(dest);
    Ref stream = src_open();
    auto failed = caught<PyError>([&] {
        // The writer's own file: a second writer of the same file (thread or process) writes
        // its own, so the bytes hashed here are the bytes renamed into place.
        WriterFile tmp(dest_b);
        Sha256 h;
        copy_stream(stream, tmp.fd(), tmp.display(), h, 0, size, on_progress);
        tmp.close_writer();
        Ref s = std::move(stream);
        s.method("close");
        check_against(tmp.display(), h.hexdigest(), expected, size);
        tmp.rename_to();
    });
    if (failed) {
        close_stream_quietly(stream);
        throw *failed;
    }
}

// ---------------------------------------------------------------------------
// Resumable HTTP transfer through a kept partial file
// ---------------------------------------------------------------------------

// A descriptor closed at the end of its scope (with it goes a lock it holds).
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

void place_resumable(std::string url, const Ref& dest_in, const Ref& expected, const Ref& size,
                     const Ref& on_progress) {
    Ref dest = Path(dest_in);
    require_digest(expected, dest);
    mkdir_parent(dest);
    Ref partial = dest.getattr("parent").method("joinpath", py_str(dest.getattr("name")) + ".resume");
    const std::string part_b = fs_bytes(partial);
    const std::string dest_b = fs_bytes(dest);
    Str part_text = new_str(py_str(partial));
    // A size the manifest does not know checks nothing: the digest decides.
    const long long want = size.is_none() ? -1 : py_int(size);

    // The partial file belongs to one writer at a time, under its exclusive lock.
    FdGuard hold;
    int err;
    {
        GilRelease nogil;
        err = lock_file(part_b, O_RDWR | O_CREAT, hold.fd);
    }
    if (err == EWOULDBLOCK) {
        // Another writer (thread or process) is filling the partial file: this one fetches
        // the whole file through a temporary file of its own instead of waiting.
        call("_place", url_opener(url), dest, expected, size, on_progress);
        return;
    }
    if (err != 0) {
        raise_os(err, part_text);
    }
    // An empty partial file holds nothing worth keeping: a failure before any byte was
    // written leaves none behind.
    auto drop_if_empty = [&] {
        struct stat st {};
        if (::fstat(hold.fd, &st) == 0 && st.st_size == 0) {
            unlink_quiet(part_b);
        }
    };

    long long kept = 0;
    {
        struct stat st {};
        if (::fstat(hold.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            kept = static_cast<long long>(st.st_size);
        }
    }
    // Emptying a file of gigabytes takes a while: never with the GIL held.
    auto empty_partial = [&] {
        int e;
        {
            GilRelease nogil;
            e = ::ftruncate(hold.fd, 0) == 0 ? 0 : errno;
        }
        if (e != 0) {
            raise_os(e, part_text);
        }
    };
    if (want >= 0 && kept > want) {
        empty_partial();
        kept = 0;
    }

    std::string digest;  // known when every byte went through the hash
    Ref resp;
    if (auto failed = caught<PyError>([&] { resp = open_url(url, kept); })) {
        Ref HTTPError = self_module("urllib.error").getattr("HTTPError");
        const bool complete = failed->matches(HTTPError) && py_int(error_value(*failed).getattr("code")) == 416 &&
                              want >= 0 && kept == want;
        if (!complete) {
            drop_if_empty();
            throw *failed;
        }
    }
    if (resp) {
        const bool resuming = py_int(resp.getattr("status")) == 206;
        Sha256 h;
        long long count = 0;
        FdGuard head;
        int fd = -1;
        auto failed = caught<PyError>([&] {
            if (resuming) {
                // The kept head goes into the digest first (read beside the transfer); the
                // new bytes are appended after it.
                head.fd = ::open(part_b.c_str(), O_RDONLY | O_CLOEXEC);
                if (head.fd < 0) {
                    raise_os(errno, part_text);
                }
                count = kept;
            } else if (kept > 0) {
                empty_partial();  // the server ignored the range: written again from its first byte
            }
            // Written through a second descriptor of the locked file, from its end.
            fd = ::fcntl(hold.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0 || ::lseek(fd, 0, SEEK_END) < 0) {
                raise_os(errno, part_text);
            }
            copy_stream(resp, fd, part_text, h, count, size, on_progress, head.fd);
            close_checked(fd, part_text);
            Ref r = std::move(resp);
            r.method("close");
        });
        if (failed) {
            // The bytes written so far stay for the next attempt.
            if (fd >= 0) {
                ::close(fd);
            }
            close_stream_quietly(resp);
            drop_if_empty();
            throw *failed;
        }
        digest = h.hexdigest();
    }
    if (auto failed = caught<PyError>([&] { check_against(part_text, digest, expected, size); })) {
        if (failed->matches(self().getattr("WeightsError"))) {
            unlink_quiet(part_b);  // a corrupt partial file is never resumed
        }
        throw *failed;
    }
    std::string refusal;
    {
        GilRelease nogil;
        err = files::place_file(hold.fd, part_b, dest_b, files::Existing::replace, refusal);
    }
    if (err != 0) {
        files::raise_placement(err, refusal, dest_b);
    }
}

// ---------------------------------------------------------------------------
// Split parts
// ---------------------------------------------------------------------------

Ref part_path(const Ref& dest, const Ref& part) {
    const std::string name = py_str(part.item("name"));
    check_component("part name", name);
    return Path(dest).getattr("parent").method("joinpath", name);
}

void fetch_parts(std::string base_url, const Ref& dest_in, const Ref& meta, bool show) {
    Ref dest = Path(dest_in);
    const std::vector<Ref> parts_in = meta.item("parts").elements();
    const size_t n = parts_in.size();
    // Every part name is checked before anything is read or written.
    for (const Ref& part : parts_in) {
        check_component("part name", py_str(part.item("name")));
    }
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    Ref WeightsError = self().getattr("WeightsError");
    // Another writer of the same file (a second download) may join it first and remove the
    // parts: what stood at `dest` when this one began tells its file from theirs.
    const std::string dest_b = fs_bytes(dest);
    struct stat before {};
    const bool had_dest = ::stat(dest_b.c_str(), &before) == 0;
    auto placed_meanwhile = [&] {
        struct stat now {};
        if (::stat(dest_b.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
            return false;
        }
        return !had_dest || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
               now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
    };
    std::vector<Ref> paths;
    size_t i = 0;
    for (const Ref& part : parts_in) {
        ++i;
        if (placed_meanwhile()) {
            break;  // the parts still missing are not needed any more
        }
        Ref p = call("_part_path", dest, part);
        const std::string label = std::to_string(i) + "/" + std::to_string(n);
        const std::string part_name = py_str(part.item("name"));
        if (is_regular_file(fs_bytes(p))) {
            auto failed =
                caught<PyError>([&] { call("verify", p, part.item("sha256"), part.method("get", "size")); });
            if (!failed) {
                if (show) {
                    err_line("    part " + label + "  " + part_name + "  already present");
                }
                paths.push_back(p);
                continue;
            }
            // A part removed while it was being checked went with a join of another writer.
            const bool gone = failed->matches(PyExc_FileNotFoundError);
            if (!gone && !failed->matches(WeightsError)) {
                throw *failed;
            }
            if (gone && placed_meanwhile()) {
                break;
            }
            unlink_quiet(fs_bytes(p));
        }
        const std::string part_url = base + "/" + part_name;
        if (show) {
            err_line("    part " + label + "  <- " + mask_password(part_url));
        }
        Ref cb = show ? call("_progress", part.item("name")) : none();
        call("_place", url_opener(part_url), p, part.item("sha256"), part.method("get", "size"), cb);
        if (show) {
            err_line("");
        }
        paths.push_back(p);
    }

    // One join at a time per folder: the join, the rename and the removal of the parts are one
    // step for every other writer of the file.
    FolderLock lock(fs_bytes(dest.getattr("parent")));
    bool theirs = false;
    if (placed_meanwhile()) {
        // Another writer put the file in place while this one fetched: when it verifies, it
        // is this download's result as well.
        auto failed = caught<PyError>(
            [&] { check_against(new_str(py_str(dest)), "", meta.item("sha256"), meta.method("get", "size")); });
        if (failed && !failed->matches(WeightsError)) {
            throw *failed;
        }
        theirs = !failed;
    }
    if (!theirs) {
        WriterFile joined(dest_b);
        Sha256 h;
        for (const Ref& p : paths) {
            Ref src = open_local(p);
            copy_stream(src, joined.fd(), joined.display(), h, 0, none(), none());
            src.method("close");
        }
        joined.close_writer();
        check_against(joined.display(), h.hexdigest(), meta.item("sha256"), meta.method("get", "size"));
        joined.rename_to();
    }
    // The parts this writer fetched or found go too: none is left behind a placed file.
    for (const Ref& p : paths) {
        const int err = unlink_nogil(fs_bytes(p));
        if (err != 0 && err != ENOENT) {
            raise_os(err, new_str(py_str(p)));
        }
    }
}

}  // namespace

Ref url_opener(const std::string& u) {
    return function_of([u]() { return call("_request", u); });
}

void init_transfer(Module& m) {
    init_net(m);
    m.def("sha256", [](const Ref& path, long long chunk) {
              return sha256_file(path, chunk > 0 ? static_cast<size_t>(chunk) : kBlock);
          },
          py::arg("path"), py::arg("chunk") = 1048576,
          "SHA-256 of a file as 64 lower-case hexadecimal digits, read `chunk` bytes at a time.");
    m.def("verify", &verify, py::arg("path"), py::arg("expected"), py::arg("size") = none(),
          "Checks a file's length (when `size` is given) and then its SHA-256; ChecksumMismatch otherwise.");
    m.def("_url", &url, py::arg("repo"), py::arg("tag"), py::arg("name"),
          "The mirror address of a file (or LORSA_WEIGHTS_BASE_URL joined with its name).");
    m.def("_sources", &sources, py::arg("repo"), py::arg("tag"), py::arg("name"), py::arg("meta"),
          py::arg("mirror_first") = false, "The addresses to fetch a file from, in the order to try.");
    m.def("_place", &place, py::arg("src_open"), py::arg("dest"), py::arg("expected"), py::arg("size"),
          py::arg("on_progress"),
          "Streams src_open() into a temporary file beside dest, verifies it, then renames it to dest.");
    m.def("_place_resumable", &place_resumable, py::arg("url"), py::arg("dest"), py::arg("expected"),
          py::arg("size"), py::arg("on_progress"),
          "Fetches an http(s) address into dest through a kept '.resume' file, resuming with a Range request.");
    m.def("_progress", &progress, py::arg("name"),
          "A progress callback (done, total) that draws one line on standard error when it is a terminal.");
    m.def("_part_path", &part_path, py::arg("dest"), py::arg("part"), "Where a part of a split file is kept.");
    m.def("_fetch_parts", &fetch_parts, py::arg("base_url"), py::arg("dest"), py::arg("meta"), py::arg("show"),
          "Fetches a split file part by part from base_url, joins, verifies and places it at dest (or takes the "
          "verified file another writer placed meanwhile); its parts are then removed.");
}

}  // namespace lorsa::weights
