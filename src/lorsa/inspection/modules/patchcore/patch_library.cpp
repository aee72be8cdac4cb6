// The patch memory bank: representative embeddings of good parts, built from the patch
// feature maps of good sample images and reduced by the greedy coreset.
#include "lorsa/_native/support.hpp"
#include "lorsa/inspection/modules/patchcore/coreset_kernel.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.modules.patchcore.patch_library";
constexpr const char* kEmpty = "PatchPatchLibrary.build: good-sample features are empty";

struct PatchPatchLibrary {
    py::object bank;

    explicit PatchPatchLibrary(py::handle b);
};

// Whether every value of a numeric matrix is finite; a packed float32 one is checked here
// without the temporary that numpy.isfinite would make.
bool all_finite(py::handle mat) {
    if (py::isinstance<py::array>(mat)) {
        const auto a = py::reinterpret_borrow<py::array>(mat);
        if (a.dtype().is(py::dtype::of<float>()) && (a.flags() & py::array::c_style) &&
            cast_to<bool>(attr_of(a.dtype(), "isnative"))) {
            const auto* p = static_cast<const float*>(a.data());
            const auto n = static_cast<std::size_t>(a.size());
            GilRelease nogil;
            return coreset::row_finite(p, n);
        }
    }
    py::module_ np = self_module("numpy");
    return truth(pycall_method(pycall_method(np, "isfinite", mat), "all"));
}

PatchPatchLibrary::PatchPatchLibrary(py::handle b) {
    // Always a new array, so the bank never shares memory with the caller's.
    py::object a = pycall_method(self_module("numpy"), "array", b, py::arg("dtype") = "float32", py::arg("copy") = true);
    // A restored bank (from_arrays) or one passed in is held to what build() accepts: a NaN,
    // an infinity (a float64 value past float32's range) or no values at all (None) would
    // turn every distance to the bank into garbage.
    if (!all_finite(a)) {
        throw py::value_error("PatchPatchLibrary: bank contains NaN or infinite values");
    }
    bank = a;
}

py::object build(py::object cls, py::object feature_maps, py::object coreset_ratio, py::object coreset_max,
                 py::object device) {
    // A list of maps: one stacked array has no single truth value for the emptiness test.
    if (py::isinstance<py::array>(feature_maps)) {
        throw py::value_error("PatchPatchLibrary.build: feature_maps is a list of arrays, not one array "
                             "(list(maps) turns a stack of maps into one)");
    }
    if (!truth(feature_maps)) throw py::value_error(kEmpty);
    py::module_ np = self_module("numpy");
    py::list maps = list_of(feature_maps);
    py::object C = item_of(pycall_method(np, "shape", maps[0]), py::int_(-1));
    py::list rows;
    py::ssize_t i = 0;
    for (py::handle fm : maps) {
        // A map of another width would reshape into rows that mix patches: refuse it.
        py::object shape = pycall_method(np, "shape", fm);
        if (py_len(shape) == 0 || !py_equal(item_of(shape, py::int_(-1)), C)) {
            throw py::value_error("PatchPatchLibrary.build: feature map " + std::to_string(i) + " has shape " +
                                  py_str(shape) + ", expected the last dimension " + py_str(C) +
                                  " of the first map");
        }
        rows.append(pycall_method(np, "reshape", fm, py::make_tuple(-1, C)));
        ++i;
    }
    py::object mat = pycall_method(np, "concatenate", rows, py::arg("axis") = 0);
    if (py_int(item_of(attr_of(mat, "shape"), py::int_(0))) == 0) {
        throw py::value_error(kEmpty);
    }
    // In float32, the bank's own type, from here on: a float64 value beyond its range would
    // otherwise land in the bank as an infinity, and the selection works in float32 anyway.
    mat = pycall_method(np, "asarray", mat, py::arg("dtype") = "float32");
    if (!all_finite(mat)) {
        throw py::value_error("PatchPatchLibrary.build: good-sample features contain NaN or infinite values");
    }
    py::object coreset = attr_of(self_module(kModule), "greedy_coreset");
    py::object bank = pycall(coreset, mat, py::arg("ratio") = coreset_ratio, py::arg("max_size") = coreset_max,
                              py::arg("device") = device);
    return pycall(cls, bank);
}

py::object from_arrays(py::object cls, py::object arrays) { return pycall(cls, item_of(arrays, "bank")); }

py::object classmethod(py::cpp_function f) {
    PyObject* cm = PyClassMethod_New(f.ptr());
    if (cm == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cm);
}

}  // namespace

PYBIND11_MODULE(patch_library, m) {
    m.doc() = "PatchCore memory bank of good-part patch embeddings";
    m.attr("greedy_coreset") = py::module_::import("lorsa.inspection.modules.patchcore.coreset").attr("greedy_coreset");

    py::class_<PatchPatchLibrary> cls(m, "PatchPatchLibrary", py::dynamic_attr(),
                                      "Memory bank of good-part patch embeddings (bank: float32 array (M, C)).");
    cls.def(py::init<py::handle>(), py::arg("bank"), "Keep a float32 copy of bank (M, C).")
        .def_readwrite("bank", &PatchPatchLibrary::bank, "float32 array (M, C), one embedding per row")
        .def("to_arrays", [](const PatchPatchLibrary& self) {
            py::dict d;
            set_item(d, "bank", self.bank);
            return d;
        }, "The bank as a map of named arrays: {\"bank\": bank} (the bank's own array).");
    cls.attr("build") = classmethod(py::cpp_function(
        &build, py::name("build"), py::arg("cls"), py::arg("feature_maps"), py::arg("coreset_ratio") = 0.25,
        py::arg("coreset_max") = 8000, py::arg("device") = "cpu",
        "Build a bank from a list of the patch-feature maps (..., C) of good samples: all cells in\n"
        "row-major order, reduced by greedy_coreset (seed 0). ValueError when the list is empty, when\n"
        "the maps differ in C, or for one array in place of a list."));
    cls.attr("from_arrays") = classmethod(py::cpp_function(
        &from_arrays, py::name("from_arrays"), py::arg("cls"), py::arg("arrays"),
        "A new bank from the map {\"bank\": array} that to_arrays gives."));
}
