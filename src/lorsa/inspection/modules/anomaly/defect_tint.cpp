// Threshold-scaled anomaly heat map over the inspected image: scores are divided by twice
// the inspection threshold, so the threshold sits in the middle of the JET scale and
// regions scoring above it show red.
#include "lorsa/_native/heat_blend.hpp"

#include <opencv2/imgproc.hpp>

#include <cstring>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.anomaly.defect_tint";
constexpr const char* kWho = "render_overlay";

// norm = clip(map / denom, 0, 1); heat = norm * 255 truncated, in the map's arithmetic F.
template <class T, class F>
__attribute__((target_clones("avx2", "default")))
void heat_row(const uint8_t* row, int cols, uint8_t* __restrict heat, F denom) {
    const T* __restrict a = reinterpret_cast<const T*>(row);
    for (int x = 0; x < cols; ++x) {
        F v = static_cast<F>(a[x]) / denom;
        v = v < F(0) ? F(0) : v;
        v = v > F(1) ? F(1) : v;
        heat[x] = heat::to_u8<F>(v * F(255));
    }
}

// The usual case, a float32 map: 8 cells at a time, the same float32 operations.
template <>
__attribute__((target_clones("avx2", "default")))
void heat_row<float, float>(const uint8_t* row, int cols, uint8_t* __restrict heat, float denom) {
    const float* __restrict a = reinterpret_cast<const float*>(row);
    const heat::v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const heat::v8f one = zero + 1.0f, d = zero + denom, scale = zero + 255.0f;
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        heat::v8f v;
        std::memcpy(&v, a + x, sizeof(v));
        v = v / d;
        v = v < zero ? zero : v;
        v = v > one ? one : v;
        heat::to_u8x8(v * scale, heat + x);
    }
    for (; x < cols; ++x) {
        float v = a[x] / denom;
        v = v < 0.0f ? 0.0f : v;
        v = v > 1.0f ? 1.0f : v;
        heat[x] = heat::to_u8<float>(v * 255.0f);
    }
}

// A float16 map divided by a plain number stays float16 in NumPy: every operation is done
// in float32 and rounded back to float16, which is what this does.
inline float to_half(float v) { return static_cast<float>(cv::float16_t(v)); }

__attribute__((target_clones("avx2", "default")))
void heat_row_half(const uint8_t* row, int cols, uint8_t* __restrict heat, float denom) {
    const cv::float16_t* __restrict a = reinterpret_cast<const cv::float16_t*>(row);
    for (int x = 0; x < cols; ++x) {
        float v = to_half(static_cast<float>(a[x]) / denom);
        v = v < 0.0f ? 0.0f : v;
        v = v > 1.0f ? 1.0f : v;
        heat[x] = heat::to_u8<float>(to_half(v * 255.0f));
    }
}

template <class F>
void compose_as(const cv::Mat& base, const cv::Mat& resized, cv::Mat& out, F denom) {
    auto with = [&](auto tag) {
        using T = decltype(tag);
        heat::compose(base, resized, out,
                      [denom](const uint8_t* r, int cols, uint8_t* h) { heat_row<T, F>(r, cols, h, denom); });
    };
    switch (resized.depth()) {
        case CV_8U: with(uint8_t{}); break;
        case CV_8S: with(int8_t{}); break;
        case CV_16U: with(uint16_t{}); break;
        case CV_16S: with(int16_t{}); break;
        case CV_32S: with(int32_t{}); break;
        case CV_16F: with(cv::float16_t{}); break;
        case CV_32F: with(float{}); break;
        case CV_64F: with(double{}); break;
        default: CV_Error(cv::Error::StsUnsupportedFormat, "render_overlay: unsupported map element type");
    }
}

// A float or double map of another size: resized row by row inside the blending pass.
template <class T, class F>
void compose_resizing(const cv::Mat& base, const cv::Mat& m, cv::Mat& out, F denom) {
    const heat::LinearPlan plan = heat::linear_plan(m.size(), base.size());
    heat::compose_rows(base, out, [&] {
        return [rows = heat::LinearRows<T>(plan, m), denom](int y, uint8_t* h) mutable {
            heat_row<T, F>(reinterpret_cast<const uint8_t*>(rows.row(y)), static_cast<int>(rows.width()), h, denom);
        };
    });
}

template <class F>
void render_as(const cv::Mat& base, const cv::Mat& m, cv::Mat& out, F denom) {
    const bool fuse = heat::plain_linear(m.size(), base.size());
    if (fuse && m.depth() == CV_32F) {
        compose_resizing<float, F>(base, m, out, denom);
    } else if (fuse && m.depth() == CV_64F) {
        compose_resizing<double, F>(base, m, out, denom);
    } else {
        compose_as<F>(base, heat::resized_to(m, base.size()), out, denom);
    }
}

Ref render_overlay(const Ref& image, const Ref& amap, const Ref& threshold) {
    Array img_keep, map_keep;
    const cv::Mat img = anomaly::image_in(image, kWho, img_keep);
    heat::map_checks(amap, kWho);
    Ref np = self_module("numpy");
    map_keep = Array(np.method("ascontiguousarray", amap));
    const cv::Mat m = mat_view(map_keep, kWho);

    // max(threshold * 2.0, 1e-6) with Python's own arithmetic and comparison
    Ref twice = py_mul(threshold, to_python(2.0));
    Ref eps = to_python(1e-6);
    Ref denom = eps.compare(Py_GT, twice) ? eps : twice;
    // The element type NumPy gives map / denom: float32 stays float32 for a plain number.
    Ref probe = np.method("zeros", 1, py::arg("dtype") = map_keep.dtype());
    Ref rdt = np.method("true_divide", probe, denom).getattr("dtype");
    const bool single = rdt.equals(np.method("dtype", "float32"));
    const bool half = rdt.equals(np.method("dtype", "float16"));
    const double d = denom.as_float();

    cv::Mat pic_view;
    Array picture = new_image(img.rows, img.cols, 3, CV_8U, pic_view, true);
    run_cv([&] {
        if (half && m.depth() == CV_16F) {
            const cv::Mat resized = heat::resized_to(m, img.size());
            // the divisor as NumPy casts a plain number to float16 (beyond its range: inf)
            const float dh = static_cast<float>(static_cast<_Float16>(d));  // rounded once, from double
            heat::compose(img, resized, pic_view,
                          [dh](const uint8_t* r, int cols, uint8_t* h) { heat_row_half(r, cols, h, dh); });
        } else if (single) {
            render_as<float>(img, m, pic_view, static_cast<float>(d));
        } else {
            render_as<double>(img, m, pic_view, d);
        }
    });
    return heat::encode(kModule, picture);
}

}  // namespace

PYBIND11_MODULE(defect_tint, m) {
    m.doc() = "Anomaly heat-map overlay scaled by the inspection threshold, as PNG base64 text";
    set_attr(m, "encode_png_b64", import_module("lorsa.utils.imaging").getattr("encode_png_b64"));
    m.def("render_overlay", &render_overlay, py::arg("image"), py::arg("amap"), py::arg("threshold"),
          "Blend the anomaly map over image (8-bit BGR or grey) as a JET heat map whose scale runs\n"
          "from 0 (blue) through threshold (middle) to 2 x threshold (red); returns PNG as base64 text.\n"
          "amap is a non-empty 2-D float array of any size (resized to the image). TypeError when image\n"
          "or amap is no numpy array, ValueError for a bad shape or element type.");
}
