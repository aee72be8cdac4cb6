// Colour inspector: judges a frame by the CIEDE2000 difference between its mean L*a*b*
// colour and a taught reference colour.
#include "lorsa/inspection/base.hpp"
#include "lorsa/_native/param_convert.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.color.inspector";

// The module's live attributes: the companions and constants are looked up at call time,
// so callers and tests can patch them. A patched companion may be Python code, and
// inspect() runs on the run's daemon threads: the companions are called exit-safe.
py::object attr(const char* name) { return attr_of(self_module(kModule), name); }

py::object round_to(double v, int n) { return py_round(py::float_(v), py::int_(n)); }

// dict(v): a copy of any other mapping (its keys() and items may be Python code).
py::dict dict_of(py::handle v) {
    if (PyDict_Check(v.ptr())) return py::reinterpret_borrow<py::dict>(v);
    return pycall(reinterpret_cast<PyObject*>(&PyDict_Type), v);
}

// None and "" read as "not set"; anything else as float() reads it.
py::object as_float(py::handle v) {
    if (v.is_none()) return py::none();
    if (py::isinstance<py::str>(v) && py_len(v) == 0) return py::none();
    return py::float_(py_float(v));
}

std::vector<double> floats_of(py::handle seq) {
    std::vector<double> out;
    for (py::handle item : list_of(seq)) out.push_back(py_float(item));
    return out;
}

py::list rounded(const std::vector<double>& v, int n) {
    py::list out;
    for (double x : v) out.append(round_to(x, n));
    return out;
}

py::array_t<float> f32_array(const std::vector<double>& v) {
    py::array_t<float> a(static_cast<py::ssize_t>(v.size()));
    for (size_t i = 0; i < v.size(); ++i) a.mutable_at(i) = static_cast<float>(v[i]);
    return a;
}

// The settings' "tolerance": a number, its text, or nothing for the default. A value that
// is no number names the setting, so that the operator knows what to fix.
double tolerance_of(py::handle config) {
    py::object v = param(config, "tolerance");
    py::object tol = conv::convert("color", "`tolerance`", v, "a number", [&] { return as_float(v); });
    if (tol.is_none()) return py_float(attr("_DEFAULT_TOLERANCE"));
    const double t = cast_to<double>(tol);
    // A colour difference is never negative, nor NaN or infinite: such a tolerance would
    // judge every part the same way.
    if (!(t >= 0.0 && std::isfinite(t))) {
        raise(PyExc_ValueError, "color: `tolerance` must be a colour difference of 0 or more, got " + py_repr(v));
    }
    return t;
}

// The settings' "expected" colour "L,a,b" as three numbers; nothing when not given.
py::object expected_of(py::handle config) {
    py::object expected = param(config, "expected");
    if (!truth(expected)) return py::none();
    const py::str text = str_of(expected);  // any other value as its text form
    std::vector<double> values;
    for (py::handle piece : list_of(pycall_method(text, "split", ","))) {
        if (auto bad = caught<py::error_already_set>([&] { values.push_back(py_float(piece)); })) {
            if (!bad->matches(PyExc_ValueError)) throw *bad;
            // lorsa's, which throws (argument lookup would pick pybind11's, which only sets the error)
            lorsa::raise_from(*bad, PyExc_ValueError, "color: `expected` must look like 'L,a,b'");
        }
    }
    if (values.size() != 3) throw py::value_error("color: `expected` must have three values (L, a, b)");
    // NaN or infinite values measure nothing, and lightness lies between 0 and 100: no
    // frame could ever come near such a colour.
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        raise(PyExc_ValueError, "color: `expected` must be three finite numbers 'L,a,b', got " + py_repr(text));
    }
    if (values[0] < 0.0 || values[0] > 100.0) {
        raise(PyExc_ValueError, "color: `expected` lightness L must lie between 0 and 100, got " + py_repr(text));
    }
    return f32_array(values);
}

// The a* and b* range of the colours a frame can be measured as (8-bit L*a*b*).
constexpr double kAbMin = -128.0, kAbMax = 127.0;

class ColorInspector : public BaseInspector {
public:
    py::object teach(py::object images, py::object config) override;
    py::object inspect(py::object image, py::object model_state, bool with_overlay) override {
        return judge(std::move(image), std::move(model_state), with_overlay ? Overlay::Always : Overlay::Never);
    }
    // When the picture is rendered: UnlessOk serves a caller that keeps only the pictures of
    // NG and ERROR frames, without measuring such a frame twice.
    enum class Overlay { Never, Always, UnlessOk };
    py::object judge(py::object image, py::object model_state, Overlay overlay);
    // Reads the settings as teach() does, without samples: what can never work raises.
    // A start also refuses a yes/no for the tolerance (teaching would take true as 1) and a
    // reference outside the L*a*b* range that frames are measured in: a* and b* lie within
    // -128 to 127, so every frame would be NG.
    void check_config(py::object config) {
        py::object tol = param(config, "tolerance");
        if (PyBool_Check(tol.ptr())) {
            raise(PyExc_ValueError, "color: `tolerance` must be a colour difference of 0 or more (a number), got " +
                                        py_repr(tol));
        }
        tolerance_of(config);
        py::object lab = expected_of(config);
        if (lab.is_none()) return;
        const std::vector<double> v = floats_of(lab);
        for (int i = 1; i < 3; ++i) {
            if (v[i] < kAbMin || v[i] > kAbMax) {
                raise(PyExc_ValueError, std::string("color: `expected` ") + (i == 1 ? "a*" : "b*") +
                                            " must lie between -128 and 127, got " +
                                            py_repr(str_of(param(config, "expected"))));
            }
        }
    }
};

py::object ColorInspector::teach(py::object images, py::object config) {
    const double tolerance = tolerance_of(config);

    py::object validate_image = attr("validate_image");
    py::object mean_lab = attr("mean_lab");
    py::object delta_e = attr("delta_e");

    py::object reference = py::none();  // an array of three numbers once known
    py::list sample_labs;
    py::object auto_ref_from = py::none();

    if (!images.is_none()) {
        std::vector<std::vector<double>> labs;
        for (py::handle frame : list_of(images)) {
            pycall(validate_image, frame);
            std::vector<double> m = floats_of(pycall(mean_lab, frame));
            sample_labs.append(rounded(m, 2));
            labs.push_back(std::move(m));
        }
        if (!labs.empty()) {
            std::vector<double> mean(labs[0].size(), 0.0);
            for (const auto& l : labs) {
                if (l.size() != mean.size()) throw py::value_error("color: mean_lab gave colours of different lengths");
                for (size_t k = 0; k < l.size(); ++k) mean[k] += l[k];
            }
            py::array_t<double> ref(static_cast<py::ssize_t>(mean.size()));
            for (size_t k = 0; k < mean.size(); ++k) ref.mutable_at(k) = mean[k] / static_cast<double>(labs.size());
            reference = ref;
            auto_ref_from = py::str("golden_sample");
        }
    }

    if (py::object expected = expected_of(config); !expected.is_none()) reference = expected;

    if (reference.is_none()) {
        throw py::value_error("color: needs a golden sample image or a reference colour (expected='L,a,b')");
    }

    // The largest difference as Python's max() picks it: a later value replaces the one
    // held only when it is greater (so an unmeasurable NaN first is kept, not hidden as 0).
    double spread = 0.0;
    if (py_len(sample_labs) >= 2) {
        bool first = true;
        for (py::handle entry : sample_labs) {
            const double d = py_float(pycall(delta_e, entry, reference));
            if (first || d > spread) spread = d;
            first = false;
        }
    }

    py::dict params;
    set_item(params, "ref_lab", rounded(floats_of(reference), 3));
    set_item(params, "tolerance", py::cast(tolerance));
    set_item(params, "auto_ref_from", auto_ref_from);
    set_item(params, "sample_labs", sample_labs);
    set_item(params, "sample_spread", round_to(spread, 3));

    py::object product_id = param(config, "product_id", py::str("unknown"));
    ModelState st;
    st.module = registry_name();
    st.product_id = product_id.is_none() ? std::string("unknown") : py_str(product_id);
    st.threshold = tolerance;
    st.params = params;
    return py::cast(std::move(st));
}

py::object ColorInspector::judge(py::object image, py::object model_state, Overlay overlay) {
    pycall(attr("validate_image"), image);
    const std::string name = registry_name();

    py::dict params = model_state.is_none() ? py::dict() : dict_of(attr_of(model_state, "params"));
    if (!contains(params, "ref_lab") || item_of(params, "ref_lab").is_none()) {
        return py::cast(InspectionResult::error(name, "no reference color set - run teach first"));
    }
    py::object reference = f32_array(floats_of(item_of(params, "ref_lab")));
    const double tolerance =
        contains(params, "tolerance") ? py_float(item_of(params, "tolerance")) : py_float(attr("_DEFAULT_TOLERANCE"));

    py::object measured = pycall(attr("mean_lab"), image);
    py::object de = pycall(attr("delta_e"), measured, reference);
    const double de_v = py_float(de);
    const bool passed = de_v <= tolerance;

    py::dict details;
    set_item(details, "delta_e", round_to(de_v, 3));
    set_item(details, "ref_lab", rounded(floats_of(reference), 2));
    set_item(details, "measured_lab", rounded(floats_of(measured), 2));
    set_item(details, "tolerance", py::cast(tolerance));
    set_item(details, "reason", py::str(passed ? "color_match" : "color_mismatch"));

    InspectionResult r;
    r.verdict = passed ? Verdict::OK : Verdict::NG;
    r.score = py_float(round_to(de_v, 4));
    r.threshold = py_float(round_to(tolerance, 4));
    r.module = name;
    r.details = details;
    r.roi = py::dict();
    r.frame_id = py::none();
    r.inspected_at = wall_time();
    // No picture asked for: the overlay is left without a value.
    r.overlay = py::none();
    if (overlay == Overlay::Always || (overlay == Overlay::UnlessOk && !passed)) {
        py::object renderer = attr("overlay_render");
        // The picture travels as pixels and its PNG text is made only when read; a renderer
        // that only makes text (a stand-in) is handed on as it answers.
        py::object picture = attr_or(renderer, "render_picture", py::none());
        if (!picture.is_none()) {
            r.overlay_picture = pycall(picture, image, reference, measured, de, py::float_(tolerance), py::bool_(passed));
            r.overlay = py::object();
        } else {
            r.overlay = pycall(attr_of(renderer, "render_overlay"), image, reference, measured, de,
                               py::float_(tolerance), py::bool_(passed));
        }
    }
    // What patched companions gave is let go of exit-safe (a finaliser may be Python code).
    release_exit_safe(measured);
    release_exit_safe(de);
    py::object result = py::cast(std::move(r));
    return result;
}

}  // namespace

PYBIND11_MODULE(inspector, m) {
    m.doc() = "Colour inspector: mean L*a*b* of the frame against a taught reference colour by CIEDE2000";
    py::module_::import(kSchemasModule);
    py::module_::import(kInspectionBaseModule);
    py::module_ analyzer = py::module_::import("lorsa.inspection.modules.color.analyzer");
    m.attr("mean_lab") = analyzer.attr("mean_lab");
    m.attr("delta_e") = analyzer.attr("delta_e");
    m.attr("overlay_render") = py::module_::import("lorsa.inspection.modules.color.overlay");
    m.attr("validate_image") = py::module_::import("lorsa.utils.imaging").attr("validate_image");
    m.attr("_DEFAULT_TOLERANCE") = 12.0;

    m.def("_as_float", &as_float, py::arg("v"),
          "None for None and the empty text, otherwise float(v) (a text that is no number raises ValueError).");

    py::class_<ColorInspector, BaseInspector, PyBaseInspector<ColorInspector>, py::smart_holder> cls(
        m, "ColorInspector", py::dynamic_attr(),
        "Inspection module \"color\": teaches a reference L*a*b* colour from golden samples or the setting "
        "'expected', and judges a frame OK when its CIEDE2000 difference stays within the tolerance.");
    cls.def(py::init<>())
        .def("teach", LORSA_OWN(ColorInspector, teach), py::arg("images"), py::arg("config"),
             "Teach the reference colour: the mean L*a*b* of the golden samples, or the config's 'expected'\n"
             "text 'L,a,b' (which wins), with config's 'tolerance' (default 12.0) as threshold; returns a\n"
             "ModelState for module \"color\". ValueError when neither a sample nor 'expected' gives a colour,\n"
             "or a setting is malformed.")
        .def("check_config", &ColorInspector::check_config, py::arg("config"),
             "Check the settings teach() reads ('tolerance', 'expected') without teaching, as a run start does\n"
             "(L within 0 to 100, a* and b* within -128 to 127, no yes/no for the tolerance); ValueError\n"
             "naming the setting that is malformed.")
        .def(
            "inspect",
            [](ColorInspector& self, py::object image, py::object model_state, py::handle with_overlay) {
                using O = ColorInspector::Overlay;
                const O overlay = with_overlay.is_none() ? O::UnlessOk : truth(with_overlay) ? O::Always : O::Never;
                return self.judge(std::move(image), std::move(model_state), overlay);
            },
            py::arg("image"), py::arg("model_state"), py::kw_only(), py::arg("with_overlay") = true,
            "Judge one frame against the taught colour: OK while its CIEDE2000 difference stays within the\n"
            "tolerance; returns an InspectionResult (verdict ERROR when untaught). The overlay is rendered\n"
            "when with_overlay is true, and with None only for an NG result.");
    cls.attr("name") = "color";
    m.attr("ColorInspector") = py::module_::import("lorsa.inspection.registry").attr("register")(cls);
}
