// Threshold-scaled anomaly heat map over the inspected image: scores are divided by twice
// the inspection threshold, so the threshold sits in the middle of the JET scale and
// regions scoring above it show red.
#include "lorsa/inspection/modules/anomaly/heat_blend.hpp"

#include <opencv2/imgproc.hpp>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.anomaly.defect_tint";
constexpr const char* kWho = "render_overlay";

template <class T, class F>
uint8_t scaled(const uint8_t* row, int x, F denom) {
    F v = static_cast<F>(reinterpret_cast<const T*>(row)[x]) / denom;
    v = v < F(0) ? F(0) : (v > F(1) ? F(1) : v);
    return heat::to_u8<F>(v * F(255));
}

template <class F>
void compose_as(const cv::Mat& base, const cv::Mat& resized, cv::Mat& out, F denom) {
    switch (resized.depth()) {
        case CV_8U: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<uint8_t, F>(r, x, denom); }); break;
        case CV_8S: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<int8_t, F>(r, x, denom); }); break;
        case CV_16U: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<uint16_t, F>(r, x, denom); }); break;
        case CV_16S: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<int16_t, F>(r, x, denom); }); break;
        case CV_32S: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<int32_t, F>(r, x, denom); }); break;
        case CV_32F: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<float, F>(r, x, denom); }); break;
        default: heat::compose(base, resized, out, [denom](const uint8_t* r, int x) { return scaled<double, F>(r, x, denom); }); break;
    }
}

py::object render_overlay(py::handle image, py::handle amap, py::object threshold) {
    py::array img_keep, map_keep;
    const cv::Mat img = heat::image_in(image, kWho, img_keep);
    heat::map_checks(amap, kWho);
    py::module_ np = py::module_::import("numpy");
    map_keep = np.attr("ascontiguousarray")(amap);
    const cv::Mat m = mat_view(map_keep, kWho);

    // max(threshold * 2.0, 1e-6) with Python's own arithmetic and comparison
    py::object twice = threshold * py::float_(2.0);
    py::object eps = py::float_(1e-6);
    py::object denom = eps > twice ? eps : twice;
    // The element type NumPy gives map / denom: float32 stays float32 for a plain number.
    py::object probe = np.attr("zeros")(1, py::arg("dtype") = map_keep.dtype());
    py::object rdt = np.attr("true_divide")(probe, denom).attr("dtype");
    const bool single = rdt.equal(np.attr("dtype")("float32"));
    const double d = py_float(denom);

    cv::Mat pic_view;
    py::array picture = new_image(img.rows, img.cols, 3, CV_8U, pic_view, true);
    try {
        GilRelease nogil;
        cv::Mat resized;
        cv::resize(m, resized, cv::Size(img.cols, img.rows), 0, 0, cv::INTER_LINEAR);
        if (single) {
            compose_as<float>(img, resized, pic_view, static_cast<float>(d));
        } else {
            compose_as<double>(img, resized, pic_view, d);
        }
    } catch (const cv::Exception& e) {
        raise_cv_error(e);
    }
    return heat::encode(kModule, picture);
}

}  // namespace

PYBIND11_MODULE(defect_tint, m, py::mod_gil_not_used()) {
    m.doc() = "Anomaly heat-map overlay scaled by the inspection threshold";
    m.attr("encode_png_b64") = py::module_::import("lorsa.utils.imaging").attr("encode_png_b64");
    m.def("render_overlay", &render_overlay, py::arg("image"), py::arg("amap"), py::arg("threshold"),
          "Blend the anomaly map over image (8-bit BGR or grey) as a JET heat map whose scale runs\n"
          "from 0 (blue) through threshold (middle) to 2 x threshold (red); returns PNG as base64 text.");
}
