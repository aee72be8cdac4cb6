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
#include <limits>
#include <string>
#include <vector>

using namespace lorsa;

namespace {

// Turns one image into a grid of averaged and optionally smoothed transformer features, and holds
// the module state that this needs. The constructor finds the weights and opens a session; extract
// then runs pre-processing, inference, layer selection, layer mean and pooling in that order.
// Every index and size check comes before the raw-pointer stage, which runs without the GIL and so
// touches no Python object. Settings such as the normalisation constants and the weights manager
// are module attributes looked up by name at call time, so module initialisation must set them
// before the first call.
constexpr const char* kModule = "lorsa.inspection.modules.patchcore.backbone";
constexpr const char* kDefaultModel = "facebook/dinov2-small";
// Only the starting value of the extractor's patch_size attribute; extract and grid_for read the
// attribute, so a changed one moves the grid.
constexpr int kPatchSize = 14;
// Feature width reported in `hidden` when the model's output shape does not give one; extract
// takes the real width from the output array instead.
constexpr long long kDefaultHidden = 384;
const Log logger = Log::of_module(kModule);

Ref mod() { return self_module(kModule); }
Ref builtin(const char* name) { return self_module("builtins").getattr(name); }

// "facebook/dinov2-small" becomes "facebook__dinov2-small.onnx", a flat name without a path
// separator. The constructor and is_available must both go through here, or they would ask for
// different files.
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
    Ref m = mod();
    return m.getattr("weights").method("available", m.getattr("_MODULE"), onnx_filename(model_name)).truth();
}

List _requested_providers(Ref device) { return onnx::providers(device, logger); }

// -- pooling ------------------------------------------------------------------------------

// k x k mean with stride 1 over (h, w, c), zeros outside, divisor k*k everywhere. Each
// cell sums its window in the order of the whole-map shifted additions (dy, then dx), so
// the result is the same as that formulation's.
// Only the offsets that land inside the map are visited (in the same order), so a window
// far larger than the map costs no more than one that covers it.
template <class T>
void pool_same(const T* in, T* out, int h, int w, int c, int k) {
    // The window covers rows y - pad to y - pad + k - 1. An odd k is centred (k = 3 reads
    // y-1..y+1); an even k reaches one cell further up and left (k = 4 reads y-2..y+1).
    const long long pad = k / 2;
    // The square is formed in double because k * k would overflow an int once k passes 46340.
    const T kk = static_cast<T>(static_cast<double>(k) * k);
    // Each output row depends on the input alone and is written by one strip, so strips need no
    // locking; `in` and `out` must not overlap.
    cv::parallel_for_(cv::Range(0, h), [&](const cv::Range& r) {
        // One accumulator per strip, reused for each of its cells, which keeps allocation out of
        // the inner loops and lets strips run side by side.
        std::vector<T> acc(static_cast<size_t>(c));
        for (long long y = r.start; y < r.end; ++y) {
            for (long long x = 0; x < w; ++x) {
                std::fill(acc.begin(), acc.end(), T(0));
                // Solves y + dy - pad < h for dy. With h = 16, k = 3 and y = 15 the end is min(3,
                // 2) = 2, so only rows 14 and 15 are read.
                const long long dy_end = std::min<long long>(k, h + pad - y);
                const long long dx_end = std::min<long long>(k, w + pad - x);
                // The lower bound skips offsets above the map: at y = 0 with pad = 1, dy starts at
                // 1 and sy at 0.
                for (long long dy = std::max(0LL, pad - y); dy < dy_end; ++dy) {
                    const long long sy = y + dy - pad;
                    for (long long dx = std::max(0LL, pad - x); dx < dx_end; ++dx) {
                        const long long sx = x + dx - pad;
                        const T* src = in + (static_cast<size_t>(sy) * w + sx) * c;
                        for (int j = 0; j < c; ++j) acc[j] += src[j];
                    }
                }
                T* dst = out + (static_cast<size_t>(y) * w + x) * c;
                // The divisor stays k*k even where the window hangs over the edge, so borders are
                // damped: on a map of ones with k = 3 a corner sums 4 cells and gives 4/9, while
                // an inner cell gives 1.
                for (int j = 0; j < c; ++j) dst[j] = acc[j] / kk;
            }
        }
    });
}

Ref _avg_pool_same(Ref fmap, Ref k_obj) {
    const Int k_int = py_int_exact(k_obj);
    if (!is_ndarray(fmap)) {
        throw py::type_error("_avg_pool_same: fmap must be a numpy array, got " + type_name(fmap));
    }
    Array a(fmap);
    if (a.ndim() != 3) {
        throw py::value_error("_avg_pool_same: fmap must be (H, W, C), got ndim=" + std::to_string(a.ndim()));
    }
    // Compared as Python integers before the conversion to a C int, so a hugely negative k gets
    // this message and not a range error.
    if (k_int.compare(Py_LT, to_python(1))) throw py::value_error("_avg_pool_same: k must be at least 1, got " + py_str(k_int));
    // the kernels count in C ints: a larger window is refused, never taken for a wrapped one
    const long long k = py_int_c(k_int, "_avg_pool_same: k");
    const bool f32 = a.holds<float>();
    const bool f64 = a.holds<double>();
    Ref np = self_module("numpy");
    // Integer, half-precision and other maps take the slow path: pad the map with zeros, then add
    // k*k shifted views of it. The GIL stays held here, since each step is a NumPy call.
    if (!f32 && !f64) {
        // Other element types keep NumPy's own arithmetic.
        const long long pad = k / 2;
        const auto h = a.shape(0), w = a.shape(1);
        // Only the two spatial axes are padded. Each gains 2 * (k / 2) cells, enough for the last
        // shift of k - 1, whether k is odd or even.
        Ref padded = np.method("pad", a, tuple_of(tuple_of(pad, pad), tuple_of(pad, pad), tuple_of(0, 0)));
        Ref acc = np.method("zeros_like", a);
        const Ref slice = builtin("slice");
        for (long long dy = 0; dy < k; ++dy) {
            for (long long dx = 0; dx < k; ++dx) {
                acc = py_add(acc, padded.item(tuple_of(slice(dy, dy + h, 1), slice(dx, dx + w, 1),
                                                       slice(none(), none(), none()))));
            }
        }
        // True division, so an integer map comes back as floating point.
        return self_module("operator").method("truediv", acc, to_python(static_cast<double>(k * k)));
    }
    // pool_same finds cells by flat offset, so a strided or Fortran-ordered view has to be laid
    // out in C order first.
    Array src(np.method("ascontiguousarray", a));
    const int h = static_cast<int>(src.shape(0)), w = static_cast<int>(src.shape(1)), c = static_cast<int>(src.shape(2));
    const std::vector<py::ssize_t> shape{h, w, c};
    // Allocated while the GIL is still held, because creating an array is a Python operation; the
    // kernel below gets only raw pointers.
    Array out = f32 ? Array(new_array<float>(shape)) : Array(new_array<double>(shape));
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
long long layer_index(const Ref& v, long long L) {
    Int i;
    if (auto err = caught<PyError>([&] { i = py_index(v); })) {
        // Only the TypeError of a non-integer is reworded; an exception of another kind raised by
        // the object's own conversion passes on as it is.
        if (!err->matches(PyExc_TypeError)) throw *err;
        throw py::index_error(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
            "are valid indices");
    }
    if (i.compare(Py_GT, to_python(std::numeric_limits<long long>::max())) ||
        i.compare(Py_LT, to_python(std::numeric_limits<long long>::min()))) {
        return -(L + 1);
    }
    return i.to<long long>();
}

struct DinoV2Extractor {
    Ref model_name, session, provider, device, _input, _input_dtype;
    Ref patch_size = to_python(kPatchSize);
    Ref hidden;

    // The steps run from cheap to costly: runtime import, file lookup, session, then the model's
    // own description. A failure in any of them leaves no object behind.
    DinoV2Extractor(Ref name, Ref dev) {
        Ref m = mod();
        Ref ort;
        if (auto err = caught<PyError>([&] { ort = onnx::import_ort(); })) {
            // Only a failed import becomes a BackboneError, with the cause chained to it; other
            // errors keep their type.
            if (!err->matches(PyExc_ImportError)) throw *err;
            raise_from(*err, m.getattr("BackboneError"), "onnxruntime is required. Reinstall: pip install lorsa");
        }
        Ref weights = m.getattr("weights");
        Ref path;
        if (auto err = caught<PyError>(
                [&] { path = weights.method("model_path", m.getattr("_MODULE"), onnx_filename(name.str())); })) {
            if (!err->matches(weights.getattr("WeightsNotFound"))) throw *err;
            raise_from(*err, m.getattr("BackboneError"), error_text(*err));
        }
        model_name = name;
        // The provider list is fetched through the module attribute rather than by a direct C++
        // call, so a replacement set on the module takes effect.
        onnx::Session loaded =
            onnx::open_session(ort, path.str(), as_list(m.method("_requested_providers", dev)), logger);
        session = loaded.session;
        provider = loaded.provider;
        device = loaded.device;
        logger.info("DINOv2 ONNX loaded: %s (%s)", self_module("pathlib").method("Path", path).getattr("name"), provider);
        Ref first_in = list_of(session.method("get_inputs")).item(0LL);
        _input = first_in.getattr("name");
        Ref np = self_module("numpy");
        // ONNX Runtime gives the type as text such as "tensor(float16)", so a substring test tells
        // half-precision models apart. extract casts its input to this type, as the session does
        // not convert it.
        const bool half = first_in.getattr("type").str().find("float16") != std::string::npos;
        _input_dtype = np.getattr(half ? "float16" : "float32");
        Ref shape = list_of(session.method("get_outputs")).item(0LL).getattr("shape");
        Ref last = none();
        if (!shape.is_none() && shape.len() > 0) last = shape.item(-1LL);
        // The last output dimension is the feature width; an absent shape, None or 0 is not truthy
        // and selects the default.
        hidden = truth(last) ? to_python(py_int(last)) : to_python(kDefaultHidden);
    }

    // (1, 3, S, S) float32: RGB, area-resized, scaled to 0..1, normalised with _MEAN/_STD.
    Array _preprocess(const Ref& image, Ref img_size) const {
        const char* who = "DinoV2Extractor._preprocess";
        Array img;
        const cv::Mat src = anomaly::image_in(image, who, img);
        Ref np = self_module("numpy");
        // an integer as Python's // and OpenCV's sizes take it: 224.9 or "224" is refused
        const long long s = py_int(py_index(img_size));
        // Checked before the cast to int below; it also caps the buffer at 3 * 32768 * 32768
        // floats.
        if (s < 1 || s > 1 << 15) {
            throw py::value_error(std::string(who) + ": img_size out of range: " + std::to_string(s));
        }
        // Read from the module on each call, so reassigned constants apply to the next image. The
        // size check guards the three fixed reads that follow.
        const auto mean = contiguous_array_of<float>(np.method("asarray", mod().getattr("_MEAN"), py::arg("dtype") = "float32"));
        const auto stdv = contiguous_array_of<float>(np.method("asarray", mod().getattr("_STD"), py::arg("dtype") = "float32"));
        if (mean.size() != 3 || stdv.size() != 3) throw py::value_error(std::string(who) + ": _MEAN/_STD need 3 values");
        const float mu[3] = {mean.data()[0], mean.data()[1], mean.data()[2]};
        const float sd[3] = {stdv.data()[0], stdv.data()[1], stdv.data()[2]};
        const int S = static_cast<int>(s);
        auto out = new_array<float>({1, 3, S, S});
        float* o = out.mutable_data();
        run_cv([&] {
            cv::Mat rgb, small;
            cv::cvtColor(src, rgb, src.channels() == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_GRAY2RGB);
            // The image is stretched to a square: nothing is cropped, and the aspect ratio is not
            // kept.
            cv::resize(rgb, small, cv::Size(S, S), 0, 0, cv::INTER_AREA);
            // Kept as size_t because the offset of the third plane, 2 * S * S, reaches 2^31 at the
            // largest S, beyond an int.
            const size_t plane = static_cast<size_t>(S) * S;
            for (int y = 0; y < S; ++y) {
                const uint8_t* row = small.ptr(y);
                for (int x = 0; x < S; ++x) {
                    for (int ch = 0; ch < 3; ++ch) {
                        const float v = static_cast<float>(row[3 * x + ch]) / 255.0f;
                        // Turns interleaved pixels into separate planes. With S = 224, channel 1
                        // of pixel y = 1, x = 2 lands at 50176 + 224 + 2 = 50402. A red value of
                        // 255 becomes (1 - 0.485) / 0.229, about 2.25.
                        o[ch * plane + static_cast<size_t>(y) * S + x] = (v - mu[ch]) / sd[ch];
                    }
                }
            }
        });
        return out;
    }

    Array extract(const Ref& image, Ref img_size, Ref layers, Ref neighborhood) const {
        Ref np = self_module("numpy");
        // img_size // patch_size as Python computes it (a text is refused there), and the size
        // itself a true integer, as the model input and the reshape to the grid need it
        const long long grid = py_int(py_index(py_floordiv(img_size, patch_size)));
        const long long S = py_int(py_index(img_size));
        // The division rounds down: 224 and 230 both give 16 with a patch size of 14, while 13
        // gives 0 and is refused here.
        if (grid <= 0) {
            throw py::value_error("DinoV2Extractor.extract: img_size " + std::to_string(S) +
                                  " gives no patch grid (patch size " + py_str(patch_size) + ")");
        }
        // the extractor's own Python object (it exists: this method is called through it)
        Ref x = to_python(this).method("_preprocess", image, img_size);
        // With copy=false a float32 model gets the array as it is; only a float16 model costs a
        // conversion.
        x = x.method("astype", _input_dtype, py::arg("copy") = false);
        Dict feed = new_dict();
        feed.set_item(_input, x);
        Ref outputs = session.method("run", none(), feed);
        // Half-precision outputs are widened here, so the code below handles float32 only.
        Ref hs_obj = np.method("asarray", outputs.item(0LL)).method("astype", np.getattr("float32"), py::arg("copy") = false);
        const auto hs = contiguous_array_of<float>(np.method("ascontiguousarray", hs_obj));
        if (hs.ndim() != 4) {
            throw py::value_error("DinoV2Extractor.extract: the model's first output must be (L, B, P, C), got shape " +
                                  hs_obj.getattr("shape").str());
        }
        // Layers, batch, tokens per image and feature width, in the order the offsets below rely
        // on.
        const auto L = hs.shape(0), B = hs.shape(1), P = hs.shape(2), C = hs.shape(3);
        const long long n_patches = grid * grid;
        std::vector<py::ssize_t> picked;
        for (const Ref& li : layers.elements()) {
            const long long i = layer_index(li, L);
            if (i < -L || i >= L) {
                throw py::index_error("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                      std::to_string(L));
            }
            // Negative entries count from the end: with L = 13, -1 becomes 12. A layer listed
            // twice is kept twice and so weighs double in the mean.
            picked.push_back(static_cast<py::ssize_t>(i < 0 ? i + L : i));
        }
        // Also protects the read of picked[0] further down.
        if (picked.empty()) throw py::value_error("need at least one array to stack");
        // With P = 257 and a 16 x 16 grid, kept is 256 and passes; with P = 200 it is 200 and
        // fails. Passing means P >= n_patches, without which the unsigned `skip` below would wrap.
        const long long kept = std::min<long long>(P, n_patches);
        if (B != 1 || kept != n_patches) {
            throw py::value_error("cannot reshape array of size " + std::to_string(B * kept * C) + " into shape (" +
                                  std::to_string(grid) + "," + std::to_string(grid) + "," + std::to_string(C) + ")");
        }
        // Zero means no pooling; None, 0, 1 and negative values all leave it so.
        long long k = 0;
        if (!neighborhood.is_none() && truth(neighborhood) && neighborhood.compare(Py_GT, to_python(1))) {
            k = py_int_c(neighborhood, "DinoV2Extractor.extract: neighborhood");
        }
        const int g = static_cast<int>(grid), c = static_cast<int>(C);
        auto mean_map = new_array<float>({g, g, c});
        // Without pooling both names refer to one array, and the layer mean is itself the result.
        // Pooling needs a second buffer because it still reads neighbours of cells already
        // written.
        auto out = k > 1 ? new_array<float>({g, g, c}) : mean_map;
        const float* base = hs.data();
        float* mm = mean_map.mutable_data();
        float* o = out.mutable_data();
        {
            GilRelease nogil;
            const size_t cells = static_cast<size_t>(n_patches) * C;
            const size_t layer = static_cast<size_t>(B) * P * C;
            // Patch tokens are taken as the last n_patches of each layer, so whatever precedes
            // them is dropped: with P = 257, 256 patches and C = 384, the first 384 floats.
            const size_t skip = static_cast<size_t>(P - n_patches) * C;  // class token and the like
            // the layers summed in the order given, then divided by their count (NumPy's mean)
            const float* first = base + picked[0] * layer + skip;
            std::copy(first, first + cells, mm);
            for (size_t j = 1; j < picked.size(); ++j) {
                const float* src = base + picked[j] * layer + skip;
                for (size_t q = 0; q < cells; ++q) mm[q] += src[q];
            }
            // A single layer is already its own mean, so it stays an exact copy.
            if (picked.size() > 1) {
                const float n = static_cast<float>(picked.size());
                for (size_t q = 0; q < cells; ++q) mm[q] /= n;
            }
            if (k > 1) pool_same(mm, o, g, g, c, static_cast<int>(k));
        }
        return out;
    }
};

Ref get_extractor(Ref model_name, Ref device) {
    return onnx::shared_runner(mod(), std::move(model_name), std::move(device), "DinoV2Extractor");
}

}  // namespace

// The C++ code above looks up weights, _MODULE, _MEAN, _STD and BackboneError by these exact
// names, so renaming one here breaks calls at run time, not at build time.
PYBIND11_MODULE(backbone, m) {
    m.doc() =
        "DINOv2 patch-feature extractor on ONNX Runtime: one image becomes a grid of patch features.\n"
        "The ONNX file is found by the weights manager under the module key \"patchcore\"; a missing file\n"
        "or a missing ONNX Runtime is a BackboneError, never a download.";
    Ref np = import_module("numpy");
    init_logger(m, "lorsa.patchcore.backbone");
    set_attr(m, "weights", import_module("lorsa.weights"));
    set_attr(m, "DEFAULT_MODEL", new_str(kDefaultModel));
    set_attr(m, "_MODULE", new_str("patchcore"));
    // Both constants are in RGB order, matching the planes that _preprocess writes after its
    // colour conversion.
    set_attr(m, "_MEAN", np.method("array", tuple_of(0.485, 0.456, 0.406), py::arg("dtype") = "float32"));
    set_attr(m, "_STD", np.method("array", tuple_of(0.229, 0.224, 0.225), py::arg("dtype") = "float32"));
    set_attr(m, "_CACHE", new_dict());
    set_attr(m, "_LOCK", import_module("threading").method("Lock"));
    Ref err = make_error(m, "BackboneError");
    err.setattr("__doc__", new_str("백본 로드/추출 오류 (모델 파일 부재·onnxruntime 미설치 등)."));

    m.def("onnx_filename", &onnx_filename, py::arg("model_name"),
          "File name of a model's ONNX file: '/' and ':' become '__', plus '.onnx'.");
    m.def("is_available", &is_available, py::arg("model_name") = kDefaultModel,
          "Whether the weights manager finds the model's ONNX file (never loads it).");
    m.def("_requested_providers", &_requested_providers, py::arg("device"),
          "ONNX Runtime providers to ask for, in order of preference, for a device text (or None).");
    m.def("_avg_pool_same", &_avg_pool_same, py::arg("fmap"), py::arg("k"),
          "k x k mean filter with stride 1 over an (H, W, C) map, zero-padded, divisor k*k; same shape.\n"
          "A k below 1 or beyond the C int range is a ValueError.");

    // dynamic_attr gives instances their own attribute dictionary. As extract calls _preprocess
    // through the Python object, a subclass or an attribute set on the instance can replace that
    // step.
    py::class_<DinoV2Extractor>(m, "DinoV2Extractor", py::dynamic_attr(),
                                "DINOv2 patch 임베딩 추출기 (ONNX). patch grid 단위 특징을 반환.")
        .def(py::init<Ref, Ref>(), py::arg("model_name") = kDefaultModel,
             py::arg("device") = none(),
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
             py::arg("layers") = tuple_of(-1), py::arg("neighborhood") = 3,
             "Patch-feature map (img_size // 14, img_size // 14, C) float32 of an 8-bit BGR or grey image:\n"
             "the mean of the given layers' patch tokens, pooled over a neighborhood x neighborhood window\n"
             "when > 1 (a window beyond the C int range is a ValueError). Errors of the inference session\n"
             "pass unchanged.")
        .def_property_readonly("grid_for", [](const Ref& self) {
            // patch_size is captured when the property is read, so a function obtained earlier
            // keeps the old value after the attribute changes.
            Ref ps = self.getattr("patch_size");
            return function_of([ps](Ref img_size) { return img_size.method("__floordiv__", ps); }, py::arg("img_size"));
        }, "A function mapping an img_size to its patch grid (img_size // patch_size).");

    m.def("get_extractor", &get_extractor, py::arg("model_name") = kDefaultModel, py::arg("device") = none(),
          "The process-wide DinoV2Extractor for (model, device), loaded once under the module lock;\n"
          "raises what the constructor raises (nothing is cached then).");
}
