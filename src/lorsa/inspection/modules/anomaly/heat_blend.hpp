// Shared pixel work of the two anomaly heat-map overlays: the checks of their inputs and
// one fused pass that turns a resized score map into the blended BGR picture.
//
// The picture equals resize -> scale -> astype(uint8) -> applyColorMap(JET) ->
// addWeighted(image, 0.6, heat, 0.4, 0): the JET colours and the blend of every pair of
// 8-bit values are taken from OpenCV itself once (tables), so the fused pass only does
// table look-ups after the per-pixel scaling, in the same float arithmetic NumPy uses.
#pragma once

#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

namespace lorsa::heat {

namespace py = pybind11;

struct Tables {
    std::array<cv::Vec3b, 256> jet;
    std::array<uint8_t, 256 * 256> blend;  // [image value * 256 + heat value]
};

// Built once with OpenCV's own functions, so every colour and rounding is OpenCV's.
inline const Tables& tables() {
    static Tables t;
    static std::once_flag once;
    std::call_once(once, [] {
        cv::Mat ramp(1, 256, CV_8UC1);
        for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(0, i) = static_cast<uint8_t>(i);
        cv::Mat jet;
        cv::applyColorMap(ramp, jet, cv::COLORMAP_JET);
        for (int i = 0; i < 256; ++i) t.jet[i] = jet.at<cv::Vec3b>(0, i);
        cv::Mat a(256, 256, CV_8UC1), b(256, 256, CV_8UC1), out;
        for (int i = 0; i < 256; ++i) {
            for (int j = 0; j < 256; ++j) {
                a.at<uint8_t>(i, j) = static_cast<uint8_t>(i);
                b.at<uint8_t>(i, j) = static_cast<uint8_t>(j);
            }
        }
        cv::addWeighted(a, 0.6, b, 0.4, 0.0, out);
        for (int i = 0; i < 256; ++i) {
            for (int j = 0; j < 256; ++j) t.blend[i * 256 + j] = out.at<uint8_t>(i, j);
        }
    });
    return t;
}

// The inspected frame: 8-bit BGR (h x w x 3) or 8-bit grey (h x w). Non-contiguous views
// are made contiguous first (as OpenCV's binding does).
inline cv::Mat image_in(py::handle image, const char* who, py::array& keep) {
    if (!is_ndarray(image)) {
        throw py::type_error(std::string(who) + ": image must be a numpy array, got " + type_name(image));
    }
    keep = py::module_::import("numpy").attr("ascontiguousarray")(image);
    const auto nd = keep.ndim();
    if (nd != 2 && nd != 3) {
        throw py::value_error(std::string(who) + ": image must have 2 or 3 dimensions, got ndim=" +
                              std::to_string(nd));
    }
    if (keep.size() == 0) throw py::value_error(std::string(who) + ": image is empty");
    if (nd == 3 && keep.shape(2) != 3) {
        throw py::value_error(std::string(who) + ": a 3-dimensional image must have 3 (BGR) channels, got " +
                              std::to_string(keep.shape(2)));
    }
    if (!keep.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::value_error(std::string(who) + ": image must be uint8, got " + py_str(keep.dtype()));
    }
    return mat_view(keep, who);
}

// The score map: a non-empty two-dimensional array.
inline void map_checks(py::handle amap, const char* who) {
    if (!is_ndarray(amap)) {
        throw py::type_error(std::string(who) + ": amap must be a numpy array, got " + type_name(amap));
    }
    const auto a = py::reinterpret_borrow<py::array>(amap);
    if (a.ndim() != 2) {
        throw py::value_error(std::string(who) + ": amap must be two-dimensional, got ndim=" +
                              std::to_string(a.ndim()));
    }
    if (a.size() == 0) throw py::value_error(std::string(who) + ": amap is empty");
}

// heat value of one normalised score: x * 255 truncated toward zero to 8 bits.
template <class F>
inline uint8_t to_u8(F scaled) {
    if (!(scaled > F(0))) return 0;  // also NaN
    if (scaled >= F(255)) return 255;
    return static_cast<uint8_t>(scaled);
}

// out = blend(base, JET(heat(map))) over all pixels, in row stripes on OpenCV's threads.
// `heat_of(row pointer, x)` gives the 8-bit heat value of one cell of the resized map.
template <class HeatOf>
inline void compose(const cv::Mat& base, const cv::Mat& resized, cv::Mat& out, HeatOf heat_of) {
    const Tables& t = tables();
    const bool grey = base.channels() == 1;
    cv::parallel_for_(cv::Range(0, base.rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
            const uint8_t* b = base.ptr<uint8_t>(y);
            const uint8_t* m = resized.ptr<uint8_t>(y);
            uint8_t* o = out.ptr<uint8_t>(y);
            for (int x = 0; x < base.cols; ++x) {
                const cv::Vec3b& c = t.jet[heat_of(m, x)];
                for (int k = 0; k < 3; ++k) {
                    const uint8_t bv = grey ? b[x] : b[3 * x + k];
                    o[3 * x + k] = t.blend[bv * 256 + c[k]];
                }
            }
        }
    }, base.rows / 16.0);
}

// The finished picture as text through the module's live `encode_png_b64`.
inline py::object encode(const char* module_path, const py::array& picture) {
    return py::module_::import(module_path).attr("encode_png_b64")(picture);
}

}  // namespace lorsa::heat
