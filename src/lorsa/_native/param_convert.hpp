// Conversions of `params` values for the line I/O components (triggers and result
// sinks). Python's own int()/float() do the work; a value that does not convert keeps
// its error type (ValueError or TypeError), and the text names the component and the
// key first, so the operator sees which setting to fix. The original error is the cause.
#pragma once

#include "lorsa/_native/support.hpp"

#include <limits>
#include <optional>
#include <string>

namespace lorsa::conv {

// "params['port']"
inline std::string param_subject(const char* key) { return std::string("params['") + key + "']"; }

// Runs one conversion `f` of `value`; a ValueError or TypeError comes back as the same
// type with the text "<owner>: <subject> must be <wanted>, got <repr> (<lower text>)".
template <class F>
auto convert(const char* owner, const std::string& subject, py::handle value, const char* wanted, F&& f)
    -> decltype(f()) {
    std::optional<decltype(f())> out;
    // The message is built out of the handler: Python code inside one aborts the process
    // when the interpreter ends the thread there.
    auto err = caught<py::error_already_set>([&] { out.emplace(f()); });
    if (!err) return std::move(*out);
    if (err->matches(PyExc_ValueError) || err->matches(PyExc_TypeError)) {
        const std::string msg = std::string(owner) + ": " + subject + " must be " + wanted + ", got " +
                                py_repr(value) + " (" + error_text(*err) + ")";
        Ref type(err->type());
        raise_from(*err, type, msg);
    }
    throw std::move(*err);
}

// int(value) as a Python int (no range limit).
inline Ref int_of(const char* owner, const std::string& subject, py::handle value, const char* wanted) {
    return convert(owner, subject, value, wanted, [&] {
        PyObject* i = exit_safe([&] { return PyNumber_Long(value.ptr()); });
        if (i == nullptr) throw py::error_already_set();
        return Ref::steal(i);
    });
}

// int(params[key])
inline Ref to_pyint(const char* owner, const char* key, py::handle value) {
    return int_of(owner, param_subject(key), value, "an integer");
}

// float(params[key])
inline double to_float(const char* owner, const char* key, py::handle value) {
    return convert(owner, param_subject(key), value, "a number", [&] { return py_float(value); });
}

// -- start checks: what a setting must be for the run to work, refused before any I/O ------

// ValueError "<owner>: params['<key>'] must be <what>, got <repr>".
[[noreturn]] inline void refuse(const char* owner, const char* key, const std::string& what, py::handle got) {
    raise(PyExc_ValueError, std::string(owner) + ": " + param_subject(key) + " must be " + what + ", got " + py_repr(got));
}

// A whole number from lo to hi, as int() reads it (an integer, or the text of one). A
// boolean is no number and a fractional number is no address: int() would take true as 1
// and 1.5 as 1. Answers the value as int() gives it.
inline long long check_whole(const char* owner, const char* key, py::handle value, long long lo, long long hi,
                             const char* what) {
    const std::string wanted = std::string(what) + " (a whole number from " + std::to_string(lo) + " to " +
                               std::to_string(hi) + ")";
    if (PyBool_Check(value.ptr()) || (PyFloat_Check(value.ptr()) && !truth(pycall_method(value, "is_integer")))) {
        refuse(owner, key, wanted, value);
    }
    Ref n = int_of(owner, param_subject(key), value, wanted.c_str());
    const long long v = py_int_clamped(n, lo - 1, hi + 1);
    if (v < lo || v > hi) refuse(owner, key, wanted, value);
    return v;
}

// A number (or its text) from lo to hi; a boolean is no number.
inline double check_number(const char* owner, const char* key, py::handle value, double lo, double hi,
                           const std::string& wanted) {
    if (PyBool_Check(value.ptr())) refuse(owner, key, wanted, value);
    const double v = convert(owner, param_subject(key), value, wanted.c_str(), [&] { return py_float(value); });
    if (!(v >= lo && v <= hi)) refuse(owner, key, wanted, value);  // NaN too
    return v;
}

// A yes/no setting: true or false. A text is no yes/no: "no" would count as yes.
inline void check_yes_no(const char* owner, const char* key, py::handle value) {
    if (!PyBool_Check(value.ptr())) refuse(owner, key, "true or false", value);
}

}  // namespace lorsa::conv
