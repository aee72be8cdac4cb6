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

inline bool is_text(const Ref& v, const char* text) { return v.is_str() && v.str() == text; }

// ONNX Runtime, imported as the import statement does it: an installation that blocks it (None
// in sys.modules) raises ImportError rather than reading as a module.
inline Ref import_ort() { return import_module("onnxruntime"); }

// Providers to ask for, in order of preference: "cpu" forces the CPU; any other device
// (None included) takes CUDA whenever ONNX Runtime offers it. Asking for "cuda" without it
// is logged and runs on the CPU.
inline List providers(const Ref& device, const Log& log) {
    Ref ort = import_ort();
    List out = new_list();
    if (is_text(device, "cpu")) {
        out.append(new_str(kCpu));
        return out;
    }
    List available = as_list(ort.method("get_available_providers"));
    if (available.has(new_str(kCuda))) {
        out.append(new_str(kCuda));
        out.append(new_str(kCpu));
        return out;
    }
    if (is_text(device, "cuda")) {
        log.warning("CUDA requested but onnxruntime-gpu is not installed; running on CPU");
    }
    out.append(new_str(kCpu));
    return out;
}

struct Session {
    Ref session, provider, device;
};

// Opens the model file asking for `requested`. What the session reports as in use decides
// the device; a session that fell back from the first provider asked for is logged, since
// that usually means a missing CUDA runtime.
inline Session open_session(const Ref& ort, const std::string& path, const List& requested, const Log& log) {
    Session s;
    s.session = ort.method("InferenceSession", path, py::arg("providers") = requested);
    List in_use = as_list(s.session.method("get_providers"));
    s.provider = in_use.size() == 0 ? Ref(new_str(kCpu)) : Ref(str_of(in_use.at(0)));
    const std::string p = s.provider.str();
    s.device = new_str(p.rfind("CUDA", 0) == 0 || p.rfind("Tensorrt", 0) == 0 ? "cuda" : "cpu");
    Ref first = requested.item(0LL);
    if (!py_equal(first, s.provider)) {
        log.warning("%s requested but %s is in use — CUDA runtime (cuBLAS/cuDNN) may be missing", first, s.provider);
    }
    return s;
}

// The process-wide runner for (model, device) kept in the module's _CACHE, built by the
// module's class `cls` on first use while the module's _LOCK is held. A device that is
// not given is the key "auto" and builds with None. A failed build caches nothing and
// reaches the caller once the lock is released.
inline Ref shared_runner(const Ref& module, Ref model, Ref device, const char* cls) {
    Ref dev = truth(device) ? device : Ref(new_str("auto"));
    Tuple key = tuple_of(model, dev);
    Ref lock = module.getattr("_LOCK");
    lock.method("acquire");
    Ref found;
    std::exception_ptr failed = failure_of([&] {
        Ref cache = module.getattr("_CACHE");
        if (!cache.method("__contains__", key).truth()) {
            cache.set_item(key, module.method(cls, model, is_text(dev, "auto") ? none() : dev));
        }
        found = cache.item(key);
    });
    lock.method("release");  // also after a failed build, outside the handler
    if (failed) std::rethrow_exception(failed);
    return found;
}

}  // namespace lorsa::onnx
