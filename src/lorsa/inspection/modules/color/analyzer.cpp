// Colour measurement of the colour inspector: mean CIE L*a*b* of a BGR frame (sRGB, D65)
// and the CIEDE2000 colour difference.
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <vector>

namespace py = pybind11;
using namespace lorsa;

namespace {

// sRGB (D65) to XYZ, each row divided by the white point's component, so that the
// reference white maps to (1, 1, 1).
constexpr double kXn = 0.950456, kZn = 1.088754;
constexpr double kM[3][3] = {{0.412453 / kXn, 0.357580 / kXn, 0.180423 / kXn},
                             {0.212671, 0.715160, 0.072169},
                             {0.019334 / kZn, 0.119193 / kZn, 0.950227 / kZn}};

// f(t) of the L*a*b* definition is tabulated over [0, 1] and interpolated linearly: the
// largest error (near the knee at 0.008856) stays far below what rounding to 2 decimals
// can show, and a mean over a frame needs millions of them.
constexpr int kFSteps = 1 << 14;

struct Tables {
    std::array<float, 256> lin{};  // sRGB byte -> linear light
    std::vector<float> f;          // f(t) at t = i / kFSteps, one extra entry
    std::array<double, 256> grey_f{};  // f of a grey byte (R = G = B)
    Tables() : f(kFSteps + 2) {
        for (int v = 0; v < 256; ++v) {
            const double c = v / 255.0;
            lin[v] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        for (int i = 0; i <= kFSteps + 1; ++i) f[i] = static_cast<float>(fexact(static_cast<double>(i) / kFSteps));
        for (int v = 0; v < 256; ++v) grey_f[v] = fexact(static_cast<double>(lin[v]));
    }
    static double fexact(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
    float fi(float t) const {
        if (t <= 0.0f) return static_cast<float>(16.0 / 116.0);
        const float x = std::min(t, 1.0f) * kFSteps;
        const int i = static_cast<int>(x);
        const float fr = x - i;
        return f[i] + (f[i + 1] - f[i]) * fr;
    }
};

const Tables& tables() {
    static const Tables& t = *new Tables;  // never destroyed: workers may use it at exit
    return t;
}

// L*, a* and b* are linear in f(X/Xn), f(Y), f(Z/Zn): the mean colour is that of the
// mean f values, so only their sums are gathered.
py::tuple mean_lab(py::handle image) {
    U8View v;
    if (!u8_view(image, v, "mean_lab")) {
        if (!is_ndarray(image)) throw py::type_error("mean_lab: expected a numpy array, got " + type_name(image));
        throw py::value_error("mean_lab: expected an 8-bit BGR or grey image, got dtype=" +
                              py_str(attr_of(image, "dtype")) + ", shape=" + py_str(attr_of(image, "shape")));
    }
    if (v.ch != 1 && v.ch != 3 && v.ch != 4) {
        throw py::value_error("mean_lab: expected 1, 3 or 4 channels, got " + std::to_string(v.ch));
    }
    if (v.rows == 0 || v.cols == 0) throw py::value_error("mean_lab: empty image");

    const Tables& T = tables();
    std::vector<std::array<double, 3>> rowsum(v.rows);
    {
        GilRelease nogil;
        cv::parallel_for_(cv::Range(0, v.rows), [&](const cv::Range& rr) {
            for (int r = rr.start; r < rr.end; ++r) {
                double sx = 0, sy = 0, sz = 0;
                if (v.ch == 1) {
                    std::array<std::uint32_t, 256> hist{};
                    for (int c = 0; c < v.cols; ++c) ++hist[*v.px(r, c)];
                    for (int k = 0; k < 256; ++k) sy += hist[k] * T.grey_f[k];
                    sx = sz = sy;
                } else {
                    // per-row partial sums in float, gathered in double
                    float fx = 0, fy = 0, fz = 0;
                    for (int c = 0; c < v.cols; ++c) {
                        const std::uint8_t* p = v.px(r, c);
                        const float B = T.lin[p[0]], G = T.lin[p[v.chs]], R = T.lin[p[2 * v.chs]];
                        const float X = float(kM[0][0]) * R + float(kM[0][1]) * G + float(kM[0][2]) * B;
                        const float Y = float(kM[1][0]) * R + float(kM[1][1]) * G + float(kM[1][2]) * B;
                        const float Z = float(kM[2][0]) * R + float(kM[2][1]) * G + float(kM[2][2]) * B;
                        fx += T.fi(X);
                        fy += T.fi(Y);
                        fz += T.fi(Z);
                        if ((c & 255) == 255) {
                            sx += fx, sy += fy, sz += fz;
                            fx = fy = fz = 0;
                        }
                    }
                    sx += fx, sy += fy, sz += fz;
                }
                rowsum[r] = {sx, sy, sz};
            }
        });
    }
    double sx = 0, sy = 0, sz = 0;
    for (const auto& s : rowsum) sx += s[0], sy += s[1], sz += s[2];
    const double n = static_cast<double>(v.rows) * v.cols;
    const double mx = sx / n, my = sy / n, mz = sz / n;
    return py::make_tuple(116.0 * my - 16.0, 500.0 * (mx - my), 200.0 * (my - mz));
}

std::array<double, 3> lab_of(py::handle obj, const char* which) {
    py::list items;
    if (auto bad = caught<py::error_already_set>([&] { items = list_of(obj); })) {
        if (!is_ordinary(*bad)) throw *bad;
        raise_from(*bad, PyExc_TypeError, std::string("delta_e: ") + which + " must be three numbers L, a, b");
    }
    if (items.size() != 3) {
        throw py::value_error(std::string("delta_e: ") + which + " must be three numbers L, a, b, got " +
                              std::to_string(items.size()));
    }
    return {py_float(items[0]), py_float(items[1]), py_float(items[2])};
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
        [](py::handle lab, py::handle reference) { return ciede2000(lab_of(lab, "lab"), lab_of(reference, "reference")); },
        py::arg("lab"), py::arg("reference"),
        "CIEDE2000 colour difference between two colours, each three numbers L, a, b (ValueError or\n"
        "TypeError otherwise).");
}
