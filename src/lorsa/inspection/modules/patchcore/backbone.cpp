// DINOv2 patch features from an ONNX model: one image in, a grid x grid x C float32 map out.
//
// The model holds only the transformer and returns every layer's hidden states, so that
// the input size, the layers averaged and the neighbourhood pooling stay per-product
// settings. Pre-processing (colour order, area resize, ImageNet normalisation) and
// post-processing (patch tokens, layer mean, zero-padded k x k mean filter) run here in
// C++ with the GIL released; the inference goes through ONNX Runtime's Python API, which
// is imported only where it is needed so the module loads without it.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/frame_in.hpp"
#include "lorsa/inspection/onnx_host.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.patchcore.backbone";
constexpr const char* kDefaultModel = "facebook/dinov2-small";
constexpr int kPatchSize = 14;
constexpr long long kDefaultHidden = 384;
const Log logger = Log::of_module(kModule);

py::object mod() { return self_module(kModule); }

std::string onnx_filename(const std::string& model_name) {
    std::string out;
    for (char ch : model_name) {
        if (ch == '/' || ch == ':') {
            out += "__";
        } else {
            out += ch;
        }
    }
    return out + ".onnx";
}

bool is_available(const std::string& model_name) {
    py::object m = mod();
    return truth(pycall_method(attr_of(m, "weights"), "available", attr_of(m, "_MODULE"), onnx_filename(model_name)));
}

py::list _requested_providers(py::object device) { return onnx::providers(device, logger); }

// -- pooling ------------------------------------------------------------------------------

// k x k mean with stride 1 over (h, w, c), zeros outside, divisor k*k everywhere. Each
// cell sums its window in the order of the whole-map shifted additions (dy, then dx), so
// the result is the same as that formulation's.
// Only the offsets that land inside the map are visited (in the same order), so a window
// far larger than the map costs no more than one that covers it.
template <class T>
void pool_same(const T* in, T* out, int h, int w, int c, int k) {
    const long long pad = k / 2;
    const T kk = static_cast<T>(static_cast<double>(k) * k);
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& r) {
        std::vector<T> acc(static_cast<size_t>(c));
        for (long long y = r.start; y < r.end; ++y) {
            for (long long x = 0; x < w; ++x) {
                std::fill(acc.begin(), acc.end(), T(0));
                const long long dy_end = std::min<long long>(k, h + pad - y);
                const long long dx_end = std::min<long long>(k, w + pad - x);
                for (long long dy = std::max(0LL, pad - y); dy < dy_end; ++dy) {
                    const long long sy = y + dy - pad;
                    for (long long dx = std::max(0LL, pad - x); dx < dx_end; ++dx) {
                        const long long sx = x + dx - pad;
                        const T* src = in + (static_cast<size_t>(sy) * w + sx) * c;
                        for (int j = 0; j < c; ++j) acc[j] += src[j];
                    }
                }
                T* dst = out + (static_cast<size_t>(y) * w + x) * c;
                for (int j = 0; j < c; ++j) dst[j] = acc[j] / kk;
            }
        }
    });
}

py::object _avg_pool_same(py::object fmap, py::object k_obj) {
    const py::int_ k_int = py_int_exact(k_obj);
    if (!is_ndarray(fmap)) {
        throw py::type_error("_avg_pool_same: fmap must be a numpy array, got " + type_name(fmap));
    }
    auto a = py::reinterpret_borrow<py::array>(fmap);
    if (a.ndim() != 3) {
        throw py::value_error("_avg_pool_same: fmap must be (H, W, C), got ndim=" + std::to_string(a.ndim()));
    }
    if (k_int < py::int_(1)) throw py::value_error("_avg_pool_same: k must be at least 1, got " + py_str(k_int));
    // the kernels count in C ints: a larger window is refused, never taken for a wrapped one
    const long long k = py_int_c(k_int, "_avg_pool_same: k");
    const bool f32 = py_equal(a.dtype(), py::dtype::of<float>());
    const bool f64 = py_equal(a.dtype(), py::dtype::of<double>());
    py::module_ np = self_module("numpy");
    if (!f32 && !f64) {
        // Other element types keep NumPy's own arithmetic.
        const long long pad = k / 2;
        const auto h = a.shape(0), w = a.shape(1);
        py::object padded = pycall_method(np, "pad", a, py::make_tuple(py::make_tuple(pad, pad), py::make_tuple(pad, pad),
                                                               py::make_tuple(0, 0)));
        py::object acc = pycall_method(np, "zeros_like", a);
        for (long long dy = 0; dy < k; ++dy) {
            for (long long dx = 0; dx < k; ++dx) {
                acc = exit_safe([&] {
                    return acc + item_of(padded, py::make_tuple(py::slice(dy, dy + h, 1), py::slice(dx, dx + w, 1),
                                                                py::slice(py::none(), py::none(), py::none())));
                });
            }
        }
        return exit_safe([&] { return acc / py::float_(static_cast<double>(k * k)); });
    }
    py::array src = pycall_method(np, "ascontiguousarray", a);
    const int h = static_cast<int>(src.shape(0)), w = static_cast<int>(src.shape(1)), c = static_cast<int>(src.shape(2));
    py::array out(src.dtype(), std::vector<py::ssize_t>{h, w, c});
    {
        GilRelease nogil;
        if (f32) {
            pool_same(static_cast<const float*>(src.data()), static_cast<float*>(out.mutable_data()), h, w, c,
                      static_cast<int>(k));
        } else {
            pool_same(static_cast<const double*>(src.data()), static_cast<double*>(out.mutable_data()), h, w, c,
                      static_cast<int>(k));
        }
    }
    return out;
}

// -- the extractor ----------------------------------------------------------------------------

// One entry of `layers` as NumPy takes an index into the layer axis: a true integer (1.7 or
// "2" is refused with NumPy's IndexError); one beyond any size answers -(L + 1), out of range.
long long layer_index(py::handle v, long long L) {
    PyObject* i = exit_safe([&] { return PyNumber_Index(v.ptr()); });
    if (i == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::index_error(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
            "are valid indices");
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
    exit_safe([&] { Py_DECREF(i); });
    if (overflow != 0) return -(L + 1);
    return n;
}

struct DinoV2Extractor {
    py::object model_name, session, provider, device, _input, _input_dtype;
    py::object patch_size = py::int_(kPatchSize);
    py::object hidden;

    DinoV2Extractor(py::object name, py::object dev) {
        py::object m = mod();
        py::object ort;
        if (auto err = caught<py::error_already_set>([&] { ort = onnx::import_ort(); })) {
            if (!err->matches(PyExc_ImportError)) throw *err;
            raise_from(*err, attr_of(m, "BackboneError"), "onnxruntime is required. Reinstall: pip install lorsa");
        }
        py::object weights = attr_of(m, "weights");
        py::object path;
        if (auto err = caught<py::error_already_set>(
                [&] { path = pycall_method(weights, "model_path", attr_of(m, "_MODULE"), onnx_filename(py_str(name))); })) {
            if (!err->matches(attr_of(weights, "WeightsNotFound"))) throw *err;
            raise_from(*err, attr_of(m, "BackboneError"), error_text(*err));
        }
        model_name = name;
        onnx::Session loaded = onnx::open_session(ort, py_str(path), cast_to<py::list>(pycall_method(m, "_requested_providers", dev)), logger);
        session = loaded.session;
        provider = loaded.provider;
        device = loaded.device;
        logger.info("DINOv2 ONNX loaded: %s (%s)",
                    attr_of(pycall_method(self_module("pathlib"), "Path", path), "name"), provider);
        py::object first_in = list_of(pycall_method(session, "get_inputs"))[0];
        _input = attr_of(first_in, "name");
        py::module_ np = self_module("numpy");
        const bool half = py_str(attr_of(first_in, "type")).find("float16") != std::string::npos;
        _input_dtype = attr_of(np, half ? "float16" : "float32");
        py::object shape = attr_of(list_of(pycall_method(session, "get_outputs"))[0], "shape");
        py::object last = py::none();
        if (!shape.is_none() && py_len(shape) > 0) last = item_of(shape, py::int_(-1));
        hidden = truth(last) ? py::int_(py_int(last)) : py::int_(kDefaultHidden);
    }

    // (1, 3, S, S) float32: RGB, area-resized, scaled to 0..1, normalised with _MEAN/_STD.
    py::array _preprocess(py::handle image, py::object img_size) const {
        const char* who = "DinoV2Extractor._preprocess";
        py::array img;
        const cv::Mat src = anomaly::image_in(image, who, img);
        py::module_ np = self_module("numpy");
        // an integer as Python's // and OpenCV's sizes take it: 224.9 or "224" is refused
        const long long s = py_int(py_index(img_size));
        if (s < 1 || s > 1 << 15) {
            throw py::value_error(std::string(who) + ": img_size out of range: " + std::to_string(s));
        }
        py::array_t<float> mean = pycall_method(np, "asarray", attr_of(mod(), "_MEAN"), py::arg("dtype") = "float32");
        py::array_t<float> stdv = pycall_method(np, "asarray", attr_of(mod(), "_STD"), py::arg("dtype") = "float32");
        if (mean.size() != 3 || stdv.size() != 3) throw py::value_error(std::string(who) + ": _MEAN/_STD need 3 values");
        const float mu[3] = {mean.data()[0], mean.data()[1], mean.data()[2]};
        const float sd[3] = {stdv.data()[0], stdv.data()[1], stdv.data()[2]};
        const int S = static_cast<int>(s);
        py::array_t<float> out(std::vector<py::ssize_t>{1, 3, S, S});
        float* o = out.mutable_data();
        run_cv([&] {
            cv::Mat rgb, small;
            cv::cvtColor(src, rgb, src.channels() == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_GRAY2RGB);
            cv::resize(rgb, small, cv::Size(S, S), 0, 0, cv::INTER_AREA);
            const size_t plane = static_cast<size_t>(S) * S;
            for (int y = 0; y < S; ++y) {
                const uint8_t* row = small.ptr<uint8_t>(y);
                for (int x = 0; x < S; ++x) {
                    for (int ch = 0; ch < 3; ++ch) {
                        const float v = static_cast<float>(row[3 * x + ch]) / 255.0f;
                        o[ch * plane + static_cast<size_t>(y) * S + x] = (v - mu[ch]) / sd[ch];
                    }
                }
            }
        });
        return out;
    }

    py::array extract(py::handle image, py::object img_size, py::object layers, py::object neighborhood) const {
        py::module_ np = self_module("numpy");
        // img_size // patch_size as Python computes it (a text is refused there), and the size
        // itself a true integer, as the model input and the reshape to the grid need it
        PyObject* q = exit_safe([&] { return PyNumber_FloorDivide(img_size.ptr(), patch_size.ptr()); });
        if (q == nullptr) throw py::error_already_set();
        const long long grid = py_int(py_index(py::reinterpret_steal<py::object>(q)));
        const long long S = py_int(py_index(img_size));
        if (grid <= 0) {
            throw py::value_error("DinoV2Extractor.extract: img_size " + std::to_string(S) +
                                  " gives no patch grid (patch size " + py_str(patch_size) + ")");
        }
        py::object x = pycall_method(py::cast(const_cast<DinoV2Extractor*>(this), py::return_value_policy::reference),
                                     "_preprocess", image, img_size);
        x = pycall_method(x, "astype", _input_dtype, py::arg("copy") = false);
        py::dict feed;
        set_item(feed, _input, x);
        py::object outputs = pycall_method(session, "run", py::none(), feed);
        py::object hs_obj = pycall_method(pycall_method(np, "asarray", item_of(outputs, py::int_(0))), "astype",
                                          attr_of(np, "float32"), py::arg("copy") = false);
        py::array_t<float> hs = pycall_method(np, "ascontiguousarray", hs_obj);
        if (hs.ndim() != 4) {
            throw py::value_error("DinoV2Extractor.extract: the model's first output must be (L, B, P, C), got shape " +
                                  py_str(attr_of(hs_obj, "shape")));
        }
        const auto L = hs.shape(0), B = hs.shape(1), P = hs.shape(2), C = hs.shape(3);
        const long long n_patches = grid * grid;
        std::vector<py::ssize_t> picked;
        for (py::handle li : list_of(layers)) {
            const long long i = layer_index(li, L);
            if (i < -L || i >= L) {
                throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                      std::to_string(L));
            }
            picked.push_back(static_cast<py::ssize_t>(i < 0 ? i + L : i));
        }
        if (picked.empty()) throw py::value_error("need at least one array to stack");
        const long long kept = std::min<long long>(P, n_patches);
        if (B != 1 || kept != n_patches) {
            throw py::value_error("cannot reshape array of size " + std::to_string(B * kept * C) + " into shape (" +
                                  std::to_string(grid) + "," + std::to_string(grid) + "," + std::to_string(C) + ")");
        }
        long long k = 0;
        if (!neighborhood.is_none() && truth(neighborhood) && exit_safe([&] { return neighborhood > py::int_(1); })) {
            k = py_int_c(neighborhood, "DinoV2Extractor.extract: neighborhood");
        }
        const int g = static_cast<int>(grid), c = static_cast<int>(C);
        py::array_t<float> mean_map(std::vector<py::ssize_t>{g, g, c});
        py::array_t<float> out = k > 1 ? py::array_t<float>(std::vector<py::ssize_t>{g, g, c}) : mean_map;
        const float* base = hs.data();
        float* mm = mean_map.mutable_data();
        float* o = out.mutable_data();
        {
            GilRelease nogil;
            const size_t cells = static_cast<size_t>(n_patches) * C;
            const size_t layer = static_cast<size_t>(B) * P * C;
            const size_t skip = static_cast<size_t>(P - n_patches) * C;  // class token and the like
            // the layers summed in the order given, then divided by their count (NumPy's mean)
            const float* first = base + picked[0] * layer + skip;
            std::copy(first, first + cells, mm);
            for (size_t j = 1; j < picked.size(); ++j) {
                const float* src = base + picked[j] * layer + skip;
                for (size_t q = 0; q < cells; ++q) mm[q] += src[q];
            }
            if (picked.size() > 1) {
                const float n = static_cast<float>(picked.size());
                for (size_t q = 0; q < cells; ++q) mm[q] /= n;
            }
            if (k > 1) pool_same(mm, o, g, g, c, static_cast<int>(k));
        }
        return out;
    }
};

py::object get_extractor(py::object model_name, py::object device) {
    return onnx::shared_runner(mod(), std::move(model_name), std::move(device), "DinoV2Extractor");
}

}  // namespace

PYBIND11_MODULE(backbone, m) {
    m.doc() =
        "DINOv2 patch-feature extractor on ONNX Runtime: one image becomes a grid of patch features.\n"
        "The ONNX file is found by the weights manager under the module key \"patchcore\"; a missing file\n"
        "or a missing ONNX Runtime is a BackboneError, never a download.";
    py::module_ np = py::module_::import("numpy");
    init_logger(m, "lorsa.patchcore.backbone");
    m.attr("weights") = py::module_::import("lorsa.weights");
    m.attr("DEFAULT_MODEL") = kDefaultModel;
    m.attr("_MODULE") = "patchcore";
    m.attr("_MEAN") = np.attr("array")(py::make_tuple(0.485, 0.456, 0.406), py::arg("dtype") = "float32");
    m.attr("_STD") = np.attr("array")(py::make_tuple(0.229, 0.224, 0.225), py::arg("dtype") = "float32");
    m.attr("_CACHE") = py::dict();
    m.attr("_LOCK") = py::module_::import("threading").attr("Lock")();
    py::object err = make_error(m, "BackboneError");
    err.attr("__doc__") = "백본 로드/추출 오류 (모델 파일 부재·onnxruntime 미설치 등).";

    m.def("onnx_filename", &onnx_filename, py::arg("model_name"),
          "File name of a model's ONNX file: '/' and ':' become '__', plus '.onnx'.");
    m.def("is_available", &is_available, py::arg("model_name") = kDefaultModel,
          "Whether the weights manager finds the model's ONNX file (never loads it).");
    m.def("_requested_providers", &_requested_providers, py::arg("device"),
          "ONNX Runtime providers to ask for, in order of preference, for a device text (or None).");
    m.def("_avg_pool_same", &_avg_pool_same, py::arg("fmap"), py::arg("k"),
          "k x k mean filter with stride 1 over an (H, W, C) map, zero-padded, divisor k*k; same shape.\n"
          "A k below 1 or beyond the C int range is a ValueError.");

    py::class_<DinoV2Extractor>(m, "DinoV2Extractor", py::dynamic_attr(),
                                "DINOv2 patch 임베딩 추출기 (ONNX). patch grid 단위 특징을 반환.")
        .def(py::init<py::object, py::object>(), py::arg("model_name") = kDefaultModel,
             py::arg("device") = py::none(),
             "Load the model's ONNX file: \"cpu\" forces the CPU, anything else takes CUDA when offered.\n"
             "BackboneError when ONNX Runtime is missing or the model file is not found.")
        .def_readwrite("model_name", &DinoV2Extractor::model_name, "The model id the extractor was built for.")
        .def_readwrite("session", &DinoV2Extractor::session, "The ONNX Runtime inference session of the model.")
        .def_readwrite("provider", &DinoV2Extractor::provider,
                       "The execution provider the session uses (\"CPUExecutionProvider\" when it reports none).")
        .def_readwrite("device", &DinoV2Extractor::device,
                       "\"cuda\" when the provider is a CUDA or TensorRT one, else \"cpu\".")
        .def_readwrite("_input", &DinoV2Extractor::_input)
        .def_readwrite("_input_dtype", &DinoV2Extractor::_input_dtype)
        .def_readwrite("patch_size", &DinoV2Extractor::patch_size, "Side of one patch in pixels (14).")
        .def_readwrite("hidden", &DinoV2Extractor::hidden, "Feature width C of the model's patch tokens.")
        .def("_preprocess", &DinoV2Extractor::_preprocess, py::arg("image"), py::arg("img_size"),
             "The model input (1, 3, img_size, img_size) float32 for a BGR or grey uint8 image.")
        .def("extract", &DinoV2Extractor::extract, py::arg("image"), py::arg("img_size") = 224,
             py::arg("layers") = py::make_tuple(-1), py::arg("neighborhood") = 3,
             "Patch-feature map (img_size // 14, img_size // 14, C) float32 of an 8-bit BGR or grey image:\n"
             "the mean of the given layers' patch tokens, pooled over a neighborhood x neighborhood window\n"
             "when > 1 (a window beyond the C int range is a ValueError). Errors of the inference session\n"
             "pass unchanged.")
        .def_property_readonly("grid_for", [](py::object self) {
            py::object ps = attr_of(self, "patch_size");
            return py::cpp_function([ps](py::object img_size) { return pycall_method(img_size, "__floordiv__", ps); },
                                    py::arg("img_size"));
        }, "A function mapping an img_size to its patch grid (img_size // patch_size).");

    m.def("get_extractor", &get_extractor, py::arg("model_name") = kDefaultModel, py::arg("device") = py::none(),
          "The process-wide DinoV2Extractor for (model, device), loaded once under the module lock;\n"
          "raises what the constructor raises (nothing is cached then).");
}
