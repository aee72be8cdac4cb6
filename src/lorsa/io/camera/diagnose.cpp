// Step-by-step diagnosis of one configured camera: the step at which it stops names the
// cause, and every step says what to do next. The camera code is imported only inside
// the checks, so the module loads on a machine without the camera library.
#include <chrono>
#include <exception>
#include <string>

#include "lorsa/_native/bases.hpp"

using namespace lorsa;

namespace {

// Checks a camera step by step and returns a report a user can act on. For the "harvester" driver
// it first checks the dependency, the producers and the device list, and stops there when one
// fails. The camera is then opened and, if that works, its node map is examined where it has one,
// one image is grabbed and the camera is closed. Each check adds a step map with the same five
// keys, and finish() turns the list into the report, taking the first failed step as the cause.
// Errors from open() and grab() become failed steps if is_ordinary() accepts them, and reach the
// caller otherwise.
constexpr const char* kModule = "lorsa.io.camera.diagnose";
constexpr const char* kGrabberModule = "lorsa.io.camera.gentl_grabber";

Log log() { return Log::of_module(kModule); }

bool is_map(const Ref& v) { return v.is_dict(); }

// The member `name` of `obj`, or None when it has none (only a missing attribute counts).
Ref member(const Ref& obj, const char* name) { return obj.getattr_or(name, none()); }

Dict step(const std::string& name, bool ok, Ref detail, Ref hint, Ref data) {
    Dict s = new_dict();
    s.set_item("step", new_str(name));
    s.set_item("ok", to_python(ok));
    s.set_item("detail", detail);
    s.set_item("hint", hint);
    // Anything that is not a dict, and an empty one too, is replaced by a fresh dict, so "data" is
    // always a map and steps do not share an empty one.
    s.set_item("data", (is_map(data) && data.len() > 0) ? data : Ref(new_dict()));
    return s;
}

Dict step(const std::string& name, bool ok, const std::string& detail = "", const std::string& hint = "",
          Ref data = none()) {
    return step(name, ok, new_str(detail), new_str(hint), std::move(data));
}

Dict finish(Ref driver, List steps) {
    Ref blocked = none();
    Ref hint = new_str("");
    // The first failed step wins; later ones are not looked at. With connection and features
    // passed and capture failed, blocked_at is "capture" and the hint is that step's. Hints of
    // passed steps stay in the steps only, and an empty list counts as ok.
    for (const Ref& s : steps.elements()) {
        if (!s.item("ok").truth()) {
            blocked = s.item("step");
            hint = s.item("hint");
            break;
        }
    }
    Dict report = new_dict();
    report.set_item("driver", driver);
    report.set_item("ok", to_python(blocked.is_none()));
    report.set_item("steps", steps);
    report.set_item("blocked_at", blocked);
    report.set_item("hint", hint);
    return report;
}

// Texts stay Python strings: an error's message may carry any text, file names included.
Ref message_of(const PyError& e) { return str_of(error_value(e)); }
// Puts the type name in front, as in "ValueError: bad width", for errors whose text alone may not
// say what went wrong.
Ref typed_message_of(const PyError& e) {
    return py_add(py_add(str_of(error_value(e).type().getattr("__name__")), new_str(": ")), message_of(e));
}

// ---------------------------------------------------------------------------
// GenTL checks: dependency, producer, enumeration
// ---------------------------------------------------------------------------

List diagnose_gentl(Ref cam_cfg) {
    Ref finder = self_module("lorsa.io.camera.cti_finder");
    Ref discover_producers = finder.getattr("discover_producers");
    Ref producer_summary = finder.getattr("producer_summary");
    Ref enumerate_devices = self_module(kGrabberModule).getattr("enumerate_devices");

    List steps = new_list();
    Ref params = cam_cfg.method("get", "params");
    if (!params.truth()) {
        params = new_dict();
    }
    Ref cti_path = params.method("get", "cti_path");

    if (auto e = caught<PyError>([] { import_module("harvesters"); })) {
        // Only ImportError means not installed. Any other failure while harvesters loads is
        // raised, as the advice to install it would mislead.
        if (!e->matches(PyExc_ImportError)) {
            throw *e;
        }
        steps.append(step("dependency", false, "harvesters is not installed", "Run `pip install \"lorsa[genicam]\"`."));
        // Each check needs the one before it, so the list ends with the first failed step;
        // diagnose() relies on that by testing only the last one.
        return steps;
    }
    steps.append(step("dependency", true, "harvesters is installed"));

    Ref summary = producer_summary(cti_path);
    List producers = as_list(discover_producers(cti_path));
    if (producers.size() == 0) {
        Dict data = new_dict();
        data.set_item("known_vendors", summary.item("known_vendors"));
        data.set_item("env", summary.item("genicam_env"));
        steps.append(step("producer", false, "no GenTL producer (.cti) found",
                          "Install the camera vendor SDK (runtime). If it is still not found, add the folder holding "
                          "the .cti to GENICAM_GENTL64_PATH, or point cti_path at it.",
                          data));
        return steps;
    }
    Dict producer_data = new_dict();
    producer_data.set_item("producers", producers);
    steps.append(step("producer", true, std::to_string(producers.size()) + " found", "", producer_data));

    Ref listing = enumerate_devices(cti_path);
    Ref devices = listing.method("get", "devices");
    // No device list and an empty one both count as nothing found. The reason given by
    // enumerate_devices() is shown when there is one.
    if (!devices.truth()) {
        Ref reason = listing.method("get", "reason");
        steps.append(step("enumeration", false,
                          reason.truth() ? str_of(reason) : new_str("no camera found"),
                          new_str("(1) power and cabling (GigE: link LED, PoE supply) (2) same subnet (3) firewall "
                                  "(4) **a vendor GenTL producer often opens only that vendor's cameras** - install "
                                  "the SDK of the camera you actually have."),
                          none()));
        return steps;
    }
    Dict device_data = new_dict();
    device_data.set_item("devices", devices);
    steps.append(step("enumeration", true, std::to_string(devices.len()) + " detected", "", device_data));
    return steps;
}

// ---------------------------------------------------------------------------
// Connection, features and capture checks
// ---------------------------------------------------------------------------

Dict device_data(Ref camera) {
    Ref info = member(camera, "_device_info");
    return is_map(info) ? Dict(info) : new_dict();
}

Ref node_step(Ref camera) {
    Ref node_map_fn = member(camera, "_node_map");
    if (node_map_fn.is_none()) {
        // None means no features step at all: a camera without a node map is not at fault, and the
        // diagnosis goes on to the grab.
        return none();
    }
    Ref node_map;
    if (auto e = caught<PyError>([&] { node_map = node_map_fn(); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        return none();
    }
    Ref grabber = self_module(kGrabberModule);
    Dict convenience = as_dict(grabber.getattr("_CONVENIENCE_NODES"));
    Ref selectors = grabber.getattr("_TRIGGER_SELECTORS");

    Dict mapping = new_dict();
    // For each convenience parameter the first candidate name that the node map has is kept, so
    // the order of the candidates matters. A parameter with no match is kept with None, which the
    // count below relies on.
    for (const auto& [key, candidates] : convenience.pairs()) {
        Ref found = none();
        for (const Ref& c : candidates.elements()) {
            if (!member(node_map, c.str().c_str()).is_none()) {
                found = c;
                break;
            }
        }
        mapping.set_item(key, found);
    }

    List choices = new_list();
    Ref selector = member(node_map, "TriggerSelector");
    if (!selector.is_none()) {
        if (auto e = caught<PyError>([&] { choices = as_list(selector.getattr("symbolics")); })) {
            if (!is_ordinary(*e)) {
                throw *e;
            }
            choices = new_list();
        }
    }

    List missing = new_list();
    for (const auto& [key, value] : mapping.pairs()) {
        if (value.is_none()) {
            missing.append(key);
        }
    }
    const size_t total = mapping.size();
    // missing holds keys of mapping, so this cannot go below zero. With 8 parameters and 2 missing
    // the detail reads "6/8 convenience parameters mapped".
    const size_t mapped = total - missing.size();

    Dict data = new_dict();
    data.set_item("mapping", mapping);
    data.set_item("missing", missing);
    data.set_item("trigger_selector_choices", choices);
    data.set_item("trigger_selector_candidates", as_list(selectors));
    // Always ok, even with nothing mapped: unmapped parameters give a hint but do not become
    // blocked_at in finish().
    return step("features", true, std::to_string(mapped) + "/" + std::to_string(total) + " convenience parameters mapped",
                missing.size() == 0 ? "" : "Unmapped entries mean this camera has no such node - name the real node in params.features.",
                data);
}

Dict grab_step(Ref camera) {
    const auto start = std::chrono::steady_clock::now();
    Ref frame;
    if (auto e = caught<PyError>([&] { frame = camera.method("grab"); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        // A CameraError is shown by its message alone; other errors get their type name in front
        // and only the general advice to check the log.
        if (e->matches(error_type(kCameraBaseModule, "CameraError"))) {
            return step("capture", false, message_of(*e),
                        new_str("Connected, but no frame arrives. Check whether trigger mode is on, and whether "
                                "exposure and lighting are sufficient."),
                        none());
        }
        return step("capture", false, typed_message_of(*e), new_str("Check the log."), none());
    }
    // Taken before the statistics below, so only the grab is timed. 0.01234 s gives 12.34 and is
    // rounded to 12.3 ms.
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Ref elapsed_ms = py_round(to_python(elapsed_s * 1000.0), to_python(1));

    Tuple shape = as_tuple(frame.getattr("shape"));
    Dict data = new_dict();
    // Image arrays have the shape (rows, columns, channels), hence index 1 for the width. (480,
    // 640, 3) gives 640, 480 and 3; (480, 640) has no third entry and counts as 1 channel.
    data.set_item("width", to_python(shape.item(1LL).as_int()));
    data.set_item("height", to_python(shape.item(0LL).as_int()));
    data.set_item("channels", to_python(shape.size() == 3 ? shape.item(2LL).as_int() : 1LL));
    data.set_item("elapsed_ms", elapsed_ms);
    Ref mean = py_round(to_python(frame.method("mean").as_float()), to_python(1));
    data.set_item("mean", mean);

    std::string hint;
    Ref pixel_format_fn = member(camera, "_node_pixel_format");
    if (!pixel_format_fn.is_none()) {
        // _node_pixel_format may be a method or a plain value. An error it raises is not caught
        // here: it leaves this function, and diagnose_open_and_grab() closes the camera before
        // passing it on.
        Ref pf = pixel_format_fn.is_callable() ? pixel_format_fn() : pixel_format_fn;
        if (!pf.is_none() && pf.truth()) {
            data.set_item("pixel_format", pf);
            if (str_of(pf).method("startswith", "Bayer").to<bool>()) {
                hint = "Colour camera - **check the channel order with your own eyes**. If red and blue are swapped, "
                       "correct it with params.bayer_cv_code.";
            }
        }
    }
    // The rounded mean is compared: 2.94 becomes 2.9 and gives the hint, 2.96 becomes 3.0 and does
    // not. The step stays ok, and the text is added after a Bayer hint if there is one.
    if (mean.as_float() < 3.0) {
        if (!hint.empty()) {
            hint += " ";
        }
        hint += "The image is almost black - check the lens cap, aperture and exposure.";
    }
    const std::string detail = std::to_string(data.item("width").as_int()) + "x" + std::to_string(data.item("height").as_int()) +
                               " \u00b7 " + py_str(elapsed_ms) + "ms";
    return step("capture", true, detail, hint, data);
}

void close_quietly(Ref camera) {
    // A failed close must not hide the diagnosis, so ordinary errors only go to the debug log.
    if (auto e = caught<PyError>([&] { camera.method("close"); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        log().debug_trace(*e, "camera cleanup after diagnosis failed");
    }
}

List diagnose_open_and_grab(Ref camera, Ref driver) {
    List steps = new_list();
    if (auto e = caught<PyError>([&] { camera.method("open"); })) {
        if (!is_ordinary(*e)) {
            throw *e;
        }
        if (e->matches(error_type(kCameraBaseModule, "CameraError"))) {
            steps.append(step("connection", false, message_of(*e),
                              new_str("Follow the message above. If a vendor viewer or another program is holding "
                                      "the camera, close it first."),
                              none()));
        } else {
            steps.append(step("connection", false, typed_message_of(*e), new_str("Unexpected error - check the log."),
                              none()));
        }
        return steps;
    }

    // Errors are held in failed rather than thrown straight through, so the camera is closed
    // whether the checks end normally or not.
    std::exception_ptr failed = failure_of([&] {
        Ref privilege = member(camera, "_privilege");
        Ref detail = py_add(str_of(driver), new_str(" opened"));
        Ref hint = new_str("");
        // A privilege other than "exclusive" is reported but does not fail the step: "control"
        // with the driver "harvester" gives "harvester opened (access privilege 'control')". A
        // missing or empty one adds nothing.
        if (!privilege.is_none() && privilege.truth() && !privilege.equals(new_str("exclusive"))) {
            detail = py_add(py_add(py_add(detail, new_str(" (access privilege '")), str_of(privilege)), new_str("')"));
            hint = new_str(
                "Exclusive access was denied - a vendor viewer (SpinView, pylon Viewer, ...) or another program is "
                "holding the camera. **Close it.** As it is, exposure, frame rate and trigger settings do not take "
                "effect, so both performance and verdicts come out wrong.");
        }
        steps.append(step("connection", true, detail, hint, device_data(camera)));
        Ref features = node_step(camera);
        if (!features.is_none()) {
            steps.append(features);
        }
        steps.append(grab_step(camera));
    });
    close_quietly(camera);  // out of the handler: it calls the camera's Python code
    // The error is raised only after the close; the steps gathered so far are lost with it.
    if (failed) std::rethrow_exception(failed);
    return steps;
}

Dict diagnose(Ref camera, Ref cam_cfg) {
    Ref driver = cam_cfg.method("get", "driver", "file");
    List steps = new_list();
    if (driver.equals(new_str("harvester"))) {
        for (const Ref& s : diagnose_gentl(cam_cfg).elements()) {
            steps.append(s);
        }
        // A failed GenTL check ends the diagnosis before the camera is opened. The size test comes
        // first because an empty list has no last step.
        if (steps.size() > 0 && !steps.at(steps.size() - 1).item("ok").truth()) {
            return finish(driver, steps);
        }
    }
    for (const Ref& s : diagnose_open_and_grab(camera, driver).elements()) {
        steps.append(s);
    }
    return finish(driver, steps);
}

}  // namespace

PYBIND11_MODULE(diagnose, m) {
    m.doc() = "Step-by-step camera diagnosis: dependency, producer, enumeration, connection, features, capture";
    Ref base = import_module(kCameraBaseModule);
    set_attr(m, "CameraDriver", base.getattr("CameraDriver"));
    set_attr(m, "CameraError", base.getattr("CameraError"));
    init_logger(m, "lorsa.camera.diagnose");

    m.def("diagnose", &diagnose, py::arg("camera"), py::arg("cam_cfg"),
          "Diagnose one camera built from `cam_cfg` (not yet opened): a report of the steps that ran.");
    // The cast picks the overload that takes Python values, so callers can pass Python text for
    // detail and hint unchanged; data left out becomes a new dict in the step.
    m.def("_step", py::overload_cast<const std::string&, bool, Ref, Ref, Ref>(&step),
          py::arg("name"), py::arg("ok"), py::arg("detail") = "", py::arg("hint") = "", py::arg("data") = none());
    m.def("_finish", &finish, py::arg("driver"), py::arg("steps"));
    m.def("_diagnose_gentl", &diagnose_gentl, py::arg("cam_cfg"));
    m.def("_diagnose_open_and_grab", &diagnose_open_and_grab, py::arg("camera"), py::arg("driver"));
    m.def("_device_data", &device_data, py::arg("camera"));
    m.def("_node_step", &node_step, py::arg("camera"));
    m.def("_grab_step", &grab_step, py::arg("camera"));
}
