// Bilinear resampling of 8-bit pictures, equal byte for byte to Pillow's BILINEAR resize:
// a triangle filter whose support widens with the reduction factor (so reductions are
// antialiased), coefficients normalised per output pixel and rounded to 22-bit fixed point,
// a horizontal pass into an 8-bit intermediate over the rows the vertical pass reads, then
// the vertical pass. The detector's model was trained on input resized this way.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lorsa::pil {

inline constexpr int kPrecisionBits = 32 - 8 - 2;

struct Coeffs {
    int ksize = 0;
    std::vector<int> lo, count;     // first input index and tap count per output index
    std::vector<std::int32_t> k;    // out_size x ksize fixed-point weights
};

inline double bilinear_filter(double x) {
    if (x < 0.0) x = -x;
    if (x < 1.0) return 1.0 - x;
    return 0.0;
}

// Weights of one axis, in the same operation order as Pillow's precompute, so that every
// double rounds the same way (built with -ffp-contract=off).
inline Coeffs precompute(int in_size, int out_size) {
    Coeffs c;
    const float in0 = 0.0f, in1 = static_cast<float>(in_size);
    double filterscale, scale;
    filterscale = scale = static_cast<double>(in1 - in0) / out_size;
    if (filterscale < 1.0) filterscale = 1.0;
    const double support = 1.0 * filterscale;
    c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.lo.resize(out_size);
    c.count.resize(out_size);
    c.k.assign(static_cast<size_t>(out_size) * c.ksize, 0);
    std::vector<double> kk(c.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = in0 + (xx + 0.5) * scale;
        double ww = 0.0;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        for (int x = 0; x < xmax; ++x) {
            const double w = bilinear_filter((x + xmin - center + 0.5) * ss);
            kk[x] = w;
            ww += w;
        }
        for (int x = 0; x < xmax; ++x) {
            if (ww != 0.0) kk[x] /= ww;
        }
        for (int x = 0; x < xmax; ++x) {
            const double v = kk[x];
            c.k[static_cast<size_t>(xx) * c.ksize + x] =
                v < 0 ? static_cast<int>(-0.5 + v * (1 << kPrecisionBits)) : static_cast<int>(0.5 + v * (1 << kPrecisionBits));
        }
        c.lo[xx] = xmin;
        c.count[xx] = xmax;
    }
    return c;
}

inline std::uint8_t clip8(std::int32_t in) {
    const std::int32_t v = in >> kPrecisionBits;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Source picture: rows x cols pixels; channel c of pixel (r, x) at
// data + r * rs + x * cs + chan[c] * chs, for NC computed channels.
struct Source {
    const std::uint8_t* data;
    int rows, cols;
    std::ptrdiff_t rs, cs, chs;
    int chan[3];
};

// Order of the two passes. Pillow 13 runs the vertical pass first when the height shrinks
// by more than twice as many pixels as the width; earlier releases always start with the
// horizontal pass. The order changes the 8-bit intermediate, hence the result.
enum class Order { Pillow13, HorizontalFirst };

inline bool vertical_first(Order order, int in_w, int in_h, int out_w, int out_h) {
    if (order == Order::HorizontalFirst) return false;
    const int dy = in_h - out_h;
    return dy > 0 && dy > (in_w - out_w) * 2;
}

namespace detail {

// One row filtered along x. CS > 0 fixes the pixel stride and C0..C2 the channel offsets
// at compile time (packed pixels); CS == 0 reads them from src.
template <int NC, int CS, int C0, int C1, int C2>
inline void h_row(const Source& src, const std::uint8_t* row, const Coeffs& ch, int out_w, std::uint8_t* line) {
    const std::ptrdiff_t cs = CS > 0 ? CS : src.cs;
    const std::ptrdiff_t off[3] = {CS > 0 ? C0 : src.chan[0] * src.chs, CS > 0 ? C1 : src.chan[1] * src.chs,
                                   CS > 0 ? C2 : src.chan[2] * src.chs};
    for (int xx = 0; xx < out_w; ++xx) {
        const std::int32_t* k = ch.k.data() + static_cast<size_t>(xx) * ch.ksize;
        const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(ch.lo[xx]) * cs;
        const int n = ch.count[xx];
        std::int32_t s[NC];
        for (int c = 0; c < NC; ++c) s[c] = 1 << (kPrecisionBits - 1);
        for (int x = 0; x < n; ++x, p += cs) {
            for (int c = 0; c < NC; ++c) s[c] += p[off[c]] * k[x];
        }
        for (int c = 0; c < NC; ++c) line[xx * NC + c] = clip8(s[c]);
    }
}

// Rows [row0, row0 + nrows) of src filtered along x into out_w * NC bytes each.
template <int NC, class Put>
void h_pass(const Source& src, int row0, int nrows, const Coeffs& ch, int out_w, Put&& put) {
    auto body = [&](auto rowfn) {
        cv::parallel_for_(cv::Range(0, nrows), [&](const cv::Range& rr) {
            std::vector<std::uint8_t> line(static_cast<size_t>(out_w) * NC);
            for (int r = rr.start; r < rr.end; ++r) {
                rowfn(src.data + static_cast<std::ptrdiff_t>(r + row0) * src.rs, line.data());
                put(r, line.data());
            }
        });
    };
    const bool unit = src.chs == 1;
    if constexpr (NC == 3) {
        if (unit && src.cs == 3 && src.chan[0] == 2 && src.chan[1] == 1 && src.chan[2] == 0) {
            return body([&](const std::uint8_t* row, std::uint8_t* line) { h_row<3, 3, 2, 1, 0>(src, row, ch, out_w, line); });
        }
        if (unit && src.cs == 3 && src.chan[0] == 0 && src.chan[1] == 1 && src.chan[2] == 2) {
            return body([&](const std::uint8_t* row, std::uint8_t* line) { h_row<3, 3, 0, 1, 2>(src, row, ch, out_w, line); });
        }
    } else {
        if (src.cs == 1) {
            return body([&](const std::uint8_t* row, std::uint8_t* line) { h_row<1, 1, 0, 0, 0>(src, row, ch, out_w, line); });
        }
    }
    body([&](const std::uint8_t* row, std::uint8_t* line) { h_row<NC, 0, 0, 0, 0>(src, row, ch, out_w, line); });
}

// Output rows [0, out_h) filtered along y (input rows shifted by -row_shift) into
// src.cols * NC bytes each.
template <int NC, class Put>
void v_pass(const Source& src, int row_shift, const Coeffs& cv_, int out_h, Put&& put) {
    const size_t width = static_cast<size_t>(src.cols) * NC;
    const bool packed = src.cs == NC && src.chs == 1 && (NC == 1 || (src.chan[0] == 0 && src.chan[1] == 1 && src.chan[2] == 2));
    cv::parallel_for_(cv::Range(0, out_h), [&](const cv::Range& rr) {
        std::vector<std::int32_t> acc(width);
        std::vector<std::uint8_t> line(width);
        for (int yy = rr.start; yy < rr.end; ++yy) {
            const std::int32_t* k = cv_.k.data() + static_cast<size_t>(yy) * cv_.ksize;
            const int y0 = cv_.lo[yy] - row_shift;
            std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
            for (int y = 0; y < cv_.count[yy]; ++y) {
                const std::uint8_t* t = src.data + static_cast<std::ptrdiff_t>(y0 + y) * src.rs;
                const std::int32_t w = k[y];
                std::int32_t* a = acc.data();
                if (packed) {
                    for (size_t i = 0; i < width; ++i) a[i] += t[i] * w;
                } else {
                    for (int x = 0; x < src.cols; ++x, t += src.cs) {
                        for (int c = 0; c < NC; ++c) a[x * NC + c] += t[src.chan[c] * src.chs] * w;
                    }
                }
            }
            for (size_t i = 0; i < width; ++i) line[i] = clip8(acc[i]);
            put(yy, line.data());
        }
    });
}

}  // namespace detail

// Resizes `src` to out_w x out_h with NC channels and hands each finished output row
// (out_w * NC interleaved bytes) to sink(row_index, bytes). Rows are produced in
// parallel; sink must be safe to call from several threads for different rows.
template <int NC, class Sink>
void resize(const Source& src, int out_w, int out_h, Order order, Sink&& sink) {
    const Coeffs ch = precompute(src.cols, out_w);
    const Coeffs cv_ = precompute(src.rows, out_h);
    std::vector<std::uint8_t> tmp;
    if (!vertical_first(order, src.cols, src.rows, out_w, out_h)) {
        // horizontal pass over the rows the vertical pass reads
        const int first = cv_.lo[0];
        const int last = cv_.lo[out_h - 1] + cv_.count[out_h - 1];
        const size_t stride = static_cast<size_t>(out_w) * NC;
        tmp.resize(static_cast<size_t>(last - first) * stride);
        detail::h_pass<NC>(src, first, last - first, ch, out_w,
                           [&](int r, const std::uint8_t* line) { std::memcpy(tmp.data() + r * stride, line, stride); });
        const Source mid{tmp.data(), last - first, out_w, static_cast<std::ptrdiff_t>(stride), NC, 1, {0, 1, 2}};
        detail::v_pass<NC>(mid, first, cv_, out_h, sink);
    } else {
        const size_t stride = static_cast<size_t>(src.cols) * NC;
        tmp.resize(static_cast<size_t>(out_h) * stride);
        detail::v_pass<NC>(src, 0, cv_, out_h,
                           [&](int r, const std::uint8_t* line) { std::memcpy(tmp.data() + r * stride, line, stride); });
        const Source mid{tmp.data(), out_h, src.cols, static_cast<std::ptrdiff_t>(stride), NC, 1, {0, 1, 2}};
        detail::h_pass<NC>(mid, 0, out_h, ch, out_w, sink);
    }
}

}  // namespace lorsa::pil
