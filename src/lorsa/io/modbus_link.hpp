// Small pieces shared by the Modbus client modules (the PLC register sink and the coil
// trigger): loading the client class lazily, naming the unit, and converting params
// values with an error that says which component and which key were at fault.
#pragma once

#include "lorsa/_native/support.hpp"

#include <string>
#include <utility>

namespace lorsa::modbus {

// `from pymodbus.client import ModbusTcpClient`: an ImportError both when the library
// and when the class is missing, as Python's own from-import gives it.
inline py::object client_class() {
    py::object mod = py::module_::import("pymodbus.client");
    py::object cls = py::getattr(mod, "ModbusTcpClient", py::none());
    if (cls.is_none()) {
        raise(PyExc_ImportError, "cannot import name 'ModbusTcpClient' from 'pymodbus.client'");
    }
    return cls;
}

// An already imported module straight from sys.modules (a request path reads module
// attributes live several times per result), imported on a miss.
inline py::object live_module(const char* module_path) {
    PyObject* m = PyImport_GetModule(py::str(module_path).ptr());
    if (m != nullptr) return py::reinterpret_steal<py::object>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(module_path);
}

// The unit keyword map for one request, through the module's own live `unit` attribute.
inline py::dict unit_kwargs(const char* module_path, py::object unit_id) {
    return live_module(module_path).attr("unit")(std::move(unit_id)).cast<py::dict>();
}

// Runs one Python conversion of params[key]; a ValueError or TypeError comes back as the
// same type whose text starts with the component's name and the key.
template <class F>
auto convert(const char* owner, const char* key, py::handle value, const char* wanted, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            std::string msg = std::string(owner) + ": params['" + key + "'] must be " + wanted + ", got " +
                              py_repr(value) + " (" + error_text(e) + ")";
            py::object type = e.type();
            raise_from(e, type, msg);
        }
        throw;
    }
}

inline long long to_int(const char* owner, const char* key, py::handle v) {
    return convert(owner, key, v, "an integer", [&] { return py_int(v); });
}
inline py::object to_pyint(const char* owner, const char* key, py::handle v) {
    return convert(owner, key, v, "an integer", [&] {
        PyObject* i = PyNumber_Long(v.ptr());
        if (i == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(i);
    });
}
inline double to_float(const char* owner, const char* key, py::handle v) {
    return convert(owner, key, v, "a number", [&] { return py_float(v); });
}

// Calls client.close(), ignoring ordinary errors: a dead socket must not stop a reconnect.
inline void close_quietly(py::handle client) {
    if (client.is_none()) return;
    try {
        client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
}

// True when a reply is present, offers isError() and that answers true.
inline bool is_error_reply(py::handle reply) {
    return !reply.is_none() && py::hasattr(reply, "isError") && py::bool_(reply.attr("isError")());
}

}  // namespace lorsa::modbus
