// NumPy arrays as OpenCV matrices without copies, and fresh arrays for results.
#pragma once

#include <pybind11/numpy.h>
#include <opencv2/core.hpp>

#include "lorsa/_native/support.hpp"

namespace lorsa {

// True when `obj` is a numpy.ndarray (subclasses included).
bool is_ndarray(py::handle obj);

// OpenCV depth (CV_8U, ...) of a NumPy dtype, or -1 when OpenCV has none.
int cv_depth_of(const py::dtype& dt);
// NumPy dtype of an OpenCV depth.
py::dtype dtype_of_depth(int depth);

// A cv::Mat header over the array's own memory (no copy). The array must be a
// C-contiguous ndarray of 2 or 3 dimensions with a dtype OpenCV knows and at most
// CV_CN_MAX channels; otherwise a TypeError (not an array) or ValueError (bad shape,
// layout or dtype) whose text begins with `who`. The caller keeps `arr` alive while the
// header is used.
cv::Mat mat_view(const py::array& arr, const char* who);

// Same as mat_view, for any object (TypeError "`who`: expected a numpy array, got X").
cv::Mat mat_view(py::handle obj, const char* who, py::array& keep);

// A new C-contiguous array of rows x cols (x channels when channels > 1, or when
// force_3d) with the given OpenCV depth, and a header over it in `out`.
py::array new_image(int rows, int cols, int channels, int depth, cv::Mat& out, bool force_3d = false);

// Wraps a finished cv::Mat into a NumPy array. When `m` owns its data (refcount 1)
// the buffer is handed over without copying; otherwise the data is copied once.
py::array to_array(cv::Mat m);

// Raises an OpenCV failure as the Python binding does (cv2.error with its usual
// fields), or RuntimeError when the binding is not installed. Needs the GIL.
[[noreturn]] void raise_cv_error(const cv::Exception& e);

// Registers, for the calling module only, the translation of an escaping cv::Exception
// into the error raise_cv_error gives. Call once from the module's init.
void translate_cv_errors();

}  // namespace lorsa
