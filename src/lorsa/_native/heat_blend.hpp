// Shared pixel work of the two anomaly heat-map overlays: the checks of their inputs and
// one fused pass per row stripe that turns the score map into the blended BGR picture.
//
// The picture equals resize -> scale -> astype(uint8) -> applyColorMap(JET) ->
// addWeighted(image, 0.6, heat, 0.4, 0). A float map of another size is resized row by row
// inside the pass with OpenCV's own bilinear steps, so no frame-sized float map is stored;
// the scaling is the float arithmetic NumPy uses; colour and blend are integer vector
// arithmetic that is compared once with OpenCV's own colours and blend (tables of them
// otherwise).
#pragma once

#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/frame_in.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace lorsa::heat {

namespace py = pybind11;

struct Tables {
    // [channel][image value * 256 + heat value]: addWeighted(image, 0.6, JET(heat), 0.4, 0)
    std::array<std::array<uint8_t, 256 * 256>, 3> blend_jet;
    // blend_jet_rows gives the tables' value for every image value, heat value and channel
    bool arithmetic = false;
};

typedef uint8_t v16u8 __attribute__((vector_size(16)));
typedef int16_t v16i16 __attribute__((vector_size(32)));
typedef uint16_t v16u16 __attribute__((vector_size(32)));

// Colour and blend computed for 16 pixels at a time; returns how many pixels it did (the
// rest of the row is left to the tables).
//
// JET is piecewise linear in the heat value h with slope 4: per channel
// min(4h + p, q - 4h) clamped to 0..255 (B: 128, 638; G: -128, 892; R: -382, 1148), except
// that blue at h = 159 is 1, not 2. The blend 0.6 * image + 0.4 * colour, rounded, is
// (3 * image + 2 * colour + 2) / 5 truncated: (3a + 2c) / 5 is never halfway between two
// integers, and the float weights 0.6f and 0.4f are too close to 3/5 and 2/5 to move a
// value across one. Neither is taken on trust: tables() compares every case with OpenCV.
__attribute__((target_clones("avx2", "default")))
static int blend_jet_rows(const uint8_t* __restrict base, bool grey, const uint8_t* __restrict heat, int cols,
                          uint8_t* __restrict out) {
    // output bytes 16k .. 16k+15 of a group of 16 pixels are channels (16k + i) % 3
    v16i16 p[3], q[3], blue[3];
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 16; ++i) {
            const int c = (16 * k + i) % 3;
            p[k][i] = static_cast<int16_t>(c == 0 ? 128 : c == 1 ? -128 : -382);
            q[k][i] = static_cast<int16_t>(c == 0 ? 638 : c == 1 ? 892 : 1148);
            blue[k][i] = static_cast<int16_t>(c == 0 ? 1 : 0);
        }
    }
    const v16i16 zero = {}, top = zero + 255, odd = zero + 159;
    int x = 0;
    for (; x + 16 <= cols; x += 16) {
        v16u8 h;
        std::memcpy(&h, heat + x, sizeof(h));
        // each pixel's value repeated for its three channels
        const v16u8 e[3] = {__builtin_shufflevector(h, h, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
                            __builtin_shufflevector(h, h, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
                            __builtin_shufflevector(h, h, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14,
                                                    15, 15, 15)};
        v16u8 a[3];
        if (grey) {
            v16u8 g;
            std::memcpy(&g, base + x, sizeof(g));
            a[0] = __builtin_shufflevector(g, g, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
            a[1] = __builtin_shufflevector(g, g, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
            a[2] = __builtin_shufflevector(g, g, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
        } else {
            std::memcpy(a, base + 3 * static_cast<size_t>(x), sizeof(a));
        }
        for (int k = 0; k < 3; ++k) {
            const v16i16 hv = __builtin_convertvector(e[k], v16i16);
            const v16i16 f = hv * 4;
            const v16i16 up = f + p[k], down = q[k] - f;
            v16i16 c = up < down ? up : down;
            c = c < zero ? zero : c;
            c = c > top ? top : c;
            c -= (hv == odd) & blue[k];  // blue one lower at 159 (a true comparison is all ones)
            const v16u16 sum = __builtin_convertvector(a[k], v16u16) * 3 + reinterpret_cast<v16u16>(c) * 2 + 2;
            const v16u8 o = __builtin_convertvector(sum / 5, v16u8);
            std::memcpy(out + 3 * static_cast<size_t>(x) + 16 * k, &o, sizeof(o));
        }
    }
    return x;
}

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
        // every (image value, heat value) pair on each channel, for BGR and grey frames
        constexpr int n = 256 * 256;
        std::vector<uint8_t> heat(n), grey(n), bgr(3 * n), mine(3 * n), theirs(3 * n);
        for (int x = 0; x < n; ++x) {
            heat[x] = static_cast<uint8_t>(x & 255);
            grey[x] = static_cast<uint8_t>(x >> 8);
            for (int k = 0; k < 3; ++k) {
                bgr[3 * x + k] = grey[x];
                theirs[3 * x + k] = t.blend_jet[k][(x >> 8) * 256 + (x & 255)];
            }
        }
        bool same = blend_jet_rows(bgr.data(), false, heat.data(), n, mine.data()) == n && mine == theirs;
        std::fill(mine.begin(), mine.end(), 0);
        same = same && blend_jet_rows(grey.data(), true, heat.data(), n, mine.data()) == n && mine == theirs;
        t.arithmetic = same;
    });
    return t;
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

// How many row stripes the frame is cut into.
inline int stripes_for(int rows) {
    // a few stripes per thread evens out a busy machine; each stripe re-derives a couple of
    // map rows, so not many more
    const int per = std::max(1, cv::getNumThreads()) * 4;
    return std::max(1, std::min(rows / 8, per));
}

// out = blend(base, JET(heat)) over all pixels, in row stripes on OpenCV's threads.
// `make_rows()` is called once per stripe and gives `rows(y, heat row)`, which fills the
// 8-bit heat values of output row y (with its own scratch, so stripes share nothing).
template <class MakeRows>
inline void compose_rows(const cv::Mat& base, cv::Mat& out, MakeRows make_rows) {
    const Tables& t = tables();
    const bool grey = base.channels() == 1;
    const int cols = base.cols;
    const int nrows = base.rows;
    const int stripes = stripes_for(nrows);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
        const int y0 = static_cast<int>(static_cast<int64_t>(nrows) * r.start / stripes);
        const int y1 = static_cast<int>(static_cast<int64_t>(nrows) * r.end / stripes);
        auto rows = make_rows();
        std::vector<uint8_t> heat_buf(static_cast<size_t>(cols));
        uint8_t* __restrict heat = heat_buf.data();
        const uint8_t* __restrict t0 = t.blend_jet[0].data();
        const uint8_t* __restrict t1 = t.blend_jet[1].data();
        const uint8_t* __restrict t2 = t.blend_jet[2].data();
        for (int y = y0; y < y1; ++y) {
            rows(y, heat);
            const uint8_t* __restrict b = base.ptr<uint8_t>(y);
            uint8_t* __restrict o = out.ptr<uint8_t>(y);
            const int done = t.arithmetic ? blend_jet_rows(b, grey, heat, cols, o) : 0;
            if (grey) {
                for (int x = done; x < cols; ++x) {
                    const size_t i = static_cast<size_t>(b[x]) * 256 + heat[x];
                    o[3 * x] = t0[i];
                    o[3 * x + 1] = t1[i];
                    o[3 * x + 2] = t2[i];
                }
            } else {
                for (int x = done; x < cols; ++x) {
                    const size_t h = heat[x];
                    o[3 * x] = t0[static_cast<size_t>(b[3 * x]) * 256 + h];
                    o[3 * x + 1] = t1[static_cast<size_t>(b[3 * x + 1]) * 256 + h];
                    o[3 * x + 2] = t2[static_cast<size_t>(b[3 * x + 2]) * 256 + h];
                }
            }
        }
    });
}

// The same for a map that already has the frame's size: `heat_row(map row pointer, cols,
// heat row)` fills one row of 8-bit heat values (a plain loop the compiler vectorises).
template <class HeatRow>
inline void compose(const cv::Mat& base, const cv::Mat& resized, cv::Mat& out, HeatRow heat_row) {
    const int cols = base.cols;
    compose_rows(base, out, [&] {
        return [&resized, &heat_row, cols](int y, uint8_t* heat) { heat_row(resized.ptr<uint8_t>(y), cols, heat); };
    });
}

// Bilinear resize as OpenCV's resize (INTER_LINEAR) does it for float and double maps, one
// output row at a time, so the frame-sized map is never stored: the same coefficients
// (computed in the same float steps), the same clamped rows at the borders and the same
// separable order (along the row first, then between two rows), so every value is OpenCV's.
struct LinearPlan {
    cv::Size src, dst;
    std::vector<int> xofs;     // left source column of each output column
    std::vector<float> alpha;  // its two weights
    int xmax = 0;              // from here on the last source column is copied
    std::vector<int> row0, row1;
    std::vector<float> beta;  // weights of the two source rows of each output row
};

// Whether resize takes the general bilinear road from `src` to `dst`: not the plain copy of
// an equal size (the caller reads such a map directly) and not the exact 2x downscale, which
// OpenCV hands to its area averaging.
inline bool plain_linear(const cv::Size& src, const cv::Size& dst) {
    if (src == dst) return false;
    return !(dst.width * 2 == src.width && dst.height * 2 == src.height);
}

inline LinearPlan linear_plan(const cv::Size& src, const cv::Size& dst) {
    LinearPlan p;
    p.src = src;
    p.dst = dst;
    const double scale_x = 1. / (static_cast<double>(dst.width) / src.width);
    const double scale_y = 1. / (static_cast<double>(dst.height) / src.height);
    p.xofs.resize(dst.width);
    p.alpha.resize(2 * static_cast<size_t>(dst.width));
    p.xmax = dst.width;
    for (int dx = 0; dx < dst.width; ++dx) {
        float fx = static_cast<float>((dx + 0.5) * scale_x - 0.5);
        int sx = cvFloor(fx);
        fx -= sx;
        if (sx < 0) fx = 0, sx = 0;
        if (sx + 1 >= src.width) {
            p.xmax = std::min(p.xmax, dx);
            if (sx >= src.width - 1) fx = 0, sx = src.width - 1;
        }
        p.xofs[dx] = sx;
        p.alpha[2 * dx] = 1.f - fx;
        p.alpha[2 * dx + 1] = fx;
    }
    p.row0.resize(dst.height);
    p.row1.resize(dst.height);
    p.beta.resize(2 * static_cast<size_t>(dst.height));
    auto clip = [&](int r) { return r < 0 ? 0 : (r >= src.height ? src.height - 1 : r); };
    for (int dy = 0; dy < dst.height; ++dy) {
        float fy = static_cast<float>((dy + 0.5) * scale_y - 0.5);
        const int sy = cvFloor(fy);
        fy -= sy;
        p.row0[dy] = clip(sy);
        p.row1[dy] = clip(sy + 1);
        p.beta[2 * dy] = 1.f - fy;
        p.beta[2 * dy + 1] = fy;
    }
    return p;
}

// One source row along x: weights in float, arithmetic in the map's type T (as OpenCV).
template <class T>
static void hline(const LinearPlan& p, const T* __restrict s, T* __restrict d) {
    const int* __restrict xofs = p.xofs.data();
    const float* __restrict alpha = p.alpha.data();
    int dx = 0;
    for (; dx < p.xmax; ++dx) {
        const int sx = xofs[dx];
        const T a0 = alpha[2 * dx], a1 = alpha[2 * dx + 1];
        d[dx] = s[sx] * a0 + s[sx + 1] * a1;
    }
    const T last = s[p.src.width - 1];
    for (; dx < p.dst.width; ++dx) d[dx] = last;
}

__attribute__((target_clones("avx2", "default")))
[[maybe_unused]] static void vline_f32(const float* __restrict s0, const float* __restrict s1, float b0, float b1, int n,
                      float* __restrict d) {
    for (int x = 0; x < n; ++x) d[x] = s0[x] * b0 + s1[x] * b1;
}

__attribute__((target_clones("avx2", "default")))
[[maybe_unused]] static void vline_f64(const double* __restrict s0, const double* __restrict s1, double b0, double b1, int n,
                      double* __restrict d) {
    for (int x = 0; x < n; ++x) d[x] = s0[x] * b0 + s1[x] * b1;
}

// Output rows of the resized map for one stripe: keeps the last two source rows resized
// along x (neighbouring output rows mostly share them).
template <class T>
class LinearRows {
public:
    LinearRows(const LinearPlan& p, const cv::Mat& src)
        : p_(p), src_(src), buf_{std::vector<T>(p.dst.width), std::vector<T>(p.dst.width)},
          out_(p.dst.width) {}

    // output row y of the resized map (valid until the next call)
    const T* row(int y) {
        const int r0 = p_.row0[y], r1 = p_.row1[y];
        const T* h0 = fetch(r0, r1);
        const T* h1 = fetch(r1, r0);
        const float b0 = p_.beta[2 * y], b1 = p_.beta[2 * y + 1];
        if constexpr (std::is_same_v<T, float>) {
            vline_f32(h0, h1, b0, b1, p_.dst.width, out_.data());
        } else {
            vline_f64(h0, h1, b0, b1, p_.dst.width, out_.data());
        }
        return out_.data();
    }

    size_t width() const { return out_.size(); }

private:
    const T* fetch(int r, int keep) {
        for (int k = 0; k < 2; ++k) {
            if (have_[k] == r) return buf_[k].data();
        }
        const int k = have_[0] == keep ? 1 : 0;
        hline<T>(p_, src_.ptr<T>(r), buf_[k].data());
        have_[k] = r;
        return buf_[k].data();
    }

    const LinearPlan& p_;
    const cv::Mat& src_;
    std::vector<T> buf_[2];
    int have_[2] = {-1, -1};
    std::vector<T> out_;
};

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

// heat = clamp(v, 0, 255) truncated, for 8 float32 values at once (NaN gives 0 as above).
inline void to_u8x8(v8f v, uint8_t* __restrict out) {
    const v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const v8f top = zero + 255.0f;
    v = v > zero ? v : zero;
    v = v < top ? v : top;
    const v8i i = __builtin_convertvector(v, v8i);
    // the low byte of each lane, gathered by one byte shuffle instead of eight extractions
    typedef uint8_t v32u8 __attribute__((vector_size(32)));
    typedef uint8_t v8u8 __attribute__((vector_size(8)));
    const v32u8 bytes = reinterpret_cast<v32u8>(i);
    const v8u8 low = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 16, 20, 24, 28);
    std::memcpy(out, &low, sizeof(low));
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
inline Ref encode(const char* module_path, const Array& picture) {
    return pycall_method(self_module(module_path), "encode_png_b64", picture);
}

}  // namespace lorsa::heat
