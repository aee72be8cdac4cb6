// Detection crops: an axis-aligned box cut out with a margin, or a rotated box warped
// upright by a perspective transform. Every crop is a new array; a box that leaves less
// than 2 x 2 pixels gives None.
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.object_detect.crop";
// A rotated box's edges are at most this long: far beyond any frame.
constexpr long long kEdgeLimit = 1LL << 53;

Ref attr(const char* name) { return self_module(kModule).getattr(name); }
Ref builtin(const char* name) { return self_module("builtins").getattr(name); }

bool is_float_value(const Ref& v) {
    if (v.is_float()) return true;
    if (!v.hasattr("dtype")) return false;
    return v.getattr("dtype").getattr("kind").str() == "f";
}

// int(v), truncating toward zero, exact however large; a value that is no finite number
// is refused rather than turned into an integer.
Ref coord(const Ref& v, const char* who) {
    if (is_float_value(v)) {
        const double d = py_float(v);
        if (!std::isfinite(d)) {
            throw py::value_error(std::string(who) + ": box coordinates must be finite numbers, got " + py_repr(v));
        }
        return py_int_exact(to_python(d));
    }
    return v.is_int() ? v : Ref(py_int_exact(v));  // int(v) for ints and texts
}

double finite_pad(const Ref& pad, const char* who) {
    const double p = py_float(pad);
    if (!std::isfinite(p)) throw py::value_error(std::string(who) + ": pad must be a finite number, got " + py_repr(pad));
    return p;
}

// Python's integer arithmetic, exact at any size: box coordinates and margins may lie far
// outside the frame, and only the clamp to the frame decides what is cut.
bool less(const Ref& a, const Ref& b) { return py_compare(a, Py_LT, b); }
const Ref& larger(const Ref& a, const Ref& b) { return less(a, b) ? b : a; }
const Ref& smaller(const Ref& a, const Ref& b) { return less(b, a) ? b : a; }

// An edge length of a rotated box rounded as Python's round(); a length no crop can have
// (beyond 2^53, or an overflow to infinity) is refused.
long long round_edge(double x) {
    if (!std::isfinite(x) || x > static_cast<double>(kEdgeLimit)) {
        throw py::value_error("crop_obb: box is too large");
    }
    return py_int(py_round(to_python(x)));
}

Tuple rows_cols(const Ref& image) {
    Ref shape = image.getattr("shape");
    if (!shape.is_tuple()) shape = builtin("tuple")(shape);
    const std::size_t n = shape.len();
    if (n < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    return tuple_of(shape.item(0LL), shape.item(1LL));
}

Ref crop_bbox(Ref image, Ref xyxy, Ref pad) {
    Tuple hw = rows_cols(image);
    auto as_int = [](const Ref& v) { return v.is_int() ? v : Ref(py_int_exact(v)); };
    const Ref h = as_int(hw.at(0)), w = as_int(hw.at(1));
    List vals = list_of(xyxy);
    if (vals.size() != 4) {
        throw py::value_error(vals.size() > 4 ? std::string("too many values to unpack (expected 4)")
                                              : "not enough values to unpack (expected 4, got " +
                                                    std::to_string(vals.size()) + ")");
    }
    Ref x1 = coord(vals.at(0), "crop_bbox"), y1 = coord(vals.at(1), "crop_bbox");
    Ref x2 = coord(vals.at(2), "crop_bbox"), y2 = coord(vals.at(3), "crop_bbox");
    const double p = finite_pad(pad, "crop_bbox");
    // round(bw * pad) with the side as float() gives it (a side too large for a float is
    // float()'s error, a product that overflows is round()'s)
    const Ref px = py_round(to_python(py_float(py_sub(x2, x1)) * p));
    const Ref py_ = py_round(to_python(py_float(py_sub(y2, y1)) * p));
    const Ref zero = to_python(0), two = to_python(2);
    x1 = larger(zero, py_sub(x1, px));
    y1 = larger(zero, py_sub(y1, py_));
    x2 = smaller(w, py_add(x2, px));
    y2 = smaller(h, py_add(y2, py_));
    if (less(py_sub(x2, x1), two) || less(py_sub(y2, y1), two)) return none();
    // now 0 <= x1 < x2 <= w and 0 <= y1 < y2 <= h
    const Ref slice = builtin("slice");
    Tuple index = tuple_of(slice(py_int(y1), py_int(y2), 1), slice(py_int(x1), py_int(x2), 1));
    return image.item(index).method("copy");
}

// Corner points as a float32 array of two dimensions (any strides), read in place.
class Pts {
public:
    explicit Pts(const Ref& obj) : a_(as_float32(obj)) {
        if (a_.ndim() != 2) {
            throw py::value_error("array has incorrect number of dimensions: " + std::to_string(a_.ndim()) +
                                  "; expected 2");
        }
        // four corners of two coordinates, or there is nothing to read
        if (a_.shape(0) < 4 || a_.shape(1) < 2) throw py::value_error("corner points must be a 4 x 2 array");
        base_ = reinterpret_cast<const char*>(a_.data());
        s0_ = a_.strides(0);
        s1_ = a_.strides(1);
    }
    float operator()(int i, int k) const {
        float v;
        std::memcpy(&v, base_ + i * s0_ + k * s1_, sizeof v);
        return v;
    }
    const ArrayOf<float>& array() const { return a_; }

private:
    // An ndarray of float32 as it is, anything else converted as numpy.asarray does.
    static ArrayOf<float> as_float32(const Ref& obj) {
        if (is_ndarray(obj) && Array(obj).holds<float>()) return ArrayOf<float>(obj);
        return ArrayOf<float>(self_module("numpy").method("asarray", obj, py::arg("dtype") = "float32"));
    }
    ArrayOf<float> a_;
    const char* base_ = nullptr;
    py::ssize_t s0_ = 0, s1_ = 0;
};

ArrayOf<float> as_pts(const Ref& pts) {
    return ArrayOf<float>(
        self_module("numpy").method("asarray", pts, py::arg("dtype") = "float32").method("reshape", 4, 2));
}

Ref scale_about_center(Ref pts, Ref pad) {
    if (py_float(pad) <= 0.0) return pts;
    const Pts r(as_pts(pts));
    const float f = static_cast<float>(1.0 + py_float(pad));
    auto out = new_array<float>({4, 2});
    float* o = out.mutable_data();
    for (int k = 0; k < 2; ++k) {
        const float c = (((r(0, k) + r(1, k)) + r(2, k)) + r(3, k)) / 4.0f;
        for (int i = 0; i < 4; ++i) o[i * 2 + k] = c + (r(i, k) - c) * f;
    }
    return out;
}

ArrayOf<float> order_corners(Ref pts) {
    const Pts r(as_pts(pts));
    int tl = 0, br = 0, tr = 0, bl = 0;
    for (int i = 1; i < 4; ++i) {
        const float s = r(i, 0) + r(i, 1), d = r(i, 0) - r(i, 1);
        if (s < r(tl, 0) + r(tl, 1)) tl = i;
        if (s > r(br, 0) + r(br, 1)) br = i;
        if (d > r(tr, 0) - r(tr, 1)) tr = i;
        if (d < r(bl, 0) - r(bl, 1)) bl = i;
    }
    auto out = new_array<float>({4, 2});
    float* o = out.mutable_data();
    const int roles[4] = {tl, tr, br, bl};
    for (int i = 0; i < 4; ++i) o[i * 2] = r(roles[i], 0), o[i * 2 + 1] = r(roles[i], 1);
    return ArrayOf<float>(out);
}

float edge(const cv::Point2f& a, const cv::Point2f& b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

Ref crop_obb(Ref image, Ref obb, Ref pad) {
    Ref pts = attr("_scale_about_center")(as_pts(obb), pad);
    {
        // corners that are no finite numbers cannot be ordered or measured: refused
        const Pts c(as_pts(pts));
        for (int i = 0; i < 4; ++i) {
            if (!std::isfinite(c(i, 0)) || !std::isfinite(c(i, 1))) {
                throw py::value_error("crop_obb: box corners must be finite numbers");
            }
        }
    }
    const Pts r(attr("_order_corners")(pts));
    std::array<cv::Point2f, 4> src;
    for (int i = 0; i < 4; ++i) src[i] = {r(i, 0), r(i, 1)};
    const auto& [tl, tr, br, bl] = src;
    const double wf = std::max(edge(br, bl), edge(tr, tl)), hf = std::max(edge(br, tr), edge(bl, tl));
    const long long width = round_edge(wf), height = round_edge(hf);
    if (width < 2 || height < 2) return none();
    if (width > std::numeric_limits<int>::max() / 4 || height > std::numeric_limits<int>::max() / 4) {
        throw py::value_error("crop_obb: box is too large");
    }
    const std::array<cv::Point2f, 4> dst = {cv::Point2f(0.f, 0.f), cv::Point2f(float(width - 1), 0.f),
                                            cv::Point2f(float(width - 1), float(height - 1)),
                                            cv::Point2f(0.f, float(height - 1))};

    rows_cols(image);
    Array arr;
    const cv::Mat frame = image_mat(image, "crop_obb", arr);
    cv::Mat out;
    Array result = new_image(static_cast<int>(height), static_cast<int>(width), frame.channels(), frame.depth(), out,
                                 arr.ndim() == 3);
    run_cv([&] {
        const cv::Mat m = cv::getPerspectiveTransform(src.data(), dst.data());
        cv::warpPerspective(frame, out, m, out.size());
    });
    return result;
}

Ref crop_detection(Ref image, Ref det, Ref mode, Ref pad) {
    // the rotated box is read only when it is asked for
    if (py_equal(new_str("obb"), mode)) {
        Ref obb = det.getattr("obb");
        if (!obb.is_none()) return attr("crop_obb")(image, obb, pad);
    }
    return attr("crop_bbox")(image, det.getattr("xyxy"), pad);
}

}  // namespace

PYBIND11_MODULE(crop, m) {
    m.doc() = "Detection crops: padded axis-aligned boxes and perspective-rectified rotated boxes";
    // First, so that a missing one is named here rather than by the detector module below.
    import_required("cv2", "opencv-python-headless");
    import_required("numpy", "numpy");
    set_attr(m, "Detection", import_module("lorsa.inspection.detect").getattr("Detection"));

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
