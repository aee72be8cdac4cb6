// Heat map of the crane inspector's per-pixel anomaly probabilities over the inspected
// image. Their level differs from product to product and model to model, so the colours
// are scaled by the map's own minimum and maximum rather than by a threshold.
#include "lorsa/inspection/modules/anomaly/heat_blend.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <limits>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.crane.overlay";
constexpr const char* kWho = "render_overlay";

py::object render_overlay(py::handle image, py::handle amap, py::object sigma) {
    py::array img_keep;
    const cv::Mat img = heat::image_in(image, kWho, img_keep);
    heat::map_checks(amap, kWho);
    py::module_ np = py::module_::import("numpy");
    // always a new float32 array
    py::object a = np.attr("array")(amap, py::arg("dtype") = "float32", py::arg("copy") = true);

    // The comparison is not covered by the smoothing's fallback: a sigma that cannot be
    // compared with 0 is the caller's error.
    if (!sigma.is_none() && sigma > py::int_(0)) {
        try {
            py::object gaussian_filter = py::module_::import("scipy.ndimage").attr("gaussian_filter");
            a = gaussian_filter(a, py::arg("sigma") = sigma);
        } catch (py::error_already_set& e) {
            // Without SciPy, or when the filter refuses sigma, the map is drawn unsmoothed.
            if (!is_ordinary(e)) throw;
        }
    }
    py::array a_keep = np.attr("ascontiguousarray")(a, py::arg("dtype") = "float32");
    const cv::Mat m = mat_view(a_keep, kWho);

    cv::Mat pic_view;
    py::array picture = new_image(img.rows, img.cols, 3, CV_8U, pic_view, true);
    try {
        GilRelease nogil;
        cv::Mat resized;
        cv::resize(m, resized, cv::Size(img.cols, img.rows), 0, 0, cv::INTER_LINEAR);
        float lo = std::numeric_limits<float>::infinity();
        float hi = -lo;
        for (int y = 0; y < resized.rows; ++y) {
            const float* p = resized.ptr<float>(y);
            for (int x = 0; x < resized.cols; ++x) {
                lo = std::min(lo, p[x]);
                hi = std::max(hi, p[x]);
            }
        }
        // (a - min) / (max - min + 1e-8), all in float32 as NumPy computes it
        const float den = (hi - lo) + 1e-8f;
        heat::compose(img, resized, pic_view, [lo, den](const uint8_t* r, int x) {
            const float v = (reinterpret_cast<const float*>(r)[x] - lo) / den;
            return heat::to_u8<float>(v * 255.0f);
        });
    } catch (const cv::Exception& e) {
        raise_cv_error(e);
    }
    return heat::encode(kModule, picture);
}

}  // namespace

PYBIND11_MODULE(overlay, m, py::mod_gil_not_used()) {
    m.doc() = "Min-max scaled heat-map overlay of per-pixel anomaly probabilities";
    m.attr("encode_png_b64") = py::module_::import("lorsa.utils.imaging").attr("encode_png_b64");
    m.def("render_overlay", &render_overlay, py::arg("image"), py::arg("amap"), py::arg("sigma") = 4.0,
          "Blend the probability map over image (8-bit BGR or grey) as a JET heat map scaled by the\n"
          "map's own minimum and maximum, after a Gaussian smoothing of sigma map pixels when sigma > 0\n"
          "(skipped when SciPy is missing); returns PNG as base64 text.");
}
