// NumPy arrays as OpenCV matrices without copies, and fresh arrays for results.
#pragma once

#include <pybind11/numpy.h>
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lorsa/_native/support.hpp"

namespace lorsa {

// A handle on a numpy.ndarray (see Ref): its layout and memory are read without running
// Python code. At a binding's boundary it accepts what pybind11's array accepts.
class Array : public Typed<py::array> {
public:
    using Typed::Typed;
    // Layout flags, as pybind11's array names them (for ArrayOf and new arrays).
    static constexpr int kCStyle = py::array::c_style;
    static constexpr int kForcecast = py::array::forcecast;

    int ndim() const { return view().ndim(); }
    py::ssize_t shape(int i) const { return view().shape(i); }
    py::ssize_t strides(int i) const { return view().strides(i); }
    py::ssize_t size() const { return view().size(); }
    py::ssize_t itemsize() const { return view().itemsize(); }
    py::ssize_t nbytes() const { return view().nbytes(); }
    int flags() const { return view().flags(); }
    bool c_contiguous() const { return (flags() & kCStyle) != 0; }
    bool writeable() const { return view().writeable(); }
    const void* data() const { return view().data(); }
    void* mutable_data() const { return view().mutable_data(); }  // raises for a read-only array
    // The element type: whether it is T's; the dtype object; its text ("uint8").
    template <class T> bool holds() const { return py::array_t<T, 0>::check_(py::handle(raw())); }
    Ref dtype() const { return Ref(view().dtype()); }
    std::string dtype_text() const { return py_str(view().dtype()); }

protected:
    // A borrowed view for pybind11's accessors (which read the array's struct).
    py::array view() const { return py::reinterpret_borrow<py::array>(py::handle(raw())); }
};

// An ndarray of element type T (Flags as pybind11's array_t: kCStyle, kForcecast).
template <class T, int Flags = Array::kForcecast>
class ArrayOf : public Array {
public:
    using pybind_type = py::array_t<T, Flags>;
    ArrayOf() = default;
    explicit ArrayOf(Ref r) noexcept : Array(std::move(r)) {}
    ArrayOf(py::object o) noexcept : Array(Ref(std::move(o))) {}  // NOLINT: for the support library
    const T* data() const { return static_cast<const T*>(Array::data()); }
    T* mutable_data() const { return static_cast<T*>(Array::mutable_data()); }
};

// A new C-contiguous array of T of the given shape (uninitialised).
template <class T>
ArrayOf<T, Array::kCStyle> new_array(const std::vector<py::ssize_t>& shape) {
    return ArrayOf<T, Array::kCStyle>(Ref(py::array_t<T, py::array::c_style>(shape)));
}
// numpy's conversion of `obj` to a C-contiguous array of T (np.ascontiguousarray(obj, T)),
// exit-safe (an object's __array__ may be Python code).
template <class T>
ArrayOf<T, Array::kCStyle> contiguous_array_of(const Ref& obj) {
    return ArrayOf<T, Array::kCStyle>(
        Ref(exit_safe([&] { return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(obj); })));
}

// True when `obj` is a numpy.ndarray (subclasses included).
bool is_ndarray(py::handle obj);

// Loads NumPy's C API for the calling module now. Its first use imports Python modules; a
// module whose arrays are made or viewed on daemon threads calls this when it is imported,
// so that no such thread is inside an import when the interpreter ends it.
void load_numpy_api();

// OpenCV depth (CV_8U, ...) of a NumPy dtype, or -1 when OpenCV has none.
int cv_depth_of(const py::dtype& dt);
inline int cv_depth_of(const Array& a) { return cv_depth_of(py::reinterpret_borrow<py::dtype>(py::handle(a.dtype().raw()))); }
// NumPy dtype of an OpenCV depth.
Ref dtype_of_depth(int depth);

// Refuses an image array that no pixel kernel here can address: a dimension beyond the C
// int range, or elements that overlap in memory (rows closer together than a row is long,
// as numpy's as_strided and broadcast_to make them). The ValueError's text begins with
// `who`. Reversed axes (negative strides) that do not overlap are fine.
void check_layout(const Array& a, const char* who);

// A read-only view of an 8-bit image array: any strides that check_layout accepts (regions
// of interest, flipped or transposed views), no copy.
struct U8View {
    Array keep;  // holds the memory alive while the view is used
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
cv::Mat image_mat(py::handle obj, const char* who, Array& keep);

// A cv::Mat header over the array's own memory (no copy). The array must be a
// C-contiguous ndarray of 2 or 3 dimensions with a dtype OpenCV knows and at most
// CV_CN_MAX channels; otherwise a TypeError (not an array) or ValueError (bad shape,
// layout or dtype) whose text begins with `who`. The caller keeps `arr` alive while the
// header is used.
cv::Mat mat_view(const Array& arr, const char* who);

// Same as mat_view, for any object (TypeError "`who`: expected a numpy array, got X").
cv::Mat mat_view(py::handle obj, const char* who, Array& keep);

// A new C-contiguous array of rows x cols (x channels when channels > 1, or when
// force_3d) with the given OpenCV depth, and a header over it in `out`.
Array new_image(int rows, int cols, int channels, int depth, cv::Mat& out, bool force_3d = false);

// Wraps a finished cv::Mat into a NumPy array. When `m` owns its data (refcount 1)
// the buffer is handed over without copying; otherwise the data is copied once.
Array to_array(cv::Mat m);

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

namespace pybind11::detail {
template <> struct type_caster<lorsa::Array> : lorsa_typed_caster<lorsa::Array> {};
template <class T, int F> struct type_caster<lorsa::ArrayOf<T, F>> : lorsa_typed_caster<lorsa::ArrayOf<T, F>> {};
}  // namespace pybind11::detail
