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
inline py::object client_class() {
    // The first import runs the library's Python code, possibly on a sink's thread.
    py::object mod = exit_safe([] { return py::module_::import("pymodbus.client"); });
    py::object cls = exit_safe([&] { return py::getattr(mod, "ModbusTcpClient", py::none()); });
    if (cls.is_none()) {
        raise(PyExc_ImportError, "cannot import name 'ModbusTcpClient' from 'pymodbus.client'");
    }
    return cls;
}

// The ImportError of client_class() when the library (or its client class) is missing,
// nothing when it is there; other errors of the import propagate.
inline std::optional<py::error_already_set> library_missing() {
    try {
        client_class();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std::move(e);
    }
    return std::nullopt;
}

// The unit keyword map for one request, through the module's own live `unit` attribute
// (read through sys.modules: a request path reads it several times per result).
inline py::dict unit_kwargs(const char* module_path, py::object unit_id) {
    return cast_to<py::dict>(pycall_method(self_module(module_path), "unit", std::move(unit_id)));
}

// -- connection settings, read from params at every use ---------------------------------

inline std::string host_of(py::handle params) { return py_str(param(params, "host", py::str("127.0.0.1"))); }
inline py::object port_of(const char* owner, py::handle params) {
    return conv::to_pyint(owner, "port", param(params, "port", py::int_(502)));
}
inline py::object unit_id_of(const char* owner, py::handle params) {
    return conv::to_pyint(owner, "unit_id", param(params, "unit_id", py::int_(1)));
}
inline double timeout_of(const char* owner, py::handle params) {
    return conv::to_float(owner, "timeout_s", param(params, "timeout_s", py::float_(1.0)));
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
inline void check_link(const char* owner, py::handle params, double max_timeout_s) {
    py::object host_v = param(params, "host", py::str("127.0.0.1"));
    if (!py::isinstance<py::str>(host_v) || !host_syntax_ok(py_str(host_v))) {
        conv::refuse(owner, "host", "a host name or IP address (letters, digits, '.', '-', '_' or ':')", host_v);
    }
    conv::check_whole(owner, "port", param(params, "port", py::int_(502)), 1, 65535, "a TCP port");
    // One byte on the wire: pymodbus sends 0 to 255.
    conv::check_whole(owner, "unit_id", param(params, "unit_id", py::int_(1)), 0, 255, "a Modbus unit id");
    conv::check_number(owner, "timeout_s", param(params, "timeout_s", py::float_(1.0)), 1e-9, max_timeout_s,
                       "a number of seconds above 0 and at most " + py_str(py::float_(max_timeout_s)));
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
py::object make_client(const Link& self) {
    py::object cls = client_class();
    py::object host = py::str(self.host());
    py::object port = self.port();
    const double timeout = self.timeout_s();
    return pycall(cls, py::arg("host") = host, py::arg("port") = port, py::arg("timeout") = timeout,
                  py::arg("retries") = 0);
}

// Runs `call` and answers its ordinary Python error instead of raising it, so that the
// caller reports the error after leaving the handler (no Python runs inside a catch).
// Interrupts and exit requests pass through.
template <class F>
std::optional<py::error_already_set> ordinary_error(F&& call) {
    try {
        call();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return std::move(e);
    }
    return std::nullopt;
}

// One connection attempt on the held client; a connect() that raises counts as a failure.
template <class Link>
bool try_connect(const Link& self, const Log& log) {
    if (self._client.is_none()) return false;
    bool up = false;
    py::object client = self._client;  // held: another thread may replace the field meanwhile
    if (auto err = ordinary_error([&] { up = truth(pycall_method(client, "connect")); })) {
        log.debug("Modbus 연결 예외: %s", err->value());
        return false;
    }
    return up;
}

// Calls client.close(), ignoring ordinary errors: a dead socket must not stop a reconnect.
inline void close_quietly(py::handle client) {
    if (client.is_none()) return;
    ordinary_error([&] { pycall_method(client, "close"); });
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
inline bool is_error_reply(py::handle reply) {
    if (reply.is_none()) return false;
    PyObject* is_error = exit_safe([&] { return PyObject_GetAttrString(reply.ptr(), "isError"); });
    if (is_error == nullptr) {
        // Only a missing attribute means "no isError", as hasattr() decides it.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return truth(pycall(py::reinterpret_steal<py::object>(is_error)));
}

}  // namespace lorsa::modbus
