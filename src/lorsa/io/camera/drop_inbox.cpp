// Watch-folder source: consumes image files that other machines drop into a folder,
// once each and in arrival order, then moves, deletes or keeps them.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "lorsa/_native/files.hpp"
#include "lorsa/io/camera/image_files.hpp"
#include "lorsa/io/camera/push.hpp"

using namespace lorsa;
namespace fs = lorsa::image_files;
namespace files = lorsa::files;

namespace {

// A receive loop polls one folder, turns each finished image into a frame and then gets the file
// out of the way. Each pass lists the folder, drops paths already marked as seen, orders the rest
// by time, and takes every file through a readiness test, a read with decode, an emit and a
// disposal. Path strings key the shared records of seen files, last sizes and failure counts, so a
// file keeps its history between passes. Preparation must come first: it sets the folder and
// clears those records. File work runs with the GIL released, on plain byte strings taken from the
// Python objects beforehand.
constexpr const char* kModule = "lorsa.io.camera.drop_inbox";

Log inbox_log() { return Log::of_module(kModule); }

Ref path_cls() { return self_module("pathlib").getattr("Path"); }

// Lower-cases through Python's str.lower, so "MOVE" and "Move" select the same setting as "move".
std::string lower_text(const Ref& v) { return str_of(str_of(v).method("lower")).to<std::string>(); }

// The marker suffix must stay a plain suffix of the file's name: a separator (or a NUL)
// would let the marker path leave the watch folder.
bool bad_suffix(const std::string& s) {
    // The NUL test matters because c_str() paths end there: a marker "a.png\0x" would reach stat
    // and unlink as "a.png", the image itself.
    if (s.find('/') != std::string::npos || s.find('\0') != std::string::npos) return true;
#ifdef _WIN32
    if (s.find('\\') != std::string::npos) return true;
#endif
    return false;
}

// Shared by _prepare and marker_of, so a bad suffix reads the same at open and during a pass. The
// text goes through repr, which makes control characters visible.
std::string suffix_problem(const std::string& ext) {
    return "DropInboxCamera: 'sentinel_ext' must be a plain suffix of the file name, without a path "
           "separator; got " +
           py_repr(new_str(ext)) + " (fix the camera parameters)";
}

// Directory part (with its trailing separator) and name of a path text.
void split_path(const std::string& p, std::string& dir, std::string& name) {
    std::size_t cut = p.rfind('/');
#ifdef _WIN32
    const std::size_t b = p.rfind('\\');
    if (b != std::string::npos && (cut == std::string::npos || b > cut)) cut = b;
#endif
    if (cut == std::string::npos) {
        dir.clear();
        name = p;
    } else {
        dir = p.substr(0, cut + 1);
        name = p.substr(cut + 1);
    }
}

// Removes a file; an entry that is already gone counts as removed. 0 or an errno.
int unlink_gone_ok(const std::string& p) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

// Wall-clock milliseconds, used only to build a file name. They need not be unique, since
// move_to_free_name tries further names on a clash.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Copies src into `tmp`, the writer's own temporary file made beside `first_dest` by the one
// file helper (random tag, held under its lock, stale ones of dead writers swept), keeping
// mode and times. 0 or an errno.
int stage_copy(const std::string& src, const std::string& first_dest, files::TempFile& tmp) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st{};
    // The mode bits come from the opened descriptor, so they belong to the very file being read,
    // even if the path is replaced meanwhile.
    int err = ::fstat(in, &st) != 0 ? errno : tmp.create(first_dest, st.st_mode & 07777);
    // The 1 MiB buffer is allocated only when both steps above worked; on an error it stays empty
    // and the loop is never entered.
    std::vector<char> buf(err == 0 ? (1 << 20) : 0);
    while (err == 0) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            // A signal can interrupt a read before any data arrives; that is no failure, so the
            // same read is tried again.
            if (errno == EINTR) continue;
            err = errno;
        } else if (n == 0) {
            break;
        } else {
            err = files::write_all(tmp.fd(), buf.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(in);
    if (err == 0) {
        // Set after the last write, because writing would renew the modification time. The values
        // were taken before reading, so the copy's own access to src does not show. A failure to
        // set them is ignored: the move still counts.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(tmp.fd(), times);
        // Closing can report a write error that came late, so its result decides whether the copy
        // may be placed.
        err = tmp.close_writer();
    }
    return err;
}

// Moves src into folder `dest_dir` under `name`, or under a stamped name ("<stem>_<ms>[_k]"
// and the suffix) when that is taken, never replacing a file there. Across volumes the file
// is copied into a temporary file of the one file helper and placed from there without
// replacing, so a writer killed half-way leaves nothing that blocks the next move. 0 or an
// errno; `dest` is the last name tried.
int move_to_free_name(const std::string& src, const std::string& dest_dir, const std::string& name,
                      const std::string& stem, const std::string& suffix, std::string& dest) {
    // The stamp is taken once, so all tries share it. For "a.png" at 1700000000000 the names are
    // "a.png", "a_1700000000000.png", "a_1700000000000_1.png" and so on up to "_999".
    const std::string stamped = stem + "_" + std::to_string(now_ms());
    files::TempFile tmp;  // removed on the way out unless placed
    bool staged = false;
    // Starting at EEXIST gets the loop going; from then on only a taken name leads to another try,
    // while success or any other error ends it.
    int err = EEXIST;
    for (int k = 0; k <= 1000 && err == EEXIST; ++k) {
        dest = fs::join_child(dest_dir, k == 0 ? name : stamped + (k == 1 ? "" : "_" + std::to_string(k - 1)) + suffix);
        if (!staged) {
            err = files::rename_noreplace(src, dest);
            // Only EXDEV, a destination on another volume, falls through to copying. For the rest,
            // `continue` returns to the loop condition, which stops unless the name was taken.
            if (err != EXDEV) continue;
            err = stage_copy(src, dest, tmp);
            if (err != 0) return err;
            // The copy is made once. If its name turns out to be taken, later rounds skip the
            // rename and just place the same temporary file under the next name.
            staged = true;
        }
        err = tmp.place_as(dest, files::Existing::keep);
    }
    if (err != 0) return err;
    // The source goes last, after the full copy has its final name, so an interruption before this
    // point leaves the original in place.
    if (staged && ::unlink(src.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

// One listed file as plain C++ data, so _scan can test, stat and sort it without holding the GIL.
struct Candidate {
    std::string name;
    std::string path;  // path text as bytes
    unsigned char d_type;
    double mtime = 0.0;
};

}  // namespace

// Settings are read from params at each use rather than stored at open, so a changed value applies
// from the next pass or file. The records are Python containers because they are also exposed as
// attributes of the Python class.
class DropInboxCamera : public PushCamera {
public:
    explicit DropInboxCamera(Ref p = none())
        : PushCamera(std::move(p)), _seen(new_set()), _sizes(new_dict()), _decode_fails(new_dict()) {}

    void _prepare() override;
    void _release() override;
    // "move" and "delete" are acted on; _dispose treats other values as a wish to keep the file
    // where it is.
    std::string after() const { return lower_text(param(params, "after", new_str("move"))); }
    Ref extensions() const;
    void _receive_loop() override;
    virtual Ref _scan();
    virtual bool _is_ready(Ref fpath);
    virtual bool _consume(Ref fpath);
    virtual bool _decode_failed(Ref fpath, Ref reason);
    virtual void _dispose(Ref fpath);

    // None means not open: _prepare sets it once its checks have passed, _release resets it, and
    // _scan refuses to run without it.
    Ref _folder = none();
    // Set by _prepare only when the files are to be moved; _dispose raises if it needs this folder
    // and finds None.
    Ref _processed_dir = none();
    // Path strings that _scan leaves out: files that were kept, could not be disposed of or failed
    // too often. They stay out until the next open or close clears the set.
    Ref _seen;
    // Path string to (size, time that size was first noticed), the memory behind the "stable"
    // policy.
    Ref _sizes;
    // Path string to the number of failed reads or decodes. It outlives forget(), so failures add
    // up across retries until one succeeds.
    Ref _decode_fails;

private:
    std::string sentinel_ext() const { return py_str(param(params, "sentinel_ext", new_str(".done"))); }
    // Marker path of a file: its full name followed by sentinel_ext, in its folder.
    std::string marker_of(const std::string& file) const {
        const std::string ext = fs::fs_encode(new_str(sentinel_ext()));
        // Checked here as well as in _prepare because the suffix is read afresh each time and may
        // have changed since open. With ".done", "/in/a.png" gives "/in/a.png.done".
        if (bad_suffix(ext)) throw py::value_error(suffix_problem(sentinel_ext()));
        return file + ext;
    }
    // Restarts the stability wait for a file. The None default makes popping an absent key
    // harmless, which is the normal case under the other policies.
    void forget(const Ref& key) { _sizes.method("pop", key, none()); }
};

// Lets Python subclasses replace the hooks: the C++ loop calls them as virtual methods, which
// arrive here first. A new hook needs an entry here besides its binding in the module, or C++
// callers would miss the Python version.
class PyDropInboxCamera : public PyPushCamera<DropInboxCamera> {
public:
    using PyPushCamera<DropInboxCamera>::PyPushCamera;
    Ref _scan() override { LORSA_OVERRIDE(Ref, DropInboxCamera, _scan); }
    bool _is_ready(Ref f) override { LORSA_OVERRIDE(bool, DropInboxCamera, _is_ready, f); }
    bool _consume(Ref f) override { LORSA_OVERRIDE(bool, DropInboxCamera, _consume, f); }
    bool _decode_failed(Ref f, Ref r) override { LORSA_OVERRIDE(bool, DropInboxCamera, _decode_failed, f, r); }
    void _dispose(Ref f) override { LORSA_OVERRIDE(void, DropInboxCamera, _dispose, f); }
};

// Every check runs before any member changes, so a rejected setting leaves the folder and the
// records as they were.
void DropInboxCamera::_prepare() {
    Ref raw = param(params, "path");
    if (!truthy(raw)) {
        camera_error("DropInboxCamera: 'path' parameter is required");
    }
    Ref folder = path_cls()(raw);
    if (!folder.method("is_dir").to<bool>()) {
        camera_error("DropInboxCamera: watch folder not found: " + display_text(folder));
    }
    // Tested at open so that a bad suffix is reported to the caller there, before any file has
    // been consumed.
    if (bad_suffix(fs::fs_encode(new_str(sentinel_ext())))) {
        camera_error(suffix_problem(sentinel_ext()));
    }
    // grab() waits up to timeout_s for a dropped file: a wait that is no number (nan) or below
    // zero would make it fail at once with a meaningless time. inf waits until a file or Ctrl+C.
    if (Ref wait = param(params, "timeout_s"); !wait.is_none()) {
        // NaN stands for "not a number", so a value that cannot be converted is caught by the same
        // test as a real nan. Errors that is_ordinary does not accept are passed on instead of
        // being turned into a settings message.
        double seconds = std::nan("");
        auto unreadable = caught<PyError>([&] { seconds = wait.as_float(); });
        if (unreadable && !is_ordinary(*unreadable)) throw *unreadable;
        if (std::isnan(seconds) || seconds < 0) {
            camera_error("DropInboxCamera: 'timeout_s' must be a number of seconds from 0 up, not " +
                         display_text(self_module("builtins").getattr("repr")(wait)) + " (fix the camera parameters)");
        }
    }
    const bool move = after() == "move";
    Ref processed = none();
    if (move) {
        Ref pd = param(params, "processed_dir");
        processed = truthy(pd) ? path_cls()(pd) : folder.method("__truediv__", "_processed");
        // Moving files into the watch folder itself would offer them again for ever.
        if (processed.method("exists").to<bool>() &&
            self_module("os").getattr("path").method("samefile", processed, folder).to<bool>()) {
            camera_error("DropInboxCamera: 'processed_dir' must not be the watch folder itself: " + display_text(processed) +
                         " (choose another folder, or leave it out for '_processed' inside the watch folder)");
        }
    }
    _folder = folder;
    _seen.method("clear");
    _sizes.method("clear");
    _decode_fails.method("clear");
    if (move) {
        _processed_dir = processed;
        // exist_ok lets a folder from an earlier run be used again, and parents creates missing
        // levels above it.
        processed.method("mkdir", py::arg("parents") = true, py::arg("exist_ok") = true);
    }
}

void DropInboxCamera::_release() {
    _folder = none();
    _seen.method("clear");
    _sizes.method("clear");
    _decode_fails.method("clear");
}

// Normalises to lower case with a leading dot: ["PNG", ".jpg"] becomes {".png", ".jpg"}. None or
// an empty list means the defaults, looked up on the module at each call, so replacing _EXTS there
// takes effect.
Ref DropInboxCamera::extensions() const {
    Ref v = param(params, "extensions");
    if (!truthy(v)) {
        return self_module(kModule).getattr("_EXTS");
    }
    Ref out = new_set();
    for (const Ref& e : v.elements()) {
        Ref low = e.method("lower");
        if (!low.method("startswith", ".").to<bool>()) {
            low = py_add(new_str("."), low);
        }
        out.method("add", low);
    }
    return out;
}

void DropInboxCamera::_receive_loop() {
    double idle = param(params, "poll_ms", to_python(100)).as_float() / 1000.0;
    // Written as a negated >= so that nan ends up at the floor as well. A poll_ms of 100 gives 0.1
    // s, while 5 would give 0.005 and is raised to 0.01, which keeps the loop from spinning.
    if (!(idle >= 0.01)) idle = 0.01;
    while (!event_is_set(_rx_stop)) {
        int consumed = 0;
        Ref paths = _scan();
        for (const Ref& p : paths.elements()) {
            // Tested before each file too, so closing does not have to wait for a long backlog;
            // files not yet reached stay in the folder.
            if (event_is_set(_rx_stop)) return;
            if (_consume(p)) ++consumed;
        }
        // The pause comes only after a pass without a frame. After a successful pass the folder is
        // scanned again at once, for files that arrived meanwhile. Waiting on the stop event
        // rather than sleeping lets a close end the pause early.
        if (consumed == 0) {
            event_wait(_rx_stop, idle);
        }
    }
}

Ref DropInboxCamera::_scan() {
    if (_folder.is_none()) {
        camera_error("DropInboxCamera: call open() first");
    }
    const std::string folder_text = fs::fs_encode(str_of(_folder));
    std::vector<fs::DirEntry> entries;
    const int err = fs::list_with_extensions(folder_text, extensions(), entries);
    if (err != 0) {
        inbox_log().warning("cannot list the watch folder (will retry): %s",
                            fs::os_error(err, str_of(_folder)));
        // An empty list makes the loop idle and try again, so a network folder that drops out for
        // a while does not end reception.
        return new_list();
    }

    std::vector<Candidate> cands;
    for (auto& e : entries) {
        std::string path = fs::join_child(folder_text, e.name);
        // _seen holds str(fpath) as added by the other methods, so the path joined here must be
        // spelled the same way for a file to be recognised.
        if (_seen.has(fs::fs_decode(path))) continue;
        cands.push_back(Candidate{std::move(e.name), std::move(path), e.d_type});
    }

    {
        // Stat calls can be slow on a network folder, so other Python threads may run meanwhile.
        // Nothing in this block may touch a Python object.
        GilRelease nogil;
        std::vector<Candidate> files;
        files.reserve(cands.size());
        for (auto& c : cands) {
            if (fs::is_regular_file(c.path, c.d_type)) files.push_back(std::move(c));
        }
        bool times_ok = true;
        for (auto& c : files) {
            struct stat st{};
            if (::stat(c.path.c_str(), &st) != 0) {
                // One missing time switches the whole pass to name order, since entries not yet
                // reached still hold 0.0 and would sort ahead of the others.
                times_ok = false;  // vanished since the listing: order by name this pass
                break;
            }
            // Same float as Python's st_mtime, so equal times compare equal.
            c.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
        }
        if (times_ok) {
            // The name settles ties and makes the order repeatable: b.png and c.png at 10.0 and
            // a.png at 12.0 come out as b, c, a.
            std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
                return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
            });
        } else {
            std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
        }
        cands.swap(files);
    }

    Ref Path = path_cls();
    List out = new_list();
    for (const auto& c : cands) {
        out.append(Path(fs::fs_decode(c.path)));
    }
    return out;
}

// Does not wait itself: it answers for this moment, and "stable" builds its answer over several
// passes through _sizes. An unknown policy name is handled as "stable".
bool DropInboxCamera::_is_ready(Ref fpath) {
    const std::string policy = lower_text(param(params, "ready_policy", new_str("stable")));
    if (policy == "none") {
        return true;
    }
    const std::string file = fs::fs_encode(fpath);
    if (policy == "sentinel") {
        const std::string marker = marker_of(file);
        GilRelease nogil;
        struct stat st{};
        // Only the marker's existence counts, not its content, so the sender has to create it
        // after the image is fully written.
        return ::stat(marker.c_str(), &st) == 0;
    }
    struct stat st{};
    int rc;
    {
        GilRelease nogil;
        rc = ::stat(file.c_str(), &st);
    }
    if (rc != 0 || st.st_size == 0) {
        return false;  // unreadable size: not ready yet; empty: never ready
    }
    const long long size = static_cast<long long>(st.st_size);
    const double now = wall_time();
    Str key = str_of(fpath);
    Ref rec = _sizes.method("get", key);
    // A first sighting or a changed size starts the clock anew, so the first look never passes,
    // even with stable_ms at 0.
    if (rec.is_none() || py_int_clamped(rec.item(0LL), LLONG_MIN, LLONG_MAX) != size) {
        _sizes.set_item(key, tuple_of(size, now));
        return false;
    }
    const double stable_s = param(params, "stable_ms", to_python(300)).as_float() / 1000.0;
    // The record keeps the time of the first sighting, not the latest. With 300 ms, a size noted
    // at 10.00 is not ready at 10.20 (0.20 s) but is at 10.35.
    return now - rec.item(1LL).as_float() >= stable_s;
}

// False covers both "not yet" and "failed"; in either case the loop moves on to the next file.
// True means a frame went out, even if the disposal afterwards only logged a failure.
bool DropInboxCamera::_consume(Ref fpath) {
    if (!_is_ready(fpath)) {
        return false;
    }
    const std::string file = fs::fs_encode(fpath);
    fs::FileImage got;
    {
        GilRelease nogil;
        got = fs::read_and_decode(file);
    }
    const int err = got.read_error;
    fs::Decoded& d = got.decoded;
    Str key = str_of(fpath);
    // Tested before the general error branch because this code is the helper's own and gets a
    // fixed text instead of an operating system message.
    if (err == fs::kNotRegularFile) {
        return _decode_failed(fpath, new_str("cannot read the file: not a regular file"));
    }
    if (err != 0) {
        if (fs::is_permission_error(err)) {
            return false;  // the sender still holds it: try again next pass, uncounted
        }
        return _decode_failed(fpath, py_add(new_str("cannot read the file: "), str_of(fs::os_error(err, key))));
    }
    if (d.image.empty()) {
        // Empty data, data the decoder rejects and a decoder that throws all count alike.
        return _decode_failed(fpath, new_str("cannot decode the image (corrupt or unsupported format?)"));
    }
    // The records are dropped on success, so a later file dropped under the same name starts with
    // a new wait and no old failures.
    _sizes.method("pop", key, none());
    _decode_fails.method("pop", key, none());
    std::string dir, name;
    split_path(file, dir, name);
    Dict meta = new_dict();
    meta.set_item("source_file", fs::fs_decode(name));
    meta.set_item("source_path", key);
    // The frame goes out before the file is touched: if emitting throws, the image is still in the
    // folder. The pixel data is moved into the array, so d.image must not be used afterwards.
    _emit(fs::owned_array(std::move(d.image)), meta);
    _dispose(fpath);
    return true;
}

// With the default limit of 3, failures one and two leave the file for another pass and the third
// adds it to _seen. A limit of 0 or 1 excludes it at the first failure.
bool DropInboxCamera::_decode_failed(Ref fpath, Ref reason) {
    Str key = str_of(fpath);
    const Ref count = py_add(py_int_exact(_decode_fails.method("get", key, to_python(0))), to_python(1));
    _decode_fails.set_item(key, count);
    // Compared as Python ints: a limit of any size means what it says.
    const Int limit = py_int_exact(param(params, "max_decode_retries", to_python(3)));
    if (count.compare(Py_GE, limit)) {
        inbox_log().warning("%s - excluded after %d failures: %s", display_text(reason), count, display_text(key));
        _seen.method("add", key);
        forget(key);
        return false;
    }
    inbox_log().debug("%s — 재시도 %d/%d: %s", display_text(reason), count, limit, display_text(key));
    // Dropping the size record makes a "stable" file wait its full time again before the retry,
    // which gives a sender that paused mid-write a chance to finish.
    forget(key);
    return false;
}

// Runs after the frame was emitted, so a file that remains in the folder must enter _seen, or the
// next scan would deliver it a second time.
void DropInboxCamera::_dispose(Ref fpath) {
    const std::string how = after();
    const std::string file = fs::fs_encode(fpath);
    // Built before the branches, so a bad suffix raises here before any file is moved or deleted,
    // and while the GIL is still held.
    const std::string marker = marker_of(file);
    Str key = str_of(fpath);
    std::string dir, name;
    split_path(file, dir, name);

    int err = 0;
    std::string err_path = file, err_path2;
    if (how == "delete") {
        GilRelease nogil;
        err = unlink_gone_ok(file);
        if (err == 0) {
            err = unlink_gone_ok(marker);
            err_path = marker;
        }
    } else if (how == "move") {
        // Reached when "after" was switched to "move" following an open that had set up no folder
        // for it.
        if (_processed_dir.is_none()) {
            raise(PyExc_RuntimeError,
                  "DropInboxCamera: 'after' is 'move' but no processed folder was set up at open(); "
                  "call close() and open() again");
        }
        const std::string dest_dir = fs::fs_encode(str_of(_processed_dir));
        const std::size_t dot = fs::extension_dot(name);
        // The stamp goes between stem and suffix so that a renamed file keeps its extension.
        // Without one the whole name is the stem.
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot);
        GilRelease nogil;
        std::string dest;
        err = move_to_free_name(file, dest_dir, name, stem, suffix, dest);
        if (err != 0) {
            // A failed move reports both source and last destination tried, as either side may be
            // the cause.
            err_path2 = dest;
        } else {
            err = unlink_gone_ok(marker);  // markers are not moved
            err_path = marker;
        }
    } else {
        _seen.method("add", key);
        return;
    }
    if (err != 0) {
        Ref e = err_path2.empty() ? fs::os_error(err, fs::fs_decode(err_path))
                                         : fs::os_error(err, fs::fs_decode(err_path), fs::fs_decode(err_path2));
        // Logged rather than raised, so one file that cannot be moved or deleted does not stop the
        // loop for those after it.
        inbox_log().warning("post-processing failed (%s): %s (%s)", new_str(how), display_text(key), display_text(e));
        _seen.method("add", key);
    }
}

// The folder setting as open() reads it, before anything is opened: without one the camera
// could never give a frame.
PYBIND11_MODULE(drop_inbox, m) {
    load_numpy_api();  // images are made and read on the engine's and the receiver's threads
    m.doc() = "Watch-folder source DropInboxCamera";
    // Imported ahead of the class binding below, because pybind11 needs the base class registered
    // before a derived one is declared.
    Ref push = import_module(kPushModule);
    set_attr(m, "CameraError", import_module(kCameraBaseModule).getattr("CameraError"));
    set_attr(m, "PushCamera", push.getattr("PushCamera"));
    init_logger(m, "lorsa.camera.drop_inbox");
    // extensions() finds this attribute through kModule, so that constant has to match the name
    // this module is imported under.
    set_attr(m, "_EXTS", fs::default_extensions());

    // Naming PyDropInboxCamera here makes pybind11 create it for Python subclasses, which is what
    // brings their overrides into the C++ loop. dynamic_attr lets instances take further
    // attributes from Python.
    py::class_<DropInboxCamera, PushCamera, PyDropInboxCamera, py::smart_holder>(
        m, "DropInboxCamera",
        "A camera that takes image files dropped into a watched folder, each file one frame (and,\n"
        "with a camera-coupled trigger, one inspection).\n\n"
        "params: path (the folder, required), extensions, poll_ms (100), ready_policy (\"stable\": a\n"
        "file counts once its size held for stable_ms, 300; or a sentinel file ending sentinel_ext),\n"
        "after (\"move\" into processed_dir, or \"delete\"), max_decode_retries (3).\n"
        "CameraError when the folder is missing or unreadable.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("check_params", [](DropInboxCamera& self) { image_files::require_path_param(self.params, "DropInboxCamera", "the watch folder other machines drop images into"); },
             "Checks the settings without touching the folder: ValueError when params['path'] is missing.")
        .def("_prepare", LORSA_OWN(DropInboxCamera, _prepare),
             "Checks the watched folder and sets up processed_dir; CameraError when the folder is missing.")
        .def("_release", LORSA_OWN(DropInboxCamera, _release),
             "Forgets the files seen and the sizes and failures kept for them.")
        .def_property_readonly("_after", &DropInboxCamera::after)
        .def_property_readonly("_extensions", &DropInboxCamera::extensions)
        .def("_receive_loop", LORSA_OWN(DropInboxCamera, _receive_loop),
             "Scans the folder every poll_ms and consumes each file found, until the camera is closed.")
        .def("_scan", LORSA_OWN(DropInboxCamera, _scan),
             "Hook: the image files in the folder not yet seen, oldest first (by modification time, then name).")
        .def("_is_ready", LORSA_OWN(DropInboxCamera, _is_ready), py::arg("fpath"),
             "Hook: whether the file is complete under ready_policy (its size unchanged for stable_ms, or\n"
             "its sentinel file present).")
        .def("_consume", LORSA_OWN(DropInboxCamera, _consume), py::arg("fpath"),
             "Hook: reads and decodes one ready file, emits it as a frame and disposes of it; True when a\n"
             "frame was emitted.")
        .def("_decode_failed", LORSA_OWN(DropInboxCamera, _decode_failed), py::arg("fpath"), py::arg("reason"),
             "Hook: counts a failed read or decode of the file (reason says which); after max_decode_retries\n"
             "the file is left alone for good. Returns False: no frame came of it.")
        .def("_dispose", LORSA_OWN(DropInboxCamera, _dispose), py::arg("fpath"),
             "Hook: moves a consumed file (and its sentinel) into processed_dir, or deletes them, as after says.")
        .def_readwrite("_folder", &DropInboxCamera::_folder)
        .def_readwrite("_processed_dir", &DropInboxCamera::_processed_dir)
        .def_readwrite("_seen", &DropInboxCamera::_seen)
        .def_readwrite("_sizes", &DropInboxCamera::_sizes)
        .def_readwrite("_decode_fails", &DropInboxCamera::_decode_fails);
}
