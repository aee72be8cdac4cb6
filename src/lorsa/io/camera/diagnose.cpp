// Step-by-step diagnosis of one configured camera: the step at which it stops names the
// cause, and every step says what to do next. The camera code is imported only inside
// the checks, so the module loads on a machine without the camera library.
#include <chrono>
#include <exception>
#include <string>

#include "lorsa/_native/bases.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.camera.diagnose";
constexpr const char* kGrabberModule = "lorsa.io.camera.gentl_grabber";

Log log() { return Log::of_module(kModule); }

bool is_map(py::handle v) { return py::isinstance<py::dict>(v); }

// The member `name` of `obj`, or None when it has none (only a missing attribute counts).
py::object member(py::handle obj, const char* name) {
    try {
        return attr_of(obj, name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) {
            return py::none();
        }
        throw;
    }
}

py::dict step(const std::string& name, bool ok, py::object detail, py::object hint, py::object data) {
    py::dict s;
    set_item(s, "step", py::str(name));
    set_item(s, "ok", py::bool_(ok));
    set_item(s, "detail", detail);
    set_item(s, "hint", hint);
    set_item(s, "data", (is_map(data) && py_len(data) > 0) ? data : py::dict());
    return s;
}

py::dict step(const std::string& name, bool ok, const std::string& detail = "", const std::string& hint = "",
              py::object data = py::none()) {
    return step(name, ok, py::str(detail), py::str(hint), std::move(data));
}

py::dict finish(py::object driver, py::list steps) {
    py::object blocked = py::none();
    py::object hint = py::str("");
    for (py::handle s : steps) {
        if (!truth(item_of(s, "ok"))) {
            blocked = item_of(s, "step");
            hint = item_of(s, "hint");
            break;
        }
    }
    py::dict report;
    set_item(report, "driver", driver);
    set_item(report, "ok", py::bool_(blocked.is_none()));
    set_item(report, "steps", steps);
    set_item(report, "blocked_at", blocked);
    set_item(report, "hint", hint);
    return report;
}

// Texts stay Python strings: an error's message may carry any text, file names included.
py::object message_of(const py::error_already_set& e) { return str_of(e.value()); }
py::object typed_message_of(const py::error_already_set& e) {
    return str_of(attr_of(py::type::handle_of(e.value()), "__name__")) + py::str(": ") + message_of(e);
}

// ---------------------------------------------------------------------------
// GenTL checks: dependency, producer, enumeration
// ---------------------------------------------------------------------------

py::list diagnose_gentl(py::object cam_cfg) {
    py::module_ finder = self_module("lorsa.io.camera.cti_finder");
    py::object discover_producers = attr_of(finder, "discover_producers");
    py::object producer_summary = attr_of(finder, "producer_summary");
    py::object enumerate_devices = attr_of(self_module(kGrabberModule), "enumerate_devices");

    py::list steps;
    py::object params = pycall_method(cam_cfg, "get", "params");
    if (!truth(params)) {
        params = py::dict();
    }
    py::object cti_path = pycall_method(params, "get", "cti_path");

    try {
        exit_safe([] { return py::module_::import("harvesters"); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        steps.append(step("dependency", false, "harvesters is not installed", "Run `pip install \"lorsa[genicam]\"`."));
        return steps;
    }
    steps.append(step("dependency", true, "harvesters is installed"));

    py::object summary = pycall(producer_summary, cti_path);
    py::list producers = cast_to<py::list>(pycall(discover_producers, cti_path));
    if (producers.empty()) {
        py::dict data;
        set_item(data, "known_vendors", item_of(summary, "known_vendors"));
        set_item(data, "env", item_of(summary, "genicam_env"));
        steps.append(step("producer", false, "no GenTL producer (.cti) found",
                          "Install the camera vendor SDK (runtime). If it is still not found, add the folder holding "
                          "the .cti to GENICAM_GENTL64_PATH, or point cti_path at it.",
                          data));
        return steps;
    }
    py::dict producer_data;
    set_item(producer_data, "producers", producers);
    steps.append(step("producer", true, std::to_string(py_len(producers)) + " found", "", producer_data));

    py::object listing = pycall(enumerate_devices, cti_path);
    py::object devices = pycall_method(listing, "get", "devices");
    if (!truth(devices)) {
        py::object reason = pycall_method(listing, "get", "reason");
        steps.append(step("enumeration", false,
                          truth(reason) ? str_of(reason) : py::str("no camera found"),
                          py::str("(1) power and cabling (GigE: link LED, PoE supply) (2) same subnet (3) firewall "
                                  "(4) **a vendor GenTL producer often opens only that vendor's cameras** - install "
                                  "the SDK of the camera you actually have."),
                          py::none()));
        return steps;
    }
    py::dict device_data;
    set_item(device_data, "devices", devices);
    steps.append(step("enumeration", true, std::to_string(py_len(devices)) + " detected", "", device_data));
    return steps;
}

// ---------------------------------------------------------------------------
// Connection, features and capture checks
// ---------------------------------------------------------------------------

py::dict device_data(py::object camera) {
    py::object info = member(camera, "_device_info");
    return is_map(info) ? cast_to<py::dict>(info) : py::dict();
}

py::object node_step(py::object camera) {
    py::object node_map_fn = member(camera, "_node_map");
    if (node_map_fn.is_none()) {
        return py::none();
    }
    py::object node_map;
    try {
        node_map = pycall(node_map_fn);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) {
            throw;
        }
        return py::none();
    }
    py::module_ grabber = self_module(kGrabberModule);
    py::dict convenience = cast_to<py::dict>(attr_of(grabber, "_CONVENIENCE_NODES"));
    py::object selectors = attr_of(grabber, "_TRIGGER_SELECTORS");

    py::dict mapping;
    for (auto [key, candidates] : convenience) {
        py::object found = py::none();
        for (py::handle c : list_of(candidates)) {
            if (!member(node_map, py_str(c).c_str()).is_none()) {
                found = py::reinterpret_borrow<py::object>(c);
                break;
            }
        }
        set_item(mapping, key, found);
    }

    py::list choices;
    py::object selector = member(node_map, "TriggerSelector");
    if (!selector.is_none()) {
        try {
            choices = cast_to<py::list>(attr_of(selector, "symbolics"));
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) {
                throw;
            }
            choices = py::list();
        }
    }

    py::list missing;
    for (auto [key, value] : mapping) {
        if (value.is_none()) {
            missing.append(key);
        }
    }
    const size_t total = py_len(mapping);
    const size_t mapped = total - py_len(missing);

    py::dict data;
    set_item(data, "mapping", mapping);
    set_item(data, "missing", missing);
    set_item(data, "trigger_selector_choices", choices);
    set_item(data, "trigger_selector_candidates", cast_to<py::list>(selectors));
    return step("features", true, std::to_string(mapped) + "/" + std::to_string(total) + " convenience parameters mapped",
                missing.empty() ? "" : "Unmapped entries mean this camera has no such node - name the real node in params.features.",
                data);
}

py::dict grab_step(py::object camera) {
    const auto start = std::chrono::steady_clock::now();
    py::object frame;
    if (auto e = caught<py::error_already_set>([&] { frame = pycall_method(camera, "grab"); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        if (e->matches(error_type(kCameraBaseModule, "CameraError"))) {
            return step("capture", false, message_of(*e),
                        py::str("Connected, but no frame arrives. Check whether trigger mode is on, and whether "
                                "exposure and lighting are sufficient."),
                        py::none());
        }
        return step("capture", false, typed_message_of(*e), py::str("Check the log."), py::none());
    }
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    py::object elapsed_ms = py_round(py::float_(elapsed_s * 1000.0), py::int_(1));

    py::tuple shape = cast_to<py::tuple>(attr_of(frame, "shape"));
    py::dict data;
    set_item(data, "width", py::int_(py_int(shape[1])));
    set_item(data, "height", py::int_(py_int(shape[0])));
    set_item(data, "channels", py::int_(py_len(shape) == 3 ? py_int(shape[2]) : 1));
    set_item(data, "elapsed_ms", elapsed_ms);
    py::object mean = py_round(py::float_(py_float(pycall_method(frame, "mean"))), py::int_(1));
    set_item(data, "mean", mean);

    std::string hint;
    py::object pixel_format_fn = member(camera, "_node_pixel_format");
    if (!pixel_format_fn.is_none()) {
        py::object pf = PyCallable_Check(pixel_format_fn.ptr()) ? pycall(pixel_format_fn) : pixel_format_fn;
        if (!pf.is_none() && truth(pf)) {
            set_item(data, "pixel_format", pf);
            if (cast_to<bool>(pycall_method(str_of(pf), "startswith", "Bayer"))) {
                hint = "Colour camera - **check the channel order with your own eyes**. If red and blue are swapped, "
                       "correct it with params.bayer_cv_code.";
            }
        }
    }
    if (py_float(mean) < 3.0) {
        if (!hint.empty()) {
            hint += " ";
        }
        hint += "The image is almost black - check the lens cap, aperture and exposure.";
    }
    const std::string detail = std::to_string(py_int(item_of(data, "width"))) + "x" + std::to_string(py_int(item_of(data, "height"))) +
                               " \u00b7 " + py_str(elapsed_ms) + "ms";
    return step("capture", true, detail, hint, data);
}

void close_quietly(py::object camera) {
    if (auto e = caught<py::error_already_set>([&] { pycall_method(camera, "close"); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        log().debug_trace(*e, "camera cleanup after diagnosis failed");
    }
}

py::list diagnose_open_and_grab(py::object camera, py::object driver) {
    py::list steps;
    if (auto e = caught<py::error_already_set>([&] { pycall_method(camera, "open"); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        if (e->matches(error_type(kCameraBaseModule, "CameraError"))) {
            steps.append(step("connection", false, message_of(*e),
                              py::str("Follow the message above. If a vendor viewer or another program is holding "
                                      "the camera, close it first."),
                              py::none()));
        } else {
            steps.append(step("connection", false, typed_message_of(*e), py::str("Unexpected error - check the log."),
                              py::none()));
        }
        return steps;
    }

    std::exception_ptr failed = failure_of([&] {
        py::object privilege = member(camera, "_privilege");
        py::object detail = str_of(driver) + py::str(" opened");
        py::object hint = py::str("");
        if (!privilege.is_none() && truth(privilege) && !py_equal(privilege, py::str("exclusive"))) {
            detail = detail + py::str(" (access privilege '") + str_of(privilege) + py::str("')");
            hint = py::str(
                "Exclusive access was denied - a vendor viewer (SpinView, pylon Viewer, ...) or another program is "
                "holding the camera. **Close it.** As it is, exposure, frame rate and trigger settings do not take "
                "effect, so both performance and verdicts come out wrong.");
        }
        steps.append(step("connection", true, detail, hint, device_data(camera)));
        py::object features = node_step(camera);
        if (!features.is_none()) {
            steps.append(features);
        }
        steps.append(grab_step(camera));
    });
    close_quietly(camera);  // out of the handler: it calls the camera's Python code
    if (failed) std::rethrow_exception(failed);
    return steps;
}

py::dict diagnose(py::object camera, py::object cam_cfg) {
    py::object driver = pycall_method(cam_cfg, "get", "driver", "file");
    py::list steps;
    if (py_equal(driver, py::str("harvester"))) {
        for (py::handle s : diagnose_gentl(cam_cfg)) {
            steps.append(s);
        }
        if (!steps.empty() && !truth(item_of(steps[steps.size() - 1], "ok"))) {
            return finish(driver, steps);
        }
    }
    for (py::handle s : diagnose_open_and_grab(camera, driver)) {
        steps.append(s);
    }
    return finish(driver, steps);
}

}  // namespace

PYBIND11_MODULE(diagnose, m) {
    m.doc() = "Step-by-step camera diagnosis: dependency, producer, enumeration, connection, features, capture";
    py::module_ base = py::module_::import(kCameraBaseModule);
    m.attr("CameraDriver") = base.attr("CameraDriver");
    m.attr("CameraError") = base.attr("CameraError");
    init_logger(m, "lorsa.camera.diagnose");

    m.def("diagnose", &diagnose, py::arg("camera"), py::arg("cam_cfg"),
          "Diagnose one camera built from `cam_cfg` (not yet opened): a report of the steps that ran.");
    m.def("_step", py::overload_cast<const std::string&, bool, py::object, py::object, py::object>(&step),
          py::arg("name"), py::arg("ok"), py::arg("detail") = "", py::arg("hint") = "", py::arg("data") = py::none());
    m.def("_finish", &finish, py::arg("driver"), py::arg("steps"));
    m.def("_diagnose_gentl", &diagnose_gentl, py::arg("cam_cfg"));
    m.def("_diagnose_open_and_grab", &diagnose_open_and_grab, py::arg("camera"), py::arg("driver"));
    m.def("_device_data", &device_data, py::arg("camera"));
    m.def("_node_step", &node_step, py::arg("camera"));
    m.def("_grab_step", &grab_step, py::arg("camera"));
}
