// How every lorsa module takes text from Python: a std::string parameter or cast accepts a
// str only, as Python's own text functions do. Bytes are not text (a TypeError at the call,
// not a name made of raw bytes that breaks later), and a str that UTF-8 cannot encode (a
// lone surrogate) raises Python's own UnicodeEncodeError rather than a failed cast.
//
// Included by the support header, ahead of any use of the caster in a module.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pybind11::detail {

template <>
struct type_caster<std::string> : string_caster<std::string> {
    bool load(handle src, bool) {
        if (!src || !PyUnicode_Check(src.ptr())) {
            return false;
        }
        Py_ssize_t size = -1;
        const char* buf = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
        if (buf == nullptr) {
            throw error_already_set();  // UnicodeEncodeError
        }
        value.assign(buf, static_cast<std::size_t>(size));
        return true;
    }
};

}  // namespace pybind11::detail
