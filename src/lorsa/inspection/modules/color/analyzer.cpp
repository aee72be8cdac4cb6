// Colour measurement of the colour inspector: mean CIE L*a*b* of a BGR frame (sRGB, D65)
// and the CIEDE2000 colour difference.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/crew.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace lorsa;

namespace {

// sRGB (D65) to XYZ, each row divided by the white point's component, so that the
// reference white maps to (1, 1, 1).
constexpr double kXn = 0.950456, kZn = 1.088754;
constexpr double kM[3][3] = {{0.412453 / kXn, 0.357580 / kXn, 0.180423 / kXn},
                             {0.212671, 0.715160, 0.072169},
                             {0.019334 / kZn, 0.119193 / kZn, 0.950227 / kZn}};

// sRGB byte -> linear light, and f of a grey byte (R = G = B).
struct Tables {
    alignas(64) std::array<float, 256> lin{};
    std::array<double, 256> grey_f{};
    Tables() {
        for (int v = 0; v < 256; ++v) {
            const double c = v / 255.0;
            lin[v] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        for (int v = 0; v < 256; ++v) grey_f[v] = fexact(static_cast<double>(lin[v]));
    }
    static double fexact(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
};

const Tables& tables() {
    static const Tables& t = *new Tables;  // never destroyed: workers may use it at exit
    return t;
}

constexpr float kKnee = 0.008856f;

// Eight floats at a time (GCC's vector types: one AVX register, or two SSE ones). They
// stay inside this file, so the ABI note about passing them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float v8f __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

// f(t) of the L*a*b* definition on eight values: the cube root from a first guess read off
// the float's bits (within a few percent), then two Halley steps (cubic convergence: float
// rounding after the second).
[[gnu::always_inline]] inline v8f f_lab(v8f t) {
    const v8f knee = v8f{} + kKnee;
    const v8i above = t > knee;
    const v8f tc = above ? t : knee;  // the root's lanes stay finite below the knee
    const v8f third = __builtin_convertvector((v8i)tc, v8f) * (1.0f / 3.0f);
    const v8i guess = __builtin_convertvector(third, v8i) + 0x2a5137a0;
    v8f y = (v8f)guess;  // the bits read back as floats
    v8f y3 = y * y * y;
    y = y * (y3 + 2.0f * tc) / (2.0f * y3 + tc);
    y3 = y * y * y;
    y = y * (y3 + 2.0f * tc) / (2.0f * y3 + tc);
    return above ? y : 7.787f * t + static_cast<float>(16.0 / 116.0);
}

constexpr int kChunk = 256;  // pixels per pass: the chunk's arrays stay in L1

// Sums of f(X), f(Y), f(Z) over one row of n pixels (cs bytes apart, channels chs apart,
// B first). Per chunk: linear light by table, then X, Y, Z and f eight pixels at a time,
// summed in float lanes and gathered in double in a fixed order (so a view and its
// contiguous copy, or BGR and BGRA, give the same figures bit for bit).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void row_sums(const std::uint8_t* p, int n, std::ptrdiff_t cs, std::ptrdiff_t chs, const float* lin, double* out) {
    alignas(32) float b[kChunk], g[kChunk], r[kChunk];
    double sx = 0, sy = 0, sz = 0;
    constexpr float m00 = float(kM[0][0]), m01 = float(kM[0][1]), m02 = float(kM[0][2]);
    constexpr float m10 = float(kM[1][0]), m11 = float(kM[1][1]), m12 = float(kM[1][2]);
    constexpr float m20 = float(kM[2][0]), m21 = float(kM[2][1]), m22 = float(kM[2][2]);
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int c0 = 0; c0 < n; c0 += kChunk) {
        const int m = std::min(kChunk, n - c0);
        const std::uint8_t* q = p + c0 * cs;
        for (int i = 0; i < m; ++i, q += cs) {
            b[i] = lin[q[0]];
            g[i] = lin[q[chs]];
            r[i] = lin[q[2 * chs]];
        }
        for (int i = m; i < kChunk && i % 8; ++i) b[i] = g[i] = r[i] = 0.0f;
        v8f ax = {}, ay = {}, az = {};
        for (int i = 0; i < m; i += 8) {
            v8f R, G, B;
            std::memcpy(&R, r + i, sizeof R);
            std::memcpy(&G, g + i, sizeof G);
            std::memcpy(&B, b + i, sizeof B);
            v8f fx = f_lab(m00 * R + m01 * G + m02 * B);
            v8f fy = f_lab(m10 * R + m11 * G + m12 * B);
            v8f fz = f_lab(m20 * R + m21 * G + m22 * B);
            if (m - i < 8) {  // the chunk's last, partial group: only its own pixels count
                const v8i in = lane < (m - i);
                fx = in ? fx : v8f{};
                fy = in ? fy : v8f{};
                fz = in ? fz : v8f{};
            }
            ax += fx;
            ay += fy;
            az += fz;
        }
        for (int k = 0; k < 8; ++k) sx += ax[k], sy += ay[k], sz += az[k];
    }
    out[0] = sx, out[1] = sy, out[2] = sz;
}

// Calls measuring at this moment: each splits its frame in parts for its share of the cores
// (two lanes at once each take half); split_rows says which threads run them.
std::atomic<int> g_active{0};

// Parts per thread of split_rows: a frame is measured in about a millisecond, so a helper
// that wakes late must find its share taken by the others rather than hold up the frame.
constexpr int kPartsPerThread = 16;

// body(first_row, end_row) over [0, rows) for `threads` threads (this one among them): on a
// crew of helper threads of this module's, kept between frames, one crew for each of two
// callers at once (two lanes: the first crew has a helper for every other core, the second
// for half of them); a third caller at once takes OpenCV's worker threads. OpenCV's pool,
// shared with the record store's encoders, left a lane's frame to the lane's own thread
// while the machine was busy.
template <class F>
void split_rows(int rows, int threads, F&& body) {
    if (threads <= 1) {
        body(0, rows);
        return;
    }
    const int parts = std::min(rows, threads * kPartsPerThread);
    auto part = [&](int k) { return static_cast<int>(static_cast<long long>(rows) * k / parts); };
    const auto unit = [&](std::size_t k) { body(part(static_cast<int>(k)), part(static_cast<int>(k) + 1)); };
    const int cores = static_cast<int>(usable_cores());
    for (unsigned slot = 0; slot < kKeptCrews; ++slot) {
        // Idle helpers sleep at once: a lane's next frame is milliseconds away, and a helper
        // that wakes late finds the parts taken.
        Crew* crew = kept_crew(slot, static_cast<unsigned>(std::max(1, (slot == 0 ? cores : cores / 2) - 1)),
                               std::chrono::microseconds(0));
        if (crew != nullptr && crew->run(static_cast<std::size_t>(parts), unit)) return;
    }
    cv::parallel_for_(
        cv::Range(0, parts),
        [&](const cv::Range& r) {
            for (int k = r.start; k < r.end; ++k) unit(static_cast<std::size_t>(k));
        },
        parts);
}

// L*, a* and b* are linear in f(X/Xn), f(Y), f(Z/Zn): the mean colour is that of the
// mean f values, so only their sums are gathered.
Tuple mean_lab(const Ref& image) {
    U8View v;
    if (!u8_view(image, v, "mean_lab")) {
        if (!is_ndarray(image)) throw py::type_error("mean_lab: expected a numpy array, got " + type_name(image));
        throw py::value_error("mean_lab: expected an 8-bit BGR or grey image, got dtype=" +
                              image.getattr("dtype").str() + ", shape=" + image.getattr("shape").str());
    }
    if (v.ch != 1 && v.ch != 3 && v.ch != 4) {
        throw py::value_error("mean_lab: expected 1, 3 or 4 channels, got " + std::to_string(v.ch));
    }
    if (v.rows == 0 || v.cols == 0) throw py::value_error("mean_lab: empty image");

    const Tables& T = tables();
    std::vector<std::array<double, 3>> rowsum(v.rows);
    {
        GilRelease nogil;
        struct Active {
            int n = g_active.fetch_add(1) + 1;
            ~Active() { g_active.fetch_sub(1); }
        } active;
        // A thread per quarter million pixels at most: below that, starting one costs more
        // than it saves.
        const long long px = static_cast<long long>(v.rows) * v.cols;
        const long long share = static_cast<long long>(usable_cores()) / std::max(1, active.n);
        const int threads =
            static_cast<int>(std::clamp<long long>(std::min<long long>(px / (1 << 18), share), 1, v.rows));
        split_rows(v.rows, threads, [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) {
                if (v.ch == 1) {
                    std::array<std::uint32_t, 256> hist{};
                    for (int c = 0; c < v.cols; ++c) ++hist[*v.px(r, c)];
                    double sy = 0;
                    for (int k = 0; k < 256; ++k) sy += hist[k] * T.grey_f[k];
                    rowsum[r] = {sy, sy, sy};
                } else {
                    row_sums(v.row(r), v.cols, v.cs, v.chs, T.lin.data(), rowsum[r].data());
                }
            }
        });
    }
    double sx = 0, sy = 0, sz = 0;
    for (const auto& s : rowsum) sx += s[0], sy += s[1], sz += s[2];
    const double n = static_cast<double>(v.rows) * v.cols;
    const double mx = sx / n, my = sy / n, mz = sz / n;
    return tuple_of(116.0 * my - 16.0, 500.0 * (mx - my), 200.0 * (my - mz));
}

std::array<double, 3> lab_of(const Ref& obj, const char* which) {
    List items;
    if (auto bad = caught<PyError>([&] { items = list_of(obj); })) {
        if (!is_ordinary(*bad)) throw *bad;
        raise_from(*bad, PyExc_TypeError, std::string("delta_e: ") + which + " must be three numbers L, a, b");
    }
    if (items.size() != 3) {
        throw py::value_error(std::string("delta_e: ") + which + " must be three numbers L, a, b, got " +
                              std::to_string(items.size()));
    }
    return {items.at(0).as_float(), items.at(1).as_float(), items.at(2).as_float()};
}

constexpr double kPi = 3.14159265358979323846;
inline double rad(double deg) { return deg * kPi / 180.0; }
inline double deg(double r) { return r * 180.0 / kPi; }

// CIEDE2000 with kL = kC = kH = 1.
double ciede2000(const std::array<double, 3>& c1, const std::array<double, 3>& c2) {
    const double L1 = c1[0], a1 = c1[1], b1 = c1[2];
    const double L2 = c2[0], a2 = c2[1], b2 = c2[2];
    const double p25_7 = 6103515625.0;  // 25^7
    const double Cab = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2.0;
    const double Cab7 = std::pow(Cab, 7);
    const double G = 0.5 * (1.0 - std::sqrt(Cab7 / (Cab7 + p25_7)));
    const double a1p = (1.0 + G) * a1, a2p = (1.0 + G) * a2;
    const double C1p = std::hypot(a1p, b1), C2p = std::hypot(a2p, b2);
    auto hue = [](double b, double ap) {
        if (b == 0.0 && ap == 0.0) return 0.0;
        double h = deg(std::atan2(b, ap));
        return h < 0.0 ? h + 360.0 : h;
    };
    const double h1p = hue(b1, a1p), h2p = hue(b2, a2p);

    const double dLp = L2 - L1;
    const double dCp = C2p - C1p;
    double dhp = 0.0;
    if (C1p * C2p != 0.0) {
        dhp = h2p - h1p;
        if (dhp > 180.0) dhp -= 360.0;
        else if (dhp < -180.0) dhp += 360.0;
    }
    const double dHp = 2.0 * std::sqrt(C1p * C2p) * std::sin(rad(dhp / 2.0));

    const double Lbp = (L1 + L2) / 2.0;
    const double Cbp = (C1p + C2p) / 2.0;
    double hbp = h1p + h2p;
    if (C1p * C2p != 0.0) {
        if (std::fabs(h1p - h2p) <= 180.0) hbp = (h1p + h2p) / 2.0;
        else if (h1p + h2p < 360.0) hbp = (h1p + h2p + 360.0) / 2.0;
        else hbp = (h1p + h2p - 360.0) / 2.0;
    }
    const double T = 1.0 - 0.17 * std::cos(rad(hbp - 30.0)) + 0.24 * std::cos(rad(2.0 * hbp)) +
                     0.32 * std::cos(rad(3.0 * hbp + 6.0)) - 0.20 * std::cos(rad(4.0 * hbp - 63.0));
    const double dTheta = 30.0 * std::exp(-std::pow((hbp - 275.0) / 25.0, 2));
    const double Cbp7 = std::pow(Cbp, 7);
    const double Rc = 2.0 * std::sqrt(Cbp7 / (Cbp7 + p25_7));
    const double Lm = (Lbp - 50.0) * (Lbp - 50.0);
    const double Sl = 1.0 + 0.015 * Lm / std::sqrt(20.0 + Lm);
    const double Sc = 1.0 + 0.045 * Cbp;
    const double Sh = 1.0 + 0.015 * Cbp * T;
    const double Rt = -std::sin(rad(2.0 * dTheta)) * Rc;
    const double l = dLp / Sl, c = dCp / Sc, h = dHp / Sh;
    return std::sqrt(l * l + c * c + h * h + Rt * c * h);
}

}  // namespace

PYBIND11_MODULE(analyzer, m) {
    m.doc() = "Colour measurement: mean L*a*b* of a BGR frame and the CIEDE2000 colour difference";
    m.def("mean_lab", &mean_lab, py::arg("image"),
          "Mean CIE L*a*b* (sRGB, D65; L 0..100) of an 8-bit BGR, BGRA or grey frame, as (L, a, b).\n"
          "TypeError when image is no numpy array, ValueError for another element type, channel count or\n"
          "an empty image.");
    m.def(
        "delta_e",
        [](const Ref& lab, const Ref& reference) { return ciede2000(lab_of(lab, "lab"), lab_of(reference, "reference")); },
        py::arg("lab"), py::arg("reference"),
        "CIEDE2000 colour difference between two colours, each three numbers L, a, b (ValueError or\n"
        "TypeError otherwise).");
}
