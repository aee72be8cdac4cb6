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

using namespace lorsa;

namespace {

// Turns a picture into labelled boxes with an ONNX model. Constructing the detector finds the
// model file, opens a session and notes the input float type; detect then calls _preprocess, runs
// the session, filters by score and builds one record per surviving row. Preprocessing has two
// paths meant to give the same tensor: a native resize that works without the GIL, and a reference
// path through OpenCV, Pillow and NumPy. A probe run once per process decides whether the native
// path may be used. Helpers look up classes and settings as module attributes when needed, so the
// module must be fully initialised before a detector is built.
constexpr const char* kModule = "lorsa.inspection.detect.detector_host";
constexpr const char* kDefaultWeights = "dfine_m_coco.onnx";
constexpr const char* kOrtMissing = "onnxruntime is required. Reinstall: pip install lorsa";
constexpr const char* kBadInput = "detect input is empty or not an ndarray";

// The position in this table is the class index, so entries must not be reordered: 0 is person, 2
// is car, 79 is toothbrush. Dropping an entry still compiles, but leaves a null pointer at the
// end, which the module setup would pass to new_str.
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

// The attribute is looked up on each call and not cached, so a value replaced on the module from
// Python, such as _INPUT_SIZE or _providers, takes effect at the next use.
Ref attr(const char* name) { return self_module(kModule).getattr(name); }
Ref builtin(const char* name) { return self_module("builtins").getattr(name); }

Log logger() { return Log::of_module(kModule); }

[[noreturn]] void detect_error(const std::string& msg) { raise(attr("DetectError"), msg); }
[[noreturn]] void detect_error_from(PyError& cause, const std::string& msg) {
    raise_from(cause, attr("DetectError"), msg);
}

// ---------------------------------------------------------------------------------------
// Detection

struct Detection {
    Ref cls_id, cls_name, conf, xyxy, obb;
    // Equality compares this tuple, so a new field must be added here to count in comparisons; the
    // repr lists its fields separately.
    Tuple fields() const { return tuple_of(cls_id, cls_name, conf, xyxy, obb); }
};

// Declared early because box_ints needs it, while its definition stands beside detect, the other
// user.
Ref trunc_int(double v);

// A box as the record keeps it: four integers, each number truncated toward zero (an int,
// NumPy's included, kept as it is).
Tuple box_ints(const Ref& v) {
    // Python's tuple() accepts any iterable, such as a list, a NumPy row or a generator, and fixes
    // its items before they are counted.
    Tuple in(self_module("builtins").method("tuple", v));
    if (in.size() != 4) {
        throw py::value_error("Detection.xyxy must be four numbers (left, top, right, bottom), got " +
                              std::to_string(in.size()));
    }
    std::array<Ref, 4> out;
    for (size_t k = 0; k < 4; ++k) {
        Ref c = in.at(k);
        Ref i;
        // Integers skip the float path because a double cannot hold every integer above 2^53:
        // 9007199254740993 would come back as 9007199254740992. The lookup is on the type, as
        // Python does for special methods. A bool takes neither branch, so i stays null and is
        // refused below.
        if (!c.is_bool() && c.type().hasattr("__index__")) {
            i = py_index(c);
        } else if (!c.is_bool()) {
            // A number only: float() would also read a text such as "3".
            if (!c.is_float() && !c.type().hasattr("__float__")) {
                raise(PyExc_TypeError, "must be real number, not " + c.type_name());
            }
            // Truncation is toward zero, not down: 12.9 becomes 12 and -3.7 becomes -3. NaN and
            // infinity come back as None.
            i = trunc_int(c.as_float());
        }
        // Null means the item was a bool, None means it was not finite; both end in the same
        // ValueError.
        if (!i || i.is_none()) {
            throw py::value_error("Detection.xyxy must be four finite numbers, got " + py_repr(in));
        }
        out[k] = i;
    }
    return tuple_of(out[0], out[1], out[2], out[3]);
}

// ---------------------------------------------------------------------------------------
// Preprocessing

// The Pillow formulation itself: OpenCV colour conversion, Pillow resize, NumPy scaling.
Tuple preprocess_reference(Ref image, int size) {
    // OpenCV-Python reads a dimension beyond a C int as a smaller one and crashes on it.
    if (is_ndarray(image)) check_layout(Array(image), "detect");
    Ref cv2 = self_module("cv2");
    Ref np = self_module("numpy");
    Ref pil = self_module("PIL.Image");
    // h, w = image.shape[:2], before anything else
    Tuple shape = as_tuple(image.getattr("shape").item(builtin("slice")(0, 2, 1)));
    // Reached by a one-dimensional array, whose shape[:2] has a single entry. The text matches the
    // one Python gives when unpacking h, w fails.
    if (shape.size() != 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
    }
    // Anything without three dimensions is treated as grey; an input that fits neither conversion
    // is left for cvtColor to refuse.
    const bool colour = as_int(image.getattr("ndim")).to<int>() == 3;
    Ref rgb = cv2.method("cvtColor", image, cv2.getattr(colour ? "COLOR_BGR2RGB" : "COLOR_GRAY2RGB"));
    Ref resized = pil.method("fromarray", rgb)
                      .method("resize", tuple_of(size, size), pil.getattr("Resampling").getattr("BILINEAR"));
    // Converting to float32 before dividing keeps the result float32. Dividing the 8-bit array
    // directly would give float64.
    Ref arr = np.method("asarray", resized, py::arg("dtype") = np.getattr("float32")).method("__truediv__", 255.0);
    // Transpose moves the channels first and indexing with (None,) adds the batch axis, so S x S x
    // 3 becomes 1 x 3 x S x S. The transposed array is only a strided view, hence the contiguous
    // copy.
    Ref images = np.method("ascontiguousarray", arr.method("transpose", 2, 0, 1).item(tuple_of(none())));
    // Width goes before height, the reverse of NumPy's shape order: a frame of shape (1080, 1920)
    // gives [[1920, 1080]].
    Ref sizes = np.method("array", tuple_of(tuple_of(shape.at(1), shape.at(0))), py::arg("dtype") = np.getattr("int64"));
    return tuple_of(images, sizes);
}

// 8-bit BGR (3 or 4 channels, alpha dropped as OpenCV's BGR2RGB does) or grey frames.
bool native_source(const Ref& image, pil::Source& s, int& nc, U8View& v) {
    // On success s holds raw pointers into the memory seen through v, so the caller must keep the
    // image and v alive for as long as it uses s. A false result is no error; it sends the frame
    // to the reference path.
    if (!u8_view(image, v, "detect") || v.rows == 0 || v.cols == 0) return false;
    const auto nd = Array(image).ndim();
    if (nd == 2) {
        s = {v.data, v.rows, v.cols, v.rs, v.cs, 1, {0, 0, 0}};
        nc = 1;
        return true;
    }
    // A three-dimensional frame with one channel is turned away here too; only a two-dimensional
    // array counts as grey on the native path.
    if (v.ch != 3 && v.ch != 4) return false;
    // The last member lists which source channel feeds each output channel. It names only 2, 1 and
    // 0, so a fourth channel is never read.
    s = {v.data, v.rows, v.cols, v.rs, v.cs, v.chs, {2, 1, 0}};  // BGR -> RGB
    nc = 3;
    return true;
}

// Which pass order the installed Pillow uses, found once by resizing two small fixed
// pictures with Pillow itself: one where the two orders give different bytes, one where
// both start horizontally. If neither order reproduces Pillow, Pillow does the resizing.
enum class ResizeMode { Unknown, Native13, NativeHorizontalFirst, Pillow };
ResizeMode g_resize_mode = ResizeMode::Unknown;  // guarded by the GIL

// The pattern is fixed, so the probe gives the same verdict on each run with the same Pillow. The
// x * y term keeps the picture from being a plain ramp. For x = 3, y = 2, c = 0 the sum is 111 +
// 182 + 0 + 42 = 335, stored as 79.
Array probe_picture(int h, int w) {
    cv::Mat m;
    Array a = new_image(h, w, 3, CV_8U, m);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) m.ptr(y)[3 * x + c] = static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53 + x * y * 7) % 256);
        }
    }
    return a;
}

// Arguments are width then height, as in Pillow, while new_image takes height first. Channels keep
// their order because the Pillow side of the probe swaps none either.
Array native_resize(const Array& img, int w, int h, pil::Order order) {
    U8View v;
    u8_view(img, v, "probe");
    pil::Source src{v.data, v.rows, v.cols, v.rs, v.cs, v.chs, {0, 1, 2}};
    cv::Mat out;
    Array arr = new_image(h, w, 3, CV_8U, out);
    pil::resize<3>(src, w, h, order, [&](int yy, const std::uint8_t* line) { std::memcpy(out.ptr(yy), line, static_cast<size_t>(w) * 3); });
    return arr;
}

// The result is stored only at the end, so an exception during the probe leaves Unknown and the
// next call tries again. Should a second thread get in while the probe runs, it repeats the same
// work and stores the same answer.
ResizeMode resize_mode() {
    if (g_resize_mode != ResizeMode::Unknown) return g_resize_mode;
    Ref np = self_module("numpy");
    Ref pil = self_module("PIL.Image");
    auto pillow = [&](const Array& img, int w, int h) {
        return np.method("asarray", pil.method("fromarray", img)
                                        .method("resize", tuple_of(w, h), pil.getattr("Resampling").getattr("BILINEAR")));
    };
    auto same = [&](const Ref& a, const Ref& b) { return np.method("array_equal", a, b).to<bool>(); };
    // Sizes here are height then width: tall is 40 rows by 10 columns and shrinks to 13 by 9, wide
    // is 20 rows by 40 columns and shrinks to 15 by 20. Changing them can remove the difference
    // between the two orders that the tall picture must show.
    const Array tall = probe_picture(40, 10), wide = probe_picture(20, 40);
    Ref p_tall = pillow(tall, 9, 13), p_wide = pillow(wide, 20, 15);
    // The wide picture checks the resampling arithmetic apart from the order. If it differs,
    // neither native mode is accepted, whatever the tall picture gives.
    const bool wide_ok = same(p_wide, native_resize(wide, 20, 15, pil::Order::HorizontalFirst));
    // Pillow13 is tried first, and HorizontalFirst only when the tall picture does not match it.
    // Each match must be exact in all bytes; one differing byte is enough to fall through.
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

Tuple preprocess(Ref image) {
    const int size = py_int(attr("_INPUT_SIZE"));
    pil::Source src{};
    int nc = 0;
    U8View v;
    // A size below 1 also takes the reference path, so Pillow reports it, and the native code
    // below can rely on a positive size. The probe comes after this test, so frames that cannot go
    // native do not trigger it.
    if (size < 1 || !native_source(image, src, nc, v)) return preprocess_reference(image, size);
    const ResizeMode mode = resize_mode();
    if (mode == ResizeMode::Pillow) return preprocess_reference(image, size);
    const pil::Order order = order_of(mode);

    cv::Mat tensor;
    // Allocated as three rows of size * size floats, so each row is one colour plane. With size
    // 640 a plane holds 409600 floats. The pointer arithmetic below relies on the planes following
    // each other without gaps.
    Array images = new_image(3, size * size, 1, CV_32F, tensor);  // reshaped below
    float* planes = tensor.ptr<float>(0);
    const size_t plane = static_cast<size_t>(size) * size;
    {
        // No Python object may be touched until this block ends. The sink uses only raw pointers
        // and the table, and the image parameter keeps a reference to the source array throughout.
        GilRelease nogil;
        const auto& lut = unit_lut();
        auto sink = [&](int yy, const std::uint8_t* line) {
            // For size 640, row 1 starts at float 640 in the red plane, 410240 in the green and
            // 819840 in the blue. The resizer passes the target row as yy, and the line holds
            // interleaved bytes already in RGB order.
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
                // Grey is resized once as a single channel and then written to all three planes,
                // which saves resizing three equal channels.
                for (int x = 0; x < size; ++x) r[x] = g[x] = b[x] = lut[line[x]];
            }
        };
        // The channel count is a template argument, so the choice is made once per frame. It must
        // agree with nc, since the sink reads three bytes per pixel or one accordingly.
        if (nc == 3) pil::resize<3>(src, size, size, order, sink);
        else pil::resize<1>(src, size, size, order, sink);
    }
    Ref np = self_module("numpy");
    Ref shaped = images.method("reshape", 1, 3, size, size);
    // These are the dimensions of the frame before resizing, width first. detect passes them to
    // the model and does no box scaling of its own.
    Ref sizes = np.method("array", tuple_of(tuple_of(v.cols, v.rows)), py::arg("dtype") = np.getattr("int64"));
    return tuple_of(shaped, sizes);
}

// Pillow-equal bilinear resize of an 8-bit picture (grey, or 3 channels kept in their
// order) to size = (width, height).
Array pil_bilinear(Ref image, std::pair<int, int> size) {
    U8View v;
    if (!u8_view(image, v, "_pil_bilinear") || v.rows == 0 || v.cols == 0 || (v.ch != 1 && v.ch != 3)) {
        throw py::value_error("_pil_bilinear: expected a non-empty 8-bit grey or 3-channel image");
    }
    const auto [w, h] = size;
    // Checked before the output is allocated and before the probe can run, so a bad size costs
    // nothing.
    if (w < 1 || h < 1) throw py::value_error("_pil_bilinear: size must be positive");
    const bool grey = v.ch == 1;
    const pil::Order order = order_of(resize_mode());
    pil::Source src{v.data, v.rows, v.cols, v.rs, v.cs, v.chs, {0, 1, 2}};
    cv::Mat out;
    const bool flat = Array(image).ndim() == 2;
    Array arr = new_image(h, w, v.ch, CV_8U, out, !flat);
    {
        GilRelease nogil;
        // Each line arrives as w * ch packed bytes. The target address is taken per row, so this
        // copy does not depend on how the output rows are spaced.
        auto sink = [&](int yy, const std::uint8_t* line) { std::memcpy(out.ptr(yy), line, static_cast<size_t>(w) * v.ch); };
        if (grey) pil::resize<1>(src, w, h, order, sink);
        else pil::resize<3>(src, w, h, order, sink);
    }
    return arr;
}

// ---------------------------------------------------------------------------------------
// Providers and the detector

List providers(Ref device) { return onnx::providers(device, logger()); }

// The members are Python objects because they are exposed as writable attributes; detect reads
// session, names and _image_dtype afresh on each call, so replacing one affects the next call.
struct DfineDetector {
    Ref model, session, provider, device, names, _image_dtype;

    DfineDetector(Ref model_name, Ref dev) {
        Ref ort;
        // The runtime is imported here and not with the module, so the module still loads without
        // it and only building a detector fails. An error that is_ordinary rejects passes through
        // unchanged.
        if (auto err = caught<PyError>([&] { ort = onnx::import_ort(); })) {
            if (!is_ordinary(*err)) throw *err;
            detect_error_from(*err, kOrtMissing);
        }
        Ref weights = self_module("lorsa.weights");
        Ref path;
        if (auto err = caught<PyError>([&] { path = weights.method("model_path", attr("_MODULE"), model_name); })) {
            // Only WeightsNotFound becomes a DetectError, with its own text kept; other failures
            // of the lookup keep their type.
            if (!err->matches(weights.getattr("WeightsNotFound"))) throw *err;
            detect_error_from(*err, error_text(*err));
        }
        model = model_name;
        const std::string path_text = path.str();
        onnx::Session loaded = onnx::open_session(ort, path_text, as_list(attr("_providers")(dev)), logger());
        session = loaded.session;
        provider = loaded.provider;
        // This is the device the opened session reports, which can differ from the one asked for
        // in dev.
        device = loaded.device;
        Ref file_name = self_module("os.path").method("basename", path_text);
        logger().info("D-FINE ONNX loaded: %s (%s)", file_name, provider);
        // The class names are copied into a map for this detector, so later changes to the
        // module's COCO80 list do not affect it, and its own names can be changed separately.
        Dict n = new_dict();
        List coco = as_list(attr("COCO80"));
        for (size_t i = 0; i < coco.size(); ++i) n.set_item(to_python(i), coco.at(i));
        names = n;
        Ref np = self_module("numpy");
        // ONNX Runtime describes an input type as text, such as tensor(float16) or tensor(float).
        // Only the first input is examined, and anything without float16 in it is fed as float32.
        const std::string in_type = session.method("get_inputs").item(0LL).getattr("type").str();
        _image_dtype = np.getattr(in_type.find("float16") != std::string::npos ? "float16" : "float32");
    }
};

// A model coordinate as Python's int() truncates it; None for a value that is no finite
// number (such a detection is dropped, never wrapped into an integer).
Ref trunc_int(double v) {
    // This test must come first, because Python's int() raises on NaN and infinity. None lets each
    // caller choose: box_ints raises, detect drops the row.
    if (!std::isfinite(v)) return none();
    return py_int_exact(to_python(v));  // int(v): exact, however large
}

// Runs in four stages: check the input, build the tensor, run the session, then turn the rows into
// records. Only a failure while running the session or counting its outputs is wrapped as an
// inference failure; errors from _preprocess or from reading the rows keep their own type. The iou
// argument is not read and no overlap filtering takes place, so overlapping boxes can both be
// returned.
List detect(Ref self, Ref image, Ref conf_v, Ref iou) {
    if (!is_ndarray(image) || Array(image).size() == 0) detect_error(kBadInput);
    const double conf = py_float(conf_v);
    auto& det = self.to<DfineDetector&>();
    // Called through the Python object, so a subclass or instance that replaces _preprocess is
    // honoured. The result must hold the tensor first and the sizes second.
    Tuple pre = as_tuple(self.method("_preprocess", image));
    Ref images = pre.at(0), sizes = pre.at(1);
    Ref dtype = det._image_dtype;
    // _preprocess yields float32, so a float32 model skips the copy, and a float16 model gets a
    // converted tensor here.
    if (!py_equal(images.getattr("dtype"), self_module("numpy").method("dtype", dtype))) {
        images = images.method("astype", dtype);
    }

    List outputs;
    // The output count is checked inside the guarded call, so a model with two or four outputs is
    // reported as a DetectError like a failed run. The feed keys must match the model's input
    // names exactly.
    auto failed = caught<PyError>([&] {
        Dict feed = new_dict();
        feed.set_item("images", images);
        feed.set_item("orig_target_sizes", sizes);
        outputs = as_list(det.session.method("run", none(), feed));
        if (outputs.size() != 3) {
            const std::string what = outputs.size() > 3 ? "too many values to unpack (expected 3)"
                                                        : "not enough values to unpack (expected 3, got " +
                                                              std::to_string(outputs.size()) + ")";
            raise(PyExc_ValueError, what);
        }
    });
    if (failed) {
        if (!is_ordinary(*failed)) throw *failed;
        detect_error_from(*failed, "detect inference failed: " + error_text(*failed));
    }

    Ref np = self_module("numpy");
    // Outputs are taken by position: labels, boxes, scores. Item 0 removes the batch axis, since
    // one frame is sent at a time.
    Ref labels = np.method("asarray", outputs.at(0).item(0LL));
    Ref boxes = np.method("asarray", outputs.at(1).item(0LL), py::arg("dtype") = np.getattr("float64"));
    Ref scores = np.method("asarray", outputs.at(2).item(0LL));
    // flatnonzero gives ascending row numbers, which keeps the model's order. The bound is
    // inclusive: with conf 0.25, scores 0.9, 0.25 and 0.1 keep rows 0 and 1. A NaN score or a NaN
    // conf compares false and keeps nothing.
    Ref keep = np.method("flatnonzero", scores.method("__ge__", to_python(conf)));
    // Some models may give labels as floats. Integer labels are converted directly, while float
    // labels go through trunc_int, so a NaN label drops its row instead of raising.
    const bool int_labels = labels.getattr("dtype").getattr("kind").str() == "i" ||
                            labels.getattr("dtype").getattr("kind").str() == "u";
    Dict names = as_dict(det.names);
    Ref cls = attr("Detection");
    List out = new_list();
    for (const Ref& idx : keep.elements()) {
        Ref label = labels.item(idx);
        Ref cls_id;
        if (int_labels) cls_id = as_int(label);
        else cls_id = trunc_int(py_float(label));
        List xyxy = new_list();
        bool finite = !cls_id.is_none();
        Ref box = boxes.item(idx);
        // The loop stops at the first coordinate that is not finite, and does not start if the
        // label was already rejected. The list can then be short, but such a row is skipped before
        // the list is used.
        for (int k = 0; k < 4 && finite; ++k) {
            Ref c = trunc_int(py_float(box.item(static_cast<long long>(k))));
            finite = !c.is_none();
            xyxy.append(c);
        }
        if (!finite) {
            logger().debug("dropping detection %s: label or box is not a finite number", idx);
            continue;
        }
        // The lookup uses the detector's own names map. With the default map, label 2 gives "car"
        // and label 80, having no entry, gives the text "80".
        Ref name = names.has(cls_id) ? names.item(cls_id) : Ref(str_of(cls_id));
        // The class is called as Python would call it, so the box passes through box_ints again;
        // the values are integers by now and stay unchanged. The score becomes a plain Python
        // float.
        out.append(cls(cls_id, name, to_python(py_float(scores.item(idx))), builtin("tuple")(xyxy), none()));
    }
    return out;
}

Ref get_detector(Ref model, Ref device) {
    // The class is handed over by name together with the module, not as a C++ type.
    return onnx::shared_runner(self_module(kModule), std::move(model), std::move(device), "DfineDetector");
}

// A status query: whatever keeps the file from being found answers false.
bool is_available(Ref model) {
    bool found = false;
    // The lookup runs inside caught so that an ordinary failure becomes the answer false, with the
    // reason left in the debug log.
    auto failed = caught<PyError>(
        [&] { found = self_module("lorsa.weights").method("available", attr("_MODULE"), model).truth(); });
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

    // The defaults in the bindings below are converted from the C++ constant when the module
    // loads, so assigning another value to this attribute does not change which model they name.
    set_attr(m, "DEFAULT_WEIGHTS", new_str(kDefaultWeights));
    set_attr(m, "_MODULE", new_str("detect"));
    // Side length in pixels of the square model input. preprocess reads it on every call and
    // resizes without keeping the aspect ratio: a 1920 x 1080 frame is squeezed to 640 x 640.
    set_attr(m, "_INPUT_SIZE", to_python(640));
    List coco = new_list();
    for (const char* n : kCoco80) coco.append(new_str(n));
    set_attr(m, "COCO80", coco);
    // get_detector passes the module itself to shared_runner, not this map or the lock below.
    set_attr(m, "_CACHE", new_dict());
    set_attr(m, "_LOCK", import_module("threading").method("Lock"));

    translate_cv_errors();

    // Both the constructor and the xyxy setter go through box_ints, so a record holds four
    // integers however it was filled. The other fields are stored without any check.
    py::class_<Detection>(m, "Detection", py::dynamic_attr(),
                          "One detected object: cls_id, cls_name, conf, xyxy (pixels, truncated) and obb "
                          "(rotated box corners, or None).")
        .def(py::init([](Ref cls_id, Ref cls_name, Ref conf, Ref xyxy, Ref obb) {
                 return Detection{std::move(cls_id), std::move(cls_name), std::move(conf), box_ints(xyxy),
                                  std::move(obb)};
             }),
             py::arg("cls_id"), py::arg("cls_name"), py::arg("conf"), py::arg("xyxy"), py::arg("obb") = none(),
             "A detection record from its fields, by position or by name.")
        .def_readwrite("cls_id", &Detection::cls_id, "Class index as the model gives it (0-based).")
        .def_readwrite("cls_name", &Detection::cls_name,
                       "Class name: COCO80[cls_id], or the decimal text of cls_id outside 0..79.")
        .def_readwrite("conf", &Detection::conf, "The model's score for this object.")
        .def_property(
            "xyxy", [](const Detection& d) { return d.xyxy; }, [](Detection& d, const Ref& v) { d.xyxy = box_ints(v); },
            "Box (left, top, right, bottom) in pixels of the image given to detect, truncated toward\n"
            "zero, neither rounded nor clamped. Set from any four numbers, it keeps them truncated to\n"
            "integers; ValueError for another count or a number that is not finite.")
        .def_readwrite("obb", &Detection::obb,
                       "Rotated box as eight floats (four x, y corners), or None; this detector always leaves it None.")
        .def("__eq__",
             [](const Detection& a, const Ref& o) -> Ref {
                 // Another type gets NotImplemented, so Python can try the other operand. Records
                 // compare by their five fields in order, and attributes added through
                 // dynamic_attr are ignored.
                 if (!is_instance(o, attr("Detection"))) return Ref::borrow(Py_NotImplemented);
                 return a.fields().method("__eq__", o.to<const Detection&>().fields());
             })
        .def("__repr__", [](const Detection& d) {
            return "Detection(cls_id=" + py_repr(d.cls_id) + ", cls_name=" + py_repr(d.cls_name) +
                   ", conf=" + py_repr(d.conf) + ", xyxy=" + py_repr(d.xyxy) + ", obb=" + py_repr(d.obb) + ")";
        });

    py::class_<DfineDetector>(m, "DfineDetector", py::dynamic_attr(),
                              "A D-FINE ONNX model loaded on the CPU or CUDA; detect() yields Detection records.")
        .def(py::init<Ref, Ref>(), py::arg("model") = kDefaultWeights, py::arg("device") = none(),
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
        .def("_preprocess", [](const Ref&, Ref image) { return preprocess(std::move(image)); }, py::arg("image"),
             "The model inputs for one image: the 1 x 3 x S x S RGB float tensor and [[width, height]].")
        .def("detect", &detect, py::arg("image"), py::arg("conf") = 0.25, py::arg("iou") = 0.45,
             "Objects of an 8-bit BGR or grey image whose score is at least conf, as Detection records in the\n"
             "model's order (iou is accepted and has no effect). DetectError for an empty or non-array image\n"
             "and for a failed inference.");

    m.def("_providers", &providers, py::arg("device"),
          "The ONNX Runtime execution providers to request for a device text (cpu, cuda, or automatic).");
    m.def("get_detector", &get_detector, py::arg("model") = kDefaultWeights, py::arg("device") = none(),
          "The process-wide DfineDetector for (model, device), built on first use under the module lock;\n"
          "raises what the constructor raises (nothing is cached then).");
    m.def("is_available", &is_available, py::arg("model") = kDefaultWeights,
          "Whether the model file can be found by the weights manager; never loads it and never raises.");
    // Goes through the module attribute with no argument, so the default model applies and a
    // replaced is_available is honoured.
    m.def("available", []() { return self_module(kModule).method("is_available").to<bool>(); },
          "Whether the default model file can be found.");
    m.def("_pil_bilinear", &pil_bilinear, py::arg("image"), py::arg("size"),
          "Bilinear resize of an 8-bit grey or 3-channel picture to (width, height), equal to Pillow's BILINEAR.");
}
