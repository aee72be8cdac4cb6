// GenTL access helpers and device enumeration of lorsa.io.camera.gentl_grabber: the
// small operations that absorb the differences between vendors' GenTL producers.
#include <string>
#include <utility>
#include <vector>

#include "lorsa/io/camera/gentl_grabber.hpp"

namespace lorsa::gentl {

Ref module() { return self_module(kModule); }

Log log() { return Log::of_module(kModule); }

std::optional<Ref> find_node(const Ref& node_map, const std::string& name) {
    Ref node;
    if (auto e = caught<PyError>([&] { node = node_map.getattr(name.c_str()); })) {  // a node map's __getattr__ is Python code
        if (e->matches(PyExc_AttributeError)) {
            return std::nullopt;
        }
        throw *e;
    }
    if (node.is_none()) {
        return std::nullopt;
    }
    return node;
}

// True when the error object's own class name contains `part` (case kept).
static bool class_name_contains(const Ref& err, const char* part) {
    return type_name(err).find(part) != std::string::npos;
}

static std::string lower(const Ref& text) { return str_of(text).method("lower").str(); }

// ---------------------------------------------------------------------------
// KeepSigint
// ---------------------------------------------------------------------------

KeepSigint::KeepSigint() {
    if (auto e = caught<PyError>([&] {
            signal_ = self_module("signal");
            saved_ = signal_.method("getsignal", signal_.getattr("SIGINT"));
        })) {
        // Without the signal module (an interpreter shutting down) there is nothing to keep;
        // close() must still run.
        if (!is_ordinary(*e)) {
            throw *e;
        }
        saved_ = none();
    }
}

KeepSigint::~KeepSigint() {
    // None: a handler installed outside Python, which cannot be put back from here.
    if (!saved_ || saved_.is_none()) {
        return;
    }
    // Off the main thread nothing was replaced, and nothing can be put back: an error is
    // dropped.
    (void)caught<PyError>([&] {
        Ref sigint = signal_.getattr("SIGINT");
        if (signal_.method("getsignal", sigint).is(saved_)) {
            return;
        }
        signal_.method("signal", sigint, saved_);
    });
}

// ---------------------------------------------------------------------------
// _safe_info
// ---------------------------------------------------------------------------

Ref safe_info(const Ref& obj, const std::string& name) {
    Ref value;
    if (auto e = caught<PyError>([&] { value = obj.getattr(name.c_str()); })) {  // a property, read on the acquire thread too
        // Producers that lack an item still expose the attribute and raise their own
        // GenTL error when it is read; that must not end a capture or a listing.
        if (!is_ordinary(*e)) {
            throw *e;
        }
        return none();
    }
    return value;
}

// ---------------------------------------------------------------------------
// _tolerate_unsupported_module_events
// ---------------------------------------------------------------------------

namespace {

// The wrapper installed as register_event: a refusal by InvalidParameterException
// becomes NotImplementedException, which harvesters already skips. Its arguments go to the
// original as they came.
Ref make_tolerant_register(const Ref& original, const Ref& invalid_param, const Ref& not_implemented) {
    Ref fn = function_of(star_args<Ref>([original, invalid_param, not_implemented](Ref self, Tuple args, Dict kwargs) {
        Ref result;
        if (auto e = caught<PyError>([&] { result = call_exit_safe(original, py_add(tuple_of(self), args), kwargs); })) {
            if (e->matches(invalid_param)) {
                raise_from(*e, not_implemented, error_text(*e));
            }
            throw *e;
        }
        return result;
    }));
    // A compiled function does not bind the instance it is read from, as one written in the
    // class does: partialmethod makes it the instance's method.
    return attr_of(self_module("functools"), "partialmethod")(fn);
}

}  // namespace

class ModuleEventScope {
public:
    void enter() {
        Ref gentl = import_module("genicam.gentl");
        Ref invalid_param = gentl.getattr("InvalidParameterException");
        Ref not_implemented = gentl.getattr("NotImplementedException");
        std::vector<Ref> classes{gentl.getattr("System"), gentl.getattr("Interface"), gentl.getattr("Device"),
                                 gentl.getattr("DataStream")};
        // Import every name before replacing anything, so a failed import changes nothing.
        saved_.clear();
        for (auto& cls : classes) {
            saved_.emplace_back(cls, cls.getattr("register_event"));
        }
        for (auto& [cls, original] : saved_) {
            cls.setattr("register_event", make_tolerant_register(original, invalid_param, not_implemented));
        }
    }
    void exit() {
        for (auto& [cls, original] : saved_) {
            cls.setattr("register_event", original);
        }
        saved_.clear();
    }

private:
    std::vector<std::pair<Ref, Ref>> saved_;
};

static Ref tolerate_unsupported_module_events() { return module().method("_ModuleEventScope"); }

// ---------------------------------------------------------------------------
// _open_acquirer
// ---------------------------------------------------------------------------

Ref open_acquirer(Ref h, Ref index) {
    Ref core = import_module("harvesters.core");
    Ref parameter_key = core.getattr("ParameterKey");
    Ref parameter_set = core.getattr("ParameterSet");
    Ref privileges = module().getattr("_PRIVILEGES");

    Ref last_refusal = none();
    for (const Ref& privilege : privileges.elements()) {
        Dict request_map = new_dict();
        request_map.set_item(parameter_key.getattr("DEVICE_OWNERSHIP_PRIVILEGE"), privilege);
        Ref request = parameter_set(request_map);
        Ref ia;
        auto e = caught<PyError>([&] {
            KeepSigint keep_sigint;
            ia = with_scope(tolerate_unsupported_module_events(), [&](const Ref&) {
                return h.method("create", index, py::arg("config") = request);
            });
        });
        if (!e) {
            return tuple_of(ia, privilege);
        }
        if (!is_ordinary(*e)) {
            throw *e;
        }
        const bool refused = class_name_contains(error_value(*e), "AccessDenied") ||
                             error_text(*e).find("not allowed") != std::string::npos;
        if (!refused) {
            throw *e;
        }
        last_refusal = error_value(*e);
    }
    List names = list_of(privileges);
    camera_error("카메라를 열 수 없습니다(권한 " + py_repr(names) + " 모두 거부): " + py_str(last_refusal) +
                 " — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.");
}

// ---------------------------------------------------------------------------
// _is_writable / _is_timeout
// ---------------------------------------------------------------------------

bool is_writable(const Ref& node) {
    bool writable = true;
    if (auto e = caught<PyError>([&] {
            Ref access = import_module("genicam.genapi").getattr("EAccessMode");
            Ref mode = node.getattr("node").method("get_access_mode");
            writable = mode.equals(access.getattr("RW")) || mode.equals(access.getattr("WO"));
        })) {
        // A node whose writability cannot be told is tried.
        if (!is_ordinary(*e)) {
            throw *e;
        }
        return true;
    }
    return writable;
}

bool is_timeout(const Ref& exc) {
    const std::string cls = lower(exc.type().getattr("__name__"));
    const std::string msg = lower(exc);
    return cls.find("timeout") != std::string::npos || msg.find("timeout") != std::string::npos ||
           msg.find("timed out") != std::string::npos;
}

// ---------------------------------------------------------------------------
// enumerate_devices
// ---------------------------------------------------------------------------

static Dict enumerate_devices(Ref cti_path) {
    Dict result = new_dict();
    result.set_item("devices", new_list());
    result.set_item("available", to_python(false));
    result.set_item("reason", none());

    std::optional<PyError> missing;
    Ref harvester_cls = harvester_class(missing);
    if (!harvester_cls) {
        result.set_item("reason", new_str(kExtraMissing));
        return result;
    }

    Ref m = module();
    List producers = list_of(m.method("discover_producers", cti_path));
    if (producers.size() == 0) {
        result.set_item("reason", new_str("no GenTL producer (.cti) found - install the camera vendor SDK"));
        return result;
    }

    KeepSigint keep_sigint;
    Ref h = harvester_cls();
    auto reset_quietly = [&] {
        auto e = caught<PyError>([&] { h.method("reset"); });
        if (e && !is_ordinary(*e)) {
            throw *e;
        }
    };
    auto failed = caught<PyError>([&] {
        with_scope(m.method("quiet_gentl_chatter"), [&](const Ref&) {
            for (const Ref& producer : producers.elements()) {
                Ref path = producer.item("path");
                if (auto e = caught<PyError>([&] {
                        h.method("add_file", path, py::arg("check_existence") = true, py::arg("check_validity") = true);
                    })) {
                    if (!is_ordinary(*e)) {
                        throw *e;
                    }
                    log().debug_trace(*e, "프로듀서 등록 실패(열거): %s", path);
                }
            }
            h.method("update");
            return none();
        });
        result.set_item("available", to_python(true));
        List devices = new_list();
        long long index = 0;
        for (const Ref& info : h.getattr("device_info_list").elements()) {
            Dict entry = new_dict();
            entry.set_item("index", to_python(index++));
            for (const char* key : {"vendor", "model", "serial_number", "tl_type", "display_name"}) {
                entry.set_item(key, safe_info(info, key));
            }
            devices.append(entry);
        }
        result.set_item("devices", devices);
        if (devices.size() == 0) {
            result.set_item("reason", new_str("producers loaded but no camera detected - check power, cabling and subnet"));
        }
    });
    if (failed) {
        if (!is_ordinary(*failed)) {
            reset_quietly();
            throw *failed;
        }
        result.set_item("reason", new_str("device enumeration failed: " + error_text(*failed)));
    }
    reset_quietly();
    return result;
}

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------

void bind_access(Module& m) {
    py::class_<ModuleEventScope>(m, "_ModuleEventScope")
        .def(py::init<>())
        .def("__enter__", [](ModuleEventScope& s) { s.enter(); })
        .def("__exit__", [](ModuleEventScope& s, const Ref&, const Ref&, const Ref&) {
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
    m.def("enumerate_devices", &enumerate_devices, py::arg("cti_path") = none(),
          "The GenICam devices that the installed producers see: {devices, available, reason}.");
}

}  // namespace lorsa::gentl
