// GenTL access helpers and device enumeration of lorsa.io.camera.gentl_grabber: the
// small operations that absorb the differences between vendors' GenTL producers.
#include <string>
#include <utility>
#include <vector>

#include "lorsa/io/camera/gentl_grabber.hpp"

namespace lorsa::gentl {

py::module_ module() { return self_module(kModule); }

Log log() { return Log::of_module(kModule); }

std::optional<py::object> find_node(py::handle node_map, const std::string& name) {
    try {
        py::object node = attr_of(node_map, name.c_str());  // a node map's __getattr__ is Python code
        if (node.is_none()) {
            return std::nullopt;
        }
        return node;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) {
            return std::nullopt;
        }
        throw;
    }
}

// True when the error object's own class name contains `part` (case kept).
static bool class_name_contains(py::handle err, const char* part) {
    return type_name(err).find(part) != std::string::npos;
}

static std::string lower(py::handle text) { return py_str(pycall_method(str_of(text), "lower")); }

// ---------------------------------------------------------------------------
// KeepSigint
// ---------------------------------------------------------------------------

KeepSigint::KeepSigint() {
    try {
        signal_ = self_module("signal");
        saved_ = pycall_method(signal_, "getsignal", attr_of(signal_, "SIGINT"));
    } catch (py::error_already_set& e) {
        // Without the signal module (an interpreter shutting down) there is nothing to keep;
        // close() must still run.
        if (!is_ordinary(e)) {
            throw;
        }
        saved_ = py::none();
    }
}

KeepSigint::~KeepSigint() {
    // None: a handler installed outside Python, which cannot be put back from here.
    if (!saved_ || saved_.is_none()) {
        return;
    }
    try {
        py::object sigint = attr_of(signal_, "SIGINT");
        if (pycall_method(signal_, "getsignal", sigint).is(saved_)) {
            return;
        }
        pycall_method(signal_, "signal", sigint, saved_);
    } catch (py::error_already_set&) {
        // Off the main thread nothing was replaced, and nothing can be put back.
    }
}

// ---------------------------------------------------------------------------
// _safe_info
// ---------------------------------------------------------------------------

py::object safe_info(py::handle obj, const std::string& name) {
    try {
        return attr_of(obj, name.c_str());  // a property, read on the acquire thread too
    } catch (py::error_already_set& e) {
        // Producers that lack an item still expose the attribute and raise their own
        // GenTL error when it is read; that must not end a capture or a listing.
        if (!is_ordinary(e)) {
            throw;
        }
        return py::none();
    }
}

// ---------------------------------------------------------------------------
// _tolerate_unsupported_module_events
// ---------------------------------------------------------------------------

namespace {

// The wrapper installed as register_event: a refusal by InvalidParameterException
// becomes NotImplementedException, which harvesters already skips.
py::object make_tolerant_register(py::object cls, py::object original, py::object invalid_param,
                                  py::object not_implemented) {
    return py::cpp_function(
        [original, invalid_param, not_implemented](py::object self, py::object event_type) -> py::object {
            py::object result;
            if (auto e = caught<py::error_already_set>([&] { result = pycall(original, self, event_type); })) {
                if (e->matches(invalid_param)) {
                    raise_from(*e, not_implemented, error_text(*e));
                }
                throw *e;
            }
            return result;
        },
        py::name("register_event"), py::is_method(cls), py::arg("event_type"));
}

}  // namespace

class ModuleEventScope {
public:
    void enter() {
        py::module_ gentl = exit_safe([] { return py::module_::import("genicam.gentl"); });
        py::object invalid_param = attr_of(gentl, "InvalidParameterException");
        py::object not_implemented = attr_of(gentl, "NotImplementedException");
        std::vector<py::object> classes{attr_of(gentl, "System"), attr_of(gentl, "Interface"), attr_of(gentl, "Device"),
                                        attr_of(gentl, "DataStream")};
        // Import every name before replacing anything, so a failed import changes nothing.
        saved_.clear();
        for (auto& cls : classes) {
            saved_.emplace_back(cls, attr_of(cls, "register_event"));
        }
        for (auto& [cls, original] : saved_) {
            set_attr(cls, "register_event", make_tolerant_register(cls, original, invalid_param, not_implemented));
        }
    }
    void exit() {
        for (auto& [cls, original] : saved_) {
            set_attr(cls, "register_event", original);
        }
        saved_.clear();
    }

private:
    std::vector<std::pair<py::object, py::object>> saved_;
};

static py::object tolerate_unsupported_module_events() {
    return pycall_method(module(), "_ModuleEventScope");
}

// ---------------------------------------------------------------------------
// _open_acquirer
// ---------------------------------------------------------------------------

py::object open_acquirer(py::object h, py::object index) {
    py::module_ core = exit_safe([] { return py::module_::import("harvesters.core"); });
    py::object parameter_key = attr_of(core, "ParameterKey");
    py::object parameter_set = attr_of(core, "ParameterSet");
    py::object privileges = attr_of(module(), "_PRIVILEGES");

    py::object last_refusal = py::none();
    for (py::handle privilege : list_of(privileges)) {
        py::dict request_map;
        set_item(request_map, attr_of(parameter_key, "DEVICE_OWNERSHIP_PRIVILEGE"), privilege);
        py::object request = pycall(parameter_set, request_map);
        py::object ia;
        auto e = caught<py::error_already_set>([&] {
            KeepSigint keep_sigint;
            ia = with_scope(tolerate_unsupported_module_events(), [&](py::handle) {
                return pycall_method(h, "create", index, py::arg("config") = request);
            });
        });
        if (!e) {
            return py::make_tuple(ia, privilege);
        }
        if (!is_ordinary(*e)) {
            throw *e;
        }
        const bool refused =
            class_name_contains(e->value(), "AccessDenied") || error_text(*e).find("not allowed") != std::string::npos;
        if (!refused) {
            throw *e;
        }
        last_refusal = e->value();
    }
    py::list names = cast_to<py::list>(privileges);
    camera_error("카메라를 열 수 없습니다(권한 " + py_repr(names) + " 모두 거부): " + py_str(last_refusal) +
                 " — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.");
}

// ---------------------------------------------------------------------------
// _is_writable / _is_timeout
// ---------------------------------------------------------------------------

bool is_writable(py::handle node) {
    try {
        py::object access = attr_of(exit_safe([] { return py::module_::import("genicam.genapi"); }), "EAccessMode");
        py::object mode = pycall_method(attr_of(node, "node"), "get_access_mode");
        return py_equal(mode, attr_of(access, "RW")) || py_equal(mode, attr_of(access, "WO"));
    } catch (py::error_already_set& e) {
        // A node whose writability cannot be told is tried.
        if (!is_ordinary(e)) {
            throw;
        }
        return true;
    }
}

bool is_timeout(py::handle exc) {
    const std::string cls = lower(attr_of(py::type::handle_of(exc), "__name__"));
    const std::string msg = lower(exc);
    return cls.find("timeout") != std::string::npos || msg.find("timeout") != std::string::npos ||
           msg.find("timed out") != std::string::npos;
}

// ---------------------------------------------------------------------------
// enumerate_devices
// ---------------------------------------------------------------------------

static py::dict enumerate_devices(py::object cti_path) {
    py::dict result;
    set_item(result, "devices", py::list());
    set_item(result, "available", py::bool_(false));
    set_item(result, "reason", py::none());

    std::optional<py::error_already_set> missing;
    py::object harvester_cls = harvester_class(missing);
    if (!harvester_cls) {
        set_item(result, "reason", py::str(kExtraMissing));
        return result;
    }

    py::module_ m = module();
    py::list producers = cast_to<py::list>(pycall_method(m, "discover_producers", cti_path));
    if (producers.empty()) {
        set_item(result, "reason", py::str("no GenTL producer (.cti) found - install the camera vendor SDK"));
        return result;
    }

    KeepSigint keep_sigint;
    py::object h = pycall(harvester_cls);
    auto reset_quietly = [&] {
        auto e = caught<py::error_already_set>([&] { pycall_method(h, "reset"); });
        if (e && !is_ordinary(*e)) {
            throw *e;
        }
    };
    auto failed = caught<py::error_already_set>([&] {
        with_scope(pycall_method(m, "quiet_gentl_chatter"), [&](py::handle) {
            for (py::handle producer : producers) {
                py::object path = item_of(producer, "path");
                if (auto e = caught<py::error_already_set>([&] {
                        pycall_method(h, "add_file", path, py::arg("check_existence") = true, py::arg("check_validity") = true);
                    })) {
                    if (!is_ordinary(*e)) {
                        throw *e;
                    }
                    log().debug_trace(*e, "프로듀서 등록 실패(열거): %s", path);
                }
            }
            pycall_method(h, "update");
            return py::object(py::none());
        });
        set_item(result, "available", py::bool_(true));
        py::list devices;
        long long index = 0;
        for (py::handle info : list_of(attr_of(h, "device_info_list"))) {
            py::dict entry;
            set_item(entry, "index", py::int_(index++));
            for (const char* key : {"vendor", "model", "serial_number", "tl_type", "display_name"}) {
                set_item(entry, key, safe_info(info, key));
            }
            devices.append(entry);
        }
        set_item(result, "devices", devices);
        if (devices.empty()) {
            set_item(result, "reason", py::str("producers loaded but no camera detected - check power, cabling and subnet"));
        }
    });
    if (failed) {
        if (!is_ordinary(*failed)) {
            reset_quietly();
            throw *failed;
        }
        set_item(result, "reason", py::str("device enumeration failed: " + error_text(*failed)));
    }
    reset_quietly();
    return result;
}

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------

void bind_access(py::module_& m) {
    py::class_<ModuleEventScope>(m, "_ModuleEventScope")
        .def(py::init<>())
        .def("__enter__", [](ModuleEventScope& s) { s.enter(); })
        .def("__exit__", [](ModuleEventScope& s, py::object, py::object, py::object) {
            s.exit();
            return false;
        });

    m.def("_safe_info", &safe_info, py::arg("obj"), py::arg("name"),
          "The attribute `name` of a GenTL object, or None when the producer cannot deliver it.");
    m.def("_tolerate_unsupported_module_events", &tolerate_unsupported_module_events,
          "Scope in which a producer's InvalidParameterException for an auxiliary module event "
          "is skipped like an unsupported event.");
    m.def("_open_acquirer", &open_acquirer, py::arg("h"), py::arg("index"),
          "Create the image acquirer of device `index` with the strongest privilege granted: "
          "(acquirer, privilege).");
    m.def("_is_writable", &is_writable, py::arg("node"));
    m.def("_is_timeout", &is_timeout, py::arg("exc"));
    m.def("enumerate_devices", &enumerate_devices, py::arg("cti_path") = py::none(),
          "The GenICam devices that the installed producers see: {devices, available, reason}.");
}

}  // namespace lorsa::gentl
