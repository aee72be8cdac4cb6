/*
 * Moves images between NumPy arrays and cv::Mat, sharing the pixels where the layout permits, and
 * turns OpenCV failures into Python errors. Incoming arrays pass the dimension and overlap checks
 * of check_layout, then become either a strided 8-bit view or a cv::Mat header that needs
 * C-contiguous memory. Outgoing pictures are either allocated as an array that OpenCV writes into,
 * or wrapped around an existing Mat. A header made from an array owns nothing, so the Array handed
 * back or filled in beside it must outlive it.
 */
#include "lorsa/_native/ndarray.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace lorsa {

namespace {

[[noreturn]] void too_large(const py::array& a, const char* who) {
    throw py::value_error(std::string(who) + ": image too large: shape " + py_str(attr_of(a, "shape")) +
                          " has a dimension beyond the C int range");
}

// cv::Mat and U8View store sizes as int, so this has to pass before any static_cast<int> of a
// shape; a larger extent would be silently changed by the cast.
void check_dims(const py::array& a, const char* who) {
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (a.shape(i) > INT_MAX) too_large(a, who);
    }
}

// Whether two elements of the array may share memory. Axes are taken from the smallest
// step up: each step must clear all that the smaller axes span (a sufficient test; the
// exotic interleaved layouts it also refuses do not occur as images).
bool overlaps(const py::array& a) {
    std::vector<std::pair<py::ssize_t, py::ssize_t>> axes;  // |stride|, extent
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        if (a.shape(i) == 0) return false;
        // An axis of length 1 is never stepped along, so its stride says nothing about overlap.
        // Dropping it also keeps n - 1 at 1 or more in the division below. The sign is removed
        // because a reversed axis covers the same bytes.
        if (a.shape(i) > 1) axes.emplace_back(a.strides(i) < 0 ? -a.strides(i) : a.strides(i), a.shape(i));
    }
    std::sort(axes.begin(), axes.end());
    py::ssize_t span = a.itemsize();  // bytes covered by the axes so far
    for (const auto& [step, n] : axes) {
        // A packed 4 x 5 x 3 uint8 image has axes (1, 3), (3, 5), (15, 4): the span grows 1, 3,
        // 15, 60 and no step falls short. A broadcast axis has stride 0, which is below the item
        // size, so it is refused.
        if (step < span) return true;
        // a span beyond the address range saturates: every later step falls short of it
        span = step > (PY_SSIZE_T_MAX - span) / (n - 1) ? PY_SSIZE_T_MAX : span + step * (n - 1);
    }
    return false;
}

}  // namespace

void check_layout(const Array& arr, const char* who) {
    const py::array a = py::reinterpret_borrow<py::array>(py::handle(arr.raw()));
    check_dims(a, who);
    if (overlaps(a)) {
        throw py::value_error(std::string(who) + ": image rows, pixels or channels overlap in memory (shape " +
                              py_str(attr_of(a, "shape")) + ", strides " + py_str(attr_of(a, "strides")) +
                              "); pass a copy (numpy.ascontiguousarray)");
    }
}

// Returns false, leaving `v` untouched, for anything that is not a 2-D or 3-D uint8 array, but
// throws if such an array fails the layout check. The data is not copied or made contiguous:
// readers must step by rs, cs and chs, which may be negative. Empty arrays are accepted, so rows
// or cols can be 0.
bool u8_view(py::handle obj, U8View& v, const char* who) {
    if (!is_ndarray(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = a.dtype();
    if (dt.kind() != 'u' || dt.itemsize() != 1) return false;
    const auto nd = a.ndim();
    if (nd != 2 && nd != 3) return false;
    if (nd == 3 && a.shape(2) < 1) return false;
    check_layout(a, who);
    v.keep = a;
    v.data = static_cast<const std::uint8_t*>(a.data());
    v.rows = static_cast<int>(a.shape(0));
    v.cols = static_cast<int>(a.shape(1));
    v.ch = nd == 3 ? static_cast<int>(a.shape(2)) : 1;
    v.rs = a.strides(0);
    v.cs = a.strides(1);
    v.chs = nd == 3 ? a.strides(2) : 1;
    return true;
}

cv::Mat image_mat(py::handle obj, const char* who, Array& keep) {
    if (is_ndarray(obj)) {
        Array a(Ref::borrow(obj.ptr()));
        // Checked before the copy below, because a contiguous copy would no longer show that the
        // original elements overlapped.
        check_layout(a, who);
        if (a.c_contiguous()) {
            keep = a;
            return mat_view(keep, who);
        }
    }
    keep = Array(pycall_method(self_module("numpy"), "ascontiguousarray", obj));
    return mat_view(keep, who);
}

void load_numpy_api() { py::detail::npy_api::get(); }

bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

// Gives -1 for types without a depth here, such as int64 or uint32. Booleans share CV_8U with
// uint8, so a mask that goes through OpenCV comes back as uint8, not bool.
int cv_depth_of(const py::dtype& dt) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'u') {
        if (size == 1) return CV_8U;
        if (size == 2) return CV_16U;
    } else if (kind == 'i') {
        if (size == 1) return CV_8S;
        if (size == 2) return CV_16S;
        if (size == 4) return CV_32S;
    } else if (kind == 'f') {
        if (size == 2) return CV_16F;
        if (size == 4) return CV_32F;
        if (size == 8) return CV_64F;
    } else if (kind == 'b' && size == 1) {
        return CV_8U;
    }
    return -1;
}

namespace {
py::dtype depth_dtype(int depth) {
    switch (depth) {
        case CV_8U: return py::dtype::of<uint8_t>();
        case CV_8S: return py::dtype::of<int8_t>();
        case CV_16U: return py::dtype::of<uint16_t>();
        case CV_16S: return py::dtype::of<int16_t>();
        case CV_32S: return py::dtype::of<int32_t>();
        case CV_32F: return py::dtype::of<float>();
        case CV_64F: return py::dtype::of<double>();
        case CV_16F: return py::dtype("float16");
        default: break;
    }
    throw py::value_error("unsupported OpenCV depth " + std::to_string(depth));
}

}  // namespace

Ref dtype_of_depth(int depth) { return Ref(depth_dtype(depth)); }

cv::Mat mat_view(const Array& held, const char* who) {
    const py::array arr = py::reinterpret_borrow<py::array>(py::handle(held.raw()));
    const std::string w(who);
    const auto nd = arr.ndim();
    if (nd != 2 && nd != 3) {
        throw py::value_error(w + ": expected a 2-D or 3-D image array, got ndim=" + std::to_string(nd));
    }
    if (arr.size() == 0) {
        throw py::value_error(w + ": empty image");
    }
    const int depth = cv_depth_of(arr.dtype());
    if (depth < 0) {
        throw py::value_error(w + ": unsupported dtype " + py_str(arr.dtype()));
    }
    // The Mat below is built without a row step, so OpenCV takes the rows as packed; padded or
    // reversed rows would be read from the wrong addresses.
    if (!(arr.flags() & py::array::c_style)) {
        throw py::value_error(w + ": image array must be C-contiguous (use numpy.ascontiguousarray)");
    }
    const auto rows = arr.shape(0);
    const auto cols = arr.shape(1);
    const auto ch = nd == 3 ? arr.shape(2) : 1;
    if (ch < 1 || ch > CV_CN_MAX) {
        throw py::value_error(w + ": unsupported channel count " + std::to_string(ch));
    }
    check_dims(arr, who);
    return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_MAKETYPE(depth, static_cast<int>(ch)),
                   const_cast<void*>(arr.data()));
}

cv::Mat mat_view(py::handle obj, const char* who, Array& keep) {
    if (!is_ndarray(obj)) {
        throw py::type_error(std::string(who) + ": expected a numpy array, got " + type_name(obj));
    }
    keep = Array(Ref::borrow(obj.ptr()));
    return mat_view(keep, who);
}

// `out` is a header over the new array's own memory, so writing to it fills the returned array.
// The pixels start uninitialised, and an OpenCV call that reallocates `out` for another size or
// type would detach it from the array. With force_3d a single channel gives shape (rows, cols, 1).
Array new_image(int rows, int cols, int channels, int depth, cv::Mat& out, bool force_3d) {
    std::vector<py::ssize_t> shape{rows, cols};
    if (channels > 1 || force_3d) {
        shape.push_back(channels);
    }
    py::array a(depth_dtype(depth), shape);
    out = cv::Mat(rows, cols, CV_MAKETYPE(depth, channels), a.mutable_data());
    return Array(Ref(std::move(a)));
}

Array to_array(cv::Mat m) {
    // The array is created without strides, meaning packed C order, so a Mat with gaps between
    // rows, such as a region of a larger one, is cloned first.
    if (!m.isContinuous()) {
        m = m.clone();
    }
    std::vector<py::ssize_t> shape{m.rows, m.cols};
    if (m.channels() > 1) {
        shape.push_back(m.channels());
    }
    // Keep the cv::Mat alive as the array's base: no copy of the pixels.
    auto* holder = new cv::Mat(m);
    // The heap copy of the header holds a reference to the pixels until the array is freed. That
    // works only for a Mat that owns its data; a header over borrowed memory keeps nothing alive.
    py::capsule base(holder, [](void* p) { delete static_cast<cv::Mat*>(p); });
    return Array(Ref(py::array(depth_dtype(m.depth()), shape, {}, m.data, base)));
}

namespace {

// Text for Python from OpenCV's bytes; never fails on bytes that are not UTF-8.
PyObject* text_of(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets the Python error of an OpenCV failure (see raise_cv_error) without throwing, so
// that an exception translator can use it too. The import, the error's construction and
// the reference drops may run Python code: exit-safe as a whole.
void set_cv_error(const cv::Exception& e) {
    exit_safe([&] {
    PyObject* cv2 = PyImport_ImportModule("cv2");
    PyObject* type = cv2 != nullptr ? PyObject_GetAttrString(cv2, "error") : nullptr;
    Py_XDECREF(cv2);
    if (type == nullptr) {
        // A failed import or attribute lookup is replaced by a RuntimeError with OpenCV's text,
        // whereas KeyboardInterrupt, which does not derive from Exception, is left pending.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return;  // an interrupt stays the error
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return;
    }
    PyObject* what = text_of(e.what());
    PyObject* err = what != nullptr ? PyObject_CallOneArg(type, what) : nullptr;
    Py_XDECREF(what);
    if (err != nullptr) {
        const std::pair<const char*, PyObject*> fields[] = {
            {"code", PyLong_FromLong(e.code)}, {"err", text_of(e.err)},       {"func", text_of(e.func)},
            {"file", text_of(e.file)},         {"line", PyLong_FromLong(e.line)}, {"msg", text_of(e.msg)}};
        bool ok = true;
        for (const auto& [name, value] : fields) {
            // The loop goes on after a failure because each value still has a reference to drop.
            // The OpenCV error is set only if every field was stored; otherwise the Python error
            // of the failed step stands.
            ok = ok && value != nullptr && PyObject_SetAttrString(err, name, value) == 0;
            Py_XDECREF(value);
        }
        if (ok) PyErr_SetObject(type, err);
        Py_DECREF(err);
    }
    Py_DECREF(type);
    });
}

}  // namespace

// error_already_set takes over the pending Python error, so set_cv_error must run first.
void raise_cv_error(const cv::Exception& e) {
    set_cv_error(e);
    throw py::error_already_set();
}

void translate_cv_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        std::optional<cv::Exception> failed;
        try {
            // Any other exception type leaves this function again, which is how pybind11 passes it
            // on to the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const cv::Exception& e) {
            // Copied out so that the Python calls run after the catch block has ended.
            failed = e;
        }
        if (failed) set_cv_error(*failed);
    });
}

}  // namespace lorsa
