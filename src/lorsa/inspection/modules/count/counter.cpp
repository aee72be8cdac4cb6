// Blob counter: binarise (Otsu, by polarity), open with the 3 x 3 cross, label the
// 8-connected components and keep those within an area range.
//
// 8-bit frames take a native path whose components come from run-length labelling: the
// same components, statistics and order (ascending label of OpenCV's block-based
// labelling, i.e. by the first 2 x 2 block a component touches in raster order) without
// writing a label image. Other element types go through OpenCV's Python binding, so its
// own errors reach the caller unchanged.
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.count.counter";
constexpr double kDefaultMinFrac = 0.001;
constexpr double kDefaultMaxFrac = 0.5;

enum class Polarity { Auto, Light, Dark };

struct Blob {
    Ref area, bbox, centroid;
};

// The Blob class (registered with pybind11, which keeps it for the life of the process).
PyObject* g_blob_type = nullptr;

// ---------------------------------------------------------------------------------------
// Binarisation

Polarity polarity_of(const Ref& polarity) {
    std::string p = "auto";
    if (!polarity.is_none() && !(polarity.is_str() && polarity.len() == 0)) {
        p = polarity.method("lower").str();
    }
    if (p == "light") return Polarity::Light;
    if (p == "dark") return Polarity::Dark;
    return Polarity::Auto;
}

// gray: 8-bit single channel. Runs without the GIL.
cv::Mat binarize_u8(const cv::Mat& gray, Polarity p) {
    cv::Mat bw;
    const int type = p == Polarity::Dark ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY;
    cv::threshold(gray, bw, 0, 255, type | cv::THRESH_OTSU);
    if (p == Polarity::Auto) {
        const long long fg = cv::countNonZero(bw);
        if (2 * fg > static_cast<long long>(bw.total())) cv::bitwise_not(bw, bw);
    }
    return bw;
}

// ---------------------------------------------------------------------------------------
// Run-length labelling

struct Run {
    int y, x0, x1;  // pixels x0 .. x1 - 1 of row y
};

struct Comp {
    long long area = 0, sx = 0, sy = 0;
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    std::uint64_t key = UINT64_MAX;  // first 2 x 2 block touched, raster order
};

int find(std::vector<int>& p, int i) {
    while (p[i] != i) {
        p[i] = p[p[i]];
        i = p[i];
    }
    return i;
}

void unite(std::vector<int>& p, int a, int b) {
    a = find(p, a), b = find(p, b);
    if (a == b) return;
    if (a < b) p[b] = a;
    else p[a] = b;
}

void row_runs(const std::uint8_t* row, int cols, int y, std::vector<Run>& out) {
    int x = 0;
    while (x < cols) {
        // skip background eight bytes at a time
        while (x + 8 <= cols) {
            std::uint64_t w;
            std::memcpy(&w, row + x, 8);
            if (w != 0) break;
            x += 8;
        }
        while (x < cols && row[x] == 0) ++x;
        if (x >= cols) break;
        const int x0 = x;
        while (x + 8 <= cols) {
            std::uint64_t w;
            std::memcpy(&w, row + x, 8);
            if (w != ~std::uint64_t{0}) break;
            x += 8;
        }
        while (x < cols && row[x] != 0) ++x;
        out.push_back({y, x0, x});
    }
}


// Components of a 0/255 mask with 8-connectivity, in OpenCV's label order.
std::vector<Comp> components(const cv::Mat& bw) {
    const int rows = bw.rows, cols = bw.cols;
    std::vector<std::vector<Run>> per_row(rows);
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) row_runs(bw.ptr<std::uint8_t>(y), cols, y, per_row[y]);
    });
    std::vector<Run> runs;
    std::vector<int> row_start(rows + 1, 0);
    for (int y = 0; y < rows; ++y) {
        row_start[y] = static_cast<int>(runs.size());
        runs.insert(runs.end(), per_row[y].begin(), per_row[y].end());
    }
    row_start[rows] = static_cast<int>(runs.size());
    per_row = {};

    std::vector<int> parent(runs.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (int y = 1; y < rows; ++y) {
        int i = row_start[y - 1];
        const int iend = row_start[y];
        for (int j = row_start[y]; j < row_start[y + 1]; ++j) {
            const Run& b = runs[j];
            // runs above that end before b's reach can never touch a later run of this row
            while (i < iend && runs[i].x1 < b.x0) ++i;
            for (int k = i; k < iend && runs[k].x0 <= b.x1; ++k) unite(parent, k, j);
        }
    }

    std::vector<int> comp_of(runs.size(), -1);
    std::vector<Comp> comps;
    for (size_t r = 0; r < runs.size(); ++r) {
        const int root = find(parent, static_cast<int>(r));
        if (comp_of[root] < 0) {
            comp_of[root] = static_cast<int>(comps.size());
            comps.emplace_back();
        }
        Comp& c = comps[comp_of[root]];
        const Run& u = runs[r];
        const long long len = u.x1 - u.x0;
        c.area += len;
        c.sx += len * (u.x0 + u.x1 - 1) / 2;
        c.sy += len * u.y;
        c.x0 = std::min(c.x0, u.x0);
        c.x1 = std::max(c.x1, u.x1 - 1);
        c.y0 = std::min(c.y0, u.y);
        c.y1 = std::max(c.y1, u.y);
        c.key = std::min(c.key, (static_cast<std::uint64_t>(u.y >> 1) << 32) | static_cast<std::uint32_t>(u.x0 >> 1));
    }
    std::sort(comps.begin(), comps.end(), [](const Comp& a, const Comp& b) { return a.key < b.key; });
    return comps;
}

// A frame may hold millions of components: the loops over them answer Ctrl+C, and blobs
// are built directly rather than by a keyword call of the class.
constexpr long long kSignalEvery = 4096;

void poll_signals(long long i) {
    if (i % kSignalEvery == 0) check_interrupts();
}

Ref make_blob(long long area, int x, int y, int w, int h, long long cx, long long cy) {
    return to_python(Blob{to_python(area), tuple_of(x, y, w, h), tuple_of(cx, cy)});
}

// ---------------------------------------------------------------------------------------
// Module functions

// OpenCV's binding reads a dimension beyond a C int as a smaller one (or a negative one)
// and crashes on it: every array goes through the shared layout check before it is handed over.
void check_view(const Ref& image, const char* who) {
    if (is_ndarray(image)) check_layout(Array(image), who);
}

Ref to_gray(const Ref& image) {
    if (is_ndarray(image) && Array(image).ndim() == 3) {
        check_view(image, "_to_gray");
        Ref cv2 = self_module("cv2");  // a first import runs Python code
        return cv2.method("cvtColor", image, cv2.getattr("COLOR_BGR2GRAY"));
    }
    return image;
}

Ref binarize(const Ref& gray, const Ref& polarity) {
    check_view(gray, "_binarize");
    const Polarity p = polarity_of(polarity);
    Ref cv2 = self_module("cv2");  // a first import runs Python code
    const int type = p == Polarity::Dark ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY;
    Ref bw = cv2.method("threshold", gray, 0, 255, type | cv::THRESH_OTSU).item(1);
    if (p == Polarity::Auto) {
        Ref np = self_module("numpy");
        const double fg = np.method("count_nonzero", bw).as_float();
        const double total = bw.getattr("size").as_float();
        if (fg / total > 0.5) bw = cv2.method("bitwise_not", bw);
    }
    return bw;
}

// Any layout or element type: the steps through OpenCV's Python binding.
List detect_generic(const Ref& image, const Ref& polarity, double min_area_frac, double max_area_frac) {
    check_view(image, "detect_blobs");
    Ref cv2 = self_module("cv2");  // a first import runs Python code
    Ref gray = to_gray(image);
    gray = cv2.method("GaussianBlur", gray, tuple_of(5, 5), 0);
    Ref bw = binarize(gray, polarity);
    Ref kernel = cv2.method("getStructuringElement", cv2.getattr("MORPH_ELLIPSE"), tuple_of(3, 3));
    bw = cv2.method("morphologyEx", bw, cv2.getattr("MORPH_OPEN"), kernel, py::arg("iterations") = 1);
    const Array garr(gray);
    const double total = static_cast<double>(garr.shape(0)) * static_cast<double>(garr.shape(1));
    const double min_area = std::max(min_area_frac * total, 1.0);
    const double max_area = max_area_frac * total;
    const Tuple cc = as_tuple(cv2.method("connectedComponentsWithStats", bw, py::arg("connectivity") = 8));
    const long long n = cc.at(0).as_int();
    Ref stats = cc.at(2), cents = cc.at(3);
    List out = new_list();
    for (long long i = 1; i < n; ++i) {
        poll_signals(i);
        Ref row = stats.item(i);
        const long long area = row.item(static_cast<long long>(cv::CC_STAT_AREA)).as_int();
        if (area < min_area || area > max_area) continue;
        Ref c = cents.item(i);
        out.append(make_blob(area, static_cast<int>(row.item(0LL).as_int()), static_cast<int>(row.item(1LL).as_int()),
                             static_cast<int>(row.item(2LL).as_int()), static_cast<int>(row.item(3LL).as_int()),
                             c.item(0LL).as_int(), c.item(1LL).as_int()));
    }
    return out;
}

List detect_blobs(const Ref& image, const Ref& polarity, double min_area_frac, double max_area_frac) {
    U8View v;
    const bool native = u8_view(image, v, "detect_blobs") && (v.ch == 1 || v.ch == 3 || v.ch == 4) &&
                        !(v.ch == 1 && Array(image).ndim() == 3) &&
                        v.packed_rows() && v.rs > 0 && v.rows > 0 && v.cols > 0;
    if (!native) return detect_generic(image, polarity, min_area_frac, max_area_frac);

    const Polarity p = polarity_of(polarity);
    const double total = static_cast<double>(v.rows) * static_cast<double>(v.cols);
    const double min_area = std::max(min_area_frac * total, 1.0);
    const double max_area = max_area_frac * total;

    std::vector<Comp> comps;
    run_cv([&] {
        const cv::Mat src(v.rows, v.cols, CV_8UC(v.ch), const_cast<std::uint8_t*>(v.data), static_cast<size_t>(v.rs));
        cv::Mat gray;
        if (v.ch == 1) gray = src;
        else cv::cvtColor(src, gray, v.ch == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        cv::Mat blur;
        cv::GaussianBlur(gray, blur, cv::Size(5, 5), 0);
        cv::Mat bw = binarize_u8(blur, p);
        cv::morphologyEx(bw, bw, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
        comps = components(bw);
    });
    List out = new_list();
    long long i = 0;
    for (const Comp& c : comps) {
        poll_signals(++i);
        const double area = static_cast<double>(c.area);
        if (area < min_area || area > max_area) continue;
        const auto cx = static_cast<long long>(static_cast<double>(c.sx) / area);
        const auto cy = static_cast<long long>(static_cast<double>(c.sy) / area);
        out.append(make_blob(c.area, c.x0, c.y0, c.x1 - c.x0 + 1, c.y1 - c.y0 + 1, cx, cy));
    }
    return out;
}

Int count_objects(const Ref& image, const Dict& kwargs) {
    Ref fn = self_module(kModule).getattr("detect_blobs");  // live: it may be patched
    Ref blobs = call_exit_safe(fn, tuple_of(image), kwargs);
    const std::size_t n = blobs.len();
    blobs.reset();  // a patched counter's result: its finaliser may be Python code
    return Int(to_python(n));
}

}  // namespace

PYBIND11_MODULE(counter, m) {
    m.doc() = "Blob counter: Otsu binarisation by polarity, 3 x 3 opening, 8-connected components by area range";
    import_required("numpy", "numpy");
    import_required("cv2", "opencv-python-headless");
    set_attr(m, "DEFAULT_MIN_AREA_FRAC", to_python(kDefaultMinFrac));
    set_attr(m, "DEFAULT_MAX_AREA_FRAC", to_python(kDefaultMaxFrac));

    py::class_<Blob> blob(m, "Blob", py::dynamic_attr(),
                          "One detected blob: area (pixels), bbox (x, y, w, h) and centroid (cx, cy).");
    g_blob_type = Ref(blob).into_raw();  // kept, as pybind11 keeps the class
    blob.def(py::init([](Ref area, Ref bbox, Ref centroid) {
                 return Blob{std::move(area), std::move(bbox), std::move(centroid)};
             }),
             py::arg("area"), py::arg("bbox"), py::arg("centroid"), "A blob record from its three fields.")
        .def_readwrite("area", &Blob::area, "Number of pixels of the blob.")
        .def_readwrite("bbox", &Blob::bbox, "Bounding box (x, y, w, h) in pixels, left top corner first.")
        .def_readwrite("centroid", &Blob::centroid, "Centre of mass (cx, cy) in whole pixels, truncated.")
        .def("__eq__",
             [](const Blob& a, const Ref& o) -> Ref {
                 if (!is_instance(o, Ref::borrow(g_blob_type))) return Ref::borrow(Py_NotImplemented);
                 const Blob& b = o.to<const Blob&>();
                 return tuple_of(a.area, a.bbox, a.centroid).method("__eq__", tuple_of(b.area, b.bbox, b.centroid));
             })
        .def("__repr__", [](const Blob& b) {
            return "Blob(area=" + py_repr(b.area) + ", bbox=" + py_repr(b.bbox) + ", centroid=" + py_repr(b.centroid) + ")";
        });

    m.def("detect_blobs", &detect_blobs, py::arg("image"), py::arg("polarity") = "auto",
          py::arg("min_area_frac") = kDefaultMinFrac, py::arg("max_area_frac") = kDefaultMaxFrac,
          "Blobs of an 8-bit BGR or grey image whose area lies within the fractions of the image area,\n"
          "in label order (an image without objects gives an empty list). polarity: \"dark\" for objects\n"
          "darker than the background, \"light\" for lighter ones, anything else (\"auto\") takes the\n"
          "minority side of Otsu's threshold as the objects. Other element types and layouts go through\n"
          "OpenCV-Python (its cv2.error reaches the caller); an array with a dimension beyond a C int, or\n"
          "whose elements overlap in memory, is a ValueError.");
    m.def("count_objects", kwargs_only<Ref>(count_objects), py::arg("image"),
          "Number of blobs detect_blobs finds; further options are passed to it by name.");
    m.def("_to_gray", &to_gray, py::arg("image"), "BGR to grey for a 3-D image; any other image unchanged. A 3-D array that OpenCV cannot\n"
          "address (a dimension beyond a C int, overlapping elements) is a ValueError.");
    m.def("_binarize", &binarize, py::arg("gray"), py::arg("polarity"),
          "The 0/255 mask of an 8-bit grey image by Otsu's threshold and the polarity. An array that\n"
          "OpenCV cannot address (a dimension beyond a C int, overlapping elements) is a ValueError.");
}
