// The patch memory bank: representative embeddings of good parts, built from the patch
// feature maps of good sample images and reduced by the greedy coreset.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/inspection/modules/patchcore/coreset_kernel.hpp"

#include <string>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.patchcore.patch_library";
constexpr const char* kEmpty = "PatchPatchLibrary.build: good-sample features are empty";

struct PatchPatchLibrary {
    Ref bank;

    explicit PatchPatchLibrary(const Ref& b);
};

// Whether every value of a numeric matrix is finite; a packed float32 one is checked here
// without the temporary that numpy.isfinite would make.
bool all_finite(const Ref& mat) {
    if (is_ndarray(mat)) {
        const Array a(mat);
        if (a.holds<float>() && a.c_contiguous() && a.dtype().getattr("isnative").to<bool>()) {
            const auto* p = static_cast<const float*>(a.data());
            const auto n = static_cast<std::size_t>(a.size());
            GilRelease nogil;
            return coreset::row_finite(p, n);
        }
    }
    Ref np = self_module("numpy");
    return np.method("isfinite", mat).method("all").truth();
}

PatchPatchLibrary::PatchPatchLibrary(const Ref& b) {
    // Always a new array, so the bank never shares memory with the caller's.
    Ref a = self_module("numpy").method("array", b, py::arg("dtype") = "float32", py::arg("copy") = true);
    // A restored bank (from_arrays) or one passed in is held to what build() accepts: a NaN,
    // an infinity (a float64 value past float32's range) or no values at all (None) would
    // turn every distance to the bank into garbage.
    if (!all_finite(a)) {
        throw py::value_error("PatchPatchLibrary: bank contains NaN or infinite values");
    }
    bank = a;
}

Ref build(const Ref& cls, const Ref& feature_maps, const Ref& coreset_ratio, const Ref& coreset_max,
          const Ref& device) {
    // A list of maps: one stacked array has no single truth value for the emptiness test.
    if (is_ndarray(feature_maps)) {
        throw py::value_error("PatchPatchLibrary.build: feature_maps is a list of arrays, not one array "
                             "(list(maps) turns a stack of maps into one)");
    }
    if (!feature_maps.truth()) throw py::value_error(kEmpty);
    Ref np = self_module("numpy");
    const List maps = list_of(feature_maps);
    const Ref C = np.method("shape", maps.item(0LL)).item(-1LL);
    List rows = new_list();
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const Ref fm = maps.at(i);
        // A map of another width would reshape into rows that mix patches: refuse it.
        const Ref shape = np.method("shape", fm);
        if (shape.len() == 0 || !shape.item(-1LL).equals(C)) {
            throw py::value_error("PatchPatchLibrary.build: feature map " + std::to_string(i) + " has shape " +
                                  shape.str() + ", expected the last dimension " + C.str() +
                                  " of the first map");
        }
        rows.append(np.method("reshape", fm, tuple_of(-1, C)));
    }
    Ref mat = np.method("concatenate", rows, py::arg("axis") = 0);
    if (mat.getattr("shape").item(0LL).as_int() == 0) {
        throw py::value_error(kEmpty);
    }
    // In float32, the bank's own type, from here on: a float64 value beyond its range would
    // otherwise land in the bank as an infinity, and the selection works in float32 anyway.
    mat = np.method("asarray", mat, py::arg("dtype") = "float32");
    if (!all_finite(mat)) {
        throw py::value_error("PatchPatchLibrary.build: good-sample features contain NaN or infinite values");
    }
    Ref coreset = self_module(kModule).getattr("greedy_coreset");
    Ref bank = coreset(mat, py::arg("ratio") = coreset_ratio, py::arg("max_size") = coreset_max,
                       py::arg("device") = device);
    return cls(bank);
}

Ref from_arrays(const Ref& cls, const Ref& arrays) { return cls(arrays.item("bank")); }

// The class's function `name`, bound as a static method, made a class method.
void make_classmethod(const Ref& cls, const char* name) {
    cls.setattr(name, import_module("builtins").getattr("classmethod")(cls.getattr(name)));
}

}  // namespace

PYBIND11_MODULE(patch_library, m) {
    m.doc() = "PatchCore memory bank of good-part patch embeddings";
    set_attr(m, "greedy_coreset",
             import_module("lorsa.inspection.modules.patchcore.coreset").getattr("greedy_coreset"));

    py::class_<PatchPatchLibrary> cls(m, "PatchPatchLibrary", py::dynamic_attr(),
                                      "Memory bank of good-part patch embeddings (bank: float32 array (M, C)).");
    cls.def(py::init<Ref>(), py::arg("bank"), "Keep a float32 copy of bank (M, C).")
        .def_readwrite("bank", &PatchPatchLibrary::bank, "float32 array (M, C), one embedding per row")
        .def("to_arrays", [](const PatchPatchLibrary& self) {
            Dict d = new_dict();
            d.set_item("bank", self.bank);
            return d;
        }, "The bank as a map of named arrays: {\"bank\": bank} (the bank's own array).");
    // pybind11 has no class methods: bound static, then wrapped as classmethod() wraps them.
    cls.def_static("build", &build, py::arg("cls"), py::arg("feature_maps"), py::arg("coreset_ratio") = 0.25,
                   py::arg("coreset_max") = 8000, py::arg("device") = "cpu",
                   "Build a bank from a list of the patch-feature maps (..., C) of good samples: all cells in\n"
                   "row-major order, reduced by greedy_coreset (seed 0). ValueError when the list is empty, when\n"
                   "the maps differ in C, or for one array in place of a list.");
    cls.def_static("from_arrays", &from_arrays, py::arg("cls"), py::arg("arrays"),
                   "A new bank from the map {\"bank\": array} that to_arrays gives.");
    const Ref cls_ref = cls;
    make_classmethod(cls_ref, "build");
    make_classmethod(cls_ref, "from_arrays");
}
