// ONNX Runtime plumbing shared by the model runners of the inspection package (the object
// detector and the patch-feature extractor): which execution providers to ask for, what a
// session ended up using, and the process-wide cache of loaded runners.
#pragma once

#include "lorsa/_native/support.hpp"

#include <cxxabi.h>

#include <exception>
#include <string>

namespace lorsa::onnx {

inline constexpr const char* kCpu = "CPUExecutionProvider";
inline constexpr const char* kCuda = "CUDAExecutionProvider";

inline bool is_text(py::handle v, const char* text) { return PyUnicode_Check(v.ptr()) && py_str(v) == text; }

// ONNX Runtime, imported as the import statement does it: an installation that blocks it (None
// in sys.modules) raises ImportError rather than reading as a module.
inline py::module_ import_ort() { return exit_safe([&] { return py::module_::import("onnxruntime"); }); }

// Providers to ask for, in order of preference: "cpu" forces the CPU; any other device
// (None included) takes CUDA whenever ONNX Runtime offers it. Asking for "cuda" without it
// is logged and runs on the CPU.
inline py::list providers(py::handle device, const Log& log) {
    py::module_ ort = import_ort();
    py::list out;
    if (is_text(device, "cpu")) {
        out.append(kCpu);
        return out;
    }
    py::list available = cast_to<py::list>(pycall_method(ort, "get_available_providers"));
    if (contains(available, py::str(kCuda))) {
        out.append(kCuda);
        out.append(kCpu);
        return out;
    }
    if (is_text(device, "cuda")) {
        log.warning("CUDA requested but onnxruntime-gpu is not installed; running on CPU");
    }
    out.append(kCpu);
    return out;
}

struct Session {
    py::object session, provider, device;
};

// Opens the model file asking for `requested`. What the session reports as in use decides
// the device; a session that fell back from the first provider asked for is logged, since
// that usually means a missing CUDA runtime.
inline Session open_session(py::handle ort, const std::string& path, const py::list& requested, const Log& log) {
    Session s;
    s.session = pycall_method(ort, "InferenceSession", path, py::arg("providers") = requested);
    py::list in_use = cast_to<py::list>(pycall_method(s.session, "get_providers"));
    s.provider = in_use.empty() ? py::str(kCpu) : str_of(in_use[0]);
    const std::string p = py_str(s.provider);
    s.device = py::str(p.rfind("CUDA", 0) == 0 || p.rfind("Tensorrt", 0) == 0 ? "cuda" : "cpu");
    if (!py_equal(requested[0], s.provider)) {
        log.warning("%s requested but %s is in use — CUDA runtime (cuBLAS/cuDNN) may be missing", requested[0],
                    s.provider);
    }
    return s;
}

// The process-wide runner for (model, device) kept in the module's _CACHE, built by the
// module's class `cls` on first use while the module's _LOCK is held. A device that is
// not given is the key "auto" and builds with None. A failed build caches nothing and
// reaches the caller once the lock is released.
inline py::object shared_runner(py::handle module, py::object model, py::object device, const char* cls) {
    py::object dev = truth(device) ? device : py::object(py::str("auto"));
    py::tuple key = py::make_tuple(model, dev);
    py::object lock = attr_of(module, "_LOCK");
    pycall_method(lock, "acquire");
    py::object found;
    std::exception_ptr failed = failure_of([&] {
        py::object cache = attr_of(module, "_CACHE");
        if (!truth(pycall_method(cache, "__contains__", key))) {
            cache[key] = pycall_method(module, cls, model, is_text(dev, "auto") ? py::object(py::none()) : dev);
        }
        found = cache[key];
    });
    pycall_method(lock, "release");  // also after a failed build, outside the handler
    if (failed) std::rethrow_exception(failed);
    return found;
}

}  // namespace lorsa::onnx
