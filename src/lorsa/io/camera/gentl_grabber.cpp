// The GenICam camera driver GentlGrabber: one class for every vendor, reached through the
// vendors' GenTL producers and the harvesters consumer. Vendor differences are absorbed in
// configuration (params) and in the data tables below, not in code.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>
#include <string>

#include "lorsa/io/camera/gentl_grabber.hpp"
#include "lorsa/_src/gentl_grabber/pixels.hpp"

namespace lorsa::gentl {

namespace {

// Raised by both _node_map() and _receive(), so node access and frame fetches on a closed camera
// fail with the same text.
constexpr const char* kOpenFirst = "GentlGrabber: call open() first";

// harvesters reads a fetch time-out of 0 or below as "no time-out"; a wait that leaves
// no time is its shortest one instead: a single poll for a frame already delivered.
constexpr double kShortestFetch = 0.001;

// A waiter for the acquisition lock looks for Ctrl+C this often.
constexpr double kLockSlice = 0.1;

// Lets open() tell errors that already carry a finished message, which it rethrows as they are,
// from other ones, which it wraps in a CameraError.
bool is_camera_error(PyError& e) { return e.matches(error_type(kCameraBaseModule, "CameraError")); }

// The frame receive runs on the run's acquire thread, and the consumer library and the
// device's node map are Python code: the calls made on that path are exit-safe.
bool mode_is(const Ref& mode, TriggerMode which) { return py_equal(mode, to_py(which)); }

// The text of `v` lower-cased the Python way (case-insensitive filters).
Ref lowered(const Ref& v) { return str_of(v).method("lower"); }

// getattr(obj, name, None) the same way: any failure to read it gives None.
Ref attr_or_none(const Ref& obj, const char* name) {
    Ref got;
    if (auto e = caught<PyError>([&] { got = obj.getattr(name); })) {
        return none();
    }
    return got;
}

// A Python int of `v`.
Ref num(long long v) { return to_python(v); }

}  // namespace

// ---------------------------------------------------------------------------
// FetchLock
// ---------------------------------------------------------------------------

bool FetchLock::acquire(bool blocking, double timeout) {
    using clock = std::chrono::steady_clock;
    // Evaluated with c_.mu held, both before the first wait and by the condition variable after
    // each wake-up, so a spurious wake-up never counts as getting the lock.
    const auto free = [this] { return !held_.load(); };
    // A negative timeout means no limit, but only for a blocking call. With blocking=false the
    // timeout is ignored and the loop below is never entered.
    const bool forever = blocking && timeout < 0;
    const auto deadline = clock::now() + seconds(blocking && !forever ? timeout : 0.0);
    // The GIL goes before the mutex is taken, and comes back after the mutex is released because
    // lk is destroyed first. A thread therefore does not sit on c_.mu with the GIL held, which
    // could stall the thread that has to release the lock.
    GilRelease nogil;
    std::unique_lock lk(c_.mu);
    bool ok = free();
    while (!ok && blocking) {
        // The wait is cut into slices, the last one shortened to the deadline. acquire(true, 0.25)
        // waits until about 0.1, 0.2 and 0.25 s, checks for signals after the first two, and then
        // returns false if the lock is still held.
        const auto slice_end = clock::now() + seconds(kLockSlice);
        ok = c_.cv.wait_until(lk, forever ? slice_end : std::min(slice_end, deadline), free);
        if (ok || (!forever && clock::now() >= deadline)) {
            break;
        }
        // Waiting out another caller's whole fetch on the main thread stays open to Ctrl+C.
        check_signals(lk);
        // Read again after the signal check, so a lock freed in the meantime is taken without
        // another wait.
        ok = free();
    }
    if (ok) {
        // Set while c_.mu is still held: two waiters woken together cannot both find the lock free
        // and take it.
        held_.store(true);
    }
    return ok;
}

// Reads and clears the flag in one step under the mutex, so of two concurrent releases of one
// hold, one succeeds and the other raises.
void FetchLock::release_checked() {
    bool was_held;
    {
        GilRelease nogil;
        std::lock_guard lk(c_.mu);
        was_held = held_.exchange(false);
    }
    // Raised outside the block above, because creating a Python error needs the GIL back.
    if (!was_held) {
        raise(PyExc_RuntimeError, "release unlocked lock");
    }
    // Waking one waiter is enough, since only one can take the lock. The mutex is already free, so
    // the woken thread does not run straight into it.
    c_.cv.notify_one();
}

// With no time limit, acquire() returns only once the lock is taken, so its result needs no check.
void FetchLock::lock_nogil() { acquire(true, -1.0); }

// Unlike release_checked() this accepts a lock that is not held. _receive() calls it from a
// destructor, where an exception would end the process.
void FetchLock::unlock() {
    {
        GilRelease nogil;
        std::lock_guard lk(c_.mu);
        held_.store(false);
    }
    c_.cv.notify_one();
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

GentlGrabber::GentlGrabber(Ref params) : TriggerCoupledCamera(std::move(params)) {
    _harvester = none();
    _ia = none();
    // A camera opened without a set_trigger_mode() call runs free.
    _trigger_mode = to_py(TriggerMode::CONTINUOUS);
    // A dict from the start, not None: frame_of() calls get() on it, even if an overridden
    // _select_device() never fills it.
    _device_info = new_dict();
    _privilege = none();
    // Held as a Python object, so that host code can take a reference to it and _receive() can
    // keep it alive by reference count.
    _fetch_lock = to_python(std::make_unique<FetchLock>());
}

// ---------------------------------------------------------------------------
// Open and device selection
// ---------------------------------------------------------------------------

void GentlGrabber::open() {
    // The steps run in a fixed order: find producers, register them, list devices, choose one,
    // create its acquirer, write settings, start. _opened is set last, so a failure at any step
    // leaves a camera that _receive() refuses to read from.
    GilHeldReentrantLock life(life_);
    KeepSigint keep_sigint;
    // A second open without close would leave the first acquirer running and holding
    // the device; release it before opening again.
    if (_opened || !_ia.is_none() || !_harvester.is_none()) {
        // Any of the three fields can be the one left behind: a failure halfway may have set the
        // acquirer without _opened. The call goes through the Python object, so a subclass's
        // close() is used.
        self().method("close");
    }

    std::optional<PyError> missing;
    Ref harvester_cls = harvester_class(missing);
    if (!harvester_cls) {
        // Chained to the ImportError, so the traceback still shows which import failed.
        raise_from(*missing, error_type(kCameraBaseModule, "CameraError"),
                   std::string(kExtraMissing) + " (to work without a camera, set camera.driver to file or drop_inbox)");
    }

    // discover_producers and quiet_gentl_chatter are looked up on the module at each call, so a
    // replacement set there takes effect.
    Ref m = module();
    List producers = as_list(m.method("discover_producers", param(params, "cti_path")));
    List paths = new_list();
    for (const Ref& p : producers.elements()) {
        paths.append(p.item("path"));
    }
    if (paths.size() == 0) {
        camera_error(
            "no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
            "camera.params.cti_path at it. Diagnose: lorsa io cameras");
    }

    // Kept local until an acquirer exists. close() knows only the _harvester field, so the failure
    // branches before that assignment reset h themselves.
    Ref h = harvester_cls();
    long long loaded = 0;
    std::vector<std::pair<Ref, Ref>> failures;  // (path, error), in order
    with_scope(m.method("quiet_gentl_chatter"), [&](const Ref&) {
        for (const Ref& path : paths.elements()) {
            if (auto e = caught<PyError>([&] {
                    h.method("add_file", path, py::arg("check_existence") = true, py::arg("check_validity") = true);
                    // Reached only when add_file did not raise. With three paths of which the
                    // second fails, loaded ends at 2 and failures holds one entry.
                    ++loaded;
                })) {
                // An error that is not ordinary is passed on unchanged instead of being counted as
                // a bad producer.
                if (!is_ordinary(*e)) {
                    throw *e;
                }
                failures.emplace_back(path, error_value(*e));
            }
        }
        // A producer skipped beside one that loaded is worth a warning; when none loaded, the
        // error below names the first failure, and the others are detail.
        for (const auto& [path, error] : failures) {
            if (loaded != 0) {
                log().warning("producer registration failed (skipped) %s: %s", path, error);
            } else {
                log().debug("producer registration failed %s: %s", path, error);
            }
        }
        // The update fills the harvester's device list from the registered producers, so it must
        // follow all the add_file calls. With none loaded there is nothing to list.
        if (loaded != 0) {
            h.method("update");
        }
        // with_scope() needs a value from its body; this one is not used.
        return none();
    });
    // paths is not empty here and each path either loaded or failed, so at zero loaded there is a
    // first failure to quote.
    if (loaded == 0) {
        h.method("reset");
        // The loader's own words say why (a file that is no library, a missing dependency); only
        // a library built for the other word size is the 32/64-bit case.
        const std::string first = failures.empty() ? std::string() : display_text(failures.front().second);
        const bool word_size = first.find("wrong ELF class") != std::string::npos;
        camera_error("none of the " + std::to_string(paths.size()) + " producers could be opened: " + first +
                     (word_size ? " (32/64-bit mismatch?)" : ""));
    }
    if (h.getattr("device_info_list").len() == 0) {
        h.method("reset");
        camera_error(std::to_string(loaded) +
                     " producer(s) loaded but no device was found. Check camera power and cabling; for GigE "
                     "check that it is on the same subnet.");
    }

    // python_errors turns C++ exceptions from the block into Python ones, so the single handler
    // below sees both kinds.
    if (auto e = caught<PyError>([&] {
            python_errors([&] {
                // The index is a position in the harvester's full device list, not among the
                // matching devices, because open_acquirer() receives it against that full list.
                const long long index = _select_device(h.getattr("device_info_list"));
                Ref opened = open_acquirer(h, num(index));
                // open_acquirer() answers a pair: the acquirer and the name of the access level it
                // was granted.
                _ia = opened.item(0LL);
                _privilege = opened.item(1LL);
                // Lesser access is not an error: the camera is still opened and only the log tells
                // of it.
                if (!_privilege.equals(new_str("exclusive"))) {
                    log().warning(
                        "camera opened with '%s' access (exclusive was refused) - another program (a vendor viewer?) "
                        "is holding it. Settings will not apply, so speed and results may be wrong. Close that "
                        "program.",
                        _privilege);
                }
            });
        })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        h.method("reset");
        // A CameraError, such as the one from _select_device(), already explains itself; wrapping
        // it would bury its message under a vaguer one.
        if (is_camera_error(*e)) {
            throw *e;
        }
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"), "failed to open the camera: " + error_text(*e));
    }
    // From here on both objects are in fields, so the next failure branch can clean up through
    // close() instead of resetting h.
    _harvester = h;

    if (auto e = caught<PyError>([&] {
            python_errors([&] {
                // Settings come before start: the buffers are set up when acquisition starts, and
                // devices commonly lock nodes such as Width or PixelFormat while streaming.
                _ia.setattr("num_buffers", py_int_exact(param(params, "num_buffers", num(4))));
                _apply_features();
                // Runs after the features, so where both write the same node, such as TriggerMode,
                // the trigger mode wins over params.features.
                _apply_trigger_mode();
                _ia.method("start");
            });
        })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        self().method("close");
        if (is_camera_error(*e)) {
            throw *e;
        }
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"),
                   "failed to initialise the camera: " + error_text(*e));
    }
    // Set only once acquisition runs. Until then set_trigger_mode() just stores the mode and
    // _receive() raises.
    _opened = true;
    log().info("GentlGrabber connected: %s", _device_info);
}

// Drops the devices that fail any given filter, then lets params.index choose among those left.
// Without filters all devices match and index counts over the whole list.
long long GentlGrabber::_select_device(Ref devices) {
    Ref serial = param(params, "serial");
    Ref model = param(params, "model");
    Ref vendor = param(params, "vendor");
    // An empty string or None counts as no filter, so a blank configuration entry does not exclude
    // every device.
    const bool by_serial = truthy(serial);
    const bool by_model = truthy(model);
    const bool by_vendor = truthy(vendor);
    // The Python built-in with its default argument: a device without the attribute reads as ""
    // and so fails a filter on it instead of raising.
    Ref getattr = attr_of(self_module("builtins"), "getattr");

    List all = as_list(devices);
    std::vector<long long> matches;
    const long long n_devices = static_cast<long long>(all.size());
    for (long long pos = 0; pos < n_devices; ++pos) {
        Ref d = all.item(pos);
        // The serial must match whole and case-sensitively, unlike model and vendor, which match
        // on any part in any case. Both sides are compared as text, so a serial configured as the
        // number 12345 matches "12345".
        if (by_serial && !str_of(getattr(d, "serial_number", "")).equals(str_of(serial))) {
            continue;
        }
        if (by_model && !lowered(getattr(d, "model", "")).has(lowered(model))) {
            continue;
        }
        if (by_vendor && !lowered(getattr(d, "vendor", "")).has(lowered(vendor))) {
            continue;
        }
        // Stores the position in the full list, which is what the caller needs back.
        matches.push_back(pos);
    }
    if (matches.empty()) {
        List listing = new_list();
        for (const Ref& d : all.elements()) {
            listing.append(new_str(py_str(getattr(d, "vendor", "?")) + "/" + py_str(getattr(d, "model", "?")) + "(sn=" +
                                   py_str(getattr(d, "serial_number", "?")) + ")"));
        }
        camera_error("no camera matched. devices found: " + py_repr(listing));
    }

    // Compared as Python ints: any configured number gets its message, however large.
    const Ref idx = py_int_exact(param(params, "index", num(0)));
    const Ref count = to_python(matches.size());
    if (idx.compare(Py_GE, count)) {
        camera_error("index=" + py_str(idx) + " was requested but only " + py_str(count) + " device(s) matched");
    }
    // Negative indexes count from the last match, as in Python: with 2 matches, -1 and -2 are
    // accepted and -3 is refused.
    if (idx.compare(Py_LT, py_sub(num(0), count))) {
        // Counting from the end cannot reach before the first match.
        camera_error("failed to open the camera: index=" + py_str(idx) + " was requested but only " +
                     py_str(count) + " device(s) matched");
    }
    // The checks above bring the index into range, so it now fits a C++ integer. With matches {1,
    // 3}, index 1 gives device 3, index -1 becomes -1 + 2 = 1 and also gives device 3, and index
    // -2 gives device 1.
    const long long chosen = matches[static_cast<size_t>(py_int(idx.compare(Py_LT, num(0)) ? py_add(idx, count) : idx))];

    Ref info = all.item(chosen);
    Dict device_info = new_dict();
    for (const char* key : {"vendor", "model", "serial_number", "tl_type"}) {
        device_info.set_item(key, safe_info(info, key));
    }
    // Kept for the log line in open() and for the serial number that frame_of() puts into each
    // frame. An override that does not call this method leaves the field as it was.
    _device_info = device_info;
    return chosen;
}

// ---------------------------------------------------------------------------
// Node access, features and trigger mode
// ---------------------------------------------------------------------------

Ref GentlGrabber::_node_map() {
    // Tests the acquirer, not _opened: open() writes features and the trigger mode through this
    // method before _opened is set.
    if (_ia.is_none()) {
        camera_error(kOpenFirst);
    }
    return _ia.getattr("remote_device").getattr("node_map");
}

// Answers whether the value was written. With required, a missing node or an ordinary write
// failure raises CameraError; without it both give false, so a caller can try another node name.
bool GentlGrabber::_set_node(const std::string& name, Ref value, bool required) {
    Ref node_map = _node_map();
    std::optional<Ref> node = find_node(node_map, name);
    if (!node) {
        if (required) {
            camera_error("GenICam node not found: " + name);
        }
        // Not logged, because callers try several names for one setting and a device is not
        // expected to have them all.
        return false;
    }
    auto e = caught<PyError>([&] {
        // A node's value is a Python property.
        node->setattr("value", value);
    });
    if (!e) {
        return true;
    }
    // Passed on even for an optional node; only ordinary errors may be turned into false.
    if (!is_ordinary(*e)) {
        throw *e;
    }
    if (required) {
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"),
                   "failed to set node " + name + "=" + py_str(value) + ": " + error_text(*e));
    }
    log().warning("node setting failed (ignored) %s=%s: %s", name, value, error_value(*e));
    return false;
}

// Ordinary failures of the command are logged and answered with false, not raised. _receive() does
// not look at the result, so after a failed software trigger it still goes on to fetch.
bool GentlGrabber::_execute_node(const std::string& name) {
    Ref node_map = _node_map();
    std::optional<Ref> node = find_node(node_map, name);
    if (!node) {
        log().warning("no such command node: %s", name);
        return false;
    }
    // A node that offers no execute method is set to true instead, and the result of that write is
    // returned.
    if (!node->hasattr("execute")) {
        return _set_node(name, to_python(true), false);
    }
    auto e = caught<PyError>([&] { node->method("execute"); });
    if (!e) {
        return true;
    }
    if (!is_ordinary(*e)) {
        throw *e;
    }
    log().warning("command execution failed %s: %s", name, error_value(*e));
    return false;
}

// Looks target up in the _PREREQUISITES table and writes each listed node the device has; a target
// without an entry changes nothing. For "ExposureTime" it sets ExposureAuto to "Off". Failed
// writes are not fatal, as the write to target itself will show whether they mattered.
void GentlGrabber::_enable_manual_control(const std::string& target) {
    Ref node_map = _node_map();
    Ref pairs = module().getattr("_PREREQUISITES").method("get", target, tuple_of());
    for (const Ref& pair : pairs.elements()) {
        Tuple nv = as_tuple(pair);
        const std::string node = py_str(nv.item(0LL));
        if (find_node(node_map, node)) {
            _set_node(node, nv.item(1LL), false);
        }
    }
}

// Writes the convenience settings first and params.features second, so a node named in both ends
// with the value from features.
void GentlGrabber::_apply_features() {
    Dict convenience = as_dict(module().getattr("_CONVENIENCE_NODES"));
    for (const auto& [key, candidates] : convenience.pairs()) {
        if (!params.has(key)) {
            continue;
        }
        Ref value = params.item(key);
        List names = as_list(candidates);
        // The prerequisites of all candidate names are written before the first attempt, since
        // which name the device uses is not yet known.
        for (const Ref& c : names.elements()) {
            _enable_manual_control(py_str(c));
        }
        bool applied = false;
        for (const Ref& c : names.elements()) {
            // Candidates are tried in table order until one accepts the value. For exposure_us, a
            // device without ExposureTime but with ExposureTimeAbs gets the second, and
            // ExposureTimeRaw is not tried.
            if (_set_node(py_str(c), value, false)) {
                applied = true;
                break;
            }
        }
        if (!applied) {
            // A convenience setting that finds no node is reported, but does not stop open().
            log().warning(
                "'%s' 를 적용할 노드를 못 찾음(후보 %s). 이 카메라의 실제 노드명을 params.features 에 직접 "
                "지정하세요.",
                key, names);
        }
    }

    Ref features = param(params, "features");
    if (!truthy(features)) {
        return;
    }
    for (const Ref& item : features.method("items").elements()) {
        Tuple kv = as_tuple(item);
        // These nodes were named explicitly, so a missing node or refused value is an error and
        // makes open() fail. No prerequisites are written here: an entry that depends on another,
        // such as ExposureTime on ExposureAuto, needs that one listed before it.
        _set_node(py_str(kv.item(0LL)), kv.item(1LL), true);
    }
}

void GentlGrabber::_select_trigger_selector() {
    Ref node_map = _node_map();
    std::optional<Ref> node = find_node(node_map, "TriggerSelector");
    // With no selector, or a read-only one, there is nothing to choose; the device keeps its own
    // trigger and no warning is given.
    if (!node || !is_writable(*node)) {
        return;
    }
    // An empty list stands for "not known": every candidate is then tried on the device.
    List supported = new_list();
    if (auto e = caught<PyError>([&] {
            Ref symbolics = node->getattr("symbolics");
            if (!symbolics.is_none()) {
                supported = as_list(symbolics);
            }
        })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        // A failed read is treated as unknown support, so it does not stop the selection.
        supported = new_list();
    }
    List candidates = as_list(module().getattr("_TRIGGER_SELECTORS"));
    for (const Ref& value : candidates.elements()) {
        // The order of the candidates decides, not the order the device reports. If it lists
        // AcquisitionStart and then FrameStart, FrameStart is chosen; if it lists AcquisitionStart
        // alone, the first two candidates are skipped.
        if (supported.size() != 0 && !supported.has(value)) {
            continue;
        }
        if (_set_node("TriggerSelector", value, false)) {
            return;
        }
    }
    log().warning(
        "TriggerSelector 후보 %s 를 모두 적용하지 못했습니다(이 카메라 지원=%s). params.features 로 직접 지정하세요.",
        candidates, supported);
}

void GentlGrabber::_apply_trigger_mode() {
    Ref mode = _trigger_mode;
    if (mode_is(mode, TriggerMode::CONTINUOUS)) {
        // Nothing else is written for free running: the trigger source and activation have no
        // effect while the trigger is off.
        _set_node("TriggerMode", new_str("Off"), false);
        return;
    }
    // The selector goes first because, in GenICam, TriggerMode, TriggerSource and
    // TriggerActivation apply to the trigger that TriggerSelector currently points at.
    _select_trigger_selector();
    _set_node("TriggerMode", new_str("On"), false);
    if (mode_is(mode, TriggerMode::SOFTWARE)) {
        _set_node("TriggerSource", new_str("Software"), false);
        return;
    }
    // Any mode other than CONTINUOUS and SOFTWARE ends up here and is treated as a hardware
    // trigger. The writes are optional, so a device without one of these nodes can still be
    // opened.
    _set_node("TriggerSource", str_of(param(params, "trigger_line", new_str("Line0"))), false);
    _set_node("TriggerActivation", str_of(param(params, "trigger_activation", new_str("RisingEdge"))), false);
}

void GentlGrabber::set_trigger_mode(Ref mode) {
    // Stored even when the camera is closed; open() then applies it.
    _trigger_mode = std::move(mode);
    if (_opened) {
        _apply_trigger_mode();
    }
}

// ---------------------------------------------------------------------------
// Frame receive and close
// ---------------------------------------------------------------------------

void GentlGrabber::close() {
    // Can be called on a camera that was never opened or is already closed, since each part is
    // released only if its field is set. open() relies on that to clean up after a partial start.
    GilHeldReentrantLock life(life_);
    KeepSigint keep_sigint;
    if (!_ia.is_none()) {
        // Acquisition is stopped before the acquirer is destroyed. Each call has its own guard, so
        // a stop that fails, say on an unplugged device, does not prevent the destroy.
        for (const char* method : {"stop", "destroy"}) {
            if (auto e = caught<PyError>([&] { _ia.method(method); })) {
                if (!is_ordinary(*e)) {
                    throw *e;
                }
                log().debug_trace(*e, "ImageAcquirer.%s 실패(무시)", method);
            }
        }
        // The acquirer's finaliser may be Python code: let go of it exit-safe.
        Ref ia = std::exchange(_ia, none());
        // The field is already None at this point, so Python code run by the finaliser no longer
        // finds the acquirer on the camera.
        ia.reset();
    }
    // Tested apart from the acquirer, as one can be set without the other after a failed open().
    // The harvester comes second because the acquirer was created from it.
    if (!_harvester.is_none()) {
        if (auto e = caught<PyError>([&] { _harvester.method("reset"); })) {
            if (!is_ordinary(*e)) {
                throw *e;
            }
            log().debug_trace(*e, "Harvester.reset 실패(무시)");
        }
        Ref harvester = std::exchange(_harvester, none());
        harvester.reset();
    }
    Ref pending = std::exchange(_pending, none());
    pending.reset();
    _opened = false;
}

// Must run inside the buffer's scope in _receive(). It converts the first component to an image
// and gathers the metadata from the node's format and the buffer.
Ref GentlGrabber::frame_of(const Ref& buffer, const Ref& node_fmt) {
    Ref components = buffer.getattr("payload").getattr("components");
    Ref comp = components.item(num(0));
    // Converted while the buffer is held: its array is the producer's memory.
    Ref image = _to_bgr(comp, node_fmt);

    Ref raw_fmt = attr_or_none(comp, "data_format");
    Str buffer_fmt = raw_fmt.is_none() ? new_str("") : str_of(raw_fmt);
    const bool node_given = truthy(node_fmt);

    Dict meta = new_dict();
    // The device's node is preferred and the buffer's own name is the fallback. With node
    // "BayerRG12" and buffer "BayerRG8", pixel_format is "BayerRG12" and buffer_pixel_format
    // "BayerRG8"; with no node value, pixel_format is "BayerRG8" and the second key is absent.
    meta.set_item("pixel_format", node_given ? node_fmt : buffer_fmt);
    meta.set_item("device_serial", _device_info.method("get", "serial_number"));
    if (node_given && !node_fmt.equals(buffer_fmt)) {
        meta.set_item("buffer_pixel_format", buffer_fmt);
    }
    Ref ts = safe_info(buffer, "timestamp_ns");
    // Both None and 0 count as no timestamp: the plain timestamp is tried next, and if that gives
    // nothing either, the key is left out.
    if (!truthy(ts)) {
        ts = safe_info(buffer, "timestamp");
    }
    if (truthy(ts)) {
        meta.set_item("device_timestamp_ns", ts);
    }
    Ref frame_id = safe_info(buffer, "frame_id");
    // Tested against None, not for truth, because 0 is a valid frame number.
    if (!frame_id.is_none()) {
        meta.set_item("device_frame_id", frame_id);
    }
    return to_python(Frame{image, meta});
}

// Returns a Frame, or None on a time-out; other ordinary fetch failures become CameraError. The
// time-out covers the fetch alone, not the wait for the acquisition lock before it.
Ref GentlGrabber::_receive(double timeout_s) {
    if (!_opened || _ia.is_none()) {
        camera_error(kOpenFirst);
    }
    // Trigger, pixel-format read, fetch with its whole wait and conversion are one piece.
    FetchLock& lock = _fetch_lock.to<FetchLock&>();
    // Declared before the unlock guard and so destroyed after it: the lock object still exists
    // when it is released, even if the camera has dropped it by then.
    Ref lock_owner = _fetch_lock;  // keeps the lock alive while it is held
    // Taken before the guard exists, so a wait ended by an exception does not release a lock that
    // another caller holds.
    lock.lock_nogil();
    struct Unlock {
        FetchLock& l;
        ~Unlock() { l.unlock(); }
    } unlock{lock};

    // Fired under the lock, so another caller cannot fetch the frame that this trigger produces.
    if (mode_is(_trigger_mode, TriggerMode::SOFTWARE)) {
        _execute_node("TriggerSoftware");
    }
    // Read before the fetch, so the buffer is not held during an extra device access.
    Ref node_fmt = _node_pixel_format();

    Ref fetched;
    if (auto e = caught<PyError>([&] {
            const double wait_s = timeout_s > 0 ? timeout_s : kShortestFetch;
            fetched = _ia.method("fetch", py::arg("timeout") = wait_s);
        })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        // No frame in time is a normal outcome, for instance while waiting for a hardware trigger,
        // so it is not raised.
        if (is_timeout(error_value(*e))) {
            return none();
        }
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"),
                   "frame acquisition failed (device disconnected or cabling?): " + error_text(*e));
    }

    // Entering the fetched object gives the buffer; leaving it, however the conversion
    // ends, hands the buffer back to the producer's pool.
    return with_scope(fetched, [&](const Ref& buffer) { return frame_of(buffer, node_fmt); });
}

// ---------------------------------------------------------------------------
// Pixel format
// ---------------------------------------------------------------------------

Ref GentlGrabber::_node_pixel_format() {
    // A closed camera gives None here, where _node_map() would raise. A missing or unreadable node
    // gives None too, and frame_of() then relies on the buffer's format name.
    if (_ia.is_none()) {
        return none();
    }
    std::optional<Ref> node = find_node(_node_map(), "PixelFormat");
    if (!node) {
        return none();
    }
    Ref text;
    if (auto e = caught<PyError>([&] { text = str_of(node->getattr("value")); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        return none();
    }
    return text;
}

// A thin virtual step around the free function, so a Python subclass can replace the conversion
// alone.
Ref GentlGrabber::_to_bgr(Ref comp, Ref node_fmt) { return to_bgr(params, comp, node_fmt); }

// ---------------------------------------------------------------------------
// Trampoline hooks with non-trivial signatures
// ---------------------------------------------------------------------------

long long PyGentlGrabber::_select_device(Ref devices) {
    // Runs the Python override if there is one, otherwise the lambda. The lambda names the base
    // class explicitly; a plain virtual call would come back here and recurse without end.
    return dispatch_override_as<long long>(
        [](const Ref& r) { return py_int(r); }, static_cast<const GentlGrabber*>(this), "_select_device",
        [&] { return GentlGrabber::_select_device(devices); }, devices);
}

bool PyGentlGrabber::_set_node(const std::string& name, Ref value, bool required) {
    // The override's result is judged by Python truth, so one that returns nothing counts as "not
    // written" and makes _apply_features() try the next candidate. required travels by keyword,
    // matching the keyword-only binding.
    return dispatch_override_as<bool>(
        [](const Ref& r) { return truthy(r); }, static_cast<const GentlGrabber*>(this), "_set_node",
        [&] { return GentlGrabber::_set_node(name, value, required); }, name, value, py::arg("required") = required);
}

bool PyGentlGrabber::_execute_node(const std::string& name) {
    // As with _set_node, an override that returns None counts as false.
    return dispatch_override_as<bool>([](const Ref& r) { return truthy(r); }, static_cast<const GentlGrabber*>(this),
                                      "_execute_node", [&] { return GentlGrabber::_execute_node(name); }, name);
}

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------

void bind_grabber(Module& m) {
    // Follows the protocol of Python's own lock, so "with camera._fetch_lock:" works and holds off
    // _receive() until the block ends.
    py::class_<FetchLock, py::smart_holder>(m, "_FetchLock")
        .def(py::init<>())
        .def("acquire", &FetchLock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", &FetchLock::release_checked)
        .def("locked", &FetchLock::locked)
        .def("__enter__", [](FetchLock& l) { return l.acquire(true, -1.0); })
        .def("__exit__", [](FetchLock& l, const Ref&, const Ref&, const Ref&) {
            // Raises RuntimeError if the block has already released the lock. The false below lets
            // an exception from the block propagate.
            l.release_checked();
            return false;
        });

    // The underscore hooks are bound too, so that Python subclasses can override them and still
    // call the base version.
    py::class_<GentlGrabber, TriggerCoupledCamera, PyGentlGrabber, py::smart_holder>(
        m, "GentlGrabber",
        "A GenICam camera through a GenTL producer (the harvesters library, imported on open()).\n\n"
        "params: cti_path (found automatically when absent), serial, model, vendor or index (0) to pick\n"
        "the device, num_buffers (4), features (node values to apply), trigger_line (\"Line0\") and\n"
        "trigger_activation (\"RisingEdge\") for hardware triggering. CameraError when the library,\n"
        "a producer or the device is missing, or a frame does not arrive in time.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("open", LORSA_OWN(GentlGrabber, open), "Finds and opens the device, applies features and the trigger mode, starts acquisition.")
        .def("_select_device", LORSA_OWN(GentlGrabber, _select_device), py::arg("devices"),
             "Hook: the index, in the harvester's device list, of the camera that serial, model and vendor\n"
             "select (the first that matches); CameraError when none does.")
        .def("_node_map", LORSA_OWN(GentlGrabber, _node_map),
             "Hook: the GenICam node map of the open device.")
        .def("_set_node", LORSA_OWN(GentlGrabber, _set_node), py::arg("name"), py::arg("value"), py::kw_only(),
             py::arg("required") = false)
        .def("_execute_node", LORSA_OWN(GentlGrabber, _execute_node), py::arg("name"))
        .def("_enable_manual_control", LORSA_OWN(GentlGrabber, _enable_manual_control), py::arg("target"),
             "Hook: sets the nodes that must be off before the node target can be written (an automatic\n"
             "exposure or gain, for instance), where the device has them.")
        .def("_apply_features", LORSA_OWN(GentlGrabber, _apply_features),
             "Hook: writes the convenience settings of params (exposure, gain, …) and params[\"features\"]\n"
             "to the device at open().")
        .def("_select_trigger_selector", LORSA_OWN(GentlGrabber, _select_trigger_selector),
             "Hook: points TriggerSelector at the first frame-start selector the device supports.")
        .def("_apply_trigger_mode", LORSA_OWN(GentlGrabber, _apply_trigger_mode),
             "Hook: writes the current trigger mode to the device's TriggerMode, TriggerSource and\n"
             "TriggerActivation nodes.")
        .def("set_trigger_mode", LORSA_OWN(GentlGrabber, set_trigger_mode), py::arg("mode"),
             "Sets the TriggerMode, applied to the device at once when it is open.")
        .def("close", LORSA_OWN(GentlGrabber, close), "Stops acquisition and releases the device and the producer.")
        .def("_receive", LORSA_OWN(GentlGrabber, _receive), py::arg("timeout_s"),
             "Fetches the device's next frame as BGR, waiting at most timeout_s seconds; None when none came\n"
             "in time. CameraError when the device fails.")
        .def("_node_pixel_format", LORSA_OWN(GentlGrabber, _node_pixel_format),
             "Hook: the device's PixelFormat node value as text, or None when it cannot be read.")
        .def("_to_bgr", LORSA_OWN(GentlGrabber, _to_bgr), py::arg("comp"), py::arg("node_fmt") = none(),
             "Hook: one buffer component as an 8-bit BGR image; node_fmt is the device's pixel format, used\n"
             "when the component names none.")
        .def_readwrite("_harvester", &GentlGrabber::_harvester)
        .def_readwrite("_ia", &GentlGrabber::_ia)
        .def_readwrite("_device_info", &GentlGrabber::_device_info)
        .def_readwrite("_privilege", &GentlGrabber::_privilege)
        .def_readonly("_fetch_lock", &GentlGrabber::_fetch_lock);
}

}  // namespace lorsa::gentl

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

PYBIND11_MODULE(gentl_grabber, m) {
    using namespace lorsa;
    m.doc() = "GenICam camera driver GentlGrabber (alias HarvesterCamera) and device enumeration";

    // Must come before bind_grabber(): pybind11 needs the base class TriggerCoupledCamera
    // registered before a class derived from it is bound.
    Ref base = import_module(kCameraBaseModule);
    for (const char* name : {"CameraError", "TriggerCoupledCamera", "TriggerMode", "Frame"}) {
        set_attr(m, name, base.getattr(name));
    }
    // open() finds this function and the next one as attributes of this module, so both must be
    // set here.
    set_attr(m, "discover_producers", import_module("lorsa.io.camera.cti_finder").getattr("discover_producers"));
    set_attr(m, "quiet_gentl_chatter", import_module("lorsa.io.camera._stderr_hush").getattr("quiet_gentl_chatter"));
    init_logger(m, "lorsa.camera.harvester");

    set_attr(m, "_PRIVILEGES", tuple_of("exclusive", "control", "read_only"));

    // Maps each params key to the node names to try for it, in order of preference.
    // _apply_features() walks this table, not params, so a key that is not listed here has no
    // effect as a convenience setting.
    Dict convenience = new_dict();
    convenience.set_item("width", tuple_of("Width"));
    convenience.set_item("height", tuple_of("Height"));
    convenience.set_item("offset_x", tuple_of("OffsetX"));
    convenience.set_item("offset_y", tuple_of("OffsetY"));
    convenience.set_item("pixel_format", tuple_of("PixelFormat"));
    convenience.set_item("exposure_us", tuple_of("ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw"));
    convenience.set_item("gain", tuple_of("Gain", "GainRaw", "GainAbs"));
    convenience.set_item("fps", tuple_of("AcquisitionFrameRate", "AcquisitionFrameRateAbs"));
    set_attr(m, "_CONVENIENCE_NODES", convenience);

    // Builds the list of (node, value) tuples that _enable_manual_control() unpacks.
    auto pairs = [](std::initializer_list<std::pair<const char*, Ref>> items) {
        List l = new_list();
        for (const auto& [node, value] : items) {
            l.append(tuple_of(node, value));
        }
        return l;
    };
    const Ref on = to_python(true);
    const Ref off = new_str("Off");
    Dict prerequisites = new_dict();
    // Devices differ in the name of the enabling node, so both spellings are listed; those a
    // device lacks are skipped.
    prerequisites.set_item("AcquisitionFrameRate", pairs({{"AcquisitionFrameRateEnabled", on},
                                                          {"AcquisitionFrameRateEnable", on},
                                                          {"AcquisitionFrameRateAuto", off}}));
    prerequisites.set_item("AcquisitionFrameRateAbs",
                           pairs({{"AcquisitionFrameRateEnabled", on}, {"AcquisitionFrameRateAuto", off}}));
    // All three exposure names share one automatic mode, which has to be off before a manual value
    // can hold. The gain names below work the same way with GainAuto.
    for (const char* node : {"ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw"}) {
        prerequisites.set_item(node, pairs({{"ExposureAuto", off}}));
    }
    for (const char* node : {"Gain", "GainRaw", "GainAbs"}) {
        prerequisites.set_item(node, pairs({{"GainAuto", off}}));
    }
    set_attr(m, "_PREREQUISITES", prerequisites);
    // In order of preference: _select_trigger_selector() stops at the first one the device
    // accepts.
    set_attr(m, "_TRIGGER_SELECTORS", tuple_of("FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive"));

    bind_pixel_functions(m);
    gentl::bind_access(m);
    gentl::bind_grabber(m);
    set_attr(m, "HarvesterCamera", attr_of(m, "GentlGrabber"));  // the same class, under its other name
}
