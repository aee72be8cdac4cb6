// Modbus library compatibility: one place that knows how the installed pymodbus names a
// unit ("slave" in 3.6-3.8, "device_id" from 3.9 on), how it builds server datastores and
// where its sync client keeps its connected socket.
// Decisions rest on what the library offers (signatures, classes), never on its version.
#include "lorsa/_native/support.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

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

// A connected client socket whose sends and ready receives keep the GIL. The sync client
// sends a request, waits in select() for the reply and reads it; through the socket object
// each of these, and the switch to non-blocking mode before every read, gives the GIL up
// and takes it back, which behind the busy threads of a line takes far longer than the
// request itself. Here a send or receive that can be done at once is done keeping the GIL
// (never waiting: MSG_DONTWAIT), a switch to the mode already set does nothing, and only
// select() waits without the GIL. Anything else, and a call that would wait or fails,
// goes to the socket itself, which answers as it always does (waits, its errors).
class QuickSocket {
public:
    QuickSocket(Ref sock, int fd) : sock_(std::move(sock)), fd_(fd) {}

    int fileno() const { return fd_; }

    Ref send(Ref data) {
        if (data.is_bytes()) {
            const long long n = send_now(fd_, Bytes(data).view());
            if (n >= 0) return to_python(n);
        }
        return sock_.method("send", data);
    }

    Ref recv(Ref size) {
        if (size.is_int() && !size.is_bool()) {
            const long long want = size.as_int();
            if (want > 0 && want <= kMaxRecv) {
                std::vector<char> buf(static_cast<std::size_t>(want));
                const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n >= 0) return new_bytes(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            }
        }
        return sock_.method("recv", size);
    }

    void setblocking(Ref flag) {
        const int want = flag.truth() ? 1 : 0;
        if (want == blocking_) return;
        sock_.method("setblocking", flag);
        blocking_ = want;
    }

    // Everything else is the socket's own (close, getsockname, timeouts).
    Ref getattr(const std::string& name) const { return sock_.getattr(name.c_str()); }
    std::string repr() const { return sock_.repr(); }
    const Ref& socket() const { return sock_; }

private:
    static constexpr long long kMaxRecv = 1 << 16;
    Ref sock_;
    const int fd_;
    int blocking_ = -1;  // the mode set through setblocking (-1: none yet)
};

// After a connect: the client's socket in a QuickSocket. The sync TCP client keeps its
// connected socket in `socket`; a client without one, or with something else there (an
// already wrapped socket, a stand-in), is left as it is.
void quicken(Ref client) {
    Ref sock = client.getattr_or("socket", none());
    if (sock.is_none() || !is_instance(sock, import_module("socket").getattr("socket"))) return;
    const long long fd = sock.method("fileno").as_int();
    if (fd < 0) return;
    client.setattr("socket", to_python(QuickSocket(sock, static_cast<int>(fd))));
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

    py::class_<QuickSocket>(m, "QuickSocket",
                            "A client's connected socket whose sends and ready receives keep the GIL; the rest\n"
                            "is the socket's own.")
        .def("fileno", &QuickSocket::fileno)
        .def("send", &QuickSocket::send, py::arg("data"))
        .def("recv", &QuickSocket::recv, py::arg("size"))
        .def("setblocking", &QuickSocket::setblocking, py::arg("flag"))
        .def("__getattr__", &QuickSocket::getattr, py::arg("name"))
        .def("__repr__", &QuickSocket::repr)
        .def_property_readonly("socket", &QuickSocket::socket, "The socket itself.");
    m.def("quicken", &quicken, py::arg("client"),
          "After a connect: wraps the sync TCP client's socket in a QuickSocket (anything else is left).");
}
