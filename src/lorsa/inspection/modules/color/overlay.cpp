// Explanatory picture of a colour judgement: the frame under a banner with the reference
// and measured colour swatches, ΔE against the tolerance, and an OK (green) or NG (red)
// frame, as PNG base64 text. Frames larger than a screen are shown scaled down to
// kMaxSide on their longer side: the picture explains a verdict, and encoding (then
// storing) a full-resolution PNG of every NG frame would cost more than inspecting it.
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace lorsa;

namespace {

constexpr int kMaxSide = 960;

// The frame written as 8-bit BGR into `out` (same size; grey and BGRA are converted).
void put_bgr(const U8View& v, cv::Mat out) {
    for (int r = 0; r < v.rows; ++r) {
        std::uint8_t* o = out.ptr<std::uint8_t>(r);
        for (int c = 0; c < v.cols; ++c, o += 3) {
            const std::uint8_t* p = v.px(r, c);
            if (v.ch < 3) {
                o[0] = o[1] = o[2] = p[0];
            } else {
                o[0] = p[0], o[1] = p[v.chs], o[2] = p[2 * v.chs];
            }
        }
    }
}

cv::Scalar lab_to_bgr(const Ref& lab) {
    List items = list_of(lab);
    if (items.size() != 3) throw py::value_error("render_overlay: a colour is three numbers L, a, b");
    cv::Mat px(1, 1, CV_32FC3);
    px.at<cv::Vec3f>(0, 0) = cv::Vec3f(static_cast<float>(items.at(0).as_float()), static_cast<float>(items.at(1).as_float()),
                                       static_cast<float>(items.at(2).as_float()));
    cv::Mat bgr;
    cv::cvtColor(px, bgr, cv::COLOR_Lab2BGR);
    const cv::Vec3f b = bgr.at<cv::Vec3f>(0, 0);
    return cv::Scalar(cv::saturate_cast<std::uint8_t>(b[0] * 255.0f), cv::saturate_cast<std::uint8_t>(b[1] * 255.0f),
                      cv::saturate_cast<std::uint8_t>(b[2] * 255.0f));
}

// The picture as a BGR canvas.
cv::Mat render_canvas(const Ref& image, const Ref& reference, const Ref& measured, const Ref& delta_e,
                      const Ref& tolerance, const Ref& passed) {
    U8View v;
    if (!u8_view(image, v, "render_overlay")) {
        if (!is_ndarray(image)) throw py::type_error("render_overlay: expected a numpy array, got " + type_name(image));
        throw py::value_error("render_overlay: expected an 8-bit BGR or grey image");
    }
    if (v.rows == 0 || v.cols == 0) throw py::value_error("render_overlay: empty image");
    const cv::Scalar ref_c = lab_to_bgr(reference), meas_c = lab_to_bgr(measured);
    const double de = delta_e.as_float(), tol = tolerance.as_float();
    const bool ok = passed.truth();

    char text[96];
    std::snprintf(text, sizeof text, "dE %.2f %s %.2f  %s", de, ok ? "<=" : ">", tol, ok ? "OK" : "NG");

    cv::Mat canvas;
    {
        GilRelease nogil;
        const double f = std::min(1.0, static_cast<double>(kMaxSide) / std::max(v.cols, v.rows));
        const int fw = f < 1.0 ? std::max(1, static_cast<int>(std::lround(v.cols * f))) : v.cols;
        const int fh = f < 1.0 ? std::max(1, static_cast<int>(std::lround(v.rows * f))) : v.rows;
        const int W = std::max(fw, 320);
        const double s = std::max(1.0, W / 640.0);
        const int bh = static_cast<int>(std::lround(48 * s));
        const int pad = static_cast<int>(std::lround(8 * s));
        canvas = cv::Mat(fh + bh, W, CV_8UC3, cv::Scalar(32, 32, 32));
        if (f < 1.0) {
            // a packed BGR frame is scaled straight from the caller's memory; others are
            // made BGR first
            cv::Mat full;
            if (v.ch == 3 && v.packed_rows() && v.rs > 0) {
                full = cv::Mat(v.rows, v.cols, CV_8UC3, const_cast<std::uint8_t*>(v.data), static_cast<size_t>(v.rs));
            } else {
                full.create(v.rows, v.cols, CV_8UC3);
                put_bgr(v, full);
            }
            // Area scaling by a whole factor k first (OpenCV's fast path: each output pixel the
            // mean of a k x k block; the last k - 1 rows or columns at most are left out), then
            // bilinear by what remains (at least a half). The general area scaling costs a float
            // sum per source pixel and channel: on a 5 MP frame, more than the inspection.
            const cv::Mat shown = canvas(cv::Rect(0, bh, fw, fh));
            const int k = static_cast<int>(1.0 / f);
            const cv::Size blocks(v.cols / std::max(k, 1), v.rows / std::max(k, 1));
            if (k >= 2 && blocks.width >= fw && blocks.height >= fh) {
                const cv::Mat whole = full(cv::Rect(0, 0, blocks.width * k, blocks.height * k));
                if (blocks == shown.size()) {
                    cv::resize(whole, shown, blocks, 0, 0, cv::INTER_AREA);
                } else {
                    cv::Mat reduced;
                    cv::resize(whole, reduced, blocks, 0, 0, cv::INTER_AREA);
                    cv::resize(reduced, shown, shown.size(), 0, 0, cv::INTER_LINEAR);
                }
            } else {
                cv::resize(full, shown, shown.size(), 0, 0, cv::INTER_AREA);
            }
        } else {
            put_bgr(v, canvas(cv::Rect(0, bh, v.cols, v.rows)));
        }

        const int sw = bh - 2 * pad;
        cv::rectangle(canvas, cv::Rect(pad, pad, sw, sw), ref_c, cv::FILLED);
        cv::rectangle(canvas, cv::Rect(2 * pad + sw, pad, sw, sw), meas_c, cv::FILLED);
        const cv::Scalar verdict_c = ok ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 0, 230);
        cv::putText(canvas, text, cv::Point(3 * pad + 2 * sw, bh - pad - static_cast<int>(std::lround(6 * s))),
                    cv::FONT_HERSHEY_SIMPLEX, 0.6 * s, verdict_c, std::max(1, static_cast<int>(std::lround(1.5 * s))),
                    cv::LINE_AA);
        const int t = std::max(2, static_cast<int>(std::lround(3 * s)));
        cv::rectangle(canvas, cv::Rect(0, 0, canvas.cols, canvas.rows), verdict_c, t);
    }
    return canvas;
}

Ref render_overlay(const Ref& image, const Ref& reference, const Ref& measured, const Ref& delta_e,
                          const Ref& tolerance, const Ref& passed) {
    cv::Mat canvas = render_canvas(image, reference, measured, delta_e, tolerance, passed);
    // The encoder is looked up live (it may be patched) and called exit-safe: overlays are
    // rendered on the run's inspection threads.
    return self_module("lorsa.utils.imaging").method("encode_png_b64", to_array(std::move(canvas)));
}

}  // namespace

PYBIND11_MODULE(overlay, m) {
    m.doc() = "Overlay picture of a colour judgement, as PNG base64 text";
    m.def("render_overlay", &render_overlay, py::arg("image"), py::arg("reference"), py::arg("measured"),
          py::arg("delta_e"), py::arg("tolerance"), py::arg("passed"),
          "The frame under a banner with reference and measured swatches, ΔE against the tolerance and an "
          "OK/NG frame colour, as PNG base64 text. reference and measured are L, a, b triples; image an\n"
          "8-bit BGR or grey frame (TypeError when no numpy array, ValueError when empty or of another type).");
    m.def(
        "render_picture",
        [](const Ref& image, const Ref& reference, const Ref& measured, const Ref& delta_e, const Ref& tolerance,
           const Ref& passed) {
            return to_array(render_canvas(image, reference, measured, delta_e, tolerance, passed));
        },
        py::arg("image"), py::arg("reference"), py::arg("measured"), py::arg("delta_e"), py::arg("tolerance"),
        py::arg("passed"),
        "The same picture as render_overlay, as an 8-bit BGR array (no PNG made).");
}
