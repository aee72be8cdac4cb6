// GPU memory guard: before an inference while a training holds the GPU, compares the
// device-wide free memory with what the product's module chain is estimated to need.
// Only reports; refusing the inference is the caller's decision.
#include "lorsa/_native/support.hpp"

#include <cmath>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.vram_sentry";
constexpr double kMiB = 1048576.0;

// Looks the attribute up on the module at each call, so a table or number replaced there at run
// time counts from the next call on.
Ref attr(const char* name) { return self_module(kModule).getattr(name); }


// Takes the maximum, not the sum: for "ocr" (1024) and "patchcore" (2560) the base is 2560 and the
// result 2560 + 512 = 3072. A chain of "color" alone gives 256 + 512 = 768, below what an unknown
// name gets.
Int required_mb(Ref modules) {
    Dict table = as_dict(attr("_MODULE_REQ_MB"));
    Ref dflt = attr("_DEFAULT_REQ_MB");
    Ref base = none();
    if (!modules.is_none()) {
        for (const Ref& name : modules.elements()) {
            Ref need = table.has(name) ? table.item(name) : dflt;
            // The None test comes first because the first need has nothing to be compared with.
            if (base.is_none() || need.method("__gt__", base).to<bool>()) base = need;
        }
    }
    // Still None here means that modules was None or held no names: 1024 + 512 = 1536 with the
    // values set at module load.
    if (base.is_none()) base = dflt;
    return as_int(base.method("__add__", attr("_HEADROOM_MB")));
}

// Device-wide free and total memory, or None without PyTorch, without a CUDA device, or
// when the query fails.
Ref gpu_status() {
    double free_b = 0.0, total_b = 0.0;
    // Set only after both numbers have been read, so an early return or an error halfway never
    // passes a half-filled pair on.
    bool answered = false;
    auto failed = caught<PyError>([&] {
        Ref cuda = self_module("torch").getattr("cuda");
        if (!cuda.method("is_available").truth()) return;
        Ref info = cuda.method("mem_get_info");
        // Another iterable, such as a list, is turned into a tuple so that its length and items
        // can be read the same way.
        Ref pair = info.is_tuple() ? info : self_module("builtins").getattr("tuple")(info);
        if (pair.len() != 2) return;
        free_b = pair.item(0LL).as_float();
        total_b = pair.item(1LL).as_float();
        answered = true;
    });
    if (failed) {
        // Only errors that is_ordinary accepts count as "no answer"; the others go on to the
        // caller.
        if (!is_ordinary(*failed)) throw std::move(*failed);
        return none();
    }
    if (!answered) return none();
    // A byte count that is no finite number cannot be turned into megabytes: no answer.
    if (!std::isfinite(free_b) || !std::isfinite(total_b)) return none();
    // Python integers, as int() gives them, so that no byte count can wrap.
    auto whole_mb = [](double bytes) { return py_int_exact(to_python(std::trunc(bytes / kMiB))); };
    // Each figure is cut to whole MB before the subtraction, so used and free always add up to
    // total: 1.5 MiB free of 4 MiB gives 1, 4 and 3 used.
    Int free_mb = whole_mb(free_b), total_mb = whole_mb(total_b);
    Ref used_mb = total_mb.method("__sub__", free_mb);
    // A total of 0 MB would divide by zero, so it reads as 0.0 percent. Otherwise 3000 used of
    // 8192 gives 36.6.
    Ref used_pct = py_equal(total_mb, to_python(0))
                       ? to_python(0.0)
                       : py_round(used_mb.method("__truediv__", total_mb).method("__mul__", 100), to_python(1));
    Dict st = new_dict();
    st.set_item("free_mb", free_mb);
    st.set_item("total_mb", total_mb);
    st.set_item("used_mb", used_mb);
    st.set_item("used_pct", used_pct);
    return st;
}

Dict check(Ref modules) {
    Int need = required_mb(modules);
    // Called through the module rather than directly, so a gpu_status replaced there is the one
    // used.
    Ref status = self_module(kModule).method("gpu_status");
    Dict out = new_dict();
    if (status.is_none()) {
        // This early answer has no memory figures: read cuda before free_mb and the rest. A failed
        // query on a machine with a GPU lands here too.
        out.set_item("ok", to_python(true));
        out.set_item("cuda", to_python(false));
        out.set_item("required_mb", need);
        out.set_item("message", new_str("CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성"));
        return out;
    }
    Ref free_mb = status.item("free_mb"), total_mb = status.item("total_mb"), used_mb = status.item("used_mb"),
        used_pct = status.item("used_pct");
    // Exactly enough passes: with 3072 needed, 3072 free is ok and 3071 is not. As free was
    // rounded down, 3071.9 MiB also falls short.
    const bool ok = free_mb.method("__ge__", need).to<bool>();
    const std::string pct = new_str("{:.1f}").method("format", used_pct).str();
    std::string msg = free_mb.str();
    msg = "GPU 여유 " + msg + "MB / 필요 추정 " + need.str() + "MB · 사용 " + used_mb.str() + "/" + total_mb.str() +
          "MB (" + pct + "%)";
    if (!ok) msg += " — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요.";
    out.set_item("ok", to_python(ok));
    out.set_item("cuda", to_python(true));
    out.set_item("required_mb", need);
    out.set_item("free_mb", free_mb);
    out.set_item("total_mb", total_mb);
    out.set_item("used_mb", used_mb);
    out.set_item("used_pct", used_pct);
    out.set_item("message", new_str(msg));
    return out;
}

}  // namespace

PYBIND11_MODULE(vram_sentry, m) {
    m.doc() =
        "GPU memory guard: before an inference while a training holds the GPU, does the device's free\n"
        "memory cover what the product's module chain is estimated to need? It only reports; refusing the\n"
        "inference is the caller's decision.";
    Dict table = new_dict();
    // The first entry spells out std::pair to fix the element type; the plain braces after it
    // convert to that type.
    for (const auto& [name, mb] : {std::pair{"crane", 4096}, {"patchcore", 2560}, {"ovald", 3072},
                                   {"object_detect", 2048}, {"ocr", 1024}, {"presence", 512}, {"anomaly", 512},
                                   {"barcode", 256}, {"count", 256}, {"color", 256}}) {
        table.set_item(name, to_python(mb));
    }
    // required_mb finds these three by name at call time, so the names here and there must stay
    // the same.
    set_attr(m, "_MODULE_REQ_MB", table);
    set_attr(m, "_DEFAULT_REQ_MB", to_python(1024));
    set_attr(m, "_HEADROOM_MB", to_python(512));

    m.def("required_mb", &required_mb, py::arg("modules"),
          "Estimated GPU need in MB of a chain of module names (or None): the largest module's need\n"
          "(a fixed default for an unknown name or an empty chain) plus a headroom.");
    // check looks this function up under this name, so renaming the binding breaks check as well.
    m.def("gpu_status", &gpu_status,
          "Device-wide GPU memory as a map free_mb, total_mb, used_mb (whole MB) and used_pct (one decimal),\n"
          "or None without PyTorch, without a CUDA device, or when the query fails.");
    m.def("check", &check, py::arg("modules"),
          "Whether the free GPU memory covers the need of a chain of module names, as a map: ok, cuda,\n"
          "required_mb and message (Korean text for the operator), plus free_mb, total_mb, used_mb and\n"
          "used_pct when a CUDA device answered. Always ok when no GPU can be queried.");
}
