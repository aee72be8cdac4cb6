// Detection crops: an axis-aligned box cut out with a margin, or a rotated box warped
// upright by a perspective transform. Every crop is a new array; a box that leaves less
// than 2 x 2 pixels gives None.
#include "lorsa/_native/ndarray.hpp"

#include <pybind11/numpy.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.object_detect.crop";
// A rotated box's edges are at most this long: far beyond any frame.
constexpr long long kEdgeLimit = 1LL << 53;

py::object attr(const char* name) { return attr_of(self_module(kModule), name); }

bool is_float_value(py::handle v) {
    if (PyFloat_Check(v.ptr())) return true;
    if (!exit_safe([&] { return py::hasattr(v, "dtype"); })) return false;
    return py_str(attr_of(attr_of(v, "dtype"), "kind")) == "f";
}

// int(v), truncating toward zero, exact however large; a value that is no finite number
// is refused rather than turned into an integer.
py::object coord(py::handle v, const char* who) {
    if (is_float_value(v)) {
        const double d = py_float(v);
        if (!std::isfinite(d)) {
            throw py::value_error(std::string(who) + ": box coordinates must be finite numbers, got " + py_repr(v));
        }
        return py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
    }
    return cast_to<py::int_>(v);  // int(v) for ints and texts
}

double finite_pad(py::handle pad, const char* who) {
    const double p = py_float(pad);
    if (!std::isfinite(p)) throw py::value_error(std::string(who) + ": pad must be a finite number, got " + py_repr(pad));
    return p;
}

// Python's integer arithmetic, exact at any size: box coordinates and margins may lie far
// outside the frame, and only the clamp to the frame decides what is cut.
py::object num(PyObject* r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object add(py::handle a, py::handle b) { return num(exit_safe([&] { return PyNumber_Add(a.ptr(), b.ptr()); })); }
py::object sub(py::handle a, py::handle b) { return num(exit_safe([&] { return PyNumber_Subtract(a.ptr(), b.ptr()); })); }
bool less(py::handle a, py::handle b) {
    const int r = exit_safe([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT); });
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
const py::object& larger(const py::object& a, const py::object& b) { return less(a, b) ? b : a; }
const py::object& smaller(const py::object& a, const py::object& b) { return less(b, a) ? b : a; }

// An edge length of a rotated box rounded as Python's round(); a length no crop can have
// (beyond 2^53, or an overflow to infinity) is refused.
long long round_edge(double x) {
    if (!std::isfinite(x) || x > static_cast<double>(kEdgeLimit)) {
        throw py::value_error("crop_obb: box is too large");
    }
    return py_int(py_round(py::float_(x)));
}

py::tuple rows_cols(py::handle image) {
    py::tuple shape = cast_to<py::tuple>(attr_of(image, "shape"));
    if (shape.size() < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
    }
    return py::make_tuple(shape[0], shape[1]);
}

py::object crop_bbox(py::object image, py::object xyxy, py::object pad) {
    py::tuple hw = rows_cols(image);
    const py::object h = cast_to<py::int_>(hw[0]), w = cast_to<py::int_>(hw[1]);
    py::list vals = list_of(xyxy);
    if (vals.size() != 4) {
        throw py::value_error(vals.size() > 4 ? std::string("too many values to unpack (expected 4)")
                                              : "not enough values to unpack (expected 4, got " +
                                                    std::to_string(vals.size()) + ")");
    }
    py::object x1 = coord(vals[0], "crop_bbox"), y1 = coord(vals[1], "crop_bbox");
    py::object x2 = coord(vals[2], "crop_bbox"), y2 = coord(vals[3], "crop_bbox");
    const double p = finite_pad(pad, "crop_bbox");
    // round(bw * pad) with the side as float() gives it (a side too large for a float is
    // float()'s error, a product that overflows is round()'s)
    const py::object px = py_round(py::float_(py_float(sub(x2, x1)) * p));
    const py::object py_ = py_round(py::float_(py_float(sub(y2, y1)) * p));
    const py::object zero = py::int_(0), two = py::int_(2);
    x1 = larger(zero, sub(x1, px));
    y1 = larger(zero, sub(y1, py_));
    x2 = smaller(w, add(x2, px));
    y2 = smaller(h, add(y2, py_));
    if (less(sub(x2, x1), two) || less(sub(y2, y1), two)) return py::none();
    // now 0 <= x1 < x2 <= w and 0 <= y1 < y2 <= h
    py::tuple index = py::make_tuple(py::slice(py_int(y1), py_int(y2), 1), py::slice(py_int(x1), py_int(x2), 1));
    return pycall_method(item_of(image, index), "copy");
}

py::array_t<float> as_pts(py::object pts) {
    return pycall_method(pycall_method(self_module("numpy"), "asarray", pts, py::arg("dtype") = "float32"), "reshape", 4, 2);
}

py::object scale_about_center(py::object pts, py::object pad) {
    if (py_float(pad) <= 0.0) return pts;
    py::array_t<float> a = as_pts(pts);
    auto r = a.unchecked<2>();
    const float f = static_cast<float>(1.0 + py_float(pad));
    py::array_t<float> out({4, 2});
    auto o = out.mutable_unchecked<2>();
    for (int k = 0; k < 2; ++k) {
        const float c = (((r(0, k) + r(1, k)) + r(2, k)) + r(3, k)) / 4.0f;
        for (int i = 0; i < 4; ++i) o(i, k) = c + (r(i, k) - c) * f;
    }
    return out;
}

py::array_t<float> order_corners(py::object pts) {
    py::array_t<float> a = as_pts(pts);
    auto r = a.unchecked<2>();
    int tl = 0, br = 0, tr = 0, bl = 0;
    for (int i = 1; i < 4; ++i) {
        const float s = r(i, 0) + r(i, 1), d = r(i, 0) - r(i, 1);
        if (s < r(tl, 0) + r(tl, 1)) tl = i;
        if (s > r(br, 0) + r(br, 1)) br = i;
        if (d > r(tr, 0) - r(tr, 1)) tr = i;
        if (d < r(bl, 0) - r(bl, 1)) bl = i;
    }
    py::array_t<float> out({4, 2});
    auto o = out.mutable_unchecked<2>();
    const int roles[4] = {tl, tr, br, bl};
    for (int i = 0; i < 4; ++i) o(i, 0) = r(roles[i], 0), o(i, 1) = r(roles[i], 1);
    return out;
}

float edge(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

py::object crop_obb(py::object image, py::object obb, py::object pad) {
    py::object pts = pycall(attr("_scale_about_center"), as_pts(obb), pad);
    {
        // corners that are no finite numbers cannot be ordered or measured: refused
        py::array_t<float> chk = as_pts(pts);
        auto c = chk.unchecked<2>();
        for (int i = 0; i < 4; ++i) {
            if (!std::isfinite(c(i, 0)) || !std::isfinite(c(i, 1))) {
                throw py::value_error("crop_obb: box corners must be finite numbers");
            }
        }
    }
    py::array_t<float> rect = pycall(attr("_order_corners"), pts);
    auto r = rect.unchecked<2>();
    std::array<cv::Point2f, 4> src;
    for (int i = 0; i < 4; ++i) src[i] = {r(i, 0), r(i, 1)};
    const auto& [tl, tr, br, bl] = src;
    const double wf = std::max(edge(br, bl), edge(tr, tl)), hf = std::max(edge(br, tr), edge(bl, tl));
    const long long width = round_edge(wf), height = round_edge(hf);
    if (width < 2 || height < 2) return py::none();
    if (width > std::numeric_limits<int>::max() / 4 || height > std::numeric_limits<int>::max() / 4) {
        throw py::value_error("crop_obb: box is too large");
    }
    const std::array<cv::Point2f, 4> dst = {cv::Point2f(0.f, 0.f), cv::Point2f(float(width - 1), 0.f),
                                            cv::Point2f(float(width - 1), float(height - 1)),
                                            cv::Point2f(0.f, float(height - 1))};

    rows_cols(image);
    py::array arr;
    const cv::Mat frame = image_mat(image, "crop_obb", arr);
    cv::Mat out;
    py::array result = new_image(static_cast<int>(height), static_cast<int>(width), frame.channels(), frame.depth(), out,
                                 arr.ndim() == 3);
    run_cv([&] {
        const cv::Mat m = cv::getPerspectiveTransform(src.data(), dst.data());
        cv::warpPerspective(frame, out, m, out.size());
    });
    return result;
}

py::object crop_detection(py::object image, py::object det, py::object mode, py::object pad) {
    // the rotated box is read only when it is asked for
    if (py_equal(py::str("obb"), mode)) {
        py::object obb = attr_of(det, "obb");
        if (!obb.is_none()) return pycall(attr("crop_obb"), image, obb, pad);
    }
    return pycall(attr("crop_bbox"), image, attr_of(det, "xyxy"), pad);
}

}  // namespace

PYBIND11_MODULE(crop, m) {
    m.doc() = "Detection crops: padded axis-aligned boxes and perspective-rectified rotated boxes";
    // First, so that a missing one is named here rather than by the detector module below.
    import_required("cv2", "opencv-python-headless");
    import_required("numpy", "numpy");
    m.attr("Detection") = py::module_::import("lorsa.inspection.detect").attr("Detection");

    m.def("crop_bbox", &crop_bbox, py::arg("image"), py::arg("xyxy"), py::arg("pad") = 0.0,
          "A copy of the box (left, top, right, bottom; right and bottom exclusive) grown by pad times its "
          "side on each side and clamped to the image; None when less than 2 x 2 pixels remain. ValueError for an\n"
          "xyxy of other than four finite numbers or a pad that is no finite number.");
    m.def("crop_obb", &crop_obb, py::arg("image"), py::arg("obb"), py::arg("pad") = 0.0,
          "The rotated box (four corners in any order) warped upright, sides scaled by 1 + pad; None when a "
          "side is shorter than 2 pixels. obb is eight numbers, flat or as four (x, y) pairs; ValueError\n"
          "for another count or corners that are no finite numbers.");
    m.def("crop_detection", &crop_detection, py::arg("image"), py::arg("det"), py::arg("mode") = "bbox",
          py::arg("pad") = 0.0,
          "The crop of a Detection (any object with xyxy and obb): its rotated box when mode is exactly\n"
          "\"obb\" and obb is not None, else its axis-aligned box; what crop_obb or crop_bbox returns.");
    m.def("_order_corners", &order_corners, py::arg("pts"),
          "The four corners as a new float32 array in the order top-left, top-right, bottom-right, bottom-left.");
    m.def("_scale_about_center", &scale_about_center, py::arg("pts"), py::arg("pad"),
          "The corners moved away from their mean by the factor 1 + pad (pts itself when pad <= 0).");
}
