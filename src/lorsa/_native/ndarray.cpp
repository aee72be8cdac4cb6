#include "lorsa/_native/ndarray.hpp"

#include <string>

namespace lorsa {

bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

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

py::dtype dtype_of_depth(int depth) {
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

cv::Mat mat_view(const py::array& arr, const char* who) {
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
    if (!(arr.flags() & py::array::c_style)) {
        throw py::value_error(w + ": image array must be C-contiguous (use numpy.ascontiguousarray)");
    }
    const auto rows = arr.shape(0);
    const auto cols = arr.shape(1);
    const auto ch = nd == 3 ? arr.shape(2) : 1;
    if (ch < 1 || ch > CV_CN_MAX) {
        throw py::value_error(w + ": unsupported channel count " + std::to_string(ch));
    }
    if (rows > INT32_MAX || cols > INT32_MAX) {
        throw py::value_error(w + ": image too large");
    }
    return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_MAKETYPE(depth, static_cast<int>(ch)),
                   const_cast<void*>(arr.data()));
}

cv::Mat mat_view(py::handle obj, const char* who, py::array& keep) {
    if (!is_ndarray(obj)) {
        throw py::type_error(std::string(who) + ": expected a numpy array, got " + type_name(obj));
    }
    keep = py::reinterpret_borrow<py::array>(obj);
    return mat_view(keep, who);
}

py::array new_image(int rows, int cols, int channels, int depth, cv::Mat& out, bool force_3d) {
    std::vector<py::ssize_t> shape{rows, cols};
    if (channels > 1 || force_3d) {
        shape.push_back(channels);
    }
    py::array a(dtype_of_depth(depth), shape);
    out = cv::Mat(rows, cols, CV_MAKETYPE(depth, channels), a.mutable_data());
    return a;
}

py::array to_array(cv::Mat m) {
    if (!m.isContinuous()) {
        m = m.clone();
    }
    std::vector<py::ssize_t> shape{m.rows, m.cols};
    if (m.channels() > 1) {
        shape.push_back(m.channels());
    }
    // Keep the cv::Mat alive as the array's base: no copy of the pixels.
    auto* holder = new cv::Mat(m);
    py::capsule base(holder, [](void* p) { delete static_cast<cv::Mat*>(p); });
    return py::array(dtype_of_depth(m.depth()), shape, {}, m.data, base);
}

void raise_cv_error(const cv::Exception& e) {
    py::object type;
    try {
        type = py::module_::import("cv2").attr("error");
    } catch (py::error_already_set&) {
        raise(PyExc_RuntimeError, e.what());
    }
    py::object err = type(e.what());
    err.attr("code") = e.code;
    err.attr("err") = e.err;
    err.attr("func") = e.func;
    err.attr("file") = e.file;
    err.attr("line") = e.line;
    err.attr("msg") = e.msg;
    PyErr_SetObject(type.ptr(), err.ptr());
    throw py::error_already_set();
}

void translate_cv_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const cv::Exception& e) {
            try {
                raise_cv_error(e);
            } catch (py::error_already_set& err) {
                err.restore();
            }
        }
    });
}

}  // namespace lorsa
