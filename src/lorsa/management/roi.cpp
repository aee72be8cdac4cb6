// Region of interest: the fixed rectangle every frame of a product is cut to, and the
// zone map that draws a multi-region verdict onto the whole frame.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/param_convert.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <climits>

using namespace lorsa;

namespace {

// Region values far outside any frame are held at this size: every comparison with a
// frame edge comes out as it would for the exact value, and sums cannot overflow.
constexpr long long kSaturate = 1LL << 62;

constexpr const char* kModule = "lorsa.management.roi";

struct Box {
    long long x, y, x2, y2;
};

// Steps shared by the cut and the zone boxes: clamp the start, take width and height as
// given (defaults: the full image size) and clip the far edges to the image.
// roi[k] as a whole number of pixels (held within ±kSaturate); `dflt` when the key is absent.
long long region_value(const Ref& roi, const char* k, long long dflt) {
    // Any mapping, whose get and `in` may be Python code (the inspection lanes cut here).
    Ref v = param(roi, k);
    if (v.is_none() && !roi.has(k)) {
        return dflt;
    }
    // None given explicitly is a type error, as int(None) is; the error names the key.
    return conv::convert("roi", std::string("'") + k + "'", v, "a whole number of pixels",
                         [&] { return py_int_clamped(v, -kSaturate, kSaturate); });
}

Box region_box(const Ref& roi, long long H, long long W) {
    auto get = [&](const char* k, long long dflt) { return region_value(roi, k, dflt); };
    const long long x = std::max(0LL, get("x", 0));
    const long long y = std::max(0LL, get("y", 0));
    const long long rw = get("w", W);
    const long long rh = get("h", H);
    return Box{x, y, std::min(W, x + rw), std::min(H, y + rh)};
}

bool absent(const Ref& roi) {
    if (roi.is_none()) return true;
    return roi.len() == 0;  // __len__ may be Python code
}

std::pair<long long, long long> height_width(const Ref& image, const char* op) {
    const Ref shape = image.getattr("shape");
    const std::size_t n = shape.len();
    if (n < 2) {
        raise(PyExc_ValueError, std::string(op) + ": the image needs at least two dimensions, got " +
                                    std::to_string(n));
    }
    return {py_int(shape.item(0LL)), py_int(shape.item(1LL))};
}

// slice(start, stop, 1), for the cut of an array-like.
Ref slice_of(long long start, long long stop) {
    return import_module("builtins").getattr("slice")(start, stop, 1);
}

Ref apply_roi(Ref image, Ref roi) {
    if (absent(roi)) {
        return image;
    }
    auto [H, W] = height_width(image, "apply_roi");
    const Box b = region_box(roi, H, W);
    if (b.x2 <= b.x || b.y2 <= b.y) {
        return image;  // an empty cut means the whole frame, never an empty array
    }
    const Tuple cut = tuple_of(slice_of(b.y, b.y2), slice_of(b.x, b.x2));
    return image.item(cut);  // any array-like
}

// Reads the region as every cut does and refuses one that can cut no frame of any size: a
// width or height below 1, or a region that ends left of or above the frame's corner. One
// beyond a frame's right or bottom edge is known only with the frame.
void check_roi(Ref roi) {
    if (absent(roi)) return;
    const long long x = region_value(roi, "x", 0);
    const long long y = region_value(roi, "y", 0);
    const long long big = kSaturate;  // an absent size is the whole frame, whatever its size
    const long long w = region_value(roi, "w", big);
    const long long h = region_value(roi, "h", big);
    for (const auto& [key, size] : {std::pair<const char*, long long>{"w", w}, {"h", h}}) {
        if (size < 1) {
            raise(PyExc_ValueError, std::string("roi: '") + key + "' must be 1 pixel or more, got " +
                                        std::to_string(size));
        }
    }
    if ((x < 0 && w <= -x) || (y < 0 && h <= -y)) {  // no sum: both may be near kSaturate
        raise(PyExc_ValueError, "roi: the region (x " + std::to_string(x) + ", y " + std::to_string(y) + ", w " +
                                    std::to_string(w) + ", h " + std::to_string(h) +
                                    ") ends before the frame's top left corner and so lies outside any frame");
    }
}

cv::Scalar colour_of(const Ref& verdict) {
    const Ref table = self_module(kModule).getattr("_VERDICT_COLOR");
    const Ref c = table.method("get", verdict, none());
    if (c.is_none()) {
        return cv::Scalar(200, 200, 200);
    }
    return cv::Scalar(c.item(0LL).as_float(), c.item(1LL).as_float(), c.item(2LL).as_float());
}

Str render_zone_map(Ref image, Ref zones) {
    height_width(image, "render_zone_map");  // a frame without two dimensions is refused in its own words
    Array keep;
    cv::Mat src = image_mat(image, "render_zone_map", keep);
    cv::Mat canvas;
    {
        GilRelease nogil;
        if (keep.ndim() == 2) {
            cv::cvtColor(src, canvas, cv::COLOR_GRAY2BGR);
        } else {
            canvas = src.clone();
        }
    }
    const long long H = canvas.rows;
    const long long W = canvas.cols;
    for (const Ref& zone : zones.elements()) {
        const Ref verdict = param(zone, "verdict");
        const bool has_verdict = zone.has("verdict");
        const cv::Scalar colour = colour_of(has_verdict ? verdict : Ref(new_str("OK")));
        const Ref roi = param(zone, "roi");
        Box b{1, 1, W - 1, H - 1};
        if (!absent(roi)) {
            b = region_box(roi, H, W);
        }
        const std::string label = (zone.has("name") ? param(zone, "name").str() : "") +
                                   ": " + (has_verdict ? verdict.str() : "");
        auto clampi = [](long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN / 2, INT_MAX / 2)); };
        GilRelease nogil;
        cv::rectangle(canvas, cv::Point(clampi(b.x), clampi(b.y)), cv::Point(clampi(b.x2), clampi(b.y2)), colour, 2);
        cv::putText(canvas, label, cv::Point(clampi(b.x + 4), clampi(b.y + 18)), cv::FONT_HERSHEY_SIMPLEX, 0.55,
                    colour, 2, cv::LINE_AA);
    }
    const Array arr = to_array(canvas);
    return Str(self_module("lorsa.utils.imaging").method("encode_png_b64", arr));
}

}  // namespace

PYBIND11_MODULE(roi, m) {
    m.doc() = "Region of interest: apply_roi cuts a frame to its region, render_zone_map draws zone verdicts";
    import_module("numpy");
    import_module("lorsa.utils.imaging");
    const Dict colours = new_dict();
    colours.set_item("OK", tuple_of(0, 255, 255));
    colours.set_item("NG", tuple_of(90, 90, 255));
    colours.set_item("ERROR", tuple_of(71, 181, 255));
    set_attr(m, "_VERDICT_COLOR", colours);

    m.def("apply_roi", &apply_roi, py::arg("image"), py::arg("roi"),
          "The frame `image` (a numpy image) cut to region `roi` (a dict with `x`, `y`, `w`, `h` in pixels,\n"
          "clamped to the frame) as a view sharing its pixels; the frame itself when the region is absent,\n"
          "empty or cuts nothing. Raises ValueError for an image without two dimensions.");
    m.def("check_roi", &check_roi, py::arg("roi"),
          "Check a region of interest (a dict with `x`, `y`, `w`, `h` in pixels, or None) without a frame:\n"
          "ValueError or TypeError naming a value that is no whole number, a width or height below 1, or\n"
          "a region that lies outside any frame (left of or above its corner).");
    m.def("render_zone_map", &render_zone_map, py::arg("image"), py::arg("zones"),
          "A copy of the frame with one box and label per zone, coloured by verdict, as PNG base64 text.\n"
          "`zones` is a list of dicts with `roi`, `verdict` and optionally `name`. Raises ValueError for an\n"
          "image without two dimensions.");
}
