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

constexpr const char* kOpenFirst = "GentlGrabber: call open() first";

// harvesters reads a fetch time-out of 0 or below as "no time-out"; a wait that leaves
// no time is its shortest one instead: a single poll for a frame already delivered.
constexpr double kShortestFetch = 0.001;

// A waiter for the acquisition lock looks for Ctrl+C this often.
constexpr double kLockSlice = 0.1;

bool is_camera_error(py::error_already_set& e) { return e.matches(error_type(kCameraBaseModule, "CameraError")); }

// The frame receive runs on the run's acquire thread, and the consumer library and the
// device's node map are Python code: the calls made on that path are exit-safe.
bool mode_is(py::handle mode, TriggerMode which) { return py_equal(mode, to_py(which)); }

// The text of `v` lower-cased the Python way (case-insensitive filters).
py::object lowered(py::handle v) { return pycall_method(str_of(v), "lower"); }

// getattr(obj, name, None) the same way.
py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* r = exit_safe([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (r == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(r);
}

// int(v) as Python computes it, without a C++ width limit.
py::object python_int(py::handle v) { return pycall_method(self_module("builtins"), "int", v); }

}  // namespace

// ---------------------------------------------------------------------------
// FetchLock
// ---------------------------------------------------------------------------

bool FetchLock::acquire(bool blocking, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto free = [this] { return !held_.load(); };
    const bool forever = blocking && timeout < 0;
    const auto deadline = clock::now() + seconds(blocking && !forever ? timeout : 0.0);
    GilRelease nogil;
    std::unique_lock lk(c_.mu);
    bool ok = free();
    while (!ok && blocking) {
        const auto slice_end = clock::now() + seconds(kLockSlice);
        ok = c_.cv.wait_until(lk, forever ? slice_end : std::min(slice_end, deadline), free);
        if (ok || (!forever && clock::now() >= deadline)) {
            break;
        }
        // Waiting out another caller's whole fetch on the main thread stays open to Ctrl+C.
        check_signals(lk);
        ok = free();
    }
    if (ok) {
        held_.store(true);
    }
    return ok;
}

void FetchLock::release() {
    bool was_held;
    {
        GilRelease nogil;
        std::lock_guard lk(c_.mu);
        was_held = held_.exchange(false);
    }
    if (!was_held) {
        raise(PyExc_RuntimeError, "release unlocked lock");
    }
    c_.cv.notify_one();
}

void FetchLock::lock_nogil() { acquire(true, -1.0); }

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

GentlGrabber::GentlGrabber(py::object params) : TriggerCoupledCamera(std::move(params)) {
    _harvester = py::none();
    _ia = py::none();
    _trigger_mode = to_py(TriggerMode::CONTINUOUS);
    _device_info = py::dict();
    _privilege = py::none();
    _fetch_lock = py::cast(new FetchLock(), py::return_value_policy::take_ownership);
}

// ---------------------------------------------------------------------------
// Open and device selection
// ---------------------------------------------------------------------------

void GentlGrabber::open() {
    GilHeldReentrantLock life(life_);
    KeepSigint keep_sigint;
    // A second open without close would leave the first acquirer running and holding
    // the device; release it before opening again.
    if (_opened || !_ia.is_none() || !_harvester.is_none()) {
        pycall_method(self(), "close");
    }

    std::optional<py::error_already_set> missing;
    py::object harvester_cls = harvester_class(missing);
    if (!harvester_cls) {
        raise_from(*missing, error_type(kCameraBaseModule, "CameraError"),
                   std::string(kExtraMissing) + " (to work without a camera, set camera.driver to file or drop_inbox)");
    }

    py::module_ m = module();
    py::list producers = cast_to<py::list>(pycall_method(m, "discover_producers", param(params, "cti_path")));
    py::list paths;
    for (py::handle p : producers) {
        paths.append(item_of(p, "path"));
    }
    if (paths.empty()) {
        camera_error(
            "no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
            "camera.params.cti_path at it. Diagnose: lorsa io cameras");
    }

    py::object h = pycall(harvester_cls);
    long long loaded = 0;
    std::vector<std::pair<py::object, py::object>> failures;  // (path, error), in order
    with_scope(pycall_method(m, "quiet_gentl_chatter"), [&](py::handle) {
        for (py::handle path : paths) {
            if (auto e = caught<py::error_already_set>([&] {
                    pycall_method(h, "add_file", path, py::arg("check_existence") = true, py::arg("check_validity") = true);
                    ++loaded;
                })) {
                if (!is_ordinary(*e)) {
                    throw *e;
                }
                failures.emplace_back(py::reinterpret_borrow<py::object>(path), e->value());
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
        if (loaded != 0) {
            pycall_method(h, "update");
        }
        return py::object(py::none());
    });
    if (loaded == 0) {
        pycall_method(h, "reset");
        // The loader's own words say why (a file that is no library, a missing dependency); only
        // a library built for the other word size is the 32/64-bit case.
        const std::string first = failures.empty() ? std::string() : display_text(failures.front().second);
        const bool word_size = first.find("wrong ELF class") != std::string::npos;
        camera_error("none of the " + std::to_string(py_len(paths)) + " producers could be opened: " + first +
                     (word_size ? " (32/64-bit mismatch?)" : ""));
    }
    if (py_len(attr_of(h, "device_info_list")) == 0) {
        pycall_method(h, "reset");
        camera_error(std::to_string(loaded) +
                     " producer(s) loaded but no device was found. Check camera power and cabling; for GigE "
                     "check that it is on the same subnet.");
    }

    if (auto e = caught<py::error_already_set>([&] {
            python_errors([&] {
                const long long index = _select_device(attr_of(h, "device_info_list"));
                py::tuple opened = open_acquirer(h, py::int_(index));
                _ia = opened[0];
                _privilege = opened[1];
                if (!py_equal(_privilege, py::str("exclusive"))) {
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
        pycall_method(h, "reset");
        if (is_camera_error(*e)) {
            throw *e;
        }
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"), "failed to open the camera: " + error_text(*e));
    }
    _harvester = h;

    if (auto e = caught<py::error_already_set>([&] {
            python_errors([&] {
                set_attr(_ia, "num_buffers", python_int(param(params, "num_buffers", py::int_(4))));
                _apply_features();
                _apply_trigger_mode();
                pycall_method(_ia, "start");
            });
        })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        pycall_method(self(), "close");
        if (is_camera_error(*e)) {
            throw *e;
        }
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"),
                   "failed to initialise the camera: " + error_text(*e));
    }
    _opened = true;
    log().info("GentlGrabber connected: %s", _device_info);
}

long long GentlGrabber::_select_device(py::object devices) {
    py::object serial = param(params, "serial");
    py::object model = param(params, "model");
    py::object vendor = param(params, "vendor");
    const bool by_serial = truthy(serial);
    const bool by_model = truthy(model);
    const bool by_vendor = truthy(vendor);
    py::object getattr = attr_of(self_module("builtins"), "getattr");

    py::list all = cast_to<py::list>(devices);
    std::vector<long long> matches;
    const long long n_devices = static_cast<long long>(py_len(all));
    for (long long pos = 0; pos < n_devices; ++pos) {
        py::object d = all[pos];
        if (by_serial && !py_equal(str_of(pycall(getattr, d, "serial_number", "")), str_of(serial))) {
            continue;
        }
        if (by_model && !contains(lowered(pycall(getattr, d, "model", "")), lowered(model))) {
            continue;
        }
        if (by_vendor && !contains(lowered(pycall(getattr, d, "vendor", "")), lowered(vendor))) {
            continue;
        }
        matches.push_back(pos);
    }
    if (matches.empty()) {
        py::list listing;
        for (py::handle d : all) {
            listing.append(py_str(pycall(getattr, d, "vendor", "?")) + "/" + py_str(pycall(getattr, d, "model", "?")) + "(sn=" +
                           py_str(pycall(getattr, d, "serial_number", "?")) + ")");
        }
        camera_error("no camera matched. devices found: " + py_repr(listing));
    }

    // Compared as Python ints: any configured number gets its message, however large.
    const py::object idx = python_int(param(params, "index", py::int_(0)));
    const py::int_ count(matches.size());
    if (idx >= count) {
        camera_error("index=" + py_str(idx) + " was requested but only " + py_str(count) + " device(s) matched");
    }
    if (idx < -count) {
        // Counting from the end cannot reach before the first match.
        camera_error("failed to open the camera: index=" + py_str(idx) + " was requested but only " +
                     py_str(count) + " device(s) matched");
    }
    const long long chosen = matches[static_cast<size_t>(py_int(idx < py::int_(0) ? idx + count : idx))];

    py::object info = all[chosen];
    py::dict device_info;
    for (const char* key : {"vendor", "model", "serial_number", "tl_type"}) {
        set_item(device_info, key, safe_info(info, key));
    }
    _device_info = device_info;
    return chosen;
}

// ---------------------------------------------------------------------------
// Node access, features and trigger mode
// ---------------------------------------------------------------------------

py::object GentlGrabber::_node_map() {
    if (_ia.is_none()) {
        camera_error(kOpenFirst);
    }
    return attr_of(attr_of(_ia, "remote_device"), "node_map");
}

bool GentlGrabber::_set_node(const std::string& name, py::object value, bool required) {
    py::object node_map = _node_map();
    std::optional<py::object> node = find_node(node_map, name);
    if (!node) {
        if (required) {
            camera_error("GenICam node not found: " + name);
        }
        return false;
    }
    auto e = caught<py::error_already_set>([&] {
        // A node's value is a Python property.
        if (exit_safe([&] { return PyObject_SetAttrString(node->ptr(), "value", value.ptr()); }) != 0) {
            throw py::error_already_set();
        }
    });
    if (!e) {
        return true;
    }
    if (!is_ordinary(*e)) {
        throw *e;
    }
    if (required) {
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"),
                   "failed to set node " + name + "=" + py_str(value) + ": " + error_text(*e));
    }
    log().warning("node setting failed (ignored) %s=%s: %s", name, value, e->value());
    return false;
}

bool GentlGrabber::_execute_node(const std::string& name) {
    py::object node_map = _node_map();
    std::optional<py::object> node = find_node(node_map, name);
    if (!node) {
        log().warning("no such command node: %s", name);
        return false;
    }
    if (exit_safe([&] { return PyObject_HasAttrString(node->ptr(), "execute"); }) == 0) {
        return _set_node(name, py::bool_(true), false);
    }
    auto e = caught<py::error_already_set>([&] { pycall_method(*node, "execute"); });
    if (!e) {
        return true;
    }
    if (!is_ordinary(*e)) {
        throw *e;
    }
    log().warning("command execution failed %s: %s", name, e->value());
    return false;
}

void GentlGrabber::_enable_manual_control(const std::string& target) {
    py::object node_map = _node_map();
    py::object pairs = pycall_method(attr_of(module(), "_PREREQUISITES"), "get", target, py::tuple());
    for (py::handle pair : list_of(pairs)) {
        py::tuple nv = cast_to<py::tuple>(pair);
        const std::string node = py_str(nv[0]);
        if (find_node(node_map, node)) {
            _set_node(node, nv[1], false);
        }
    }
}

void GentlGrabber::_apply_features() {
    py::dict convenience = cast_to<py::dict>(attr_of(module(), "_CONVENIENCE_NODES"));
    for (auto [key, candidates] : convenience) {
        if (!contains(params, key)) {
            continue;
        }
        py::object value = item_of(params, key);
        py::list names = cast_to<py::list>(candidates);
        for (py::handle c : names) {
            _enable_manual_control(py_str(c));
        }
        bool applied = false;
        for (py::handle c : names) {
            if (_set_node(py_str(c), value, false)) {
                applied = true;
                break;
            }
        }
        if (!applied) {
            log().warning(
                "'%s' 를 적용할 노드를 못 찾음(후보 %s). 이 카메라의 실제 노드명을 params.features 에 직접 "
                "지정하세요.",
                key, names);
        }
    }

    py::object features = param(params, "features");
    if (!truthy(features)) {
        return;
    }
    for (py::handle item : list_of(pycall_method(features, "items"))) {
        py::tuple kv = cast_to<py::tuple>(item);
        _set_node(py_str(kv[0]), kv[1], true);
    }
}

void GentlGrabber::_select_trigger_selector() {
    py::object node_map = _node_map();
    std::optional<py::object> node = find_node(node_map, "TriggerSelector");
    if (!node || !is_writable(*node)) {
        return;
    }
    py::list supported;
    try {
        py::object symbolics = attr_of(*node, "symbolics");
        if (!symbolics.is_none()) {
            supported = cast_to<py::list>(symbolics);
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) {
            throw;
        }
        supported = py::list();
    }
    py::list candidates = cast_to<py::list>(attr_of(module(), "_TRIGGER_SELECTORS"));
    for (py::handle value : candidates) {
        if (!supported.empty() && !contains(supported, value)) {
            continue;
        }
        if (_set_node("TriggerSelector", py::reinterpret_borrow<py::object>(value), false)) {
            return;
        }
    }
    log().warning(
        "TriggerSelector 후보 %s 를 모두 적용하지 못했습니다(이 카메라 지원=%s). params.features 로 직접 지정하세요.",
        candidates, supported);
}

void GentlGrabber::_apply_trigger_mode() {
    py::object mode = _trigger_mode;
    if (mode_is(mode, TriggerMode::CONTINUOUS)) {
        _set_node("TriggerMode", py::str("Off"), false);
        return;
    }
    _select_trigger_selector();
    _set_node("TriggerMode", py::str("On"), false);
    if (mode_is(mode, TriggerMode::SOFTWARE)) {
        _set_node("TriggerSource", py::str("Software"), false);
        return;
    }
    _set_node("TriggerSource", str_of(param(params, "trigger_line", py::str("Line0"))), false);
    _set_node("TriggerActivation", str_of(param(params, "trigger_activation", py::str("RisingEdge"))), false);
}

void GentlGrabber::set_trigger_mode(py::object mode) {
    _trigger_mode = std::move(mode);
    if (_opened) {
        _apply_trigger_mode();
    }
}

// ---------------------------------------------------------------------------
// Frame receive and close
// ---------------------------------------------------------------------------

void GentlGrabber::close() {
    GilHeldReentrantLock life(life_);
    KeepSigint keep_sigint;
    if (!_ia.is_none()) {
        for (const char* method : {"stop", "destroy"}) {
            if (auto e = caught<py::error_already_set>([&] { pycall_method(_ia, method); })) {
                if (!is_ordinary(*e)) {
                    throw *e;
                }
                log().debug_trace(*e, "ImageAcquirer.%s 실패(무시)", method);
            }
        }
        // The acquirer's finaliser may be Python code: let go of it exit-safe.
        py::object ia = std::exchange(_ia, py::none());
        release_exit_safe(ia);
    }
    if (!_harvester.is_none()) {
        if (auto e = caught<py::error_already_set>([&] { pycall_method(_harvester, "reset"); })) {
            if (!is_ordinary(*e)) {
                throw *e;
            }
            log().debug_trace(*e, "Harvester.reset 실패(무시)");
        }
        py::object harvester = std::exchange(_harvester, py::none());
        release_exit_safe(harvester);
    }
    py::object pending = std::exchange(_pending, py::none());
    release_exit_safe(pending);
    _opened = false;
}

py::object GentlGrabber::frame_of(py::object buffer, py::object node_fmt) {
    py::object components = attr_of(attr_of(buffer, "payload"), "components");
    py::object zero = py::int_(0);
    PyObject* first = exit_safe([&] { return PyObject_GetItem(components.ptr(), zero.ptr()); });
    if (first == nullptr) {
        throw py::error_already_set();
    }
    py::object comp = py::reinterpret_steal<py::object>(first);
    // Converted while the buffer is held: its array is the producer's memory.
    py::object image = _to_bgr(comp, node_fmt);

    py::object raw_fmt = attr_or_none(comp, "data_format");
    py::str buffer_fmt = raw_fmt.is_none() ? py::str("") : str_of(raw_fmt);
    const bool node_given = truthy(node_fmt);

    py::dict meta;
    set_item(meta, "pixel_format", node_given ? node_fmt : buffer_fmt);
    set_item(meta, "device_serial", pycall_method(_device_info, "get", "serial_number"));
    if (node_given && !py_equal(node_fmt, buffer_fmt)) {
        set_item(meta, "buffer_pixel_format", buffer_fmt);
    }
    py::object ts = safe_info(buffer, "timestamp_ns");
    if (!truthy(ts)) {
        ts = safe_info(buffer, "timestamp");
    }
    if (truthy(ts)) {
        set_item(meta, "device_timestamp_ns", ts);
    }
    py::object frame_id = safe_info(buffer, "frame_id");
    if (!frame_id.is_none()) {
        set_item(meta, "device_frame_id", frame_id);
    }
    return py::cast(Frame{image, meta});
}

py::object GentlGrabber::_receive(double timeout_s) {
    if (!_opened || _ia.is_none()) {
        camera_error(kOpenFirst);
    }
    // Trigger, pixel-format read, fetch with its whole wait and conversion are one piece.
    FetchLock& lock = cast_to<FetchLock&>(_fetch_lock);
    py::object lock_owner = _fetch_lock;  // keeps the lock alive while it is held
    lock.lock_nogil();
    struct Unlock {
        FetchLock& l;
        ~Unlock() { l.unlock(); }
    } unlock{lock};

    if (mode_is(_trigger_mode, TriggerMode::SOFTWARE)) {
        _execute_node("TriggerSoftware");
    }
    py::object node_fmt = _node_pixel_format();

    py::object fetched;
    if (auto e = caught<py::error_already_set>([&] {
            const double wait_s = timeout_s > 0 ? timeout_s : kShortestFetch;
            fetched = pycall_method(_ia, "fetch", py::arg("timeout") = wait_s);
        })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        if (is_timeout(e->value())) {
            return py::none();
        }
        raise_from(*e, error_type(kCameraBaseModule, "CameraError"),
                   "frame acquisition failed (device disconnected or cabling?): " + error_text(*e));
    }

    // Entering the fetched object gives the buffer; leaving it, however the conversion
    // ends, hands the buffer back to the producer's pool.
    return with_scope(fetched, [&](py::object buffer) { return frame_of(buffer, node_fmt); });
}

// ---------------------------------------------------------------------------
// Pixel format
// ---------------------------------------------------------------------------

py::object GentlGrabber::_node_pixel_format() {
    if (_ia.is_none()) {
        return py::none();
    }
    std::optional<py::object> node = find_node(_node_map(), "PixelFormat");
    if (!node) {
        return py::none();
    }
    try {
        return str_of(attr_of(*node, "value"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) {
            throw;
        }
        return py::none();
    }
}

py::object GentlGrabber::_to_bgr(py::object comp, py::object node_fmt) { return to_bgr(params, comp, node_fmt); }

// ---------------------------------------------------------------------------
// Trampoline hooks with non-trivial signatures
// ---------------------------------------------------------------------------

long long PyGentlGrabber::_select_device(py::object devices) {
    return dispatch_override_as<long long>(
        [](py::object r) { return py_int(r); }, static_cast<const GentlGrabber*>(this), "_select_device",
        [&] { return GentlGrabber::_select_device(devices); }, devices);
}

bool PyGentlGrabber::_set_node(const std::string& name, py::object value, bool required) {
    return dispatch_override_as<bool>(
        [](py::object r) { return truthy(r); }, static_cast<const GentlGrabber*>(this), "_set_node",
        [&] { return GentlGrabber::_set_node(name, value, required); }, name, value, py::arg("required") = required);
}

bool PyGentlGrabber::_execute_node(const std::string& name) {
    return dispatch_override_as<bool>([](py::object r) { return truthy(r); }, static_cast<const GentlGrabber*>(this),
                                      "_execute_node", [&] { return GentlGrabber::_execute_node(name); }, name);
}

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------

void bind_grabber(py::module_& m) {
    py::class_<FetchLock, py::smart_holder>(m, "_FetchLock")
        .def(py::init<>())
        .def("acquire", &FetchLock::acquire, py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", &FetchLock::release)
        .def("locked", &FetchLock::locked)
        .def("__enter__", [](FetchLock& l) { return l.acquire(true, -1.0); })
        .def("__exit__", [](FetchLock& l, py::object, py::object, py::object) {
            l.release();
            return false;
        });

    py::class_<GentlGrabber, TriggerCoupledCamera, PyGentlGrabber, py::smart_holder>(
        m, "GentlGrabber",
        "A GenICam camera through a GenTL producer (the harvesters library, imported on open()).\n\n"
        "params: cti_path (found automatically when absent), serial, model, vendor or index (0) to pick\n"
        "the device, num_buffers (4), features (node values to apply), trigger_line (\"Line0\") and\n"
        "trigger_activation (\"RisingEdge\") for hardware triggering. CameraError when the library,\n"
        "a producer or the device is missing, or a frame does not arrive in time.",
        py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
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
        .def("_to_bgr", LORSA_OWN(GentlGrabber, _to_bgr), py::arg("comp"), py::arg("node_fmt") = py::none(),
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
    namespace py = pybind11;
    using namespace lorsa;
    m.doc() = "GenICam camera driver GentlGrabber (alias HarvesterCamera) and device enumeration";

    py::module_ base = py::module_::import(kCameraBaseModule);
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("TriggerCoupledCamera") = base.attr("TriggerCoupledCamera");
    m.attr("TriggerMode") = base.attr("TriggerMode");
    m.attr("Frame") = base.attr("Frame");
    m.attr("discover_producers") = py::module_::import("lorsa.io.camera.cti_finder").attr("discover_producers");
    m.attr("quiet_gentl_chatter") = py::module_::import("lorsa.io.camera._stderr_hush").attr("quiet_gentl_chatter");
    init_logger(m, "lorsa.camera.harvester");

    m.attr("_PRIVILEGES") = py::make_tuple("exclusive", "control", "read_only");

    py::dict convenience;
    convenience["width"] = py::make_tuple("Width");
    convenience["height"] = py::make_tuple("Height");
    convenience["offset_x"] = py::make_tuple("OffsetX");
    convenience["offset_y"] = py::make_tuple("OffsetY");
    convenience["pixel_format"] = py::make_tuple("PixelFormat");
    convenience["exposure_us"] = py::make_tuple("ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw");
    convenience["gain"] = py::make_tuple("Gain", "GainRaw", "GainAbs");
    convenience["fps"] = py::make_tuple("AcquisitionFrameRate", "AcquisitionFrameRateAbs");
    m.attr("_CONVENIENCE_NODES") = convenience;

    auto pairs = [](std::initializer_list<std::pair<const char*, py::object>> items) {
        py::list l;
        for (const auto& [node, value] : items) {
            l.append(py::make_tuple(node, value));
        }
        return l;
    };
    const py::object on = py::bool_(true);
    const py::object off = py::str("Off");
    py::dict prerequisites;
    prerequisites["AcquisitionFrameRate"] = pairs(
        {{"AcquisitionFrameRateEnabled", on}, {"AcquisitionFrameRateEnable", on}, {"AcquisitionFrameRateAuto", off}});
    prerequisites["AcquisitionFrameRateAbs"] =
        pairs({{"AcquisitionFrameRateEnabled", on}, {"AcquisitionFrameRateAuto", off}});
    for (const char* node : {"ExposureTime", "ExposureTimeAbs", "ExposureTimeRaw"}) {
        prerequisites[node] = pairs({{"ExposureAuto", off}});
    }
    for (const char* node : {"Gain", "GainRaw", "GainAbs"}) {
        prerequisites[node] = pairs({{"GainAuto", off}});
    }
    m.attr("_PREREQUISITES") = prerequisites;
    m.attr("_TRIGGER_SELECTORS") = py::make_tuple("FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive");

    bind_pixel_functions(m);
    gentl::bind_access(m);
    gentl::bind_grabber(m);
    m.attr("HarvesterCamera") = m.attr("GentlGrabber");  // the same class, under its other name
}
