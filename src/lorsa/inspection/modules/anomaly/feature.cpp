// The simple anomaly inspector's feature: a small blurred grey map of fixed size.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

#include <opencv2/imgproc.hpp>

using namespace lorsa;

namespace {

// Checks that the input is an array, has the Python helper to_gray_resized shrink it to grey, then
// blurs that result into a new array. The helper is looked up by name through this module path on
// each call.
constexpr const char* kModule = "lorsa.inspection.modules.anomaly.feature";
constexpr int kFeatureSize = 128;

Array extract_feature(const Ref& image, const Ref& size) {
    if (!is_ndarray(image)) {
        throw py::type_error("extract_feature: image must be a numpy array, got " + type_name(image));
    }
    Array gray(self_module(kModule).method("to_gray_resized", image, py::arg("size") = size));
    const cv::Mat g = mat_view(gray, "extract_feature");
    cv::Mat out_view;
    // Size, channels and depth match g, so GaussianBlur keeps this buffer; on a mismatch it would
    // allocate another and leave the returned array unfilled.
    Array out = new_image(g.rows, g.cols, g.channels(), g.depth(), out_view);
    // Sigma 0 lets OpenCV derive the spread from the kernel size.
    run_cv([&] { cv::GaussianBlur(g, out_view, cv::Size(5, 5), 0); });
    return out;
}

}  // namespace

PYBIND11_MODULE(feature, m) {
    m.doc() = "Grey feature map of the simple anomaly inspector";
    // extract_feature finds the helper under this attribute name, so renaming it breaks every
    // call.
    set_attr(m, "to_gray_resized", import_module("lorsa.utils.imaging").getattr("to_gray_resized"));
    set_attr(m, "FEATURE_SIZE", to_python(kFeatureSize));
    // The default size is fixed here at registration; reassigning FEATURE_SIZE from Python does
    // not change it.
    m.def("extract_feature", &extract_feature, py::arg("image"), py::arg("size") = kFeatureSize,
          "The feature map of an 8-bit BGR or grey image: grey, area-resized to size x size, float32 in\n"
          "0..1, blurred by a 5 x 5 Gaussian. TypeError when image is no numpy array.");
}
