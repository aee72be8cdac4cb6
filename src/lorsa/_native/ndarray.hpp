// NumPy arrays as OpenCV matrices without copies, and fresh arrays for results.
#pragma once

#include <pybind11/numpy.h>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lorsa/_native/support.hpp"

namespace lorsa {

// True when `obj` is a numpy.ndarray (subclasses included).
bool is_ndarray(py::handle obj);

// Loads NumPy's C API for the calling module now. Its first use imports Python modules; a
// module whose arrays are made or viewed on daemon threads calls this when it is imported,
// so that no such thread is inside an import when the interpreter ends it.
void load_numpy_api();

// OpenCV depth (CV_8U, ...) of a NumPy dtype, or -1 when OpenCV has none.
int cv_depth_of(const py::dtype& dt);
// NumPy dtype of an OpenCV depth.
py::dtype dtype_of_depth(int depth);

// Refuses an image array that no pixel kernel here can address: a dimension beyond the C
// int range, or elements that overlap in memory (rows closer together than a row is long,
// as numpy's as_strided and broadcast_to make them). The ValueError's text begins with
// `who`. Reversed axes (negative strides) that do not overlap are fine.
void check_layout(const py::array& a, const char* who);

// A read-only view of an 8-bit image array: any strides that check_layout accepts (regions
// of interest, flipped or transposed views), no copy.
struct U8View {
    py::array keep;  // holds the memory alive while the view is used
    const std::uint8_t* data = nullptr;
    int rows = 0, cols = 0, ch = 1;
    std::ptrdiff_t rs = 0, cs = 0, chs = 1;  // byte strides of rows, columns, channels

    const std::uint8_t* px(int r, int c) const { return data + r * rs + c * cs; }
    const std::uint8_t* row(int r) const { return data + r * rs; }
    // Pixels of a row lie next to each other, channels packed.
    bool packed_rows() const { return cs == ch && chs == 1; }
};

// A view of `obj` when it is a uint8 ndarray of 2 dimensions, or 3 with at least one
// channel; false, with nothing raised, for anything else. Such an array whose layout
// check_layout refuses raises its ValueError.
bool u8_view(py::handle obj, U8View& v, const char* who);

// `obj` as a C-contiguous array for OpenCV, in `keep`: an array checked by check_layout
// before anything is copied, then viewed as is when C-contiguous, else copied by
// numpy.ascontiguousarray (which also takes non-arrays); then mat_view's checks.
cv::Mat image_mat(py::handle obj, const char* who, py::array& keep);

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

// Runs `kernel` with the GIL released; an OpenCV failure in it is raised by raise_cv_error
// once the GIL is back and the handler left (no Python call inside a catch handler).
template <class F>
void run_cv(F&& kernel) {
    std::optional<cv::Exception> failed;
    {
        GilRelease nogil;
        try {
            kernel();
        } catch (const cv::Exception& e) {
            failed = e;
        }
    }
    if (failed) raise_cv_error(*failed);
}

// Registers, for the calling module only, the translation of an escaping cv::Exception
// into the error raise_cv_error gives. Call once from the module's init.
void translate_cv_errors();

}  // namespace lorsa
