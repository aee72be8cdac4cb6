// D-FINE object detector run through ONNX Runtime: the detection record, the error type,
// the detector and the process-wide detector cache.
//
// The model's input is the picture resized with Pillow's bilinear filter; 8-bit BGR and
// grey frames are resized here by a reproduction that equals Pillow byte for byte (see
// pil_resize.hpp), straight into the model's float planes; any other input goes through
// OpenCV and Pillow themselves, so their own errors reach the caller.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/inspection/detect/pil_resize.hpp"
#include "lorsa/inspection/onnx_host.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.detect.detector_host";
constexpr const char* kDefaultWeights = "dfine_m_coco.onnx";
constexpr const char* kOrtMissing = "onnxruntime is required. Reinstall: pip install lorsa";
constexpr const char* kBadInput = "detect input is empty or not an ndarray";

constexpr std::array<const char*, 80> kCoco80 = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush"};

py::object attr(const char* name) { return attr_of(self_module(kModule), name); }
Log logger() { return Log::of_module(kModule); }

[[noreturn]] void detect_error(const std::string& msg) { raise(attr("DetectError"), msg); }
[[noreturn]] void detect_error_from(py::error_already_set& cause, const std::string& msg) {
    raise_from(cause, attr("DetectError"), msg);
}

// ---------------------------------------------------------------------------------------
// Detection

struct Detection {
    py::object cls_id, cls_name, conf, xyxy, obb;
    py::tuple fields() const { return py::make_tuple(cls_id, cls_name, conf, xyxy, obb); }
};

py::object trunc_int(double v);

// A box as the record keeps it: four integers, each number truncated toward zero (an int,
// NumPy's included, kept as it is).
py::tuple box_ints(py::handle v) {
    py::tuple in = pycall_method(self_module("builtins"), "tuple", v);
    if (in.size() != 4) {
        throw py::value_error("Detection.xyxy must be four numbers (left, top, right, bottom), got " +
                              std::to_string(in.size()));
    }
    py::tuple out(4);
    for (size_t k = 0; k < 4; ++k) {
        py::handle c = in[k];
        py::object i;
        if (PyIndex_Check(c.ptr()) && !PyBool_Check(c.ptr())) {
            i = py_index(c);
        } else if (!PyBool_Check(c.ptr())) {
            // A number only: float() would also read a text such as "3".
            const double d = exit_safe([&] { return PyFloat_AsDouble(c.ptr()); });
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            i = trunc_int(d);
        }
        if (!i || i.is_none()) {
            throw py::value_error("Detection.xyxy must be four finite numbers, got " + py_repr(in));
        }
        out[k] = i;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Preprocessing

// The Pillow formulation itself: OpenCV colour conversion, Pillow resize, NumPy scaling.
py::tuple preprocess_reference(py::object image, int size) {
    // OpenCV-Python reads a dimension beyond a C int as a smaller one and crashes on it.
    if (is_ndarray(image)) check_layout(py::reinterpret_borrow<py::array>(image), "detect");
    py::module_ cv2 = self_module("cv2");
    py::module_ np = self_module("numpy");
    py::module_ pil = self_module("PIL.Image");
    // h, w = image.shape[:2], before anything else
    py::tuple shape = cast_to<py::tuple>(item_of(attr_of(image, "shape"), py::slice(0, 2, 1)));
    if (shape.size() != 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
    }
    const bool colour = cast_to<int>(cast_to<py::int_>(attr_of(image, "ndim"))) == 3;
    py::object rgb = pycall_method(cv2, "cvtColor", image, attr_of(cv2, colour ? "COLOR_BGR2RGB" : "COLOR_GRAY2RGB"));
    py::object resized = pycall_method(pycall_method(pil, "fromarray", rgb), "resize", py::make_tuple(size, size),
                                       attr_of(attr_of(pil, "Resampling"), "BILINEAR"));
    py::object arr = pycall_method(pycall_method(np, "asarray", resized, py::arg("dtype") = attr_of(np, "float32")),
                                   "__truediv__", 255.0);
    py::object images =
        pycall_method(np, "ascontiguousarray", item_of(pycall_method(arr, "transpose", 2, 0, 1), py::make_tuple(py::none())));
    py::object sizes = pycall_method(np, "array", py::make_tuple(py::make_tuple(shape[1], shape[0])),
                                     py::arg("dtype") = attr_of(np, "int64"));
    return py::make_tuple(images, sizes);
}

// 8-bit BGR (3 or 4 channels, alpha dropped as OpenCV's BGR2RGB does) or grey frames.
bool native_source(py::handle image, pil::Source& s, int& nc, U8View& v) {
    if (!u8_view(image, v, "detect") || v.rows == 0 || v.cols == 0) return false;
    const auto nd = py::reinterpret_borrow<py::array>(image).ndim();
    if (nd == 2) {
        s = {v.data, v.rows, v.cols, v.rs, v.cs, 1, {0, 0, 0}};
        nc = 1;
        return true;
    }
    if (v.ch != 3 && v.ch != 4) return false;
    s = {v.data, v.rows, v.cols, v.rs, v.cs, v.chs, {2, 1, 0}};  // BGR -> RGB
    nc = 3;
    return true;
}

// Which pass order the installed Pillow uses, found once by resizing two small fixed
// pictures with Pillow itself: one where the two orders give different bytes, one where
// both start horizontally. If neither order reproduces Pillow, Pillow does the resizing.
enum class ResizeMode { Unknown, Native13, NativeHorizontalFirst, Pillow };
ResizeMode g_resize_mode = ResizeMode::Unknown;  // guarded by the GIL

py::array probe_picture(int h, int w) {
    cv::Mat m;
    py::array a = new_image(h, w, 3, CV_8U, m);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) m.ptr<std::uint8_t>(y)[3 * x + c] = static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53 + x * y * 7) % 256);
        }
    }
    return a;
}

py::array native_resize(const py::array& img, int w, int h, pil::Order order) {
    U8View v;
    u8_view(img, v, "probe");
    pil::Source src{v.data, v.rows, v.cols, v.rs, v.cs, v.chs, {0, 1, 2}};
    cv::Mat out;
    py::array arr = new_image(h, w, 3, CV_8U, out);
    pil::resize<3>(src, w, h, order, [&](int yy, const std::uint8_t* line) { std::memcpy(out.ptr(yy), line, static_cast<size_t>(w) * 3); });
    return arr;
}

ResizeMode resize_mode() {
    if (g_resize_mode != ResizeMode::Unknown) return g_resize_mode;
    py::module_ np = self_module("numpy");
    py::module_ pil = self_module("PIL.Image");
    auto pillow = [&](const py::array& img, int w, int h) {
        return pycall_method(np, "asarray",
                             pycall_method(pycall_method(pil, "fromarray", img), "resize", py::make_tuple(w, h),
                                           attr_of(attr_of(pil, "Resampling"), "BILINEAR")));
    };
    auto same = [&](py::handle a, py::handle b) { return cast_to<bool>(pycall_method(np, "array_equal", a, b)); };
    const py::array tall = probe_picture(40, 10), wide = probe_picture(20, 40);
    py::object p_tall = pillow(tall, 9, 13), p_wide = pillow(wide, 20, 15);
    const bool wide_ok = same(p_wide, native_resize(wide, 20, 15, pil::Order::HorizontalFirst));
    if (wide_ok && same(p_tall, native_resize(tall, 9, 13, pil::Order::Pillow13))) g_resize_mode = ResizeMode::Native13;
    else if (wide_ok && same(p_tall, native_resize(tall, 9, 13, pil::Order::HorizontalFirst))) g_resize_mode = ResizeMode::NativeHorizontalFirst;
    else g_resize_mode = ResizeMode::Pillow;
    return g_resize_mode;
}

pil::Order order_of(ResizeMode m) { return m == ResizeMode::NativeHorizontalFirst ? pil::Order::HorizontalFirst : pil::Order::Pillow13; }

const std::array<float, 256>& unit_lut() {
    // float32(v) / float32(255): NumPy's division of a float32 array by 255.0
    static const std::array<float, 256> lut = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
        return t;
    }();
    return lut;
}

py::tuple preprocess(py::object image) {
    const int size = py_int(attr("_INPUT_SIZE"));
    pil::Source src{};
    int nc = 0;
    U8View v;
    if (size < 1 || !native_source(image, src, nc, v)) return preprocess_reference(image, size);
    const ResizeMode mode = resize_mode();
    if (mode == ResizeMode::Pillow) return preprocess_reference(image, size);
    const pil::Order order = order_of(mode);

    cv::Mat tensor;
    py::array images = new_image(3, size * size, 1, CV_32F, tensor);  // reshaped below
    float* planes = tensor.ptr<float>();
    const size_t plane = static_cast<size_t>(size) * size;
    {
        GilRelease nogil;
        const auto& lut = unit_lut();
        auto sink = [&](int yy, const std::uint8_t* line) {
            float* r = planes + static_cast<size_t>(yy) * size;
            float* g = r + plane;
            float* b = g + plane;
            if (nc == 3) {
                for (int x = 0; x < size; ++x) {
                    r[x] = lut[line[3 * x]];
                    g[x] = lut[line[3 * x + 1]];
                    b[x] = lut[line[3 * x + 2]];
                }
            } else {
                for (int x = 0; x < size; ++x) r[x] = g[x] = b[x] = lut[line[x]];
            }
        };
        if (nc == 3) pil::resize<3>(src, size, size, order, sink);
        else pil::resize<1>(src, size, size, order, sink);
    }
    py::module_ np = self_module("numpy");
    images = pycall_method(images, "reshape", 1, 3, size, size);
    py::object sizes = pycall_method(np, "array", py::make_tuple(py::make_tuple(v.cols, v.rows)), py::arg("dtype") = attr_of(np, "int64"));
    return py::make_tuple(images, sizes);
}

// Pillow-equal bilinear resize of an 8-bit picture (grey, or 3 channels kept in their
// order) to size = (width, height).
py::array pil_bilinear(py::object image, std::pair<int, int> size) {
    U8View v;
    if (!u8_view(image, v, "_pil_bilinear") || v.rows == 0 || v.cols == 0 || (v.ch != 1 && v.ch != 3)) {
        throw py::value_error("_pil_bilinear: expected a non-empty 8-bit grey or 3-channel image");
    }
    const auto [w, h] = size;
    if (w < 1 || h < 1) throw py::value_error("_pil_bilinear: size must be positive");
    const bool grey = v.ch == 1;
    const pil::Order order = order_of(resize_mode());
    pil::Source src{v.data, v.rows, v.cols, v.rs, v.cs, v.chs, {0, 1, 2}};
    cv::Mat out;
    const bool flat = py::reinterpret_borrow<py::array>(image).ndim() == 2;
    py::array arr = new_image(h, w, v.ch, CV_8U, out, !flat);
    {
        GilRelease nogil;
        auto sink = [&](int yy, const std::uint8_t* line) { std::memcpy(out.ptr(yy), line, static_cast<size_t>(w) * v.ch); };
        if (grey) pil::resize<1>(src, w, h, order, sink);
        else pil::resize<3>(src, w, h, order, sink);
    }
    return arr;
}

// ---------------------------------------------------------------------------------------
// Providers and the detector

py::list providers(py::object device) { return onnx::providers(device, logger()); }

struct DfineDetector {
    py::object model, session, provider, device, names, _image_dtype;

    DfineDetector(py::object model_name, py::object dev) {
        py::object ort;
        if (auto err = caught<py::error_already_set>([&] { ort = onnx::import_ort(); })) {
            if (!is_ordinary(*err)) throw *err;
            detect_error_from(*err, kOrtMissing);
        }
        py::module_ weights = self_module("lorsa.weights");
        py::object path;
        if (auto err = caught<py::error_already_set>(
                [&] { path = pycall_method(weights, "model_path", attr("_MODULE"), model_name); })) {
            if (!err->matches(attr_of(weights, "WeightsNotFound"))) throw *err;
            detect_error_from(*err, error_text(*err));
        }
        model = model_name;
        const std::string path_text = py_str(path);
        onnx::Session loaded = onnx::open_session(ort, path_text, cast_to<py::list>(pycall(attr("_providers"), dev)), logger());
        session = loaded.session;
        provider = loaded.provider;
        device = loaded.device;
        py::object file_name = pycall_method(self_module("os.path"), "basename", path_text);
        logger().info("D-FINE ONNX loaded: %s (%s)", file_name, provider);
        py::dict n;
        py::list coco = cast_to<py::list>(attr("COCO80"));
        for (size_t i = 0; i < coco.size(); ++i) set_item(n, py::int_(i), coco[i]);
        names = n;
        py::module_ np = self_module("numpy");
        const std::string in_type = py_str(attr_of(item_of(pycall_method(session, "get_inputs"), py::int_(0)), "type"));
        _image_dtype = attr_of(np, in_type.find("float16") != std::string::npos ? "float16" : "float32");
    }
};

// A model coordinate as Python's int() truncates it; None for a value that is no finite
// number (such a detection is dropped, never wrapped into an integer).
py::object trunc_int(double v) {
    if (!std::isfinite(v)) return py::none();
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(v));
}

py::list detect(py::object self, py::object image, py::object conf_v, py::object iou) {
    if (!is_ndarray(image) || py::reinterpret_borrow<py::array>(image).size() == 0) detect_error(kBadInput);
    const double conf = py_float(conf_v);
    auto& det = cast_to<DfineDetector&>(self);
    py::tuple pre = cast_to<py::tuple>(pycall_method(self, "_preprocess", image));
    py::object images = pre[0], sizes = pre[1];
    py::object dtype = det._image_dtype;
    if (!py_equal(attr_of(images, "dtype"), pycall_method(self_module("numpy"), "dtype", dtype))) {
        images = pycall_method(images, "astype", dtype);
    }

    py::list outputs;
    auto failed = caught<py::error_already_set>([&] {
        py::dict feed;
        set_item(feed, "images", images);
        set_item(feed, "orig_target_sizes", sizes);
        outputs = cast_to<py::list>(pycall_method(det.session, "run", py::none(), feed));
        if (outputs.size() != 3) {
            const std::string what = outputs.size() > 3 ? "too many values to unpack (expected 3)"
                                                        : "not enough values to unpack (expected 3, got " +
                                                              std::to_string(outputs.size()) + ")";
            PyErr_SetString(PyExc_ValueError, what.c_str());
            throw py::error_already_set();
        }
    });
    if (failed) {
        if (!is_ordinary(*failed)) throw *failed;
        detect_error_from(*failed, "detect inference failed: " + error_text(*failed));
    }

    py::module_ np = self_module("numpy");
    py::object labels = pycall_method(np, "asarray", item_of(outputs[0], py::int_(0)));
    py::object boxes = pycall_method(np, "asarray", item_of(outputs[1], py::int_(0)), py::arg("dtype") = attr_of(np, "float64"));
    py::object scores = pycall_method(np, "asarray", item_of(outputs[2], py::int_(0)));
    py::object keep = pycall_method(np, "flatnonzero", pycall_method(scores, "__ge__", py::float_(conf)));
    const bool int_labels = py_str(attr_of(attr_of(labels, "dtype"), "kind")) == "i" ||
                            py_str(attr_of(attr_of(labels, "dtype"), "kind")) == "u";
    py::dict names = cast_to<py::dict>(det.names);
    py::object cls = attr("Detection");
    py::list out;
    for (py::handle idx : list_of(keep)) {
        py::object label = item_of(labels, idx);
        py::object cls_id;
        if (int_labels) cls_id = cast_to<py::int_>(label);
        else cls_id = trunc_int(py_float(label));
        py::list xyxy;
        bool finite = !cls_id.is_none();
        py::object box = item_of(boxes, idx);
        for (int k = 0; k < 4 && finite; ++k) {
            py::object c = trunc_int(py_float(item_of(box, py::int_(k))));
            finite = !c.is_none();
            xyxy.append(c);
        }
        if (!finite) {
            logger().debug("dropping detection %s: label or box is not a finite number", idx);
            continue;
        }
        py::object name = exit_safe([&] { return names.contains(cls_id); }) ? item_of(names, cls_id) : py::object(str_of(cls_id));
        out.append(pycall(cls, cls_id, name, py::float_(py_float(item_of(scores, idx))), py::tuple(xyxy), py::none()));
    }
    return out;
}

py::object get_detector(py::object model, py::object device) {
    return onnx::shared_runner(self_module(kModule), std::move(model), std::move(device), "DfineDetector");
}

// A status query: whatever keeps the file from being found answers false.
bool is_available(py::object model) {
    bool found = false;
    auto failed = caught<py::error_already_set>(
        [&] { found = truth(pycall_method(self_module("lorsa.weights"), "available", attr("_MODULE"), model)); });
    if (!failed) return found;
    if (!is_ordinary(*failed)) throw *failed;
    logger().debug("model availability check failed for %s: %s", model, error_text(*failed));
    return false;
}

}  // namespace

PYBIND11_MODULE(detector_host, m) {
    m.doc() =
        "D-FINE object detector through ONNX Runtime: the Detection record, the DetectError type, the\n"
        "DfineDetector runner and get_detector, the process-wide detector cache. The model file is found by\n"
        "the weights manager under the module key \"detect\"; it is never fetched here.";
    // Hard requirements, loaded with the module; ONNX Runtime only where a session is built.
    import_required("numpy", "numpy");
    import_required("cv2", "opencv-python-headless");
    import_required("PIL.Image", "Pillow");
    init_logger(m, "lorsa.detect.dfine");
    make_error(m, "DetectError", PyExc_RuntimeError,
               "Detector failure: ONNX Runtime missing, model file not found, bad input or a failed inference.\n"
               "The lower error, where there is one, is chained as the cause.");

    m.attr("DEFAULT_WEIGHTS") = kDefaultWeights;
    m.attr("_MODULE") = "detect";
    m.attr("_INPUT_SIZE") = 640;
    py::list coco;
    for (const char* n : kCoco80) coco.append(n);
    m.attr("COCO80") = coco;
    m.attr("_CACHE") = py::dict();
    m.attr("_LOCK") = py::module_::import("threading").attr("Lock")();

    translate_cv_errors();

    py::class_<Detection>(m, "Detection", py::dynamic_attr(),
                          "One detected object: cls_id, cls_name, conf, xyxy (pixels, truncated) and obb "
                          "(rotated box corners, or None).")
        .def(py::init([](py::object cls_id, py::object cls_name, py::object conf, py::object xyxy, py::object obb) {
                 return Detection{std::move(cls_id), std::move(cls_name), std::move(conf), box_ints(xyxy),
                                  std::move(obb)};
             }),
             py::arg("cls_id"), py::arg("cls_name"), py::arg("conf"), py::arg("xyxy"), py::arg("obb") = py::none(),
             "A detection record from its fields, by position or by name.")
        .def_readwrite("cls_id", &Detection::cls_id, "Class index as the model gives it (0-based).")
        .def_readwrite("cls_name", &Detection::cls_name,
                       "Class name: COCO80[cls_id], or the decimal text of cls_id outside 0..79.")
        .def_readwrite("conf", &Detection::conf, "The model's score for this object.")
        .def_property(
            "xyxy", [](const Detection& d) { return d.xyxy; }, [](Detection& d, py::handle v) { d.xyxy = box_ints(v); },
            "Box (left, top, right, bottom) in pixels of the image given to detect, truncated toward\n"
            "zero, neither rounded nor clamped. Set from any four numbers, it keeps them truncated to\n"
            "integers; ValueError for another count or a number that is not finite.")
        .def_readwrite("obb", &Detection::obb,
                       "Rotated box as eight floats (four x, y corners), or None; this detector always leaves it None.")
        .def("__eq__",
             [](const Detection& a, py::handle o) -> py::object {
                 if (!py::isinstance<Detection>(o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return pycall_method(a.fields(), "__eq__", cast_to<const Detection&>(o).fields());
             })
        .def("__repr__", [](const Detection& d) {
            return "Detection(cls_id=" + py_repr(d.cls_id) + ", cls_name=" + py_repr(d.cls_name) +
                   ", conf=" + py_repr(d.conf) + ", xyxy=" + py_repr(d.xyxy) + ", obb=" + py_repr(d.obb) + ")";
        });

    py::class_<DfineDetector>(m, "DfineDetector", py::dynamic_attr(),
                              "A D-FINE ONNX model loaded on the CPU or CUDA; detect() yields Detection records.")
        .def(py::init<py::object, py::object>(), py::arg("model") = kDefaultWeights, py::arg("device") = py::none(),
             "Load the model file `model` (looked up by the weights manager) on `device`: \"cpu\" forces the CPU,\n"
             "anything else takes CUDA when ONNX Runtime offers it. DetectError when ONNX Runtime is missing\n"
             "or the model file is not found.")
        .def_readwrite("model", &DfineDetector::model, "The model file name the detector was built for.")
        .def_readwrite("session", &DfineDetector::session, "The ONNX Runtime inference session of the model.")
        .def_readwrite("provider", &DfineDetector::provider,
                       "The execution provider the session uses (\"CPUExecutionProvider\" when it reports none).")
        .def_readwrite("device", &DfineDetector::device,
                       "\"cuda\" when the provider is a CUDA or TensorRT one, else \"cpu\".")
        .def_readwrite("names", &DfineDetector::names, "Class name by class index (0..79, from COCO80).")
        .def_readwrite("_image_dtype", &DfineDetector::_image_dtype)
        .def("_preprocess", [](py::object, py::object image) { return preprocess(std::move(image)); }, py::arg("image"),
             "The model inputs for one image: the 1 x 3 x S x S RGB float tensor and [[width, height]].")
        .def("detect", &detect, py::arg("image"), py::arg("conf") = 0.25, py::arg("iou") = 0.45,
             "Objects of an 8-bit BGR or grey image whose score is at least conf, as Detection records in the\n"
             "model's order (iou is accepted and has no effect). DetectError for an empty or non-array image\n"
             "and for a failed inference.");

    m.def("_providers", &providers, py::arg("device"),
          "The ONNX Runtime execution providers to request for a device text (cpu, cuda, or automatic).");
    m.def("get_detector", &get_detector, py::arg("model") = kDefaultWeights, py::arg("device") = py::none(),
          "The process-wide DfineDetector for (model, device), built on first use under the module lock;\n"
          "raises what the constructor raises (nothing is cached then).");
    m.def("is_available", &is_available, py::arg("model") = kDefaultWeights,
          "Whether the model file can be found by the weights manager; never loads it and never raises.");
    m.def("available", []() { return cast_to<bool>(pycall_method(self_module(kModule), "is_available")); },
          "Whether the default model file can be found.");
    m.def("_pil_bilinear", &pil_bilinear, py::arg("image"), py::arg("size"),
          "Bilinear resize of an 8-bit grey or 3-channel picture to (width, height), equal to Pillow's BILINEAR.");
}
