// What the Modbus client components (the PLC register sink and the coil trigger) share:
// loading the client class lazily, their connection settings, naming the unit, and the
// bodies of the device-link hooks _make_client, _try_connect and _reconnect.
#pragma once

#include "lorsa/_native/support.hpp"
#include "lorsa/_native/param_convert.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace lorsa::modbus {

// `from pymodbus.client import ModbusTcpClient`: an ImportError both when the library
// and when the class is missing, as Python's own from-import gives it.
inline Ref client_class() {
    // The first import runs the library's Python code, possibly on a sink's thread.
    Ref mod = import_module("pymodbus.client");
    Ref cls = mod.getattr_or("ModbusTcpClient", none());
    if (cls.is_none()) {
        raise(PyExc_ImportError, "cannot import name 'ModbusTcpClient' from 'pymodbus.client'");
    }
    return cls;
}

// The ImportError of client_class() when the library (or its client class) is missing,
// nothing when it is there; other errors of the import propagate.
inline std::optional<PyError> library_missing() {
    std::optional<PyError> err = caught<PyError>([] { client_class(); });
    if (err && !err->matches(PyExc_ImportError)) throw *err;
    return err;
}


// client.name(*args, **own, **unit): a request with its own keywords and the unit's map (a
// keyword given twice is a TypeError, as in Python's call).
inline Ref request(const Ref& client, const char* name, const Tuple& args, const Dict& own, const Dict& unit) {
    Ref fn = client.getattr(name);
    Dict kw = new_dict();
    for (const auto& [k, v] : own.pairs()) kw.set_item(k, v);
    for (const auto& [k, v] : unit.pairs()) {
        if (kw.has(k)) throw py::type_error("got multiple values for keyword argument '" + k.str() + "'");
        kw.set_item(k, v);
    }
    return call_exit_safe(fn, args, kw);
}

// The unit keyword map for one request, through the module's own live `unit` attribute
// (read through sys.modules: a request path reads it several times per result).
inline Dict unit_kwargs(const char* module_path, Ref unit_id) {
    return as_dict(self_module(module_path).method("unit", std::move(unit_id)));
}

// -- connection settings, read from params at every use ---------------------------------

inline std::string host_of(const Ref& params) { return params.get("host", new_str("127.0.0.1")).str(); }
inline Ref port_of(const char* owner, const Ref& params) {
    return conv::to_pyint(owner, "port", params.get("port", to_python(502)));
}
inline Ref unit_id_of(const char* owner, const Ref& params) {
    return conv::to_pyint(owner, "unit_id", params.get("unit_id", to_python(1)));
}
inline double timeout_of(const char* owner, const Ref& params) {
    return conv::to_float(owner, "timeout_s", params.get("timeout_s", to_python(1.0)));
}

// -- start checks of the connection settings, shared by the sink and the trigger ---------

// Whether `text` reads as one host name or address: letters, digits and '.', '-', '_', ':'
// (an IPv6 address), nothing else. A blank or a second word could only fail every connect.
inline bool host_syntax_ok(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    for (unsigned char c : text) {
        // '%' names the interface of a scoped IPv6 address (fe80::1%eth0).
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%')) return false;
    }
    return true;
}

// host, port, unit_id and timeout_s as every connection reads them; ValueError or TypeError
// naming the setting and what it may be.
inline void check_link(const char* owner, const Ref& params, double max_timeout_s) {
    Ref host_v = params.get("host", new_str("127.0.0.1"));
    if (!host_v.is_str() || !host_syntax_ok(host_v.str())) {
        conv::refuse(owner, "host", "a host name or IP address (letters, digits, '.', '-', '_' or ':')", host_v);
    }
    conv::check_whole(owner, "port", params.get("port", to_python(502)), 1, 65535, "a TCP port");
    // One byte on the wire: pymodbus sends 0 to 255.
    conv::check_whole(owner, "unit_id", params.get("unit_id", to_python(1)), 0, 255, "a Modbus unit id");
    conv::check_number(owner, "timeout_s", params.get("timeout_s", to_python(1.0)), 1e-9, max_timeout_s,
                       "a number of seconds above 0 and at most " + to_python(max_timeout_s).str());
}

// -- link hooks ---------------------------------------------------------------------------
// Each component keeps its own overridable _make_client/_try_connect/_reconnect and runs
// these bodies, so a subclass that replaces one hook is still reached from the others.
// `Link` offers host(), port(), timeout_s(), the `_client` field and the two hooks.

// ModbusTcpClient(host=, port=, timeout=, retries=0): the class is loaded first (its
// absence is the caller's ImportError), then the settings are read in that order. The
// library would otherwise send an unanswered request three more times, so that one request
// waited four times the time-out; the components retry in their own way (a reconnect).
template <class Link>
Ref make_client(const Link& self) {
    Ref cls = client_class();
    Ref host = new_str(self.host());
    Ref port = self.port();
    const double timeout = self.timeout_s();
    return cls(py::arg("host") = host, py::arg("port") = port, py::arg("timeout") = timeout,
               py::arg("retries") = 0);
}

// Runs `call` and answers its ordinary Python error instead of raising it, so that the
// caller reports the error after leaving the handler (no Python runs inside a catch).
// Interrupts and exit requests pass through.
template <class F>
std::optional<PyError> ordinary_error(F&& call) {
    std::optional<PyError> err = caught<PyError>(std::forward<F>(call));
    if (err && !is_ordinary(*err)) throw *err;
    return err;
}

// One connection attempt on the held client; a connect() that raises counts as a failure.
template <class Link>
bool try_connect(const Link& self, const Log& log) {
    if (self._client.is_none()) return false;
    bool up = false;
    Ref client = self._client;  // held: another thread may replace the field meanwhile
    if (auto err = ordinary_error([&] { up = client.method("connect").truth(); })) {
        log.debug("Modbus 연결 예외: %s", error_value(*err));
        return false;
    }
    if (up) self_module("lorsa.io._fieldbus_shim").method("quicken", client);
    return up;
}

// Calls client.close(), ignoring ordinary errors: a dead socket must not stop a reconnect.
inline void close_quietly(const Ref& client) {
    if (client.is_none()) return;
    ordinary_error([&] { client.method("close"); });
}

// Drops the old socket and builds a fresh client, so the link comes back after a restarted
// server or a reset socket; answers the one connection attempt.
template <class Link>
bool reconnect(Link& self) {
    close_quietly(self._client);
    self._client = self._make_client();
    return self._try_connect();
}

// True when a reply is present, offers isError() and that answers true.
inline bool is_error_reply(const Ref& reply) {
    if (reply.is_none()) return false;
    Ref is_error;
    if (auto err = caught<PyError>([&] { is_error = reply.getattr("isError"); })) {
        // Only a missing attribute means "no isError", as hasattr() decides it.
        if (!err->matches(PyExc_AttributeError)) throw *err;
        return false;
    }
    return is_error().truth();
}

}  // namespace lorsa::modbus
