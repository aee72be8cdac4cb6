// Modbus library compatibility: one place that knows how the installed pymodbus names a
// unit ("slave" in 3.6-3.8, "device_id" from 3.9 on) and how it builds server datastores.
// Decisions rest on what the library offers (signatures, classes), never on its version.
#include "lorsa/_native/support.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io._fieldbus_shim";

bool has_parameter(py::handle callable, const char* name) {
    py::object sig = pycall_method(self_module("inspect"), "signature", callable);
    return contains(attr_of(sig, "parameters"), py::str(name));
}

// Undecorated body of device_kwarg(); the module wraps it in functools.lru_cache so the
// answer is kept for the process, while a failed call keeps nothing.
std::string probe_device_kwarg() {
    // Imported, not looked up: a library marked missing (None in sys.modules) must raise ImportError.
    py::object client_cls = attr_of(exit_safe([] { return py::module_::import("pymodbus.client"); }), "ModbusTcpClient");
    return has_parameter(attr_of(client_cls, "write_coil"), "device_id") ? "device_id" : "slave";
}

py::dict unit(py::object unit_id) {
    // The live module attribute, so the memo (and a patched probe) is the one used. Its
    // first call runs Python code, on the thread of whichever component writes first.
    py::object kw = pycall_method(self_module(kModule), "device_kwarg");
    py::dict out;
    set_item(out, kw, unit_id);
    return out;
}

py::object device_context(const py::args& args, const py::kwargs& blocks) {
    if (!args.empty()) {
        raise(PyExc_TypeError, "device_context() takes 0 positional arguments but " +
                                   std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
    }
    py::object ds = exit_safe([] { return py::module_::import("pymodbus.datastore"); });
    py::object cls = exit_safe([&] { return py::getattr(ds, "ModbusDeviceContext", py::none()); });
    if (!truth(cls)) {
        cls = attr_of(ds, "ModbusSlaveContext");  // AttributeError when neither exists
    }
    return pycall(cls, **py::dict(blocks));
}

py::object server_context(py::object ctx) {
    py::object cls = attr_of(exit_safe([] { return py::module_::import("pymodbus.datastore"); }), "ModbusServerContext");
    const char* kw = has_parameter(attr_of(cls, "__init__"), "devices") ? "devices" : "slaves";
    py::dict kwargs;
    set_item(kwargs, kw, ctx);
    set_item(kwargs, "single", py::bool_(true));
    return pycall(cls, **kwargs);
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
