// Modbus library compatibility: one place that knows how the installed pymodbus names a
// unit ("slave" in 3.6-3.8, "device_id" from 3.9 on) and how it builds server datastores.
// Decisions rest on what the library offers (signatures, classes), never on its version.
#include "lorsa/_native/support.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io._fieldbus_shim";

bool has_parameter(py::handle callable, const char* name) {
    py::object sig = pycall(py::module_::import("inspect").attr("signature"), callable);
    return sig.attr("parameters").contains(name);
}

// Undecorated body of device_kwarg(); the module wraps it in functools.lru_cache so the
// answer is kept for the process, while a failed call keeps nothing.
std::string probe_device_kwarg() {
    py::object client_cls = exit_safe([] { return py::module_::import("pymodbus.client"); }).attr("ModbusTcpClient");
    return has_parameter(client_cls.attr("write_coil"), "device_id") ? "device_id" : "slave";
}

py::dict unit(py::object unit_id) {
    // The live module attribute, so the memo (and a patched probe) is the one used. Its
    // first call runs Python code, on the thread of whichever component writes first.
    py::object kw = pycall_method(self_module(kModule), "device_kwarg");
    py::dict out;
    out[kw] = std::move(unit_id);
    return out;
}

py::object device_context(const py::args& args, const py::kwargs& blocks) {
    if (!args.empty()) {
        raise(PyExc_TypeError, "device_context() takes 0 positional arguments but " +
                                   std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
    }
    py::object ds = py::module_::import("pymodbus.datastore");
    py::object cls = py::getattr(ds, "ModbusDeviceContext", py::none());
    if (!truth(cls)) {
        cls = ds.attr("ModbusSlaveContext");  // AttributeError when neither exists
    }
    return cls(**py::dict(blocks));
}

py::object server_context(py::object ctx) {
    py::object cls = py::module_::import("pymodbus.datastore").attr("ModbusServerContext");
    const char* kw = has_parameter(cls.attr("__init__"), "devices") ? "devices" : "slaves";
    py::dict kwargs;
    kwargs[kw] = std::move(ctx);
    kwargs["single"] = true;
    return cls(**kwargs);
}

}  // namespace

PYBIND11_MODULE(_fieldbus_shim, m) {
    m.doc() = "Modbus library compatibility for the client and the server side";

    py::object probe = py::cpp_function(&probe_device_kwarg, py::name("device_kwarg"),
                                         "The unit keyword that the installed client's requests take: "
                                         "\"device_id\" or \"slave\" (decided once per process).");
    m.attr("device_kwarg") = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = 1)(probe);

    m.def("unit", &unit, py::arg("unit_id"),
          "A new one-entry map naming the Modbus unit under the keyword the installed library expects.");
    m.def("device_context", &device_context,
          "A new datastore context of one unit, built from the library's own block keywords.");
    m.def("server_context", &server_context, py::arg("ctx"),
          "A new ModbusServerContext serving `ctx` as its single unit.");
}
