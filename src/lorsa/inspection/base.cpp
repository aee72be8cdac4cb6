// Inspection bases: BaseInspector and ModelState.
#include "lorsa/inspection/base.hpp"

using namespace lorsa;

namespace {

// Binds two Python types that inspection modules share: a small record of what teaching produced,
// and a base class whose teach and inspect hooks Python or C++ subclasses replace. A state is
// built through make_state, both from the Python constructor and from from_dict, so the two paths
// treat absent params alike. to_dict and from_dict form a round trip through a plain map. The base
// class holds no taught data itself: teach returns a state and the caller passes it back to
// inspect.
ModelState make_state(std::string module, std::string product_id, double threshold, Ref params) {
    ModelState s;
    s.module = std::move(module);
    s.product_id = std::move(product_id);
    s.threshold = threshold;
    // Each state built without params gets its own new map, so values filled in for one product do
    // not show up in another state.
    s.params = params.is_none() ? Ref(new_dict()) : params;
    return s;
}

}  // namespace

PYBIND11_MODULE(base, m) {
    m.doc() =
        "Inspection bases: BaseInspector, the base class of every inspection module (teach and inspect),\n"
        "and ModelState, what teaching one module leaves for one product.";
    import_module(kSchemasModule);

    py::class_<ModelState>(m, "ModelState", py::dynamic_attr(),
                           "What teaching one inspection module leaves for one product.")
        .def(py::init(&make_state), py::arg("module"), py::arg("product_id") = "unknown",
             py::arg("threshold") = 0.0, py::arg("params") = none(),
             "A taught state of inspection module `module` for product `product_id`; params None gives an empty map.")
        .def_readwrite("module", &ModelState::module, "Registry name of the inspection module that was taught.")
        .def_readwrite("product_id", &ModelState::product_id, "Identifier of the product taught (\"unknown\" by default).")
        .def_readwrite("threshold", &ModelState::threshold,
                       "Decision threshold: a score above it is NG for every module that scores.")
        .def_readwrite("params", &ModelState::params,
                       "Map of the module's own taught values (reference colour, statistics, file names...).")
        .def("to_dict", &ModelState::to_dict,
             "The state as a plain map (module, product_id, threshold, params) for keeping as JSON.")
        .def_static(
            "from_dict",
            [](const Ref& d) {
                // A missing key takes the default given here, while a key that is present but None
                // is caught by the is_none checks below. A map holding only a module and a
                // threshold of None thus gives product "unknown" and threshold 0.0.
                Ref product_id = param(d, "product_id", new_str("unknown"));
                Ref threshold = param(d, "threshold", to_python(0.0));
                return make_state(py_str(item_of(d, "module")),
                                  product_id.is_none() ? std::string("unknown") : py_str(product_id),
                                  threshold.is_none() ? 0.0 : py_float(threshold), param(d, "params"));
            },
            py::arg("d"),
            "A state from a map written by to_dict(); product_id and threshold may be missing or None.\n"
            "KeyError when the map has no \"module\".")
        .def("__eq__",
             [](const ModelState& a, const Ref& other) -> Ref {
                 // NotImplemented, unlike False, lets Python try the other operand's comparison
                 // before it settles on unequal.
                 if (!is_instance(other, self_module(kInspectionBaseModule).getattr("ModelState"))) {
                     return Ref::borrow(Py_NotImplemented);
                 }
                 const auto& b = other.to<const ModelState&>();
                 // Thresholds are compared exactly, so a NaN threshold makes a state unequal even
                 // to itself. Params come last because comparing them runs Python code, which the
                 // cheaper tests can spare. Attributes added through dynamic_attr take no part.
                 return to_python(a.module == b.module && a.product_id == b.product_id && a.threshold == b.threshold &&
                                  py_equal(a.params, b.params));
             })
        .def("__repr__", [](const ModelState& s) {
            return "ModelState(module=" + py_repr(new_str(s.module)) + ", product_id=" + py_repr(new_str(s.product_id)) +
                   ", threshold=" + py_repr(to_python(s.threshold)) + ", params=" + py_repr(s.params) + ")";
        });

    // own_inspect binds a qualified, non-virtual call. A Python override that calls
    // super().inspect() therefore reaches the C++ body; a virtual call would be dispatched back to
    // the override and recurse without end.
    py::class_<BaseInspector, PyBaseInspector<>, py::smart_holder>(
        m, "BaseInspector", py::dynamic_attr(),
        "Base of every inspection module: a subclass sets the class attribute `name` (its registry key,\n"
        "also written into ModelState.module and InspectionResult.module), overrides teach() and inspect(),\n"
        "and is made known with lorsa.inspection.registry.register.")
        .def(py::init<>())
        .def("teach", LORSA_OWN(BaseInspector, teach), py::arg("images"), py::arg("config"),
             "Teach from good sample frames (possibly none) and the product's settings map for this module;\n"
             "returns a ModelState. Bad settings raise ValueError saying what to fix; the base class raises\n"
             "NotImplementedError.")
        .def("inspect", own_inspect<BaseInspector>(), py::arg("image"), py::arg("model_state"), py::kw_only(),
             py::arg("with_overlay") = true,
             "Judge one frame (numpy image) with the taught state (None inspects as untaught); returns an\n"
             "InspectionResult whose overlay is filled when with_overlay is true. The base class raises\n"
             "NotImplementedError.")
        // Called from Python only (a run start checks every module's settings first).
        .def(
            "check_config", [](BaseInspector&, const Ref&) {}, py::arg("config"),
            "Check the product's settings map for this module without teaching or loading anything, so\n"
            "that a run whose settings can never work is refused at its start: ValueError naming the\n"
            "setting to fix. The base class accepts every map.");
    // Set on the class, not on instances, because registry_name() reads the attribute from the
    // object's type.
    attr_of(m, "BaseInspector").setattr("name", new_str(""));  // every module class sets its own
}
