// Product packages: parallel packing. Deflate is the whole cost of an export. Each file
// is packed by libarchive on a worker into a one-entry zip of its own; the writer then
// appends each entry's local header and data to the package in file order and gathers
// the central-directory records, with their local-header offsets set to where the entries
// now stand. Packages past the classic zip limits (4 GiB, 65535 entries) are written by
// one libarchive writer instead (export.cpp).
#include "lorsa/_src/portability/impl.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lorsa::portability {

namespace {

constexpr long long kInMemoryMax = 8ll << 20;  // larger entries are packed into a temporary file

// Writes the low byte first, as zip requires, so 0x06054b50 goes out as 50 4b 05 06.
void put_u32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}
void put_u16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// libarchive's output callback. A negative fd means the entry is kept in memory. On a failed write
// the errno is saved in write_err, since the return value can only say that something went wrong;
// pack_mini turns it into err afterwards.
la_ssize_t mini_write(archive*, void* client, const void* buf, size_t n) {
    Mini& m = *static_cast<Mini*>(client);
    if (m.fd < 0) {
        m.mem.append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
    }
    if (const int e = write_all(m.fd, buf, n); e != 0) {
        m.write_err = e;
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

int temp_file(const std::string& dir) {
#ifdef O_TMPFILE
    // O_TMPFILE makes a file that never has a name. Not every filesystem supports it, so failure
    // falls through to mkstemp, where unlinking at once has the same effect: the space is released
    // when the descriptor is closed.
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

}  // namespace

void Mini::reset() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    // Swapping with an empty string gives the buffer back, whereas clear() would keep its capacity
    // and every appended entry would go on holding memory.
    std::string().swap(mem);
}

// Takes either file or data, with the other null. Failure is reported through m.err with
// m.err_path, or through m.err_msg; sha and size are set only when both are empty.
void pack_mini(const std::string& name, const Picked* file, const std::string* data, const std::string& tmpdir,
               Mini& m, const std::atomic<bool>* stop) {
    struct stat st {};
    int in = -1;
    if (file != nullptr) {
        in = ::open(file->full.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::fstat(in, &st) != 0) {
            m.err = errno;
            m.err_path = file->full;
            if (in >= 0) {
                ::close(in);
            }
            return;
        }
        // The header and pump_file both get this one size, so the length declared for the entry
        // and the length asked of the copy agree.
        st.st_size = static_cast<off_t>(entry_size(*file, static_cast<long long>(st.st_size)));
    } else {
        st.st_size = static_cast<off_t>(data->size());
        st.st_mtime = ::time(nullptr);
    }
    // The test uses the size before compression, because the packed size isn't known yet. A file
    // of exactly 8 MiB still stays in memory.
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
    // Stitcher::append looks for the end record in exactly the last 22 bytes, so padding here
    // would make it reject the entry.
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
        }
        total = static_cast<long long>(data->size());
    } else {
        std::vector<char> buf(kCopyBlock);
        StopCheck stopped;
        if (stop != nullptr) {
            stopped = [stop] { return stop->load(); };
        }
        pump_file(w, in, *file, static_cast<long long>(st.st_size), buf, h, total, m.err, m.err_path, m.err_msg,
                  stopped);
        ::close(in);
    }
    // Closing writes out the remaining data and the directory, so it can itself fail in
    // mini_write. That is why write_err is looked at only after this step.
    if (m.err == 0 && m.err_msg.empty() && archive_write_close(w.a) != ARCHIVE_OK) {
        m.err_msg = w.error();
    }
    if (m.write_err != 0 && m.err == 0) {
        // The spill file beside the package could not take the bytes (a full disk, a
        // file-size limit): the cause is the system's.
        m.err = m.write_err;
        m.err_path = tmpdir;
        m.err_msg.clear();
    }
    if (m.err != 0 || !m.err_msg.empty()) {
        return;
    }
    m.sha = h.hexdigest();
    m.size = total;
}

// Takes the one-entry zip apart from its end: the last 22 bytes locate the directory record, and
// everything before that record is the local header and data. With cd_off 1000 and cd_size 60,
// total must be 1082; if pos_ is 5000, the record's offset becomes 5000 and pos_ moves to 6000.
bool Stitcher::append(Mini& m) {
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
    // Requires a single entry and no gap between the directory and the end record. 46 is the fixed
    // part of a directory record, so the reads and the patch at offset 42 stay inside rec.
    if (get_u16(eocd + 10) != 1 || static_cast<uint64_t>(cd_off) + cd_size + 22 != total || cd_size < 46) {
        return layout_error();
    }
    std::string rec(cd_size, '\0');
    if (!read_at(m, cd_off, reinterpret_cast<unsigned char*>(rec.data()), cd_size)) {
        return layout_error();
    }
    const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
    // The entry must start at offset 0 of its own zip, or adding pos_ alone would not give its new
    // place. 0xFFFFFFFF is excluded because zip reserves it to mean that the value is in a zip64
    // field.
    if (get_u32(r) != 0x02014b50u || get_u32(r + 42) != 0 || pos_ + cd_off >= 0xFFFFFFFFull) {
        return layout_error();
    }
    const uint32_t at = static_cast<uint32_t>(pos_);
    for (int k = 0; k < 4; ++k) {
        rec[42 + k] = static_cast<char>((at >> (8 * k)) & 0xFF);
    }
    // The body is copied before cd_, count_ and pos_ change, so a failed copy leaves no record of
    // an entry that isn't fully in the package.
    if (!copy_body(m, cd_off)) {
        return false;
    }
    cd_ += rec;
    ++count_;
    pos_ += cd_off;
    return true;
}

// Call once, after the last append: it writes the gathered directory followed by the 22-byte end
// record. The directory starts at pos_, right behind the last entry's data.
bool Stitcher::finish() {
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
    return write_all(tail.data(), tail.size());
}

// Returns false so that callers can record the error and leave in one statement.
bool Stitcher::fail(int e, const std::string& p) {
    err = e;
    err_path = p;
    return false;
}

bool Stitcher::layout_error() {
    err_msg = "the zip writer produced an entry of unexpected layout";
    return false;
}

// Reads exactly n bytes or returns false; reaching the end of the file early counts as failure.
// pread leaves the descriptor's own position alone.
bool Stitcher::read_at(Mini& m, uint64_t off, unsigned char* out, size_t n) {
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

bool Stitcher::write_all(const char* p, size_t n) {
    const int e = lorsa::files::write_all(fd_, p, n);
    return e == 0 || fail(e, path_);
}

bool Stitcher::copy_body(Mini& m, uint64_t len) {
    if (m.fd < 0) {
        return write_all(m.mem.data(), static_cast<size_t>(len));
    }
    off_t in_off = 0;
    while (static_cast<uint64_t>(in_off) < len) {
#ifdef __linux__
        // The kernel advances in_off and the package's own file position. If it stops partway, the
        // buffered loop carries on from in_off and write_all from the same place in the package. A
        // result of 0 or an error other than EINTR leads there, and that loop finishes the whole
        // length.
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

// Workers claim files in index order and may finish in any order; the calling thread alone
// appends, waiting for each index in turn, so the package keeps the order of files. done receives
// only entries that were appended.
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
    std::atomic<bool> cancel{false};  // Ctrl+C: the workers leave their files between two blocks
    const size_t hw = usable_cores();
    // At least one worker is started even for an empty list; it finds nothing to claim and
    // returns.
    const size_t workers = std::max<size_t>(1, std::min<size_t>({hw, kMaxWorkers, n}));
    const size_t window = 4 * workers;  // bounds what waits, packed, to be appended

    auto worker = [&]() {
        while (true) {
            size_t i = 0;
            {
                std::unique_lock lk(mu);
                // With 8 workers the window is 32, so when 10 entries are written, indexes up to
                // 41 may be claimed. A large file that holds up the appending therefore can't let
                // packed entries pile up without bound.
                cv.wait(lk, [&] { return stop || next >= n || next < written + window; });
                if (stop || next >= n) {
                    return;
                }
                i = next++;
            }
            pack_mini(files[i].rel, &files[i], nullptr, tmpdir, minis[i], &cancel);
            {
                std::lock_guard lk(mu);
                // Setting ready under mu also makes the worker's results in minis[i] visible to
                // the appending thread, which then reads them without the lock.
                minis[i].ready = true;
                if (minis[i].err != 0 || !minis[i].err_msg.empty()) {
                    // Stops new claims only. Files already claimed are finished, and the entries
                    // before the failed one are still appended before its error is reached.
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
            // Wakes every 200 ms to poll for an interrupt even if no entry arrives. The lock is
            // dropped around watch() so that workers can go on claiming and delivering.
            while (!interrupted && !cv.wait_for(lk, std::chrono::milliseconds(200), arrived)) {
                lk.unlock();
                interrupted = watch();
                lk.lock();
            }
            if (interrupted) {
                cancel = true;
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
        // The packed bytes are released before written advances, because that advance lets a
        // worker start filling another entry.
        m.reset();
        {
            std::lock_guard lk(mu);
            written = i + 1;
        }
        cv.notify_all();
    }
    {
        // Changed under mu so that a worker between testing its condition and going to sleep can't
        // miss the wakeup.
        std::lock_guard lk(mu);
        stop = true;
    }
    cv.notify_all();
    // The workers use this function's locals by reference, so every way out of the loop has to
    // pass through here.
    for (auto& t : threads) {
        t.join();
    }
    // Reached without an error when the loop ended early on an interrupt or an unready entry; the
    // failure with the lowest index is then reported. All threads have ended, so no lock is
    // needed.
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

}  // namespace lorsa::portability
