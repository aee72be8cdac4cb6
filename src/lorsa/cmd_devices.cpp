// `lorsa io`: field-test actions for cameras, triggers and PLC outputs, run by hand on site.
//
// Every action but `trigger` talks to the lower layers directly, so the kit works while the
// server is down - which is when it is needed most. Nothing beyond the standard library is
// imported at load: each handler imports what it uses when it runs, so a missing optional
// library fails only the action that needs it and `lorsa --help` stays quick.
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/io_en.hpp"

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.cmd_devices";
constexpr const char* kOk = "[ok] ";
constexpr const char* kBad = "[!!] ";
constexpr const char* kDim = "[--] ";

py::module_ self_module() {
    PyObject* m = PyImport_GetModule(py::str(kModule).ptr());
    if (m != nullptr) return py::reinterpret_steal<py::module_>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(kModule);
}

// Output goes through sys.stdout / sys.stderr so redirection and capture work as for any
// Python program.
void write_to(const char* stream, const py::object& text, bool flush = false) {
    py::object s = py::module_::import("sys").attr(stream);
    s.attr("write")(py::str(text) + py::str("\n"));
    if (flush) s.attr("flush")();
}
void out(const std::string& text, bool flush = false) { write_to("stdout", py::str(text), flush); }
void err(const std::string& text) { write_to("stderr", py::str(text)); }

std::string s(py::handle v) { return py_str(v); }

// The live prefixes, so a patched constant is the one printed.
std::string prefix(const char* name) { return s(self_module().attr(name)); }

// ---------------------------------------------------------------------------
// KEY=VALUE options
// ---------------------------------------------------------------------------

py::object coerce(py::object raw) {
    py::object lower = raw.attr("lower")();
    if (lower.equal(py::str("true"))) return py::bool_(true);
    if (lower.equal(py::str("false"))) return py::bool_(false);
    py::module_ builtins = py::module_::import("builtins");
    try {
        return builtins.attr("int")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    try {
        return builtins.attr("float")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return raw;
}

// The pairs are converted one at a time as the caller asks for them.
class KvIterator {
public:
    explicit KvIterator(py::object pairs) {
        if (truthy(pairs)) it_ = py::iter(pairs);
    }
    py::tuple next() {
        if (it_.is_none()) throw py::stop_iteration();
        PyObject* item = PyIter_Next(it_.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            it_ = py::none();
            throw py::stop_iteration();
        }
        py::str text(py::reinterpret_steal<py::object>(item));
        py::tuple parts = text.attr("partition")("=");
        py::object key = parts[0].attr("strip")();
        py::object raw = parts[2].attr("strip")();
        return py::make_tuple(key, self_module().attr("_coerce")(raw));
    }

private:
    py::object it_ = py::none();
};

py::object kv(py::object pairs) { return py::cast(KvIterator(std::move(pairs))); }

py::dict kv_dict(py::object pairs) {
    py::dict d;
    for (py::handle pair : self_module().attr("_kv")(pairs)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        d[p[0]] = p[1];
    }
    return d;
}

void print_info(py::object info, py::object keys) {
    py::list visit = truthy(keys) ? py::list(keys) : py::list(info.attr("keys")());
    for (py::handle key : visit) {
        if (!info.attr("__contains__")(key).cast<bool>()) continue;
        py::object value = info[key];
        if (value.is_none()) continue;
        if (PyUnicode_Check(value.ptr()) && py::len(value) == 0) continue;
        out("  " + s(py::str(key).attr("ljust")(14)) + " " + s(value));
    }
}

void quiet_library_logs() {
    py::object debug = py::module_::import("os").attr("environ").attr("get")("LORSA_DEBUG", "");
    if (truthy(debug)) return;
    py::module_ logging = py::module_::import("logging");
    py::object critical = logging.attr("CRITICAL");
    for (const char* name : {"pymodbus", "pymodbus.client", "pymodbus.transport"}) {
        logging.attr("getLogger")(name).attr("setLevel")(critical);
    }
}

void call_quiet() { self_module().attr("_quiet_library_logs")(); }

// ---------------------------------------------------------------------------
// help
// ---------------------------------------------------------------------------

int cmd_help(py::object args) {
    py::object lang = py::module_::import("lorsa.cmd_lang");
    py::module_ self = self_module();
    bool walkthrough = truthy(py::getattr(args, "walkthrough", py::none()));
    const char* name = walkthrough ? "cmd_devices._WALKTHROUGH" : "cmd_devices._EXAMPLES";
    py::object english = self.attr(walkthrough ? "_WALKTHROUGH" : "_EXAMPLES");
    write_to("stdout", lang.attr("guide")(name, english));
    return 0;
}

// ---------------------------------------------------------------------------
// fake-plc
// ---------------------------------------------------------------------------

struct ListError {
    std::string message;
};

// "100, 101,,102" -> {100, 101, 102}; empty and blank pieces are dropped. A piece that is no
// whole number, or a number outside [lo, hi], is the operator's typo: said plainly.
std::vector<long long> int_list(py::handle text, const char* option, long long lo, long long hi) {
    std::vector<long long> values;
    py::module_ builtins = py::module_::import("builtins");
    for (py::handle piece : py::str(text).attr("split")(",")) {
        if (!truthy(piece.attr("strip")())) continue;
        long long v = 0;
        try {
            py::object n = builtins.attr("int")(piece);
            if (n < py::int_(lo) || n > py::int_(hi)) {
                throw ListError{std::string(option) + ": " + s(n) + " is out of range (" + std::to_string(lo) + "-" +
                                std::to_string(hi) + ")"};
            }
            v = n.cast<long long>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            throw ListError{std::string(option) + ": " + s(py::repr(piece.attr("strip")())) +
                            " is not a whole number"};
        }
        values.push_back(v);
    }
    return values;
}

std::string bracket_list(const std::vector<long long>& v) {
    std::string text = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(v[i]);
    }
    return text + "]";
}

void stop_all(const std::vector<py::object>& sims) {
    for (const auto& sim : sims) sim.attr("stop")();
}

int cmd_fake_plc(py::object args) {
    py::object sim_cls = py::module_::import("lorsa.io.sink.modbus_sim").attr("ModbusServerSim");
    call_quiet();
    std::vector<long long> regs, coils, ports;
    try {
        regs = int_list(args.attr("watch"), "--watch", 0, 65535);
        coils = int_list(args.attr("watch_coils"), "--watch-coils", 0, 65535);
        ports = int_list(args.attr("port"), "--port", 1, 65535);
    } catch (const ListError& e) {
        err(prefix("BAD") + e.message);
        return 1;
    }
    if (ports.empty()) {
        err(prefix("BAD") + "--port needs at least one port number");
        return 1;
    }
    py::object host = args.attr("host");
    py::object unit_id = args.attr("unit_id");
    std::vector<py::object> sims;
    for (long long port : ports) {
        try {
            py::object sim = sim_cls(py::arg("host") = host, py::arg("port") = port, py::arg("unit_id") = unit_id);
            sim.attr("start")();
            sims.push_back(sim);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) {
                stop_all(sims);
                throw;
            }
            std::string text = error_text(e);
            stop_all(sims);
            err(prefix("BAD") + text);
            return 1;
        }
    }
    std::string host_text = s(host);
    // From here on the fake PLCs run: a Ctrl+C or an error, even before the first pass, stops them.
    try {
        if (host_text == "0.0.0.0" || host_text == "::") {
            out(prefix("DIM") +
                "listening on every interface. Anyone who can reach this host can write to these registers.");
        }
        std::string unit_text = s(unit_id);
        for (long long port : ports) {
            out("fake PLC on " + host_text + ":" + std::to_string(port) + " (unit " + unit_text +
                "). Ctrl+C to stop.");
        }
        if (!regs.empty()) out("watching registers: " + bracket_list(regs));
        if (!coils.empty()) out("watching coils: " + bracket_list(coils));
        py::module_::import("sys").attr("stdout").attr("flush")();

        std::vector<long long> hint_coils;
        if (coils.empty()) {
            for (long long c = 0; c < 8; ++c) hint_coils.push_back(c);
        }
        enum Kind { kReg, kCoil, kHint };
        std::map<std::tuple<long long, int, long long>, long long> last;
        bool hinted = false;
        py::object sleep = py::module_::import("time").attr("sleep");
        const bool tagged = ports.size() > 1;
        for (;;) {
            for (size_t i = 0; i < sims.size(); ++i) {
                const py::object& sim = sims[i];
                const long long port = ports[i];
                const std::string tag = tagged ? "[" + std::to_string(port) + "] " : "";
                for (long long reg : regs) {
                    py::object value = sim.attr("get_register")(reg);
                    long long v = py_int(value);
                    auto key = std::make_tuple(port, int(kReg), reg);
                    auto it = last.find(key);
                    if (it == last.end() || it->second != v) {
                        out("  " + tag + "reg " + std::to_string(reg) + " = " + s(value), true);
                        last[key] = v;
                    }
                }
                for (long long coil : coils) {
                    long long v = truthy(sim.attr("get_coil")(coil)) ? 1 : 0;
                    auto key = std::make_tuple(port, int(kCoil), coil);
                    auto it = last.find(key);
                    if (it == last.end() || it->second != v) {
                        out("  " + tag + "coil " + std::to_string(coil) + " = " + (v ? "on" : "off"), true);
                        last[key] = v;
                    }
                }
                if (!hinted) {
                    for (long long coil : hint_coils) {
                        long long v = truthy(sim.attr("get_coil")(coil)) ? 1 : 0;
                        auto key = std::make_tuple(port, int(kHint), coil);
                        auto it = last.find(key);
                        bool changed = it != last.end() && it->second != v;
                        last[key] = v;
                        if (changed) {
                            out(prefix("DIM") + "coil " + std::to_string(coil) + " changed on port " +
                                    std::to_string(port) + ", but only registers are being watched. Add: --watch-coils " +
                                    std::to_string(coil),
                                true);
                            hinted = true;
                            break;
                        }
                    }
                }
            }
            sleep(0.2);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            py::object so = py::module_::import("sys").attr("stdout");
            so.attr("write")("\nshutting down...\n");
            so.attr("flush")();
            stop_all(sims);
            return 0;
        }
        stop_all(sims);
        throw;
    }
}

// ---------------------------------------------------------------------------
// sink-test
// ---------------------------------------------------------------------------

int cmd_sink_test(py::object args) {
    py::object build_sink = py::module_::import("lorsa.io.factory").attr("build_sink");
    call_quiet();
    py::module_ self = self_module();
    py::dict params = kv_dict(args.attr("param"));
    for (const char* name : {"host", "port", "unit_id"}) {
        py::object v = py::getattr(args, name, py::none());
        if (!v.is_none()) params[name] = v;
    }
    py::object type = args.attr("type");
    py::dict cfg;
    cfg["type"] = type;
    cfg["params"] = params;
    py::object sink;
    try {
        sink = build_sink(cfg);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        err(prefix("BAD") + error_text(e));
        return 1;
    }
    // Only sinks that talk to a device have a probe; the others have nothing to test.
    if (!py::hasattr(sink, "test_connection")) {
        err(prefix("BAD") + s(type) + " has no connection probe - sink-test can only check sinks that talk to a " +
            "device, such as plc_word_sink");
        return 1;
    }
    py::object info = sink.attr("test_connection")();
    bool ok = truthy(info.attr("get")("ok", false));
    out(prefix(ok ? "OK" : "BAD") + s(type));
    py::tuple keys = py::make_tuple("host", "port", "unit_id", "connected", "responding", "read_value", "simulated",
                                    "message");
    self.attr("_print")(info, keys);
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// coil-pulse
// ---------------------------------------------------------------------------

// One coil write; the reply is checked, so a PLC that refuses the write is reported instead
// of being counted as a pulse. Answers the failure text, empty on success.
std::string write_coil(py::object& client, long long coil, bool value, const py::dict& unit_kw) {
    try {
        py::object reply = client.attr("write_coil")(coil, value, **unit_kw);
        if (reply.is_none()) return "no reply";
        if (py::hasattr(reply, "isError") && truthy(reply.attr("isError")())) return s(reply);
        return "";
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return error_text(e);
    }
}

int cmd_coil_pulse(py::object args) {
    py::object unit = py::module_::import("lorsa.io._fieldbus_shim").attr("unit");
    call_quiet();
    py::object client_cls;
    try {
        client_cls = py::module_::import("pymodbus.client").attr("ModbusTcpClient");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        err(prefix("BAD") + "pymodbus is not installed");
        return 1;
    }
    py::object host = args.attr("host");
    py::object port = args.attr("port");
    const long long coil = py_int(args.attr("coil"));
    const std::string where = s(host) + ":" + s(port);
    // No library retries: each coil write waits its 2.0 s once, not four times.
    py::object client = client_cls(py::arg("host") = host, py::arg("port") = port, py::arg("timeout") = 2.0,
                                   py::arg("retries") = 0);
    bool connected = false;
    try {
        connected = truthy(client.attr("connect")());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    if (!connected) {
        try {
            client.attr("close")();
        } catch (py::error_already_set&) {
        }
        err(prefix("BAD") + "cannot reach the PLC at " + where);
        return 1;
    }
    // A negative hold is no hold at all: the coil must never be left on.
    long long hold_ms = std::max(0LL, py_int(args.attr("hold_ms")));
    py::dict unit_kw = unit(args.attr("unit_id"));
    std::string on_failure, off_failure;
    bool interrupted = false;
    try {
        on_failure = write_coil(client, coil, true, unit_kw);
        if (on_failure.empty()) py::module_::import("time").attr("sleep")(hold_ms / 1000.0);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            write_coil(client, coil, false, unit_kw);
            try {
                client.attr("close")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
        interrupted = true;
    }
    // Switched off after every outcome of the "on" step, so the line is never left triggered.
    off_failure = write_coil(client, coil, false, unit_kw);
    try {
        client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    int status = 0;
    if (!on_failure.empty()) {
        err(prefix("BAD") + "coil " + std::to_string(coil) + " on " + where + " was not switched on: " + on_failure);
        status = 1;
    }
    if (interrupted) {
        err(prefix("BAD") + "interrupted - coil " + std::to_string(coil) + " on " + where +
            (off_failure.empty() ? " switched off again" : " may still be on"));
        status = 1;
    }
    if (!off_failure.empty()) {
        err(prefix("BAD") + "coil " + std::to_string(coil) + " on " + where +
            " could not be switched off again: " + off_failure);
        status = 1;
    }
    if (status) return status;
    out(prefix("OK") + "pulsed coil " + std::to_string(coil) + " on " + where + " for " + std::to_string(hold_ms) +
        "ms");
    return 0;
}

// ---------------------------------------------------------------------------
// cameras, capture
// ---------------------------------------------------------------------------

// A device field that cannot be reported shows as "?".
// The serial also shows "?" when it is empty text, since an empty serial selects nothing.
std::string field(py::handle entry, const char* key, bool empty_too = false) {
    py::object v = entry.attr("get")(key);
    if (v.is_none()) return "?";
    if (empty_too && PyUnicode_Check(v.ptr()) && py::len(v) == 0) return "?";
    return s(v);
}

py::list list_entry(py::handle map, const char* key) {
    py::object v = map.attr("get")(key);
    if (!truthy(v)) return py::list();
    return py::list(v);
}

int cmd_cameras(py::object) {
    py::object info = py::module_::import("lorsa.io.camera.cti_finder").attr("producer_summary")();
    py::list prods = list_entry(info, "producers");
    out(prefix(py::len(prods) ? "OK" : "DIM") + "GenTL producers: " + std::to_string(py::len(prods)));
    for (py::handle p : prods) {
        py::object vendor = p.attr("get")("vendor", "?");
        if (vendor.is_none()) vendor = py::str("?");
        out("    " + s(py::str(vendor).attr("ljust")(12)) + " " + s(p.attr("get")("path")));
    }
    if (py::len(prods) == 0) {
        py::object hint = info.attr("get")("hint", "");
        out("    " + (hint.is_none() ? std::string() : s(hint)));
        return 0;
    }
    py::object found = py::module_::import("lorsa.io.camera.gentl_grabber").attr("enumerate_devices")();
    py::list devices = list_entry(found, "devices");
    out(prefix(py::len(devices) ? "OK" : "DIM") + "cameras: " + std::to_string(py::len(devices)));
    for (py::handle d : devices) {
        out("    [" + s(d.attr("get")("index")) + "] " + field(d, "vendor") + " " + field(d, "model") +
            "  serial=" + field(d, "serial_number", true) + "  (" + field(d, "tl_type") + ")");
    }
    if (py::len(devices)) {
        py::object serial = devices[0].attr("get")("serial_number");
        if (truthy(serial)) {
            out("");
            out("  grab one frame from the first camera:");
            out("    lorsa io capture --driver harvester --param serial=" + s(serial) + " -o shot.jpg");
        }
    } else {
        py::object reason = found.attr("get")("reason", "");
        out("    " + (reason.is_none() ? std::string() : s(reason)));
    }
    return 0;
}

void close_quietly(py::object& cam) {
    if (cam.is_none()) return;
    try {
        cam.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

int cmd_capture(py::object args) {
    // The writer lives in a module of its own, so that loading this one never loads OpenCV.
    py::object imwrite = py::module_::import("lorsa._cmd_imwrite").attr("imwrite");
    py::object camera_error = py::module_::import("lorsa.io.camera.base").attr("CameraError");
    py::object build_camera = py::module_::import("lorsa.io.factory").attr("build_camera");
    py::dict params = kv_dict(py::getattr(args, "param", py::none()));
    py::object path = py::getattr(args, "path", py::none());
    if (truthy(path)) {
        py::object expanded = py::module_::import("os").attr("path").attr("expanduser")(path);
        params["path"] = py::str(py::module_::import("pathlib").attr("Path")(expanded).attr("resolve")());
    }
    py::dict camera;
    camera["driver"] = args.attr("driver");
    camera["params"] = params;
    py::dict cfg;
    cfg["camera"] = camera;

    py::object cam = py::none();
    py::object frame = py::none();
    try {
        cam = build_camera(cfg);
        cam.attr("open")();
        frame = cam.attr("grab")();
    } catch (py::error_already_set& e) {
        if (e.matches(camera_error) || e.matches(PyExc_ValueError)) {
            err(prefix("BAD") + error_text(e));
            close_quietly(cam);
            return 1;
        }
        close_quietly(cam);
        throw;
    }
    close_quietly(cam);
    if (frame.is_none()) {
        err(prefix("BAD") + "no frame");
        return 1;
    }
    py::object out_name = args.attr("out");
    // The writer's verdict is checked: a frame that never reached the disk is a failure.
    try {
        imwrite(out_name, frame);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        err(prefix("BAD") + error_text(e));
        return 1;
    }
    py::tuple shape = frame.attr("shape");
    out(prefix("OK") + s(shape[1]) + "x" + s(shape[0]) + " -> " + s(out_name));
    return 0;
}

// ---------------------------------------------------------------------------
// trigger
// ---------------------------------------------------------------------------

int cmd_trigger(py::object args) {
    py::module_ request = py::module_::import("urllib.request");
    py::module_ urlerror = py::module_::import("urllib.error");
    py::module_ json = py::module_::import("json");
    py::object url = py::str(args.attr("url")).attr("rstrip")("/") + py::str("/runtime/trigger");
    const std::string url_text = s(url);
    py::object body = json.attr("dumps")(kv_dict(py::getattr(args, "meta", py::none())))
                          .attr("encode")("utf-8");
    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::object req = request.attr("Request")(url, py::arg("data") = body, py::arg("headers") = headers,
                                             py::arg("method") = "POST");
    py::object timeout = args.attr("timeout");
    py::object raw;
    py::object code;
    try {
        py::object resp = request.attr("urlopen")(req, py::arg("timeout") = timeout);
        try {
            code = resp.attr("status");
            raw = resp.attr("read")();
        } catch (...) {
            resp.attr("close")();
            throw;
        }
        resp.attr("close")();
    } catch (py::error_already_set& e) {
        // An error status means the server answered: it is checked before "unreachable".
        if (e.matches(urlerror.attr("HTTPError"))) {
            py::object httperr = e.value();
            py::object text;
            try {
                text = httperr.attr("read")().attr("decode")("utf-8", "replace");
            } catch (py::error_already_set& re) {
                if (!is_ordinary(re)) throw;
                text = py::str("");
            }
            py::object detail;
            try {
                py::object parsed = json.attr("loads")(text);
                detail = py::isinstance<py::dict>(parsed) ? parsed.attr("get")("detail", text) : parsed;
                if (py::isinstance<py::dict>(detail)) {
                    detail = detail.attr("get")("message", detail);
                }
            } catch (py::error_already_set& je) {
                if (!je.matches(PyExc_ValueError)) throw;
                detail = text;
            }
            // A detail that is itself structured is shown as JSON, not as a Python repr.
            std::string detail_text = PyUnicode_Check(detail.ptr())
                                          ? s(detail)
                                          : s(json.attr("dumps")(detail, py::arg("ensure_ascii") = false));
            err(prefix("BAD") + s(httperr.attr("code")) + ": " + detail_text);
            return 1;
        }
        if (e.matches(urlerror.attr("URLError"))) {
            err(prefix("BAD") + "cannot reach " + url_text + ": " + s(e.value().attr("reason")) +
                "\n        is `lorsa serve` running there?");
            return 1;
        }
        // Connected, then no reply in time (or the link dropped mid-reply).
        if (e.matches(PyExc_TimeoutError) || e.matches(PyExc_OSError)) {
            err(prefix("BAD") + "no reply from " + url_text + " within " + s(timeout) + " s: " + error_text(e));
            return 1;
        }
        throw;
    }
    py::object reply;
    // Cut by characters, not bytes: a byte cut could split a multi-byte character.
    py::object head = raw.attr("decode")("utf-8", "replace")[py::slice(0, 200, 1)];
    const std::string raw_text = s(head);
    try {
        reply = json.attr("loads")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        err(prefix("BAD") + s(code) + " from " + url_text + " but the reply is not JSON: " + raw_text);
        return 1;
    }
    if (!py::isinstance<py::dict>(reply)) {
        err(prefix("BAD") + s(code) + " from " + url_text + " but the reply is not a JSON object: " + raw_text);
        return 1;
    }
    out(prefix("OK") + s(reply.attr("get")("status", "fired")) + "  " + url_text);
    return 0;
}

// ---------------------------------------------------------------------------
// the io tree
// ---------------------------------------------------------------------------

void add_parser(py::object sub) {
    py::module_ self = self_module();
    py::object io = sub.attr("add_parser")(
        "io", py::arg("help") = "test cameras, triggers and PLC output by hand",
        py::arg("description") = "Test I/O by hand. Everything here also exists as a button in the dashboard; the "
                                 "command line is faster on site and can be scripted.");
    io.attr("set_defaults")(py::arg("func") = self.attr("cmd_help"));
    py::object acts = io.attr("add_subparsers")(py::arg("dest") = "io_command", py::arg("metavar") = "<action>");
    py::object int_t = py::module_::import("builtins").attr("int");
    py::object float_t = py::module_::import("builtins").attr("float");

    py::object p = acts.attr("add_parser")("fake-plc", py::arg("help") = "run a Modbus TCP PLC simulator for testing");
    p.attr("add_argument")("--host", py::arg("default") = "127.0.0.1",
                           py::arg("help") = "bind address. 0.0.0.0 lets other machines connect");
    p.attr("add_argument")("--port", py::arg("default") = "5020",
                           py::arg("help") = "port, or several comma separated: a trigger PLC and a sink PLC usually "
                                             "run on different ports");
    p.attr("add_argument")("--unit-id", py::arg("type") = int_t, py::arg("default") = 1);
    p.attr("add_argument")("--watch", py::arg("default") = "",
                           py::arg("help") = "register addresses to print, comma separated");
    p.attr("add_argument")("--watch-coils", py::arg("default") = "",
                           py::arg("help") = "coil addresses to print, comma separated");
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_fake_plc"));

    p = acts.attr("add_parser")("sink-test", py::arg("help") = "probe a result sink without writing to it");
    p.attr("add_argument")("type", py::arg("help") = "sink type, for example plc_word_sink");
    p.attr("add_argument")("--host");
    p.attr("add_argument")("--port", py::arg("type") = int_t);
    p.attr("add_argument")("--unit-id", py::arg("type") = int_t);
    p.attr("add_argument")("--param", py::arg("action") = "append", py::arg("metavar") = "KEY=VALUE",
                           py::arg("help") = "repeatable; anything else the sink takes");
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_sink_test"));

    p = acts.attr("add_parser")("coil-pulse", py::arg("help") = "toggle a PLC coil to fake a digital-input trigger");
    p.attr("add_argument")("--host", py::arg("required") = true);
    p.attr("add_argument")("--port", py::arg("type") = int_t, py::arg("default") = 502);
    p.attr("add_argument")("--unit-id", py::arg("type") = int_t, py::arg("default") = 1);
    p.attr("add_argument")("--coil", py::arg("type") = int_t, py::arg("default") = 0);
    p.attr("add_argument")("--hold-ms", py::arg("type") = int_t, py::arg("default") = 200,
                           py::arg("help") = "must exceed the trigger poll interval or the edge is missed");
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_coil_pulse"));

    p = acts.attr("add_parser")("cameras", py::arg("help") = "list GenTL producers");
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_cameras"));

    p = acts.attr("add_parser")("capture", py::arg("help") = "grab one frame and write it to a file");
    p.attr("add_argument")("--driver", py::arg("default") = "file",
                           py::arg("help") = "harvester (industrial camera), file (folder of images), opencv (webcam "
                                             "or RTSP), drop_inbox. Default: file");
    p.attr("add_argument")("--path", py::arg("help") = "folder or URL, depending on the driver");
    p.attr("add_argument")("--param", py::arg("action") = "append", py::arg("metavar") = "KEY=VALUE",
                           py::arg("help") = "repeatable; driver options such as serial=14434208 or exposure_us=5000");
    p.attr("add_argument")("-o", "--out", py::arg("default") = "capture.jpg",
                           py::arg("help") = "image file to write. Default: capture.jpg");
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_capture"));

    p = acts.attr("add_parser")("trigger", py::arg("help") = "fire the software trigger on a running server");
    p.attr("add_argument")("--url", py::arg("default") = "http://127.0.0.1:8000",
                           py::arg("help") = "where lorsa serve is running");
    p.attr("add_argument")("--meta", py::arg("action") = "append", py::arg("metavar") = "KEY=VALUE",
                           py::arg("help") = "repeatable; travels with the trigger event");
    p.attr("add_argument")("--timeout", py::arg("type") = float_t, py::arg("default") = 5.0);
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_trigger"));

    p = acts.attr("add_parser")("help", py::arg("help") = "show examples for every action");
    p.attr("add_argument")("--walkthrough", py::arg("action") = "store_true",
                           py::arg("help") = "step by step: fire an external trigger and watch the result reach a PLC");
    p.attr("set_defaults")(py::arg("func") = self.attr("cmd_help"));
}

}  // namespace

PYBIND11_MODULE(cmd_devices, m) {
    m.doc() = "`lorsa io`: field-test actions for cameras, triggers and PLC outputs";
    m.attr("OK") = kOk;
    m.attr("BAD") = kBad;
    m.attr("DIM") = kDim;
    m.attr("_EXAMPLES") = py::str(cli_texts::kIoExamples);
    m.attr("_WALKTHROUGH") = py::str(cli_texts::kIoWalkthrough);

    py::class_<KvIterator>(m, "_KvPairs", "Lazy (key, converted value) pairs of KEY=VALUE texts.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &KvIterator::next);

    m.def("add_parser", &add_parser, py::arg("sub"),
          "Attaches the `io` command and its actions to the main command's sub-parsers.");
    m.def("cmd_help", &cmd_help, py::arg("args"), "Prints the examples page, or the walkthrough with --walkthrough.");
    m.def("_kv", &kv, py::arg("pairs"),
          "(key, value) pairs of KEY=VALUE texts, values converted to bool/int/float where they read as one.");
    m.def("_kv_dict", &kv_dict, py::arg("pairs"), "The KEY=VALUE pairs as a dict; a later key wins.");
    m.def("_coerce", &coerce, py::arg("raw"), "true/false (any case), an int, a float, or the text itself.");
    m.def("_print", &print_info, py::arg("info"), py::arg("keys") = py::tuple(),
          "Prints key/value lines of a map, skipping missing, None and empty-text values.");
    m.def("_quiet_library_logs", &quiet_library_logs,
          "Silences the Modbus library's own log lines unless LORSA_DEBUG is set.");
    m.def("cmd_fake_plc", &cmd_fake_plc, py::arg("args"),
          "Runs fake PLCs on one or more ports and prints what is written to them until Ctrl+C.");
    m.def("cmd_sink_test", &cmd_sink_test, py::arg("args"), "Probes a result sink's connection without writing.");
    m.def("cmd_coil_pulse", &cmd_coil_pulse, py::arg("args"),
          "Switches a PLC coil on, holds it, and switches it off again (one rising edge).");
    m.def("cmd_cameras", &cmd_cameras, py::arg("args"), "Lists the GenTL producers and the cameras that answer.");
    m.def("cmd_capture", &cmd_capture, py::arg("args"), "Grabs one frame from a camera driver into an image file.");
    m.def("cmd_trigger", &cmd_trigger, py::arg("args"), "Fires the software trigger of a running server.");
}
