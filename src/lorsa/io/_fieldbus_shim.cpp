// Modbus library compatibility: one place that knows how the installed pymodbus names a
// unit ("slave" in 3.6-3.8, "device_id" from 3.9 on) and how it builds server datastores.
// Decisions rest on what the library offers (signatures, classes), never on its version.
#include "lorsa/_native/support.hpp"

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io._fieldbus_shim";

bool has_parameter(const Ref& callable, const char* name) {
    Ref sig = self_module("inspect").method("signature", callable);
    return sig.getattr("parameters").has(name);
}

// Undecorated body of device_kwarg(); the module wraps it in functools.lru_cache so the
// answer is kept for the process, while a failed call keeps nothing.
std::string probe_device_kwarg() {
    // Imported, not looked up: a library marked missing (None in sys.modules) must raise ImportError.
    Ref client_cls = import_module("pymodbus.client").getattr("ModbusTcpClient");
    return has_parameter(client_cls.getattr("write_coil"), "device_id") ? "device_id" : "slave";
}

Dict unit(Ref unit_id) {
    // The live module attribute, so the memo (and a patched probe) is the one used. Its
    // first call runs Python code, on the thread of whichever component writes first.
    Ref kw = self_module(kModule).method("device_kwarg");
    Dict out = new_dict();
    out.set_item(kw, unit_id);
    return out;
}

Ref device_context(const Tuple& args, const Dict& blocks) {
    if (args.size() != 0) {
        raise(PyExc_TypeError, "device_context() takes 0 positional arguments but " +
                                   std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
    }
    Ref ds = import_module("pymodbus.datastore");
    Ref cls = ds.getattr_or("ModbusDeviceContext", none());
    if (!cls.truth()) {
        cls = ds.getattr("ModbusSlaveContext");  // AttributeError when neither exists
    }
    return call_exit_safe(cls, tuple_of(), blocks);
}

Ref server_context(Ref ctx) {
    Ref cls = import_module("pymodbus.datastore").getattr("ModbusServerContext");
    const char* kw = has_parameter(cls.getattr("__init__"), "devices") ? "devices" : "slaves";
    Dict kwargs = new_dict();
    kwargs.set_item(kw, ctx);
    kwargs.set_item("single", to_python(true));
    return call_exit_safe(cls, tuple_of(), kwargs);
}

}  // namespace

PYBIND11_MODULE(_fieldbus_shim, m) {
    m.doc() = "Modbus library compatibility for the client and the server side";

    // Bound first under its own name, then replaced by its memo.
    m.def("device_kwarg", &probe_device_kwarg,
          "The unit keyword that the installed client's requests take: "
          "\"device_id\" or \"slave\" (decided once per process).");
    Ref probe = attr_of(m, "device_kwarg");
    set_attr(m, "device_kwarg", import_module("functools").method("lru_cache", py::arg("maxsize") = 1)(probe));

    m.def("unit", &unit, py::arg("unit_id"),
          "A new one-entry map naming the Modbus unit under the keyword the installed library expects.");
    m.def("device_context", star_args<>(&device_context),
          "A new datastore context of one unit, built from the library's own block keywords.");
    m.def("server_context", &server_context, py::arg("ctx"),
          "A new ModbusServerContext serving `ctx` as its single unit.");
}
