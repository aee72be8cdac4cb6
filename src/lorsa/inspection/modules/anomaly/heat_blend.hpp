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
#include <vector>

namespace lorsa::heat {

namespace py = pybind11;

struct Tables {
    // [channel][image value * 256 + heat value]: addWeighted(image, 0.6, JET(heat), 0.4, 0)
    std::array<std::array<uint8_t, 256 * 256>, 3> blend_jet;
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
        cv::Mat a(256, 256, CV_8UC1), b(256, 256, CV_8UC1), out;
        for (int i = 0; i < 256; ++i) {
            for (int j = 0; j < 256; ++j) {
                a.at<uint8_t>(i, j) = static_cast<uint8_t>(i);
                b.at<uint8_t>(i, j) = static_cast<uint8_t>(j);
            }
        }
        cv::addWeighted(a, 0.6, b, 0.4, 0.0, out);
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 256; ++i) {
                for (int h = 0; h < 256; ++h) {
                    t.blend_jet[k][i * 256 + h] = out.at<uint8_t>(i, jet.at<cv::Vec3b>(0, h)[k]);
                }
            }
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
    if (!keep.dtype().equal(py::dtype::of<uint8_t>())) {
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

// heat value of one scaled score (norm * 255), truncated toward zero to 8 bits; NaN gives 0.
// Branch-free so that the row loops vectorise.
template <class F>
inline uint8_t to_u8(F scaled) {
    F v = scaled > F(0) ? scaled : F(0);
    v = v < F(255) ? v : F(255);
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// out = blend(base, JET(heat(map))) over all pixels, in row stripes on OpenCV's threads.
// `heat_row(map row pointer, cols, heat row)` fills one row of 8-bit heat values (a plain
// loop the compiler vectorises); the colours and the blend are table look-ups.
template <class HeatRow>
inline void compose(const cv::Mat& base, const cv::Mat& resized, cv::Mat& out, HeatRow heat_row) {
    const Tables& t = tables();
    const uint8_t* __restrict t0 = t.blend_jet[0].data();
    const uint8_t* __restrict t1 = t.blend_jet[1].data();
    const uint8_t* __restrict t2 = t.blend_jet[2].data();
    const bool grey = base.channels() == 1;
    const int cols = base.cols;
    cv::parallel_for_(cv::Range(0, base.rows), [&, t0_ = t0, t1_ = t1, t2_ = t2, grey, cols](const cv::Range& r) {
        // locals, so the byte stores below need not reload them
        const uint8_t* __restrict t0 = t0_;
        const uint8_t* __restrict t1 = t1_;
        const uint8_t* __restrict t2 = t2_;
        std::vector<uint8_t> heat_buf(static_cast<size_t>(cols));
        uint8_t* __restrict heat = heat_buf.data();
        for (int y = r.start; y < r.end; ++y) {
            heat_row(resized.ptr<uint8_t>(y), cols, heat);
            const uint8_t* __restrict b = base.ptr<uint8_t>(y);
            uint8_t* __restrict o = out.ptr<uint8_t>(y);
            if (grey) {
                for (int x = 0; x < cols; ++x) {
                    const size_t i = static_cast<size_t>(b[x]) * 256 + heat[x];
                    o[3 * x] = t0[i];
                    o[3 * x + 1] = t1[i];
                    o[3 * x + 2] = t2[i];
                }
            } else {
                for (int x = 0; x < cols; ++x) {
                    const size_t h = heat[x];
                    o[3 * x] = t0[static_cast<size_t>(b[3 * x]) * 256 + h];
                    o[3 * x + 1] = t1[static_cast<size_t>(b[3 * x + 1]) * 256 + h];
                    o[3 * x + 2] = t2[static_cast<size_t>(b[3 * x + 2]) * 256 + h];
                }
            }
        }
    }, base.rows / 16.0);
}

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

// heat = clamp(v, 0, 255) truncated, for 8 float32 values at once (NaN gives 0 as above).
inline void to_u8x8(v8f v, uint8_t* __restrict out) {
    const v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const v8f top = zero + 255.0f;
    v = v > zero ? v : zero;
    v = v < top ? v : top;
    const v8i i = __builtin_convertvector(v, v8i);
    for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(i[k]);
}

// `m` resized to the frame's size with INTER_LINEAR; a map of that size already is its own
// resize (OpenCV copies it unchanged), so it is used as it is.
inline cv::Mat resized_to(const cv::Mat& m, const cv::Size& size) {
    if (m.size() == size) return m;
    cv::Mat out;
    cv::resize(m, out, size, 0, 0, cv::INTER_LINEAR);
    return out;
}

// The finished picture as text through the module's live `encode_png_b64`.
inline py::object encode(const char* module_path, const py::array& picture) {
    return py::module_::import(module_path).attr("encode_png_b64")(picture);
}

}  // namespace lorsa::heat
