// `lorsa io`: field-test actions for cameras, triggers and PLC outputs, run by hand on site.
//
// Every action but `trigger` talks to the lower layers directly, so the kit works while the
// server is down - which is when it is needed most. Nothing beyond the standard library is
// imported at load: each handler imports what it uses when it runs, so a missing optional
// library fails only the action that needs it and `lorsa --help` stays quick.
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/io_en.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.cmd_devices";
constexpr const char* kOk = "[ok] ";
constexpr const char* kBad = "[!!] ";
constexpr const char* kDim = "[--] ";

// Output goes through sys.stdout / sys.stderr so redirection and capture work as for any
// Python program.
void write_to(const char* stream, const Ref& text, bool flush = false) {
    Ref s = attr_of(self_module("sys"), stream);
    pycall_method(s, "write", py_add(str_of(text), new_str("\n")));
    if (flush) pycall_method(s, "flush");
}
void out(const std::string& text, bool flush = false) { write_to("stdout", new_str(text), flush); }
void err(const std::string& text) { write_to("stderr", new_str(text)); }

std::string s(const Ref& v) { return py_str(v); }

// repr(v) as a Python str, for display_text (which shows what has no UTF-8 form).
Ref repr_of(const Ref& v) { return pycall(attr_of(self_module("builtins"), "repr"), v); }

// slice(start, stop) for an item look-up.
Ref slice_of(long long start, long long stop) {
    return pycall(attr_of(self_module("builtins"), "slice"), start, stop, 1);
}

// The live prefixes, so a patched constant is the one printed.
std::string prefix(const char* name) { return s(attr_of(self_module(kModule), name)); }

bool debugging() { return truthy(pycall_method(attr_of(self_module("os"), "environ"), "get", "LORSA_DEBUG", "")); }

// A whole number of an option held to [lo, hi]: the refusal line, or nothing when it is in
// range. Checked before anything starts, so that a typo is named instead of failing later.
std::optional<std::string> check_range(const Ref& value, const char* option, long long lo, long long hi) {
    Int n = py_int_exact(value);
    if (py_compare(n, Py_GE, to_python(lo)) && py_compare(n, Py_LE, to_python(hi))) return std::nullopt;
    return std::string(option) + ": " + s(n) + " is out of range (" + std::to_string(lo) + "-" + std::to_string(hi) +
           ")";
}

// ---------------------------------------------------------------------------
// KEY=VALUE options
// ---------------------------------------------------------------------------

Ref coerce(const Ref& raw) {
    Ref lower = pycall_method(raw, "lower");
    if (py_equal(lower, new_str("true"))) return to_python(true);
    if (py_equal(lower, new_str("false"))) return to_python(false);
    Ref builtins = self_module("builtins");
    for (const char* convert : {"int", "float"}) {
        Ref value;
        auto failed = caught<PyError>([&] { value = pycall_method(builtins, convert, raw); });
        if (!failed) return value;
        if (!failed->matches(PyExc_ValueError)) throw *failed;
    }
    return raw;
}

// The pairs are converted one at a time as the caller asks for them.
class KvIterator {
public:
    explicit KvIterator(const Ref& pairs) {
        if (truthy(pairs)) it_ = pairs.iter();
    }
    Tuple next() {
        if (it_.is_none()) throw py::stop_iteration();
        Ref item = it_.next();
        if (!item) {
            it_ = none();
            throw py::stop_iteration();
        }
        Str text = str_of(item);
        Ref parts = pycall_method(text, "partition", "=");
        Ref key = pycall_method(parts.item(0LL), "strip");
        Ref raw = pycall_method(parts.item(2LL), "strip");
        return tuple_of(key, pycall_method(self_module(kModule), "_coerce", raw));
    }

private:
    Ref it_ = none();
};

Ref kv(const Ref& pairs) { return to_python(KvIterator(pairs)); }

// The argparse type of --param and --meta: a text without "=" (or with nothing before it)
// is refused with the usage line, where the pair rule would take it as a key with no value.
Ref pair_option(const Ref& text) {
    Str t = str_of(text);
    Ref parts = pycall_method(t, "partition", "=");
    if (!truthy(parts.item(1LL)) || !truthy(pycall_method(parts.item(0LL), "strip"))) {
        Ref error = attr_of(self_module("argparse"), "ArgumentTypeError");
        raise(error, display_text(repr_of(t)) +
                                   " is no KEY=VALUE pair: write the key, '=' and the value, e.g. host=192.168.0.10");
    }
    return t;
}

Dict kv_dict(const Ref& pairs) {
    Dict d = new_dict();
    for (const Ref& pair : list_of(pycall_method(self_module(kModule), "_kv", pairs)).elements()) {
        d.set_item(pair.item(0LL), pair.item(1LL));
    }
    return d;
}

void print_info(const Ref& info, const Ref& keys) {
    List visit = truthy(keys) ? list_of(keys) : list_of(pycall_method(info, "keys"));
    for (const Ref& key : visit.elements()) {
        if (!truth(pycall_method(info, "__contains__", key))) continue;
        Ref value = item_of(info, key);
        if (value.is_none()) continue;
        if (value.is_str() && value.len() == 0) continue;
        out("  " + s(pycall_method(str_of(key), "ljust", 14)) + " " + s(value));
    }
}

// A library's own log lines held back (unless LORSA_DEBUG is set), so that a failure is
// reported once, by the command's own line: the named loggers, and with `tree` every logger
// already made below them too (a library that sets its modules' levels itself at import).
void quiet_loggers(std::initializer_list<const char*> names, bool tree = false) {
    if (debugging()) return;
    Ref logging = self_module("logging");
    Ref critical = attr_of(logging, "CRITICAL");
    Ref get = attr_of(logging, "getLogger");
    for (const char* name : names) {
        pycall_method(pycall(get, name), "setLevel", critical);
        if (!tree) continue;
        const Str below = new_str(std::string(name) + ".");
        for (const Ref& known : list_of(attr_of(attr_of(attr_of(logging, "root"), "manager"), "loggerDict")).elements()) {
            if (truth(pycall_method(known, "startswith", below))) pycall_method(pycall(get, known), "setLevel", critical);
        }
    }
}

void quiet_library_logs() { quiet_loggers({"pymodbus", "pymodbus.client", "pymodbus.transport"}); }

void call_quiet() { pycall_method(self_module(kModule), "_quiet_library_logs"); }

// ---------------------------------------------------------------------------
// help
// ---------------------------------------------------------------------------

int cmd_help(const Ref& args) {
    Ref lang = self_module("lorsa.cmd_lang");
    Ref self = self_module(kModule);
    bool walkthrough = truthy(attr_or(args, "walkthrough", none()));
    const char* name = walkthrough ? "cmd_devices._WALKTHROUGH" : "cmd_devices._EXAMPLES";
    Ref english = attr_of(self, walkthrough ? "_WALKTHROUGH" : "_EXAMPLES");
    write_to("stdout", pycall_method(lang, "guide", name, english));
    return 0;
}

// ---------------------------------------------------------------------------
// fake-plc
// ---------------------------------------------------------------------------

// "100, 101,,102" -> {100, 101, 102}; empty and blank pieces are dropped. A piece that is no
// whole number, or a number outside [lo, hi], is the operator's typo: `refusal` says it
// plainly and the list stops there.
std::vector<long long> int_list(const Ref& text, const char* option, long long lo, long long hi,
                                std::optional<std::string>& refusal) {
    std::vector<long long> values;
    Ref builtins = self_module("builtins");
    for (const Ref& piece : list_of(pycall_method(str_of(text), "split", ",")).elements()) {
        Ref stripped = pycall_method(piece, "strip");
        if (!truthy(stripped)) continue;
        Ref n;
        auto failed = caught<PyError>([&] { n = pycall_method(builtins, "int", piece); });
        if (failed) {
            if (!failed->matches(PyExc_ValueError)) throw *failed;
            refusal = std::string(option) + ": " + py_repr(stripped) + " is not a whole number";
            return values;
        }
        if ((refusal = check_range(n, option, lo, hi))) return values;
        values.push_back(n.to<long long>());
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

void stop_all(const std::vector<Ref>& sims) {
    for (const auto& sim : sims) pycall_method(sim, "stop");
}

// Whether something already listens on (host, port): a fresh socket cannot bind there.
// Asked only after a fake PLC failed to start, to name the cause.
bool port_taken(const std::string& host, long long port) {
    GilRelease nogil;  // the name lookup may wait on the network
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    bool taken = false;
    for (addrinfo* a = found; a != nullptr && !taken; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        taken = ::bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE;
        ::close(fd);
    }
    freeaddrinfo(found);
    return taken;
}

// The watch passes, until Ctrl+C or an error ends them.
[[noreturn]] void watch(const std::vector<Ref>& sims, const std::vector<long long>& ports,
                        const std::vector<long long>& regs, const std::vector<long long>& coils) {
    std::vector<long long> hint_coils;
    if (coils.empty()) {
        for (long long c = 0; c < 8; ++c) hint_coils.push_back(c);
    }
    enum Kind { kReg, kCoil, kHint };
    std::map<std::tuple<long long, int, long long>, long long> last;
    // Stores the value seen now; answers the one seen before, nothing on the first pass.
    auto seen = [&last](long long port, Kind kind, long long address, long long v) -> std::optional<long long> {
        auto [it, fresh] = last.try_emplace(std::make_tuple(port, int(kind), address), v);
        if (fresh) return std::nullopt;
        return std::exchange(it->second, v);
    };
    bool hinted = false;
    Ref sleep = attr_of(self_module("time"), "sleep");
    const bool tagged = ports.size() > 1;
    for (;;) {
        for (size_t i = 0; i < sims.size(); ++i) {
            const Ref& sim = sims[i];
            const long long port = ports[i];
            const std::string tag = tagged ? "[" + std::to_string(port) + "] " : "";
            for (long long reg : regs) {
                Ref value = pycall_method(sim, "get_register", reg);
                const long long v = py_int(value);
                if (auto before = seen(port, kReg, reg, v); !before || *before != v) {
                    out("  " + tag + "reg " + std::to_string(reg) + " = " + s(value), true);
                }
            }
            for (long long coil : coils) {
                const long long v = truthy(pycall_method(sim, "get_coil", coil)) ? 1 : 0;
                if (auto before = seen(port, kCoil, coil, v); !before || *before != v) {
                    out("  " + tag + "coil " + std::to_string(coil) + " = " + (v ? "on" : "off"), true);
                }
            }
            if (!hinted) {
                for (long long coil : hint_coils) {
                    const long long v = truthy(pycall_method(sim, "get_coil", coil)) ? 1 : 0;
                    if (auto before = seen(port, kHint, coil, v); before && *before != v) {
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
        pycall(sleep, 0.2);
    }
}

int cmd_fake_plc(const Ref& args) {
    Ref sim_module = self_module("lorsa.io.sink.modbus_sim");
    Ref sim_cls = attr_of(sim_module, "ModbusServerSim");
    call_quiet();
    // The fake PLC's own table size: an address past it would only fail once watching.
    const long long last_address = py_int(attr_or(sim_module, "_SIZE", to_python(65536))) - 1;
    std::optional<std::string> refusal;
    std::vector<long long> regs = int_list(attr_of(args, "watch"), "--watch", 0, last_address, refusal);
    std::vector<long long> coils, ports;
    if (!refusal) coils = int_list(attr_of(args, "watch_coils"), "--watch-coils", 0, last_address, refusal);
    if (!refusal) ports = int_list(attr_of(args, "port"), "--port", 1, 65535, refusal);
    if (!refusal && ports.empty()) refusal = "--port needs at least one port number";
    for (size_t i = 0; !refusal && i < ports.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (ports[i] == ports[j]) {
                refusal = "--port: " + std::to_string(ports[i]) + " is given twice - each fake PLC needs a port of its own";
                break;
            }
        }
    }
    Ref unit_id = attr_of(args, "unit_id");
    if (!refusal) refusal = check_range(unit_id, "--unit-id", 0, 255);
    if (refusal) {
        err(prefix("BAD") + *refusal);
        return 1;
    }
    Ref host = attr_of(args, "host");
    const std::string host_text = s(host);
    std::vector<Ref> sims;
    for (long long port : ports) {
        Ref sim;
        auto failed = caught<PyError>([&] {
            sim = pycall(sim_cls, py::arg("host") = host, py::arg("port") = port, py::arg("unit_id") = unit_id);
            pycall_method(sim, "start");
        });
        if (failed) {
            // Asked before the others stop: one of them may be what holds the port.
            const bool taken = failed->matches(PyExc_RuntimeError) && port_taken(host_text, port);
            stop_all(sims);
            if (!failed->matches(PyExc_RuntimeError)) throw *failed;
            // The library's "could not listen" does not say why; a port in use is the usual cause.
            const std::string why = taken
                                        ? "port " + std::to_string(port) + " on " + host_text +
                                              " is already in use - stop what listens there, or pick another --port"
                                        : error_text(*failed);
            err(prefix("BAD") + why);
            return 1;
        }
        sims.push_back(sim);
    }
    // From here on the fake PLCs run: a Ctrl+C or an error, even before the first pass, stops them.
    auto ended = caught<PyError>([&] {
        if (host_text == "0.0.0.0" || host_text == "::") {
            out(prefix("DIM") +
                "listening on every interface. Anyone who can reach this host can write to these registers.");
        }
        const std::string unit_text = s(unit_id);
        for (long long port : ports) {
            out("fake PLC on " + host_text + ":" + std::to_string(port) + " (unit " + unit_text +
                "). Ctrl+C to stop.");
        }
        if (!regs.empty()) out("watching registers: " + bracket_list(regs));
        if (!coils.empty()) out("watching coils: " + bracket_list(coils));
        pycall_method(attr_of(self_module("sys"), "stdout"), "flush");
        watch(sims, ports, regs, coils);
    });
    if (ended && ended->matches(PyExc_KeyboardInterrupt)) {
        auto unwritten = caught<PyError>([] {
            Ref so = attr_of(self_module("sys"), "stdout");
            pycall_method(so, "write", "\nshutting down...\n");
            pycall_method(so, "flush");
        });
        stop_all(sims);
        if (unwritten) throw *unwritten;
        return 0;
    }
    stop_all(sims);
    if (ended) throw *ended;
    return 0;
}

// ---------------------------------------------------------------------------
// sink-test
// ---------------------------------------------------------------------------

std::string probe_reply_meaning(const std::string& message, const Ref& unit, const Ref& address);

int cmd_sink_test(const Ref& args) {
    Ref build_sink = attr_of(self_module("lorsa.io.factory"), "build_sink");
    call_quiet();
    Ref self = self_module(kModule);
    Dict params = kv_dict(attr_of(args, "param"));
    for (const char* name : {"host", "port", "unit_id"}) {
        Ref v = attr_or(args, name, none());
        if (!v.is_none()) params.set_item(name, v);
    }
    std::optional<std::string> refusal;
    Ref port = attr_or(args, "port", none());
    if (!port.is_none()) refusal = check_range(port, "--port", 1, 65535);
    Ref unit_id = attr_or(args, "unit_id", none());
    if (!refusal && !unit_id.is_none()) refusal = check_range(unit_id, "--unit-id", 0, 255);
    if (refusal) {
        err(prefix("BAD") + *refusal);
        return 1;
    }
    Ref type = attr_of(args, "type");
    // A key the sink does not read would be dropped without a word.
    Ref known = pycall_method(self_module("lorsa.io.factory"), "sink_param_keys", type);
    if (!known.is_none()) {
        for (const Ref& key : list_of(params).elements()) {
            if (contains(known, key)) continue;
            std::string names;
            for (const Ref& k : list_of(known).elements()) names += (names.empty() ? "" : ", ") + s(k);
            err(prefix("BAD") + "--param " + display_text(key) + ": " + display_text(type) +
                " has no setting of that name - it takes: " + names);
            return 1;
        }
    }
    Dict cfg = new_dict();
    cfg.set_item("type", type);
    cfg.set_item("params", params);
    Ref sink;
    if (auto failed = caught<PyError>([&] { sink = pycall(build_sink, cfg); })) {
        if (!failed->matches(PyExc_ValueError)) throw *failed;
        err(prefix("BAD") + error_text(*failed));
        return 1;
    }
    // Only sinks that talk to a device have a probe; the others have nothing to test.
    if (!has_attr(sink, "test_connection")) {
        err(prefix("BAD") + s(type) + " has no connection probe - sink-test can only check sinks that talk to a " +
            "device, such as plc_word_sink");
        return 1;
    }
    Ref info = pycall_method(sink, "test_connection");
    bool ok = truthy(pycall_method(info, "get", "ok", false));
    Ref message = pycall_method(info, "get", "message", "");
    if (message.is_str()) {
        Ref address = has_attr(sink, "_reg") ? pycall_method(sink, "_reg", "verdict_register", 100) : to_python(100);
        if (address.is_none()) address = to_python(0);
        const std::string meaning = probe_reply_meaning(py_str(message), pycall_method(info, "get", "unit_id"), address);
        if (!meaning.empty()) {
            info = pycall(attr_of(self_module("builtins"), "dict"), info);  // the probe's own map stays as it is
            set_item(info, "message", new_str(py_str(message) + " - " + meaning));
        }
    }
    out(prefix(ok ? "OK" : "BAD") + s(type));
    Tuple keys = tuple_of("host", "port", "unit_id", "connected", "responding", "read_value", "simulated", "message");
    pycall_method(self, "_print", info, keys);
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------
// coil-pulse
// ---------------------------------------------------------------------------

// The name of a Modbus exception code, as the protocol defines it.
const char* exception_name(long long n) {
    return n == 1    ? "illegal function"
           : n == 2  ? "illegal data address"
           : n == 3  ? "illegal data value"
           : n == 4  ? "server device failure"
           : n == 6  ? "server device busy"
           : n == 10 ? "gateway path unavailable"
           : n == 11 ? "gateway target device failed to respond"
                     : "unknown exception";
}

// A Modbus exception reply in words: its code's name and what usually causes it on a line.
std::string exception_reply_text(const Ref& reply) {
    Ref code = none();
    auto unreadable = caught<PyError>([&] { code = attr_of(reply, "exception_code"); });
    if (unreadable && !is_ordinary(*unreadable)) throw *unreadable;
    if (unreadable || code.is_none()) return "the PLC refused the write: " + display_text(reply);
    const long long n = py_int(code);
    return "the PLC answered Modbus exception " + std::to_string(n) + " (" + exception_name(n) +
           ") - check the unit id (--unit-id) and the coil address (--coil)";
}

// What the probe's exception reply means, for the line after its fixed text: the code read
// from the reply's text ("exception_code=N"), its name and what to check. Empty when the
// message holds no exception reply.
std::string probe_reply_meaning(const std::string& message, const Ref& unit, const Ref& address) {
    const std::string tag = "exception_code=";
    const size_t at = message.find(tag);
    if (at == std::string::npos) return "";
    size_t end = at + tag.size();
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    if (end == at + tag.size() || end - at - tag.size() > 3) return "";
    const long long n = std::stoll(message.substr(at + tag.size(), end - at - tag.size()));
    std::string why = n == 2   ? "unit " + s(unit) + " has no holding register " + s(address)
                      : n == 1 ? "unit " + s(unit) + " does not take Read Holding Registers"
                      : n == 11 ? "no device answers as unit " + s(unit) + " behind the gateway"
                                : "the PLC refused the read";
    return "Modbus exception " + std::to_string(n) + " (" + exception_name(n) + "): " + why +
           " - check unit_id (--unit-id) and verdict_register (the register read, default 100)";
}


// One coil write; the reply is checked, so a PLC that refuses the write is reported instead
// of being counted as a pulse. Answers the failure text, empty on success.
std::string write_coil(const Ref& client, long long coil, bool value, const Dict& unit_kw) {
    Ref reply;
    if (auto failed = caught<PyError>([&] {
            reply = call_exit_safe(attr_of(client, "write_coil"), tuple_of(coil, value), unit_kw);
        })) {
        if (!is_ordinary(*failed)) throw *failed;
        return error_text(*failed);
    }
    if (reply.is_none()) return "no reply";
    if (has_attr(reply, "isError") && truthy(pycall_method(reply, "isError"))) return exception_reply_text(reply);
    return "";
}

// close() whose ordinary failure changes nothing for the command: the device is let go either way.
void close_quietly(const Ref& thing) {
    if (thing.is_none()) return;
    if (auto failed = caught<PyError>([&] { pycall_method(thing, "close"); })) {
        if (!is_ordinary(*failed)) throw *failed;
    }
}

constexpr long long kMaxHoldMs = 3600000;

int cmd_coil_pulse(const Ref& args) {
    Ref unit = attr_of(self_module("lorsa.io._fieldbus_shim"), "unit");
    call_quiet();
    std::optional<std::string> refusal = check_range(attr_of(args, "port"), "--port", 1, 65535);
    if (!refusal) refusal = check_range(attr_of(args, "unit_id"), "--unit-id", 0, 255);
    if (!refusal) refusal = check_range(attr_of(args, "coil"), "--coil", 0, 65535);
    // A negative hold is a typo, as a negative coil is; one past an hour is a typo, not a
    // pulse, and past the system's time range it could not even be waited.
    if (!refusal && py_compare(py_int_exact(attr_of(args, "hold_ms")), Py_LT, to_python(0))) {
        refusal = check_range(attr_of(args, "hold_ms"), "--hold-ms", 0, kMaxHoldMs);
    }
    if (!refusal && py_compare(py_int_exact(attr_of(args, "hold_ms")), Py_GT, to_python(kMaxHoldMs))) {
        refusal = "--hold-ms: " + s(attr_of(args, "hold_ms")) + " is more than " + std::to_string(kMaxHoldMs) +
                  " (one hour)";
    }
    if (refusal) {
        err(prefix("BAD") + *refusal);
        return 1;
    }
    Ref client_cls;
    if (auto failed = caught<PyError>([&] { client_cls = attr_of(self_module("pymodbus.client"), "ModbusTcpClient"); })) {
        if (!failed->matches(PyExc_ImportError)) throw *failed;
        err(prefix("BAD") + "pymodbus is not installed");
        return 1;
    }
    Ref host = attr_of(args, "host");
    Ref port = attr_of(args, "port");
    const long long coil = py_int(attr_of(args, "coil"));
    const std::string where = s(host) + ":" + s(port);
    // No library retries: each coil write waits its 2.0 s once, not four times.
    Ref client = pycall(client_cls, py::arg("host") = host, py::arg("port") = port, py::arg("timeout") = 2.0,
                                   py::arg("retries") = 0);
    bool connected = false;
    if (auto failed = caught<PyError>([&] { connected = truthy(pycall_method(client, "connect")); })) {
        if (!is_ordinary(*failed)) throw *failed;
    }
    if (!connected) {
        close_quietly(client);
        err(prefix("BAD") + "cannot reach the PLC at " + where);
        return 1;
    }
    // A negative hold is no hold at all: the coil must never be left on.
    long long hold_ms = std::max(0LL, py_int(attr_of(args, "hold_ms")));
    Dict unit_kw = as_dict(pycall(unit, attr_of(args, "unit_id")));
    std::string on_failure, off_failure;
    auto failed = caught<PyError>([&] {
        on_failure = write_coil(client, coil, true, unit_kw);
        if (on_failure.empty()) pycall_method(self_module("time"), "sleep", hold_ms / 1000.0);
    });
    const bool interrupted = failed && failed->matches(PyExc_KeyboardInterrupt);
    // Switched off after every outcome of the "on" step, so the line is never left triggered.
    off_failure = write_coil(client, coil, false, unit_kw);
    close_quietly(client);
    if (failed && !interrupted) throw *failed;
    int status = 0;
    if (!on_failure.empty()) {
        err(prefix("BAD") + "coil " + std::to_string(coil) + " on " + where + " was not switched on: " + on_failure);
        status = 1;
    }
    if (interrupted) {
        err(prefix("BAD") + "interrupted - coil " + std::to_string(coil) + " on " + where +
            (off_failure.empty() ? " switched off again" : " may still be on"));
        status = 130;  // as for any command ended by Ctrl+C
    }
    if (!off_failure.empty()) {
        err(prefix("BAD") + "coil " + std::to_string(coil) + " on " + where +
            " could not be switched off again: " + off_failure);
        if (status == 0) status = 1;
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
std::string field(const Ref& entry, const char* key, bool empty_too = false) {
    Ref v = pycall_method(entry, "get", key);
    if (v.is_none()) return "?";
    if (empty_too && v.is_str() && v.len() == 0) return "?";
    return s(v);
}

List list_entry(const Ref& map, const char* key) {
    Ref v = pycall_method(map, "get", key);
    if (!truthy(v)) return new_list();
    return list_of(v);
}

int cmd_cameras(const Ref&) {
    Ref info = pycall_method(self_module("lorsa.io.camera.cti_finder"), "producer_summary");
    List prods = list_entry(info, "producers");
    out(prefix(prods.size() ? "OK" : "DIM") + "GenTL producers: " + std::to_string(prods.size()));
    for (const Ref& p : prods.elements()) {
        Ref vendor = pycall_method(p, "get", "vendor", "?");
        if (vendor.is_none()) vendor = new_str("?");
        out("    " + s(pycall_method(str_of(vendor), "ljust", 12)) + " " + s(pycall_method(p, "get", "path")));
    }
    if (prods.size() == 0) {
        Ref hint = pycall_method(info, "get", "hint", "");
        out("    " + (hint.is_none() ? std::string() : s(hint)));
        return 0;
    }
    Ref found = pycall_method(self_module("lorsa.io.camera.gentl_grabber"), "enumerate_devices");
    List devices = list_entry(found, "devices");
    out(prefix(devices.size() ? "OK" : "DIM") + "cameras: " + std::to_string(devices.size()));
    for (const Ref& d : devices.elements()) {
        out("    [" + s(pycall_method(d, "get", "index")) + "] " + field(d, "vendor") + " " + field(d, "model") +
            "  serial=" + field(d, "serial_number", true) + "  (" + field(d, "tl_type") + ")");
    }
    if (devices.size()) {
        Ref serial = pycall_method(devices.at(0), "get", "serial_number");
        if (truthy(serial)) {
            out("");
            out("  grab one frame from the first camera:");
            out("    lorsa io capture --driver harvester --param serial=" + s(serial) + " -o shot.jpg");
        }
    } else {
        Ref reason = pycall_method(found, "get", "reason", "");
        out("    " + (reason.is_none() ? std::string() : s(reason)));
    }
    return 0;
}

// An address ("rtsp://...", "http://...") as opposed to a path: a scheme, then "://".
bool is_address(const std::string& text) {
    const size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The longest a capture waits for a network stream to open or to send a frame, unless the
// operator's --param open_timeout_ms / read_timeout_ms says otherwise: OpenCV's own 30 s would
// hold Ctrl+C that long, since the video back-end cannot be interrupted.
constexpr int kStreamWaitMs = 2000;

int cmd_capture(const Ref& args) {
    // OpenCV's side lives in a module of its own, so that loading this one never loads OpenCV.
    Ref cv_side = self_module("lorsa._cmd_imwrite");
    Ref camera_error = attr_of(self_module("lorsa.io.camera.base"), "CameraError");
    Ref build_camera = attr_of(self_module("lorsa.io.factory"), "build_camera");
    if (!debugging()) pycall_method(cv_side, "quiet_opencv_logs");
    Dict params = kv_dict(attr_or(args, "param", none()));
    Ref driver = attr_of(args, "driver");
    const std::string driver_key = display_text(driver);
    Ref path = attr_or(args, "path", none());
    if (driver_key == "harvester") {
        if (truthy(path)) {
            // Taken and ignored, it would grab whichever camera answers first.
            err(prefix("BAD") + "--path is not used by the harvester driver: pick the camera with --param serial=... "
                                "(`lorsa io cameras` lists them), and a producer file with --param cti_path=...");
            return 1;
        }
        // harvesters logs a failed producer with its whole traceback, at a level it sets itself
        // when imported; the command's own line says what failed.
        if (auto missing = caught<PyError>([] { self_module("harvesters.core"); })) {
            if (!is_ordinary(*missing)) throw *missing;  // not installed: open() says so
        }
        quiet_loggers({"harvesters", "genicam"}, true);
    }
    if (truthy(path)) {
        // The folder cameras read a folder from `path`; the video source opens a file, a device
        // or a stream from `url`. An address is handed over as typed; only a path is made absolute.
        const char* key = driver_key == "opencv" ? "url" : "path";
        Ref where = str_of(path);
        if (!is_address(display_text(where))) {
            Ref expanded = pycall_method(attr_of(self_module("os"), "path"), "expanduser", where);
            where = str_of(pycall_method(pycall_method(self_module("pathlib"), "Path", expanded), "resolve"));
        }
        params.set_item(key, where);
    }
    // The folder cameras cannot give a frame without their folder: say which option sets it.
    if ((driver_key == "file" || driver_key == "drop_inbox") && !truthy(pycall_method(params, "get", "path"))) {
        err(prefix("BAD") + "the " + driver_key + " driver needs its folder: --path FOLDER (the camera setting " +
            "params.path, also --param path=FOLDER)");
        return 1;
    }
    bool short_wait = false;
    if (driver_key == "opencv") {
        Ref url = pycall_method(params, "get", "url");
        if (truthy(url) && is_address(display_text(url))) {
            short_wait = !contains(params, "open_timeout_ms");
            if (short_wait) params.set_item("open_timeout_ms", to_python(kStreamWaitMs));
            if (!contains(params, "read_timeout_ms")) params.set_item("read_timeout_ms", to_python(kStreamWaitMs));
        }
    }
    Dict camera = new_dict();
    camera.set_item("driver", driver);
    camera.set_item("params", params);
    Dict cfg = new_dict();
    cfg.set_item("camera", camera);

    Ref cam = none();
    Ref frame = none();
    auto failed = caught<PyError>([&] {
        cam = pycall(build_camera, cfg);
        pycall_method(cam, "open");
        frame = pycall_method(cam, "grab");
    });
    if (failed && (failed->matches(camera_error) || failed->matches(PyExc_ValueError))) {
        const std::string why = error_text(*failed);
        err(prefix("BAD") + why +
            (short_wait && why.find("failed to open") != std::string::npos
                 ? " (waited at most " + std::to_string(kStreamWaitMs) +
                       " ms; for a slower stream: --param open_timeout_ms=10000)"
                 : ""));
        close_quietly(cam);
        return 1;
    }
    close_quietly(cam);
    if (failed) throw *failed;
    if (frame.is_none()) {
        err(prefix("BAD") + "no frame");
        return 1;
    }
    Ref out_name = attr_of(args, "out");
    // The writer's verdict is checked: a frame that never reached the disk is a failure.
    if (auto unwritten = caught<PyError>([&] { pycall_method(cv_side, "imwrite", out_name, frame); })) {
        if (!is_ordinary(*unwritten)) throw *unwritten;
        // The writer's OSError carries errno and file name; its text is the whole line.
        Ref why = unwritten->matches(PyExc_OSError) ? attr_of(error_value(*unwritten), "strerror") : none();
        err(prefix("BAD") + (why.is_str() ? py_str(why) : error_text(*unwritten)));
        return 1;
    }
    Ref shape = attr_of(frame, "shape");
    out(prefix("OK") + s(shape.item(1LL)) + "x" + s(shape.item(0LL)) + " -> " + display_text(out_name));
    return 0;
}

// ---------------------------------------------------------------------------
// trigger
// ---------------------------------------------------------------------------

// The text shown for an error reply: its JSON "detail" (a map's "message"), else the text.
std::string error_detail(const Ref& json, const Ref& raw) {
    Ref text = pycall_method(raw, "decode", "utf-8", "replace");
    Ref detail;
    auto failed = caught<PyError>([&] {
        Ref parsed = pycall_method(json, "loads", text);
        detail = parsed.is_dict() ? pycall_method(parsed, "get", "detail", text) : parsed;
        if (detail.is_dict()) detail = pycall_method(detail, "get", "message", detail);
    });
    if (failed) {
        if (!failed->matches(PyExc_ValueError)) throw *failed;
        detail = text;
    }
    // A detail that is itself structured is shown as JSON, not as a Python repr.
    return display_text(detail.is_str() ? detail : pycall_method(json, "dumps", detail, py::arg("ensure_ascii") = false));
}

// Why `raw` cannot be the address of a server this command posts to (empty when the general
// refusal says enough), or nothing when it can be. The address is
// checked whole, as typed: urlsplit itself would drop a leading blank and a CR/LF inside it.
std::optional<std::string> url_problem(const Ref& raw) {
    Ref text = str_of(raw);
    if (!truth(pycall_method(text, "isprintable")) || contains(text, " ")) {
        return "it holds a blank or a control character";
    }
    Ref parts;
    auto unparsable = caught<PyError>([&] { parts = pycall_method(self_module("urllib.parse"), "urlsplit", text); });
    if (unparsable) {
        if (!unparsable->matches(PyExc_ValueError)) throw *unparsable;
        return std::string();
    }
    const std::string scheme = s(pycall_method(str_of(attr_of(parts, "scheme")), "lower"));
    if (scheme != "http" && scheme != "https") return std::string();  // the general refusal says it
    if (!truthy(attr_of(parts, "hostname"))) return "no host";
    Ref port;
    auto bad_port = caught<PyError>([&] { port = attr_of(parts, "port"); });
    if (bad_port) {
        if (!bad_port->matches(PyExc_ValueError)) throw *bad_port;
        return "the port must be a number from 1 to 65535";
    }
    if (!port.is_none() && py_int(port) == 0) return "the port must be a number from 1 to 65535";
    return std::nullopt;
}

int cmd_trigger(const Ref& args) {
    Ref json = self_module("json");
    Ref self = self_module(kModule);
    Ref raw_url = attr_of(args, "url");
    // Refused before anything is sent: an address this command cannot post to, a wait that is
    // no wait (0 or less) or none that ends (inf, nan). A password in the address is never shown.
    if (auto problem = url_problem(raw_url)) {
        err(prefix("BAD") + "--url must be an http:// or https:// address, not " +
            mask_password(display_text(repr_of(raw_url))) + (problem->empty() ? "" : " (" + *problem + ")"));
        return 1;
    }
    Ref url = py_add(pycall_method(str_of(raw_url), "rstrip", "/"), new_str("/runtime/trigger"));
    const std::string url_text = mask_password(display_text(url));
    Ref timeout = attr_of(args, "timeout");
    const double seconds = py_float(timeout);
    if (!std::isfinite(seconds) || seconds <= 0) {
        err(prefix("BAD") + "--timeout must be a number of seconds above 0, not " + s(timeout));
        return 1;
    }
    Ref body = pycall_method(pycall_method(json, "dumps", kv_dict(attr_or(args, "meta", none()))), "encode", "utf-8");
    Ref limit = attr_of(self, "_REPLY_LIMIT");
    Ref reply = pycall_method(self_module("lorsa._cmd_http"), "post", url, body, "application/json", seconds, limit);
    Ref status = item_of(reply, "status");
    const std::string error = s(item_of(reply, "error"));
    const std::string reason = display_text(item_of(reply, "reason"));
    const std::string code = status.is_none() ? std::string() : s(status);
    if (error == "unreachable") {
        err(prefix("BAD") + "cannot reach " + url_text + ": " + reason + "\n        is `lorsa serve` running there?");
        return 1;
    }
    if (error == "timeout") {
        err(prefix("BAD") + (status.is_none() ? "no reply from " + url_text
                                              : "the reply from " + url_text + " did not finish") +
            " within " + s(timeout) + " s");
        return 1;
    }
    if (error == "too_large") {
        const std::string what =
            code.empty() ? "the reply from " + url_text : code + " from " + url_text + " but the reply";
        err(prefix("BAD") + what + " is larger than " + s(limit) + " bytes, more than a trigger reply can be");
        return 1;
    }
    if (error == "cut") {
        err(prefix("BAD") + "the reply from " + url_text + " broke off: " + reason);
        return 1;
    }
    if (!error.empty()) {
        err(prefix("BAD") + "no usable reply from " + url_text + ": " + reason);
        return 1;
    }
    Ref raw = item_of(reply, "body");
    // An error status means the server answered: it is checked before the reply's content.
    const long long http_status = py_int(status);
    if (http_status < 200 || http_status >= 300) {
        err(prefix("BAD") + code + ": " + error_detail(json, raw));
        return 1;
    }
    // Cut by characters, not bytes: a byte cut could split a multi-byte character.
    Ref head = item_of(pycall_method(raw, "decode", "utf-8", "replace"), slice_of(0, 200));
    // The server's own words: no control character of theirs reaches the terminal.
    const std::string raw_text = display_text(head);
    Ref parsed;
    if (auto failed = caught<PyError>([&] { parsed = pycall_method(json, "loads", raw); })) {
        if (!failed->matches(PyExc_ValueError)) throw *failed;
        err(prefix("BAD") + code + " from " + url_text + " but the reply is not JSON: " + raw_text);
        return 1;
    }
    if (!parsed.is_dict()) {
        err(prefix("BAD") + code + " from " + url_text + " but the reply is not a JSON object: " + raw_text);
        return 1;
    }
    out(prefix("OK") + display_text(pycall_method(parsed, "get", "status", "fired")) + "  " + url_text);
    return 0;
}

// ---------------------------------------------------------------------------
// the io tree
// ---------------------------------------------------------------------------

void add_parser(const Ref& sub) {
    Ref self = self_module(kModule);
    Ref io = pycall_method(sub, "add_parser", "io", py::arg("help") = "test cameras, triggers and PLC output by hand",
        py::arg("description") = "Test I/O by hand. Everything here also exists as a button in the dashboard; the "
                                 "command line is faster on site and can be scripted.");
    pycall_method(io, "set_defaults", py::arg("func") = attr_of(self, "cmd_help"));
    Ref acts = pycall_method(io, "add_subparsers", py::arg("dest") = "io_command", py::arg("metavar") = "<action>");
    Ref int_t = attr_of(self_module("builtins"), "int");
    Ref float_t = attr_of(self_module("builtins"), "float");
    Ref pair_t = attr_of(self, "_pair");

    Ref p = pycall_method(acts, "add_parser", "fake-plc", py::arg("help") = "run a Modbus TCP PLC simulator for testing");
    pycall_method(p, "add_argument", "--host", py::arg("default") = "127.0.0.1",
                           py::arg("help") = "bind address. 0.0.0.0 lets other machines connect");
    pycall_method(p, "add_argument", "--port", py::arg("default") = "5020",
                           py::arg("help") = "port, or several comma separated: a trigger PLC and a sink PLC usually "
                                             "run on different ports");
    pycall_method(p, "add_argument", "--unit-id", py::arg("type") = int_t, py::arg("default") = 1,
                           py::arg("help") = "the Modbus unit that answers");
    pycall_method(p, "add_argument", "--watch", py::arg("default") = "",
                           py::arg("help") = "register addresses to print, comma separated");
    pycall_method(p, "add_argument", "--watch-coils", py::arg("default") = "",
                           py::arg("help") = "coil addresses to print, comma separated");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_fake_plc"));

    p = pycall_method(acts, "add_parser", "sink-test", py::arg("help") = "probe a result sink without writing to it");
    pycall_method(p, "add_argument", "type", py::arg("help") = "sink type, for example plc_word_sink");
    pycall_method(p, "add_argument", "--host", py::arg("help") = "the peer's address (wins over --param host=)");
    pycall_method(p, "add_argument", "--port", py::arg("type") = int_t,
                           py::arg("help") = "the peer's port (wins over --param port=)");
    pycall_method(p, "add_argument", "--unit-id", py::arg("type") = int_t,
                           py::arg("help") = "the Modbus unit (wins over --param unit_id=)");
    pycall_method(p, "add_argument", "--param", py::arg("action") = "append", py::arg("type") = pair_t, py::arg("metavar") = "KEY=VALUE",
                           py::arg("help") = "repeatable; anything else the sink takes");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_sink_test"));

    p = pycall_method(acts, "add_parser", "coil-pulse", py::arg("help") = "toggle a PLC coil to fake a digital-input trigger");
    pycall_method(p, "add_argument", "--host", py::arg("required") = true, py::arg("help") = "the PLC's address");
    pycall_method(p, "add_argument", "--port", py::arg("type") = int_t, py::arg("default") = 502,
                           py::arg("help") = "the PLC's Modbus TCP port");
    pycall_method(p, "add_argument", "--unit-id", py::arg("type") = int_t, py::arg("default") = 1,
                           py::arg("help") = "the Modbus unit to write to");
    pycall_method(p, "add_argument", "--coil", py::arg("type") = int_t, py::arg("default") = 0,
                           py::arg("help") = "the coil address to switch on and off");
    pycall_method(p, "add_argument", "--hold-ms", py::arg("type") = int_t, py::arg("default") = 200,
                           py::arg("help") = "must exceed the trigger poll interval or the edge is missed");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_coil_pulse"));

    p = pycall_method(acts, "add_parser", "cameras", py::arg("help") = "list GenTL producers");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_cameras"));

    p = pycall_method(acts, "add_parser", "capture", py::arg("help") = "grab one frame and write it to a file");
    pycall_method(p, "add_argument", "--driver", py::arg("default") = "file",
                           py::arg("help") = "harvester (industrial camera), file (folder of images), opencv (webcam "
                                             "or RTSP), drop_inbox (watch folder: the captured file is moved into its "
                                             "_processed folder). Default: file");
    pycall_method(p, "add_argument", "--path", py::arg("help") = "folder or URL, depending on the driver");
    pycall_method(p, "add_argument", "--param", py::arg("action") = "append", py::arg("type") = pair_t, py::arg("metavar") = "KEY=VALUE",
                           py::arg("help") = "repeatable; driver options such as serial=14434208 or exposure_us=5000");
    pycall_method(p, "add_argument", "-o", "--out", py::arg("default") = "capture.jpg",
                           py::arg("help") = "image file to write. Default: capture.jpg");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_capture"));

    p = pycall_method(acts, "add_parser", "trigger", py::arg("help") = "fire the software trigger on a running server");
    pycall_method(p, "add_argument", "--url", py::arg("default") = "http://127.0.0.1:8000",
                           py::arg("help") = "where lorsa serve is running");
    pycall_method(p, "add_argument", "--meta", py::arg("action") = "append", py::arg("type") = pair_t, py::arg("metavar") = "KEY=VALUE",
                           py::arg("help") = "repeatable; travels with the trigger event");
    pycall_method(p, "add_argument", "--timeout", py::arg("type") = float_t, py::arg("default") = 5.0,
                           py::arg("help") = "seconds to wait for the server's whole reply");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_trigger"));

    p = pycall_method(acts, "add_parser", "help", py::arg("help") = "show examples for every action");
    pycall_method(p, "add_argument", "--walkthrough", py::arg("action") = "store_true",
                           py::arg("help") = "step by step: fire an external trigger and watch the result reach a PLC");
    pycall_method(p, "set_defaults", py::arg("func") = attr_of(self, "cmd_help"));
}

}  // namespace

PYBIND11_MODULE(cmd_devices, m) {
    m.doc() = "`lorsa io`: field-test actions for cameras, triggers and PLC outputs, run by hand on site.\n\n"
              "Each `cmd_*` handler takes the parsed arguments and returns the exit status (0 success, 1 failure);\n"
              "results go to standard output, failures to standard error, outcome lines begin with `OK`, `BAD`\n"
              "or `DIM`.";
    set_attr(m, "OK", new_str(kOk));
    set_attr(m, "BAD", new_str(kBad));
    set_attr(m, "DIM", new_str(kDim));
    set_attr(m, "_EXAMPLES", new_str(cli_texts::kIoExamples));
    // The most of a trigger reply that is read: the server's answer is a small JSON object.
    set_attr(m, "_REPLY_LIMIT", to_python(1 << 20));
    set_attr(m, "_WALKTHROUGH", new_str(cli_texts::kIoWalkthrough));

    py::class_<KvIterator>(m, "_KvPairs", "Lazy (key, converted value) pairs of KEY=VALUE texts.")
        .def("__iter__", [](const Ref& self) { return self; })
        .def("__next__", &KvIterator::next);

    m.def("add_parser", &add_parser, py::arg("sub"),
          "Attaches the `io` command and its actions (fake-plc, sink-test, coil-pulse, cameras, capture,\n"
          "trigger, help) to `sub`, the object the main parser's `add_subparsers()` returned.");
    m.def("cmd_help", &cmd_help, py::arg("args"),
          "`lorsa io` / `lorsa io help`: prints the examples page, or with `args.walkthrough` the step-by-step\n"
          "walkthrough (Korean in Korean mode). Returns 0.");
    m.def("_kv", &kv, py::arg("pairs"),
          "(key, value) pairs of KEY=VALUE texts, values converted to bool/int/float where they read as one.");
    m.def("_pair", &pair_option, py::arg("text"),
          "The argparse type of --param and --meta: the text itself, or ArgumentTypeError when it has no\n"
          "'=' or no key before it.");
    m.def("_kv_dict", &kv_dict, py::arg("pairs"), "The KEY=VALUE pairs as a dict; a later key wins.");
    m.def("_coerce", &coerce, py::arg("raw"), "true/false (any case), an int, a float, or the text itself.");
    m.def("_print", &print_info, py::arg("info"), py::arg("keys") = tuple_of(),
          "Prints key/value lines of a map, skipping missing, None and empty-text values.");
    m.def("_quiet_library_logs", &quiet_library_logs,
          "Silences the Modbus library's own log lines unless LORSA_DEBUG is set (the io commands call it\n"
          "once their logging is set up).");
    // The same for the host's server, which has no business with a private name.
    m.def("quiet_library_logs", &quiet_library_logs,
          "Silences the Modbus library's own log lines unless LORSA_DEBUG is set (serve calls it once its\n"
          "logging is set up).");
    m.def("cmd_fake_plc", &cmd_fake_plc, py::arg("args"),
          "`lorsa io fake-plc`: runs a Modbus TCP PLC simulator on each of `args.port` (comma separated) and\n"
          "prints the watched registers and coils as they change, until Ctrl+C (then 0). Returns 1 when an\n"
          "option is out of range or a simulator cannot be started.");
    m.def("cmd_sink_test", &cmd_sink_test, py::arg("args"),
          "`lorsa io sink-test TYPE`: builds the result sink `args.type` from the options and probes its\n"
          "connection without writing, printing the probe's findings. Returns 0 when the probe succeeded, else 1.");
    m.def("cmd_coil_pulse", &cmd_coil_pulse, py::arg("args"),
          "`lorsa io coil-pulse`: switches coil `args.coil` of the PLC at `args.host`:`args.port` on, holds it\n"
          "`args.hold_ms` and switches it off again (one rising edge). Returns 1 when the PLC cannot be reached or\n"
          "a write fails, else 0.");
    m.def("cmd_cameras", &cmd_cameras, py::arg("args"),
          "`lorsa io cameras`: lists the GenTL producers found and the cameras that answer. Returns 0.");
    m.def("cmd_capture", &cmd_capture, py::arg("args"),
          "`lorsa io capture`: grabs one frame with camera driver `args.driver` and writes it to `args.out`.\n"
          "Returns 1 when the camera or the file fails, else 0.");
    m.def("cmd_trigger", &cmd_trigger, py::arg("args"),
          "`lorsa io trigger`: fires the software trigger of the server at `args.url`, with `args.meta`\n"
          "pairs, within `args.timeout` seconds. Returns 0 when the server accepted it, else 1.");
}
