// Image helpers shared by the image-handling modules, so that every one of them decodes,
// PNG-encodes, shrinks and checks images the same way.
//
// Pixel work runs on OpenCV with the GIL released. Input arrays are viewed, not copied,
// whenever OpenCV can address their memory (C-contiguous images and row-strided views
// such as regions of interest); other layouts are made contiguous first, as OpenCV's own
// Python binding does. Failures of OpenCV itself surface as cv2.error.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace lorsa;

namespace {

constexpr const char* kDecodeFailed = "image decode failed: unsupported format or corrupt data";
constexpr const char* kEncodeFailed = "PNG encode failed";
constexpr int kDefaultSize = 256;
constexpr float kScale = 255.0f;
// NumPy's NPY_ARRAY_ALIGNED flag.
constexpr int kAligned = 0x0100;

// An input image for OpenCV. `mat` is a header over the array's own memory when OpenCV
// can address its layout; otherwise over `keep`, a fresh packed array of native byte
// order, into which pack() copies the pixels. pack() needs no GIL, so the copy runs with
// the pixel work, and no Python call is made to copy.
struct ImageIn {
    Array keep;  // the array, or the fresh one; holds `mat`'s memory alive
    cv::Mat mat;
    py::ssize_t ndim = 0;
    // Where pack() copies from: the array's memory, strides of rows, columns and
    // channels, and whether each element's bytes are swapped.
    const char* src = nullptr;
    py::ssize_t strides[3]{0, 0, 0};
    bool swap = false;

    void pack() const {
        if (src == nullptr) {
            return;
        }
        const size_t esz = mat.elemSize1();
        const int ch = mat.channels();
        const bool px_packed = !swap && (ch == 1 || strides[2] == static_cast<py::ssize_t>(esz));
        char* out = reinterpret_cast<char*>(mat.data);
        for (int r = 0; r < mat.rows; ++r) {
            for (int c = 0; c < mat.cols; ++c) {
                const char* px = src + r * strides[0] + c * strides[1];
                if (px_packed) {
                    std::memcpy(out, px, esz * ch);
                    out += esz * ch;
                    continue;
                }
                for (int k = 0; k < ch; ++k, out += esz) {
                    std::memcpy(out, px + k * strides[2], esz);
                    if (swap) {
                        std::reverse(out, out + esz);
                    }
                }
            }
        }
    }
};

ImageIn image_view(const Ref& obj, const char* who) {
    if (!is_ndarray(obj)) {
        throw py::type_error(std::string(who) + ": expected a numpy array, got " + type_name(obj));
    }
    ImageIn in;
    const Array a(obj);
    in.keep = a;
    const int depth = cv_depth_of(a);
    if (depth < 0) {
        throw py::value_error(std::string(who) + ": unsupported dtype " + a.dtype_text());
    }
    const auto nd = a.ndim();
    if (nd < 1 || nd > 3) {
        throw py::value_error(std::string(who) + ": expected an array of 1 to 3 dimensions, got ndim=" +
                              std::to_string(nd));
    }
    in.ndim = nd;
    // A 1-D array is one column, as in OpenCV's binding; a third axis holds the channels.
    const py::ssize_t rows = a.shape(0);
    const py::ssize_t cols = nd >= 2 ? a.shape(1) : 1;
    const py::ssize_t ch = nd == 3 ? a.shape(2) : 1;
    if (ch < 1 || ch > CV_CN_MAX) {
        throw py::value_error(std::string(who) + ": unsupported channel count " + std::to_string(ch));
    }
    check_layout(a, who);
    const int type = CV_MAKETYPE(depth, static_cast<int>(ch));
    if (rows == 0 || cols == 0) {
        // OpenCV reports the empty image itself; no data pointer is needed for that.
        in.mat = cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type);
        return in;
    }

    const py::ssize_t esz = a.itemsize();
    const py::ssize_t st[3] = {a.strides(0), nd >= 2 ? a.strides(1) : 0, nd == 3 ? a.strides(2) : 0};
    const bool native = a.dtype().getattr("isnative").to<bool>();
    const bool aligned = (a.flags() & kAligned) != 0;
    // Pixels of one row must be packed; rows may lie any (positive) distance apart.
    const bool packed_rows = (cols == 1 || st[1] == ch * esz) && (ch == 1 || st[2] == esz);
    const py::ssize_t min_step = cols * ch * esz;
    const bool addressable = rows == 1 || (st[0] >= min_step && st[0] % esz == 0);
    if (native && aligned && packed_rows && addressable) {
        in.mat = cv::Mat(static_cast<int>(rows), static_cast<int>(cols), type, const_cast<void*>(a.data()),
                         static_cast<size_t>(rows == 1 ? min_step : st[0]));
        return in;
    }
    in.src = static_cast<const char*>(a.data());
    std::copy(st, st + 3, in.strides);
    in.swap = !native && esz > 1;
    // Only its memory is used: an array of the same element size in native order, and
    // `mat` over it.
    in.keep = new_image(static_cast<int>(rows), static_cast<int>(cols), static_cast<int>(ch), depth, in.mat, nd == 3);
    return in;
}

Array decode_image(const Ref& buf) {
    // numpy's own view of any bytes-like object, so odd buffers fail as they do in NumPy.
    const Array bytes(self_module("numpy").method("frombuffer", buf, py::arg("dtype") = "uint8"));
    const auto n = bytes.size();
    if (n == 0 || n > INT_MAX) {
        // Nothing (or more than one buffer OpenCV can address) to decode.
        throw py::value_error(kDecodeFailed);
    }
    cv::Mat img;
    {
        GilRelease nogil;
        const cv::Mat raw(1, static_cast<int>(n), CV_8UC1, const_cast<void*>(bytes.data()));
        img = cv::imdecode(raw, cv::IMREAD_COLOR);
    }
    if (img.empty()) {
        throw py::value_error(kDecodeFailed);
    }
    return to_array(std::move(img));
}

Str encode_png_b64(const Ref& img) {
    ImageIn in = image_view(img, "encode_png_b64");
    const cv::Mat& src = in.mat;
    std::vector<uchar> png;
    std::string text;
    bool ok = false;
    // Base64 is done here too rather than by the base64 module: the same text, made with
    // the GIL still released.
    {
        GilRelease nogil;
        in.pack();
        // The encoder appends chunk by chunk; room for the raw pixels spares it the
        // repeated growth of a multi-megabyte buffer (pages are only touched as written).
        png.reserve(src.total() * src.elemSize() + 4096);
        ok = cv::imencode(".png", src, png);
        if (ok) {
            text.resize((png.size() + 2) / 3 * 4);
            base64_into(png.data(), png.size(), text.data());
        }
    }
    if (!ok) {
        throw py::value_error(kEncodeFailed);
    }
    return new_str(text);
}

// Grey conversion (for colour input) and area resize of src into dst (size x size, the
// source's own depth).
void gray_area_resize(const cv::Mat& src, bool colour, int size, cv::Mat& dst) {
    auto one_pass = [colour, size](const cv::Mat& s, cv::Mat& d, int rows) {
        cv::Mat gray;
        if (colour) {
            cv::cvtColor(s, gray, cv::COLOR_BGR2GRAY);
        } else {
            gray = s;
        }
        cv::resize(gray, d, cv::Size(size, rows), 0.0, 0.0, cv::INTER_AREA);
    };
    // OpenCV runs a small area resize on one thread. When the height shrinks by a whole
    // factor, every output row reads its own block of source rows with the same weights
    // as in the whole image, so horizontal bands can be resized side by side and give the
    // very same pixels.
    // Only for a plain area reduction (no widening) of depths both kernels take; anything
    // else runs in one piece, which also leaves every refusal to OpenCV itself.
    const int depth = src.depth();
    const bool kernels_take = (depth == CV_8U || depth == CV_16U || depth == CV_32F) &&
                              (!colour || src.channels() == 3 || src.channels() == 4);
    const int factor = size > 0 && src.rows % size == 0 ? src.rows / size : 0;
    const int threads = cv::getNumThreads();
    if (!kernels_take || factor < 2 || src.cols < size || threads < 2 || size < 16) {
        one_pass(src, dst, size);
        return;
    }
    dst.create(size, size, CV_MAKETYPE(src.depth(), 1));
    const int stripes = std::min(size / 8, threads * 2);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) {
            const int y0 = static_cast<int>(static_cast<int64_t>(size) * k / stripes);
            const int y1 = static_cast<int>(static_cast<int64_t>(size) * (k + 1) / stripes);
            const cv::Mat band = src.rowRange(y0 * factor, y1 * factor);
            cv::Mat out = dst.rowRange(y0, y1);
            cv::Mat tmp;
            one_pass(band, tmp, y1 - y0);
            tmp.copyTo(out);
        }
    });
}

// The side length as Python's operator.index gives it (ints and NumPy integers alike).
int side_length(const Ref& size) {
    const long long v = py_index(size).as_int();
    if (v > INT_MAX || v < INT_MIN) {
        throw py::value_error("to_gray_resized: size out of range: " + std::to_string(v));
    }
    return static_cast<int>(v);  // zero and negative sizes are refused by OpenCV itself
}

Array to_gray_resized(const Ref& img, const Ref& size_obj) {
    const int size = side_length(size_obj);
    ImageIn in = image_view(img, "to_gray_resized");
    const cv::Mat& src = in.mat;
    const bool colour = in.ndim == 3;
    cv::Mat out;
    {
        GilRelease nogil;
        in.pack();
        cv::Mat small;
        gray_area_resize(src, colour, size, small);
        // float32 first, then a float32 division by 255: the same rounding as
        // img.astype(np.float32) / 255.0 (a scale by 1/255 would differ in the last bit).
        small.convertTo(out, CV_32F);
        const size_t n = out.total() * static_cast<size_t>(out.channels());
        auto* p = reinterpret_cast<float*>(out.data);  // convertTo made it whole
        for (size_t i = 0; i < n; ++i) {
            p[i] = p[i] / kScale;
        }
    }
    return to_array(std::move(out));
}

void validate_image(const Ref& img) {
    if (!is_ndarray(img)) {
        throw py::type_error("image must be an np.ndarray, got " + py_str(img.type()));
    }
    const Array arr(img);
    const auto nd = arr.ndim();
    if (nd != 2 && nd != 3) {
        throw py::value_error("bad image rank: ndim=" + std::to_string(nd));
    }
    if (arr.size() == 0) {
        throw py::value_error("empty image");
    }
}

}  // namespace

PYBIND11_MODULE(imaging, m) {
    m.doc() =
        "Image helpers shared by the package: decoding image files, PNG as base64 text (the form of\n"
        "overlay pictures), the grey resized float map and the image check of the inspection modules.";
    // Hard requirements, loaded with the module rather than inside the calls.
    import_module("numpy");
    import_module("base64");

    translate_cv_errors();

    m.def("decode_image", &decode_image, py::arg("buf"),
          "Decode the bytes (any bytes-like object) of an image file into a new uint8 BGR array\n"
          "(height x width x 3). ValueError when the bytes are empty or no picture OpenCV can read.");
    m.def("encode_png_b64", &encode_png_b64, py::arg("img"),
          "PNG-encode an image (8- or 16-bit, grey, BGR or BGRA) and return the file as standard base64\n"
          "ASCII text without a data-URI prefix. TypeError when img is no numpy array, ValueError for an\n"
          "element type, shape or channel count PNG cannot hold.");
    m.def("to_gray_resized", &to_gray_resized, py::arg("img"), py::arg("size") = kDefaultSize,
          "Grey (for 3-D input), area-resized to size x size, as float32 divided by 255.0.\n"
          "TypeError when img is no numpy array, ValueError for a size out of range.");
    m.def("validate_image", &validate_image, py::arg("img"),
          "Check an image given to an inspection module: TypeError unless img is a numpy array,\n"
          "ValueError unless it has 2 or 3 dimensions and is not empty; returns None.");
}
