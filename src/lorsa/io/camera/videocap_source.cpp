// Video devices and network streams through OpenCV's video capture: one frame per
// grab(), read on the caller's thread with the GIL released.
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "lorsa/_native/bases.hpp"
#include "lorsa/io/camera/image_files.hpp"

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.camera.videocap_source";

bool has_key(const Ref& params, const char* key) { return params.has(key); }

// int(v) for OpenCV, whose device numbers, time-outs and sizes are C ints: a value
// outside that range is a value error naming the setting.
int to_int(const Ref& v, const char* key) {
    return py_int_c(v, std::string("VideocapSource: params['") + key + "']");
}

// OpenCV's own diagnostics print a failing address as given, password included. While
// an address with a password is being opened they are held back (counted, since
// several cameras may open at once; the level in force before is put back after).
class QuietOpenCvLog {
public:
    explicit QuietOpenCvLog(bool active) : active_(active) {
        if (!active_) return;
        std::lock_guard lk(mu());
        if (depth()++ == 0) saved() = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    }
    ~QuietOpenCvLog() {
        if (!active_) return;
        std::lock_guard lk(mu());
        if (--depth() == 0) cv::utils::logging::setLogLevel(saved());
    }
    QuietOpenCvLog(const QuietOpenCvLog&) = delete;
    QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static int& depth() {
        static int d = 0;
        return d;
    }
    static cv::utils::logging::LogLevel& saved() {
        static cv::utils::logging::LogLevel l = cv::utils::logging::LOG_LEVEL_INFO;
        return l;
    }
    bool active_;
};

struct Backend {
    const char* name;
    int api;
};

constexpr Backend kBackends[] = {
    {"any", cv::CAP_ANY},   {"ffmpeg", cv::CAP_FFMPEG}, {"dshow", cv::CAP_DSHOW},
    {"msmf", cv::CAP_MSMF}, {"v4l2", cv::CAP_V4L2},     {"gstreamer", cv::CAP_GSTREAMER},
};

// Two device back-ends keep process-wide state that nothing guards. The digital-camera one
// (gphoto2) loads its camera drivers through libltdl; the FireWire one (libdc1394) enumerates
// the bus through one context that every capture shares. Two captures opening or releasing
// through either at once, on two threads, corrupt that state and the heap (a SIGSEGV). Their
// turns take this lock; the other back-ends open side by side, so a slow stream never holds
// up another camera's open. Never destroyed: a daemon thread may still hold it while the
// process ends.
ForkSafeMutex& shared_state_lock() {
    static ForkSafeMutex* mu = new ForkSafeMutex;
    return *mu;
}

bool keeps_shared_state(int api) { return api == cv::CAP_GPHOTO2 || api == cv::CAP_FIREWIRE; }

// One try at `source` (a path or address, or a device number) with `api`; under the lock
// when `by` (the back-end that will try) keeps shared state.
template <class Source>
bool open_with(cv::VideoCapture& cap, const Source& source, int api, int by, const std::vector<int>& params) {
    std::unique_lock<ForkSafeMutex> lk(shared_state_lock(), std::defer_lock);
    if (keeps_shared_state(by)) lk.lock();
    const bool ok = params.empty() ? cap.open(source, api) : cap.open(source, api, params);
    return ok && cap.isOpened();
}

// VideoCapture::open(source, api, params) in turns, so that the turns of the back-ends with
// shared state are taken under their lock: for "any", each back-end the registry lists for
// this kind of source, in its order, until one opens (what OpenCV does itself for CAP_ANY).
// Answers the back-end that opened the capture, or 0. No GIL.
template <class Source>
int open_capture(cv::VideoCapture& cap, const Source& source, int api, const std::vector<int>& params) {
    constexpr bool by_index = std::is_same_v<Source, int>;
    if (api != cv::CAP_ANY) {
        return open_with(cap, source, api, api, params) ? api : 0;
    }
    if constexpr (by_index) {
        // A device number from 100 on names its back-end itself (1700 + n: gphoto2's camera n),
        // which OpenCV reads from it under CAP_ANY only.
        const int named = source / 100 * 100;
        if (named != 0) {
            return open_with(cap, source, cv::CAP_ANY, named, params) ? named : 0;
        }
    }
    const std::vector<cv::VideoCaptureAPIs> order =
        by_index ? cv::videoio_registry::getCameraBackends() : cv::videoio_registry::getStreamBackends();
    for (const cv::VideoCaptureAPIs b : order) {
        if (open_with(cap, source, b, b, params)) return b;
    }
    return 0;
}

}  // namespace

// The open capture, owned by one camera.
struct Capture {
    cv::VideoCapture cap;
    bool shared_state = false;  // opened by a back-end with shared state: released under its lock too
    ~Capture() {
        // Dropped with the GIL held; a stream's release may take a moment.
        GilRelease nogil;
        std::unique_lock<ForkSafeMutex> lk(shared_state_lock(), std::defer_lock);
        if (shared_state) lk.lock();
        cap.release();
    }
};

class VideocapSource : public CameraDriver {
public:
    explicit VideocapSource(Ref p = none()) : CameraDriver(std::move(p)) {}

    Ref _source();
    int _api_preference();
    std::vector<int> _open_params();
    void open() override;
    Ref grab() override;
    void close() override;

    std::shared_ptr<Capture> _cap;
};

Ref VideocapSource::_source() {
    Ref url = param(params, "url");
    if (truthy(url)) {
        return str_of(url);
    }
    Ref dev = param(params, "device_index", to_python(0));
    if (dev.is_str()) {
        Str stripped = str_of(dev.method("strip"));
        const std::string s = display_text(stripped);
        bool digits = !s.empty();
        for (char c : s) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            return py_int_exact(stripped);
        }
        const std::string lower = display_text(dev.method("lower"));
        for (const Ref& scheme : self_module(kModule).getattr("_URL_SCHEMES").elements()) {
            if (lower.rfind(scheme.to<std::string>(), 0) == 0) {
                return dev;
            }
        }
        camera_error("VideocapSource: unknown source '" + mask_password(display_text(dev)) +
                     "'. Use a device number (0, 1, ...) or an rtsp:// or http:// address.");
    }
    return py_int_exact(dev);
}

int VideocapSource::_api_preference() {
    const std::string name = str_of(param(params, "backend", new_str("any"))).method("lower").to<std::string>();
    std::string known;
    for (const auto& b : kBackends) {
        if (name == b.name) {
            return b.api;
        }
        known += std::string(known.empty() ? "" : ", ") + "'" + b.name + "'";
    }
    camera_error("VideocapSource: unknown backend='" + name + "'. known: [" + known + "]");
}

std::vector<int> VideocapSource::_open_params() {
    std::vector<int> out;
    if (has_key(params, "open_timeout_ms")) {
        out.push_back(cv::CAP_PROP_OPEN_TIMEOUT_MSEC);
        out.push_back(to_int(params.item("open_timeout_ms"), "open_timeout_ms"));
    }
    if (has_key(params, "read_timeout_ms")) {
        out.push_back(cv::CAP_PROP_READ_TIMEOUT_MSEC);
        out.push_back(to_int(params.item("read_timeout_ms"), "read_timeout_ms"));
    }
    return out;
}

namespace {

// What a local path names when it is neither a file nor a device that a capture can read
// ("a named pipe"), else nothing. A named pipe blocks whoever opens it until a writer comes,
// uninterruptibly inside the video back-end; a folder or a socket is never a video. A path
// that does not exist (or an image-sequence pattern) is left to the back-end. No GIL.
const char* unreadable_kind(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

void VideocapSource::open() {
    Ref source = _source();
    const int api = _api_preference();
    const std::vector<int> open_params = _open_params();

    const bool is_stream = source.is_str();
    // The bytes the system knows the name by (os.fsencode): an undecodable file name opens too.
    const std::string text = is_stream ? image_files::fs_encode(source) : std::string();
    const int index = is_stream ? 0 : to_int(source, "device_index");
    const bool local = is_stream && text.find("://") == std::string::npos;
    const char* kind = nullptr;
    if (local) {
        GilRelease nogil;
        kind = unreadable_kind(text);
    }
    if (kind != nullptr) {
        camera_error("VideocapSource: cannot open '" + display_text(image_files::fs_decode(text)) + "': " + kind +
                     ", not a video file or device");
    }
    auto fresh = std::make_shared<Capture>();
    int opened_by;
    {
        // Work the exit drain waits for: OpenCV's back-ends must not be inside an open while the
        // exiting process destroys their static state (none starts once the package closes).
        NativeWork work;
        GilRelease nogil;
        QuietOpenCvLog quiet(is_stream && mask_password(text) != text);
        opened_by = is_stream ? open_capture(fresh->cap, text, api, open_params)
                              : open_capture(fresh->cap, index, api, open_params);
        fresh->shared_state = keeps_shared_state(opened_by);
    }
    if (opened_by == 0) {
        fresh.reset();
        const std::string shown =
            is_stream ? display_text(image_files::fs_decode(mask_password(text))) : std::to_string(index);
        camera_error(std::string("VideocapSource: failed to open ") + (is_stream ? "스트림" : "장치") + " '" + shown +
                     "'");
    }
    // A property the back-end ignores is no error; the answers are not looked at.
    const int buffer = to_int(param(params, "buffer_size", to_python(1)), "buffer_size");
    const bool set_w = has_key(params, "width");
    const int width = set_w ? to_int(params.item("width"), "width") : 0;
    const bool set_h = has_key(params, "height");
    const int height = set_h ? to_int(params.item("height"), "height") : 0;
    {
        GilRelease nogil;
        fresh->cap.set(cv::CAP_PROP_BUFFERSIZE, buffer);
        if (set_w) fresh->cap.set(cv::CAP_PROP_FRAME_WIDTH, width);
        if (set_h) fresh->cap.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    }
    _cap = std::move(fresh);  // releases the capture held before, if any
    _opened = true;
}

Ref VideocapSource::grab() {
    if (!_opened || !_cap) {
        camera_error("VideocapSource: call open() first");
    }
    std::shared_ptr<Capture> cap = _cap;
    cv::Mat frame = image_files::fresh_mat();
    bool ok;
    {
        NativeWork work;  // as for the open
        GilRelease nogil;
        ok = cap->cap.read(frame);
    }
    if (!ok || frame.empty()) {
        camera_error("VideocapSource: frame read failed (device disconnected or stream dropped?)");
    }
    return image_files::owned_array(std::move(frame));
}

void VideocapSource::close() {
    _cap.reset();
    _opened = false;
}

PYBIND11_MODULE(videocap_source, m) {
    m.doc() = "Video-capture source VideocapSource (devices and network streams)";
    Ref base = import_module(kCameraBaseModule);
    set_attr(m, "CameraError", base.getattr("CameraError"));
    set_attr(m, "CameraDriver", base.getattr("CameraDriver"));
    set_attr(m, "_URL_SCHEMES",
             tuple_of("rtsp://", "rtsps://", "http://", "https://", "rtmp://", "udp://", "tcp://"));

    // The open capture as Python sees it in `_cap`: enough to ask it what it is doing.
    py::class_<Capture, py::smart_holder>(m, "_Capture")
        .def("isOpened", [](Capture& c) { return c.cap.isOpened(); })
        .def("get", [](Capture& c, int prop) {
            GilRelease nogil;
            return c.cap.get(prop);
        }, py::arg("prop_id"))
        .def("getBackendName", [](Capture& c) { return c.cap.getBackendName(); });

    py::class_<VideocapSource, CameraDriver, PyCameraDriver<VideocapSource>, py::smart_holder>(
        m, "VideocapSource",
        "A camera read through OpenCV video capture: a local device or a network stream.\n\n"
        "params: url (an rtsp/http/... stream) or device_index (0), backend (\"any\"),\n"
        "buffer_size (1, so grab() returns a recent frame). CameraError when it cannot open or read.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("_source", &VideocapSource::_source)
        .def("_api_preference", &VideocapSource::_api_preference)
        .def("_open_params", &VideocapSource::_open_params)
        .def("open", LORSA_OWN(VideocapSource, open),
             "Opens the stream or device; CameraError for an unknown source or backend, or when it cannot open.")
        .def("grab", LORSA_OWN(VideocapSource, grab),
             "Reads one frame as a numpy array; CameraError when the device or stream gives none.")
        .def("close", LORSA_OWN(VideocapSource, close), "Releases the capture; safe to call twice.")
        .def_property_readonly("_cap", [](VideocapSource& v) -> Ref {
            if (!v._cap) return none();
            return to_python(v._cap);
        });
}
