// Inspection bases: the taught state of one module for one product
// (ModelState) and the base of every inspection module (BaseInspector). Both are
// registered once, by lorsa.inspection.base; a module that derives from BaseInspector
// imports that module first and binds its class with
// py::class_<Derived, BaseInspector, PyBaseInspector<Derived>, py::smart_holder>.
#pragma once

#include "lorsa/_native/bases.hpp"

namespace lorsa {

inline constexpr const char* kInspectionBaseModule = "lorsa.inspection.base";

// What teaching one module leaves for one product.
struct ModelState {
    std::string module;
    std::string product_id = "unknown";
    double threshold = 0.0;
    Ref params;  // dict of module-specific values

    // A plain map that can be kept as JSON.
    Dict to_dict() const {
        Dict d = new_dict();
        set_item(d, "module", to_python(module));
        set_item(d, "product_id", to_python(product_id));
        set_item(d, "threshold", to_python(threshold));
        set_item(d, "params", params);
        return d;
    }
};

class BaseInspector {
public:
    virtual ~BaseInspector() = default;

    // Golden samples (possibly none) and the product's settings give the taught state.
    virtual Ref teach(Ref images, Ref config) {
        raise(PyExc_NotImplementedError, class_name(to_python(this)) + ": teach() is not implemented");
    }
    // One frame judged with the taught state (None = untaught).
    virtual Ref inspect(Ref image, Ref model_state, bool with_overlay) {
        raise(PyExc_NotImplementedError, class_name(to_python(this)) + ": inspect() is not implemented");
    }

    // The registry name of the object's class (its class attribute `name`).
    std::string registry_name() const {
        return py_str(to_python(this).type().getattr("name"));
    }
};

// Cls's own inspect for binding (see LORSA_OWN), with `with_overlay` taken by Python's
// truth test.
template <class Cls>
auto own_inspect() {
    return [](Cls& self, Ref image, Ref model_state, Ref with_overlay) {
        return self.Cls::inspect(std::move(image), std::move(model_state), truth(with_overlay));
    };
}

// Every hook of BaseInspector (or of a C++ subclass) can be overridden in Python.
// `with_overlay` is keyword-only in Python, so it is passed by name to an override.
template <class Base = BaseInspector>
class PyBaseInspector : public Base, public py::trampoline_self_life_support {
public:
    using Base::Base;
    Ref teach(Ref images, Ref config) override {
        LORSA_OVERRIDE(Ref, Base, teach, images, config);
    }
    Ref inspect(Ref image, Ref model_state, bool with_overlay) override {
        return dispatch_override<Ref>(
            static_cast<const Base*>(this), "inspect", [&] { return Base::inspect(image, model_state, with_overlay); },
            image, model_state, py::arg("with_overlay") = with_overlay);
    }
};

}  // namespace lorsa
