// Heat map of the crane inspector's per-pixel anomaly probabilities over the inspected
// image. Their level differs from product to product and model to model, so the colours
// are scaled by the map's own minimum and maximum rather than by a threshold.
#include "lorsa/_native/heat_blend.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.crane.overlay";
constexpr const char* kWho = "render_overlay";

// heat = (a - lo) / den * 255 truncated, in float32 as NumPy computes it.
__attribute__((target_clones("avx2", "default")))
void heat_row(const float* __restrict a, int cols, uint8_t* __restrict heat, float lo, float den) {
    const heat::v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const heat::v8f l = zero + lo, d = zero + den, scale = zero + 255.0f;
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        heat::v8f v;
        std::memcpy(&v, a + x, sizeof(v));
        heat::to_u8x8((v - l) / d * scale, heat + x);
    }
    for (; x < cols; ++x) heat[x] = heat::to_u8<float>((a[x] - lo) / den * 255.0f);
}

// Smallest and largest value of 8 float32 lanes' worth of cells at a time.
__attribute__((target_clones("avx2", "default")))
void row_min_max(const float* __restrict a, int cols, float& lo, float& hi) {
    heat::v8f vl, vh;
    int x = 0;
    if (cols >= 8) {
        std::memcpy(&vl, a, sizeof(vl));
        vh = vl;
        for (x = 8; x + 8 <= cols; x += 8) {
            heat::v8f v;
            std::memcpy(&v, a + x, sizeof(v));
            vl = v < vl ? v : vl;
            vh = v > vh ? v : vh;
        }
        for (int k = 0; k < 8; ++k) {
            lo = std::min(lo, vl[k]);
            hi = std::max(hi, vh[k]);
        }
    }
    for (; x < cols; ++x) {
        lo = std::min(lo, a[x]);
        hi = std::max(hi, a[x]);
    }
}

// Minimum and maximum over the whole map, in row stripes on OpenCV's threads. `row(source,
// y)` gives row y of the map; `make_source()` gives each stripe its own source.
template <class MakeSource, class Row>
void min_max_rows(int rows, MakeSource make_source, Row row, float& lo, float& hi) {
    const int stripes = std::max(1, std::min(rows, 64));
    std::vector<float> los(stripes, std::numeric_limits<float>::infinity());
    std::vector<float> his(stripes, -std::numeric_limits<float>::infinity());
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
        auto source = make_source();
        for (int s = r.start; s < r.end; ++s) {
            const int y0 = static_cast<int>(static_cast<int64_t>(rows) * s / stripes);
            const int y1 = static_cast<int>(static_cast<int64_t>(rows) * (s + 1) / stripes);
            for (int y = y0; y < y1; ++y) {
                const auto [a, cols] = row(source, y);
                row_min_max(a, cols, los[s], his[s]);
            }
        }
    });
    lo = *std::min_element(los.begin(), los.end());
    hi = *std::max_element(his.begin(), his.end());
}

// (a - min) / (max - min + 1e-8), all in float32 as NumPy computes it
inline float span(float lo, float hi) { return (hi - lo) + 1e-8f; }

// A map of the frame's size (or one that OpenCV resizes by area averaging): resized whole
// first when needed, then scanned and drawn.
void draw_whole(const cv::Mat& img, const cv::Mat& m, cv::Mat& pic) {
    const cv::Mat resized = heat::resized_to(m, img.size());
    float lo = 0.0f, hi = 0.0f;
    min_max_rows(
        resized.rows, [] { return 0; },
        [&](int, int y) { return std::pair<const float*, int>(resized.ptr<float>(y), resized.cols); }, lo, hi);
    const float den = span(lo, hi);
    heat::compose(img, resized, pic, [lo, den](const uint8_t* r, int cols, uint8_t* h) {
        heat_row(reinterpret_cast<const float*>(r), cols, h, lo, den);
    });
}

// A smaller (patch-grid) map: the frame-sized map is never stored; its rows are made twice,
// once for the minimum and maximum and once while drawing (cheap next to storing it).
void draw_resizing(const cv::Mat& img, const cv::Mat& m, cv::Mat& pic) {
    const heat::LinearPlan plan = heat::linear_plan(m.size(), img.size());
    float lo = 0.0f, hi = 0.0f;
    min_max_rows(
        img.rows, [&] { return heat::LinearRows<float>(plan, m); },
        [](heat::LinearRows<float>& rows, int y) {
            return std::pair<const float*, int>(rows.row(y), static_cast<int>(rows.width()));
        },
        lo, hi);
    const float den = span(lo, hi);
    heat::compose_rows(img, pic, [&] {
        return [rows = heat::LinearRows<float>(plan, m), lo, den](int y, uint8_t* h) mutable {
            heat_row(rows.row(y), static_cast<int>(rows.width()), h, lo, den);
        };
    });
}

Ref render_overlay(const Ref& image, const Ref& amap, const Ref& sigma) {
    Array img_keep;
    const cv::Mat img = anomaly::image_in(image, kWho, img_keep);
    heat::map_checks(amap, kWho);
    Ref np = self_module("numpy");
    // The map as float32. Nothing below writes into it (the filter returns a new array), so
    // a float32 map is read where it is rather than copied first.
    Ref a = np.method("asarray", amap, py::arg("dtype") = "float32");

    // The comparison is not covered by the smoothing's fallback: a sigma that cannot be
    // compared with 0 is the caller's error.
    if (!sigma.is_none() && sigma.compare(Py_GT, to_python(0))) {
        auto err = caught<PyError>([&] {
            Ref gaussian_filter = self_module("scipy.ndimage").getattr("gaussian_filter");
            a = gaussian_filter(a, py::arg("sigma") = sigma);
        });
        // Without SciPy, or when the filter refuses sigma, the map is drawn unsmoothed.
        if (err && !is_ordinary(*err)) throw *err;
    }
    Array a_keep(np.method("ascontiguousarray", a, py::arg("dtype") = "float32"));
    const cv::Mat m = mat_view(a_keep, kWho);

    cv::Mat pic_view;
    Array picture = new_image(img.rows, img.cols, 3, CV_8U, pic_view, true);
    run_cv([&] {
        if (heat::plain_linear(m.size(), img.size())) {
            draw_resizing(img, m, pic_view);
        } else {
            draw_whole(img, m, pic_view);
        }
    });
    return heat::encode(kModule, picture);
}

}  // namespace

PYBIND11_MODULE(overlay, m) {
    m.doc() = "Min-max scaled heat-map overlay of per-pixel anomaly probabilities";
    set_attr(m, "encode_png_b64", import_module("lorsa.utils.imaging").getattr("encode_png_b64"));
    m.def("render_overlay", &render_overlay, py::arg("image"), py::arg("amap"), py::arg("sigma") = 4.0,
          "Blend the probability map over image (8-bit BGR or grey) as a JET heat map scaled by the\n"
          "map's own minimum and maximum, after a Gaussian smoothing of sigma map pixels when sigma > 0\n"
          "(skipped when SciPy is missing); returns PNG as base64 text. amap is a non-empty 2-D array of\n"
          "any size (resized to the image). TypeError when image or amap is no numpy array, ValueError\n"
          "for a bad shape or element type.");
}
