// Registry of inspection modules: classes made known by name with the `register`
// decorator, and the loader of the built-in modules.
#include "lorsa/_native/support.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.registry";

// The live registry map (module attribute `_REGISTRY`), so tests and callers can patch it.
py::dict registry() { return cast_to<py::dict>(attr_of(self_module(kModule), "_REGISTRY")); }

py::object register_cls(py::object cls) {
    py::object name = exit_safe([&] { return py::getattr(cls, "name", py::none()); });
    if (!py::isinstance<py::str>(name) || py_len(name) == 0) {
        raise(PyExc_ValueError, "inspection module class " + py_repr(cls) + " has no registry name");
    }
    set_item(registry(), name, cls);
    return cls;
}

py::object get(const std::string& name) {
    py::dict reg = registry();
    py::str key(name);
    if (!contains(reg, key)) {
        // The known names, so that a typo shows what to write instead.
        std::string known;
        for (py::handle n : list_of(pycall_method(self_module(kModule), "names"))) {
            known += (known.empty() ? "" : ", ") + py_str(n);
        }
        raise(PyExc_ValueError, "unknown inspection module: " + name + " - use one of: " +
                                    (known.empty() ? std::string("(none registered)") : known));
    }
    return item_of(reg, key);
}

py::list names() {
    py::list out = list_of(registry());
    pycall_method(out, "sort");
    return out;
}

// Imports every built-in module so that each registers its class. A module that is not
// built in this installation is skipped; any other import failure is the module's own
// fault and propagates.
void load_builtin_modules() {
    py::module_ importlib = self_module("importlib");
    for (py::handle path : list_of(attr_of(self_module(kModule), "_BUILTIN_MODULES"))) {
        const std::string p = str_of(path);
        auto not_found = caught<py::error_already_set>([&] { pycall_method(importlib, "import_module", path); });
        if (!not_found) continue;
        if (!not_found->matches(PyExc_ModuleNotFoundError)) throw std::move(*not_found);
        const std::string missing = py_str(exit_safe([&] { return py::getattr(not_found->value(), "name", py::str("")); }));
        const bool is_self = p == missing || p.rfind(missing + ".", 0) == 0;
        if (!is_self) throw std::move(*not_found);
        Log::of_module(kModule).debug("built-in inspection module %s is not installed", p);
    }
}

}  // namespace

PYBIND11_MODULE(registry, m) {
    m.doc() =
        "Registry of inspection modules: the class decorator register, get and names for looking modules\n"
        "up by name, and load_builtin_modules, which registers the modules that ship with the package.";
    init_logger(m, "lorsa.inspection.registry");
    m.attr("_REGISTRY") = py::dict();
    m.attr("_BUILTIN_MODULES") = py::make_tuple("lorsa.inspection.modules.color.inspector");

    m.def("register", &register_cls, py::arg("cls"),
          "Class decorator: makes an inspection module class known under its `name` (replacing a class\n"
          "registered under that name before) and returns the class; ValueError when `name` is no non-empty text.");
    m.def("get", &get, py::arg("name"),
          "The registered class of an inspection module name (ValueError for an unknown name).");
    m.def("names", &names, "The registered inspection module names, sorted.");
    m.def("load_builtin_modules", &load_builtin_modules,
          "Imports the built-in inspection modules, each of which registers its class; a module not built\n"
          "into this installation is skipped, any other import error propagates.");
}
