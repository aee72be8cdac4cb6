// Colour inspector: judges a frame by the CIEDE2000 difference between its mean L*a*b*
// colour and a taught reference colour.
#include "lorsa/inspection/base.hpp"
#include "lorsa/_native/param_convert.hpp"

#include "lorsa/_native/ndarray.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.color.inspector";

// The module's live attributes: the companions and constants are looked up at call time,
// so callers and tests can patch them. A patched companion may be Python code, and
// inspect() runs on the run's daemon threads: the companions are called exit-safe.
Ref attr(const char* name) { return self_module(kModule).getattr(name); }

Ref round_to(double v, int n) { return py_round(to_python(v), to_python(n)); }

// None and "" read as "not set"; anything else as float() reads it.
Ref as_float(const Ref& v) {
    if (v.is_none()) return none();
    if (v.is_str() && v.len() == 0) return none();
    return to_python(v.as_float());
}

std::vector<double> floats_of(const Ref& seq) {
    std::vector<double> out;
    for (const Ref& item : seq.elements()) out.push_back(item.as_float());
    return out;
}

List rounded(const std::vector<double>& v, int n) {
    List out = new_list();
    for (double x : v) out.append(round_to(x, n));
    return out;
}

// A new 1-D array of the values.
template <class T>
Ref array_of(const std::vector<double>& v) {
    auto a = new_array<T>({static_cast<py::ssize_t>(v.size())});
    T* p = a.mutable_data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = static_cast<T>(v[i]);
    return a;
}

Ref f32_array(const std::vector<double>& v) { return array_of<float>(v); }

// The settings' "tolerance": a number, its text, or nothing for the default. A value that
// is no number names the setting, so that the operator knows what to fix.
double tolerance_of(const Ref& config) {
    Ref v = config.get("tolerance");
    Ref tol = conv::convert("color", "`tolerance`", v, "a number", [&] { return as_float(v); });
    if (tol.is_none()) return attr("_DEFAULT_TOLERANCE").as_float();
    const double t = tol.to<double>();
    // A colour difference is never negative, nor NaN or infinite: such a tolerance would
    // judge every part the same way.
    if (!(t >= 0.0 && std::isfinite(t))) {
        raise(PyExc_ValueError, "color: `tolerance` must be a colour difference of 0 or more, got " + v.repr());
    }
    return t;
}

// The settings' "expected" colour "L,a,b" as three numbers; nothing when not given.
Ref expected_of(const Ref& config) {
    Ref expected = config.get("expected");
    if (!expected.truth()) return none();
    const Str text = str_of(expected);  // any other value as its text form
    std::vector<double> values;
    for (const Ref& piece : text.method("split", ",").elements()) {
        if (auto bad = caught<PyError>([&] { values.push_back(piece.as_float()); })) {
            if (!bad->matches(PyExc_ValueError)) throw *bad;
            // lorsa's, which throws (argument lookup would pick pybind11's, which only sets the error)
            lorsa::raise_from(*bad, PyExc_ValueError, "color: `expected` must look like 'L,a,b'");
        }
    }
    if (values.size() != 3) throw py::value_error("color: `expected` must have three values (L, a, b)");
    // NaN or infinite values measure nothing, and lightness lies between 0 and 100: no
    // frame could ever come near such a colour.
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        raise(PyExc_ValueError, "color: `expected` must be three finite numbers 'L,a,b', got " + text.repr());
    }
    if (values[0] < 0.0 || values[0] > 100.0) {
        raise(PyExc_ValueError, "color: `expected` lightness L must lie between 0 and 100, got " + text.repr());
    }
    return f32_array(values);
}

// The a* and b* range of the colours a frame can be measured as (8-bit L*a*b*).
constexpr double kAbMin = -128.0, kAbMax = 127.0;

class ColorInspector : public BaseInspector {
public:
    Ref teach(Ref images, Ref config) override;
    Ref inspect(Ref image, Ref model_state, bool with_overlay) override {
        return judge(std::move(image), std::move(model_state), with_overlay ? Overlay::Always : Overlay::Never);
    }
    // When the picture is rendered: UnlessOk serves a caller that keeps only the pictures of
    // NG and ERROR frames, without measuring such a frame twice.
    enum class Overlay { Never, Always, UnlessOk };
    Ref judge(Ref image, Ref model_state, Overlay overlay);
    // Reads the settings as teach() does, without samples: what can never work raises.
    // A start also refuses a yes/no for the tolerance (teaching would take true as 1) and a
    // reference outside the L*a*b* range that frames are measured in: a* and b* lie within
    // -128 to 127, so every frame would be NG.
    void check_config(Ref config) {
        Ref tol = config.get("tolerance");
        if (tol.is_bool()) {
            raise(PyExc_ValueError, "color: `tolerance` must be a colour difference of 0 or more (a number), got " +
                                        tol.repr());
        }
        tolerance_of(config);
        Ref lab = expected_of(config);
        if (lab.is_none()) return;
        const std::vector<double> v = floats_of(lab);
        for (int i = 1; i < 3; ++i) {
            if (v[i] < kAbMin || v[i] > kAbMax) {
                raise(PyExc_ValueError, std::string("color: `expected` ") + (i == 1 ? "a*" : "b*") +
                                            " must lie between -128 and 127, got " +
                                            str_of(config.get("expected")).repr());
            }
        }
    }
};

Ref ColorInspector::teach(Ref images, Ref config) {
    const double tolerance = tolerance_of(config);

    Ref validate_image = attr("validate_image");
    Ref mean_lab = attr("mean_lab");
    Ref delta_e = attr("delta_e");

    Ref reference = none();  // an array of three numbers once known
    List sample_labs = new_list();
    Ref auto_ref_from = none();

    if (!images.is_none()) {
        std::vector<std::vector<double>> labs;
        for (const Ref& frame : images.elements()) {
            validate_image(frame);
            std::vector<double> m = floats_of(mean_lab(frame));
            sample_labs.append(rounded(m, 2));
            labs.push_back(std::move(m));
        }
        if (!labs.empty()) {
            std::vector<double> mean(labs[0].size(), 0.0);
            for (const auto& l : labs) {
                if (l.size() != mean.size()) throw py::value_error("color: mean_lab gave colours of different lengths");
                for (size_t k = 0; k < l.size(); ++k) mean[k] += l[k];
            }
            for (double& k : mean) k /= static_cast<double>(labs.size());
            reference = array_of<double>(mean);
            auto_ref_from = new_str("golden_sample");
        }
    }

    if (Ref expected = expected_of(config); !expected.is_none()) reference = expected;

    if (reference.is_none()) {
        throw py::value_error("color: needs a golden sample image or a reference colour (expected='L,a,b')");
    }

    // The largest difference as Python's max() picks it: a later value replaces the one
    // held only when it is greater (so an unmeasurable NaN first is kept, not hidden as 0).
    double spread = 0.0;
    if (sample_labs.size() >= 2) {
        bool first = true;
        for (const Ref& entry : sample_labs.elements()) {
            const double d = delta_e(entry, reference).as_float();
            if (first || d > spread) spread = d;
            first = false;
        }
    }

    Dict params = new_dict();
    params.set_item("ref_lab", rounded(floats_of(reference), 3));
    params.set_item("tolerance", to_python(tolerance));
    params.set_item("auto_ref_from", auto_ref_from);
    params.set_item("sample_labs", sample_labs);
    params.set_item("sample_spread", round_to(spread, 3));

    Ref product_id = config.get("product_id", new_str("unknown"));
    ModelState st;
    st.module = registry_name();
    st.product_id = product_id.is_none() ? std::string("unknown") : product_id.str();
    st.threshold = tolerance;
    st.params = params;
    return to_python(std::move(st));
}

Ref ColorInspector::judge(Ref image, Ref model_state, Overlay overlay) {
    attr("validate_image")(image);
    const std::string name = registry_name();

    Dict params = model_state.is_none() ? new_dict() : as_dict(model_state.getattr("params"));
    if (!params.has("ref_lab") || params.item("ref_lab").is_none()) {
        return to_python(InspectionResult::error(name, "no reference color set - run teach first"));
    }
    Ref reference = f32_array(floats_of(params.item("ref_lab")));
    const double tolerance =
        params.has("tolerance") ? params.item("tolerance").as_float() : attr("_DEFAULT_TOLERANCE").as_float();

    Ref measured = attr("mean_lab")(image);
    Ref de = attr("delta_e")(measured, reference);
    const double de_v = de.as_float();
    const bool passed = de_v <= tolerance;

    Dict details = new_dict();
    details.set_item("delta_e", round_to(de_v, 3));
    details.set_item("ref_lab", rounded(floats_of(reference), 2));
    details.set_item("measured_lab", rounded(floats_of(measured), 2));
    details.set_item("tolerance", to_python(tolerance));
    details.set_item("reason", new_str(passed ? "color_match" : "color_mismatch"));

    InspectionResult r;
    r.verdict = passed ? Verdict::OK : Verdict::NG;
    r.score = round_to(de_v, 4).as_float();
    r.threshold = round_to(tolerance, 4).as_float();
    r.module = name;
    r.details = details;
    r.roi = new_dict();
    r.frame_id = none();
    r.inspected_at = wall_time();
    // No picture asked for: the overlay is left without a value.
    r.overlay = none();
    if (overlay == Overlay::Always || (overlay == Overlay::UnlessOk && !passed)) {
        Ref renderer = attr("overlay_render");
        // The picture travels as pixels and its PNG text is made only when read; a renderer
        // that only makes text (a stand-in) is handed on as it answers.
        Ref picture = renderer.getattr_or("render_picture", none());
        if (!picture.is_none()) {
            r.overlay_picture = picture(image, reference, measured, de, to_python(tolerance), to_python(passed));
            r.overlay = Ref();
        } else {
            r.overlay = renderer.getattr("render_overlay")(image, reference, measured, de, to_python(tolerance),
                                                           to_python(passed));
        }
    }
    // What patched companions gave is let go of exit-safe (a finaliser may be Python code).
    release_exit_safe(measured);
    release_exit_safe(de);
    Ref result = to_python(std::move(r));
    return result;
}

}  // namespace

PYBIND11_MODULE(inspector, m) {
    m.doc() = "Colour inspector: mean L*a*b* of the frame against a taught reference colour by CIEDE2000";
    import_module(kSchemasModule);
    import_module(kInspectionBaseModule);
    Ref analyzer = import_module("lorsa.inspection.modules.color.analyzer");
    set_attr(m, "mean_lab", analyzer.getattr("mean_lab"));
    set_attr(m, "delta_e", analyzer.getattr("delta_e"));
    set_attr(m, "overlay_render", import_module("lorsa.inspection.modules.color.overlay"));
    set_attr(m, "validate_image", import_module("lorsa.utils.imaging").getattr("validate_image"));
    set_attr(m, "_DEFAULT_TOLERANCE", to_python(12.0));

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
            [](ColorInspector& self, Ref image, Ref model_state, const Ref& with_overlay) {
                using O = ColorInspector::Overlay;
                const O overlay = with_overlay.is_none() ? O::UnlessOk : with_overlay.truth() ? O::Always : O::Never;
                return self.judge(std::move(image), std::move(model_state), overlay);
            },
            py::arg("image"), py::arg("model_state"), py::kw_only(), py::arg("with_overlay") = true,
            "Judge one frame against the taught colour: OK while its CIEDE2000 difference stays within the\n"
            "tolerance; returns an InspectionResult (verdict ERROR when untaught). The overlay is rendered\n"
            "when with_overlay is true, and with None only for an NG result.");
    set_attr(cls, "name", new_str("color"));
    set_attr(m, "ColorInspector", import_module("lorsa.inspection.registry").method("register", cls));
}
