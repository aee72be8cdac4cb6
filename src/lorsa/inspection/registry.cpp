// Registry of inspection modules: classes made known by name with the `register`
// decorator, and the loader of the built-in modules.
#include "lorsa/_native/support.hpp"

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.registry";

// The live registry map (module attribute `_REGISTRY`), so tests and callers can patch it.
Dict registry() {
    Ref reg = self_module(kModule).getattr("_REGISTRY");
    return reg.is_dict() ? Dict(reg) : Dict(self_module("builtins").getattr("dict")(reg));  // dict(reg) for another map
}

Ref register_cls(Ref cls) {
    Ref name = cls.getattr_or("name", none());
    if (!name.is_str() || name.len() == 0) {
        raise(PyExc_ValueError, "inspection module class " + py_repr(cls) + " has no registry name");
    }
    set_item(registry(), name, cls);
    return cls;
}

Ref get(const std::string& name) {
    Dict reg = registry();
    Str key = new_str(name);
    if (!contains(reg, key)) {
        // The known names, so that a typo shows what to write instead.
        std::string known;
        for (const Ref& n : self_module(kModule).method("names").elements()) {
            known += (known.empty() ? "" : ", ") + py_str(n);
        }
        raise(PyExc_ValueError, "unknown inspection module: " + name + " - use one of: " +
                                    (known.empty() ? std::string("(none registered)") : known));
    }
    return reg.item(key);
}

List names() {
    List out = list_of(registry());
    out.method("sort");
    return out;
}

// Imports every built-in module so that each registers its class. A module that is not
// built in this installation is skipped; any other import failure is the module's own
// fault and propagates.
void load_builtin_modules() {
    Ref importlib = self_module("importlib");
    for (const Ref& path : self_module(kModule).getattr("_BUILTIN_MODULES").elements()) {
        const std::string p = path.str();
        auto not_found = caught<PyError>([&] { importlib.method("import_module", path); });
        if (!not_found) continue;
        if (!not_found->matches(PyExc_ModuleNotFoundError)) throw std::move(*not_found);
        const std::string missing = error_value(*not_found).getattr_or("name", new_str("")).str();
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
    set_attr(m, "_REGISTRY", new_dict());
    set_attr(m, "_BUILTIN_MODULES", tuple_of("lorsa.inspection.modules.color.inspector"));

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
