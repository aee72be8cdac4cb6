// GPU memory guard: before an inference while a training holds the GPU, compares the
// device-wide free memory with what the product's module chain is estimated to need.
// Only reports; refusing the inference is the caller's decision.
#include "lorsa/_native/support.hpp"

#include <cmath>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.inspection.vram_sentry";
constexpr double kMiB = 1048576.0;

py::object attr(const char* name) { return attr_of(self_module(kModule), name); }

py::int_ required_mb(py::object modules) {
    py::dict table = cast_to<py::dict>(attr("_MODULE_REQ_MB"));
    py::object dflt = attr("_DEFAULT_REQ_MB");
    py::object base = py::none();
    if (!modules.is_none()) {
        for (py::handle name : list_of(modules)) {
            py::object need = exit_safe([&] { return table.contains(name); }) ? item_of(table, name) : dflt;
            if (base.is_none() || cast_to<bool>(pycall_method(need, "__gt__", base))) base = need;
        }
    }
    if (base.is_none()) base = dflt;
    return cast_to<py::int_>(pycall_method(base, "__add__", attr("_HEADROOM_MB")));
}

// Device-wide free and total memory, or None without PyTorch, without a CUDA device, or
// when the query fails.
py::object gpu_status() {
    double free_b = 0.0, total_b = 0.0;
    try {
        py::object cuda = attr_of(self_module("torch"), "cuda");
        if (!truth(pycall_method(cuda, "is_available"))) return py::none();
        py::object info = pycall_method(cuda, "mem_get_info");
        py::tuple pair = cast_to<py::tuple>(info);
        if (pair.size() != 2) return py::none();
        free_b = py_float(pair[0]);
        total_b = py_float(pair[1]);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::none();
    }
    // A byte count that is no finite number cannot be turned into megabytes: no answer.
    if (!std::isfinite(free_b) || !std::isfinite(total_b)) return py::none();
    // Python integers, as int() gives them, so that no byte count can wrap.
    auto whole_mb = [](double bytes) { return py::reinterpret_steal<py::int_>(PyLong_FromDouble(std::trunc(bytes / kMiB))); };
    py::int_ free_mb = whole_mb(free_b), total_mb = whole_mb(total_b);
    py::object used_mb = pycall_method(total_mb, "__sub__", free_mb);
    py::object used_pct = py_equal(total_mb, py::int_(0))
                              ? py::object(py::float_(0.0))
                              : py_round(pycall_method(pycall_method(used_mb, "__truediv__", total_mb), "__mul__", 100), py::int_(1));
    py::dict st;
    set_item(st, "free_mb", free_mb);
    set_item(st, "total_mb", total_mb);
    set_item(st, "used_mb", used_mb);
    set_item(st, "used_pct", used_pct);
    return st;
}

py::dict check(py::object modules) {
    py::int_ need = required_mb(modules);
    py::object status = pycall_method(self_module(kModule), "gpu_status");
    py::dict out;
    if (status.is_none()) {
        set_item(out, "ok", py::cast(true));
        set_item(out, "cuda", py::cast(false));
        set_item(out, "required_mb", need);
        set_item(out, "message", py::cast("CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성"));
        return out;
    }
    py::object free_mb = item_of(status, "free_mb"), total_mb = item_of(status, "total_mb"),
               used_mb = item_of(status, "used_mb"), used_pct = item_of(status, "used_pct");
    const bool ok = cast_to<bool>(pycall_method(free_mb, "__ge__", need));
    const std::string pct = py_str(pycall_method(py::str("{:.1f}"), "format", used_pct));
    std::string msg = "GPU 여유 " + py_str(free_mb) + "MB / 필요 추정 " + py_str(need) + "MB · 사용 " + py_str(used_mb) +
                      "/" + py_str(total_mb) + "MB (" + pct + "%)";
    if (!ok) msg += " — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요.";
    set_item(out, "ok", py::cast(ok));
    set_item(out, "cuda", py::cast(true));
    set_item(out, "required_mb", need);
    set_item(out, "free_mb", free_mb);
    set_item(out, "total_mb", total_mb);
    set_item(out, "used_mb", used_mb);
    set_item(out, "used_pct", used_pct);
    set_item(out, "message", py::cast(msg));
    return out;
}

}  // namespace

PYBIND11_MODULE(vram_sentry, m) {
    m.doc() =
        "GPU memory guard: before an inference while a training holds the GPU, does the device's free\n"
        "memory cover what the product's module chain is estimated to need? It only reports; refusing the\n"
        "inference is the caller's decision.";
    py::dict table;
    for (const auto& [name, mb] : {std::pair{"crane", 4096}, {"patchcore", 2560}, {"ovald", 3072},
                                   {"object_detect", 2048}, {"ocr", 1024}, {"presence", 512}, {"anomaly", 512},
                                   {"barcode", 256}, {"count", 256}, {"color", 256}}) {
        table[name] = mb;
    }
    m.attr("_MODULE_REQ_MB") = table;
    m.attr("_DEFAULT_REQ_MB") = 1024;
    m.attr("_HEADROOM_MB") = 512;

    m.def("required_mb", &required_mb, py::arg("modules"),
          "Estimated GPU need in MB of a chain of module names (or None): the largest module's need\n"
          "(a fixed default for an unknown name or an empty chain) plus a headroom.");
    m.def("gpu_status", &gpu_status,
          "Device-wide GPU memory as a map free_mb, total_mb, used_mb (whole MB) and used_pct (one decimal),\n"
          "or None without PyTorch, without a CUDA device, or when the query fails.");
    m.def("check", &check, py::arg("modules"),
          "Whether the free GPU memory covers the need of a chain of module names, as a map: ok, cuda,\n"
          "required_mb and message (Korean text for the operator), plus free_mb, total_mb, used_mb and\n"
          "used_pct when a CUDA device answered. Always ok when no GPU can be queried.");
}
