// PLC register result sink: every verdict goes to the line PLC's holding registers over
// Modbus TCP (verdict code, scaled score, sequence counter, product code, heartbeat), one
// function-6 write per register. The field link is expected to drop now and then: the sink
// starts disconnected when the PLC is down, reconnects on the next send, and retries a
// failed write once on a fresh connection. Without pymodbus it logs the writes instead.
#include "lorsa/_native/bases.hpp"
#include "lorsa/io/modbus_link.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.sink.plc_word_sink";
constexpr const char* kOwner = "PlcWordSinkSink";
const Log logger = Log::of_module(kModule);
// The longest time-out a request may have: longer, one unanswered write would outlast the
// whole of a run's stop.
constexpr double kMaxTimeoutS = 10.0;

// The product code register holds the low 16 bits of the id's CRC-32 (zlib's).
uint32_t crc32_of(const std::string& bytes) {
    return static_cast<uint32_t>(
        ::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

Ref module() { return self_module(kModule); }

long long u16_max() { return module().getattr("_U16_MAX").to<long long>(); }

}  // namespace

class PlcWordSinkSink : public ResultSink {
public:
    explicit PlcWordSinkSink(Ref p = none()) : ResultSink(std::move(p)) {}

    Ref _client = none();
    bool _connected = false;
    bool _pymodbus_ok = true;
    long long _seq = 0;

    // -- settings, read where used so a change to params is seen at the next use ------

    virtual Ref _reg(const std::string& key, Ref dflt) {
        const Ref k = new_str(key);
        Ref v = params.has(k) ? params.item(k) : std::move(dflt);
        if (v.is_none()) return none();  // switched off
        if (v.is_int()) return v;
        return conv::int_of(kOwner, conv::param_subject(key.c_str()), v, "an integer register address or null");
    }
    std::string host() const { return modbus::host_of(params); }
    Ref port() const { return modbus::port_of(kOwner, params); }
    Ref unit_id() const { return modbus::unit_id_of(kOwner, params); }
    double timeout_s() const { return modbus::timeout_of(kOwner, params); }
    std::string where() const { return host() + ":" + port().str(); }

    // Every setting read as open, send and write_heartbeat will read it, before any I/O: a
    // value that does not convert, or a port, unit or register address that Modbus TCP
    // cannot carry, would fail every result of the run.
    void check_params() {
        modbus::check_link(kOwner, params, kMaxTimeoutS);
        conv::check_number(kOwner, "score_scale", params.get("score_scale", to_python(1000)), 0.0,
                           std::numeric_limits<double>::max(), "a finite number of 0 or more");
        const std::pair<const char*, Ref> registers[] = {
            {"verdict_register", to_python(100)}, {"score_register", to_python(101)}, {"seq_register", to_python(102)},
            {"product_register", to_python(103)}, {"heartbeat_register", none()}};
        std::vector<std::pair<long long, const char*>> used;
        for (const auto& [key, dflt] : registers) {
            Ref address = _reg(key, dflt);
            if (address.is_none()) continue;
            const long long n = conv::check_whole(kOwner, key, address, 0, 65535, "a register address");
            release_exit_safe(address);  // a hook's result: its finaliser may be Python code
            for (const auto& [other, other_key] : used) {
                if (other == n) {
                    // One value would overwrite the other at every result.
                    raise(PyExc_ValueError, std::string(kOwner) + ": " + conv::param_subject(key) + " and " +
                                                conv::param_subject(other_key) + " are both register " +
                                                std::to_string(n) + "; each value needs a register of its own");
                }
            }
            used.emplace_back(n, key);
        }
    }

    // -- link ---------------------------------------------------------------------------

    void open() override {
        if (modbus::library_missing()) {
            logger.warning("pymodbus is not installed -> PlcWordSinkSink runs in simulation mode (log only)");
            _pymodbus_ok = false;
            _connected = false;
            return;
        }
        _pymodbus_ok = true;
        _client = _make_client();
        _connected = _try_connect();
        if (_connected) return;
        const std::string msg = std::string("PlcWordSinkSink: cannot connect to ") + where();
        if (params.get("strict_open", to_python(false)).truth()) {
            sink_error(msg);
        }
        logger.warning("%s -> starting disconnected (will reconnect on send)", msg);
    }

    virtual Ref _make_client() { return modbus::make_client(*this); }

    virtual bool _try_connect() { return modbus::try_connect(*this, logger); }

    virtual bool _reconnect() {
        if (!_pymodbus_ok) return false;  // simulation mode has no link to restore
        _connected = modbus::reconnect(*this);
        return _connected;
    }

    // -- results ------------------------------------------------------------------------

    void send(Ref result, Ref context) override {
        _seq = (_seq + 1) & u16_max();
        List writes = _build_writes(result, context);
        if (!_pymodbus_ok) {
            std::string text;
            for (const Ref& pair : writes.elements()) {
                if (!text.empty()) text += ' ';
                text += "reg[" + pair.item(0LL).str() + "]=" + pair.item(1LL).str();
            }
            logger.info("[modbus-sim] %s", text);
            release_exit_safe(writes);  // holds the _reg hook's results
            return;
        }
        // A unit_id that does not convert is a configuration fault, not a link fault: it
        // must reach the caller before any write instead of costing a reconnect.
        if (writes.size() != 0) unit_id();
        if (!_connected && !_reconnect()) {
            sink_error("PlcWordSinkSink: not connected to " + where() + " (result not written; the next result tries to reconnect)");
        }
        auto exc = modbus::ordinary_error([&] { _write_all(writes); });
        if (!exc) {
            end_write_failures();
            release_exit_safe(writes);
            return;
        }
        // A PLC that refuses or ignores every write fails each result the same way: the
        // first failure of a burst is a warning, the rest are counted (and debug lines).
        _write_failures_last = std::chrono::steady_clock::now();
        if (_write_failures++ == 0) {
            _write_failures_began = _write_failures_last;
            logger.warning("Modbus write failed (%s) -> reconnecting", error_value(*exc));
        } else {
            logger.debug("Modbus write failed (%s) -> reconnecting", error_value(*exc));
        }
        _connected = false;
        if (!_reconnect()) {
            raise_from(*exc, error_type(kSinkBaseModule, "SinkError"), "PlcWordSinkSink: reconnect failed " + where());
        }
        // Again from the first pair: the PLC may have seen only part.
        auto exc2 = modbus::ordinary_error([&] { _write_all(writes); });
        if (exc2) {
            raise_from(*exc2, error_type(kSinkBaseModule, "SinkError"),
                       "PlcWordSinkSink: write failed: " + error_text(*exc2));
        }
        release_exit_safe(writes);
    }

    virtual List _build_writes(Ref result, Ref context) {
        const double scale = conv::to_float(kOwner, "score_scale", params.get("score_scale", to_python(1000)));
        Ref score_obj = result.getattr("score");
        const double score =
            conv::convert(kOwner, "the result's score", score_obj, "a number", [&] { return score_obj.as_float(); });
        Ref mod = module();  // constants read live, once per result
        const long long u16 = mod.getattr("_U16_MAX").to<long long>();
        double scaled = score * scale;
        const double top = static_cast<double>(u16);
        // min/max with the comparisons the other way round, so NaN ends up as 0.
        double v = (top < scaled) ? top : scaled;
        v = (v > 0.0) ? v : 0.0;
        const long long score_int = static_cast<long long>(std::trunc(v));

        Ref codes = mod.getattr("_VERDICT_CODE");
        Ref verdict = result.getattr("verdict");
        Ref code_obj = none();
        if (auto err = caught<PyError>([&] { code_obj = codes.method("get", verdict, 3); })) {
            if (!err->matches(PyExc_TypeError)) throw *err;  // an unhashable verdict is none of the three
            code_obj = to_python(3);
        }

        Ref verdict_reg = _reg("verdict_register", to_python(100));
        Ref score_reg = _reg("score_register", to_python(101));
        Ref seq_reg = _reg("seq_register", to_python(102));
        Ref product_reg = _reg("product_register", to_python(103));

        List writes = new_list();
        if (!verdict_reg.is_none()) writes.append(tuple_of(verdict_reg, code_obj));
        if (!score_reg.is_none()) writes.append(tuple_of(score_reg, score_int));
        if (!seq_reg.is_none()) writes.append(tuple_of(seq_reg, _seq));
        if (!product_reg.is_none()) {
            Ref pid = context.get("product_id", new_str(""));
            const std::string bytes = pid.str();  // UTF-8
            writes.append(tuple_of(product_reg, static_cast<long long>(crc32_of(bytes) & u16)));
        }
        return writes;
    }

    virtual void _write_all(List writes) {
        if (_client.is_none()) {
            raise(PyExc_AssertionError, "PlcWordSinkSink: _write_all needs a client");
        }
        Ref write = _client.getattr("write_register");  // holds the client for the loop
        Ref unit = module().getattr("unit");
        for (const Ref& pair : writes.elements()) {
            Ref address = pair.item(0LL);
            Tuple args = tuple_of(address, pair.item(1LL));
            Dict kw = as_dict(unit(unit_id()));  // anew per pair: unit_id is live
            // Plain call with the unit map as the keywords: one request per register.
            Ref reply = call_exit_safe(write, args, kw);
            if (modbus::is_error_reply(reply)) {
                sink_error("write_register(" + address.str() + ") returned an error: " + display_text(reply));
            }
        }
    }

    virtual void write_heartbeat(Ref value) {
        Ref hb = _reg("heartbeat_register", none());
        if (hb.is_none() || !_pymodbus_ok || !_connected || _client.is_none()) {
            release_exit_safe(hb);  // a hook's result: its finaliser may be Python code
            return;
        }
        auto failed = modbus::ordinary_error([&] {
            Ref low = Ref(py_int_exact(value)).method("__and__", to_python(u16_max()));  // two's complement low 16 bits
            Dict kw = modbus::unit_kwargs(kModule, unit_id());
            modbus::request(_client, "write_register", tuple_of(hb, low), new_dict(), kw);
        });
        release_exit_safe(hb);
        if (failed) _connected = false;  // the next send reconnects
    }

    void close() override {
        if (!_client.is_none()) {
            modbus::close_quietly(_client);
            _client = none();
        }
        _connected = false;
        end_write_failures();
    }

    // -- read-only link probe -------------------------------------------------------------

    virtual Dict test_connection() {
        Dict st = new_dict();
        st.set_item("host", new_str(host()));
        st.set_item("port", port());
        st.set_item("unit_id", unit_id());
        st.set_item("connected", to_python(false));
        st.set_item("responding", to_python(false));
        st.set_item("ok", to_python(false));
        st.set_item("simulated", to_python(false));
        st.set_item("read_value", none());
        st.set_item("message", new_str(""));

        if (modbus::library_missing()) {
            st.set_item("simulated", to_python(true));
            st.set_item("message", new_str("pymodbus is not installed - cannot test the connection (simulation mode)"));
            return st;
        }

        Ref client = _make_client();
        // The probe's own failure is raised only after the client is closed.
        auto failure = caught<PyError>([&] { probe(client, st); });
        modbus::close_quietly(client);
        if (failure) throw std::move(*failure);
        return st;
    }

private:
    // Sends whose first write failed since one went through at once; when the first and the
    // last of them failed.
    long long _write_failures = 0;
    std::chrono::steady_clock::time_point _write_failures_began{}, _write_failures_last{};

    // Ends a burst of failed writes with one line giving their number.
    void end_write_failures() {
        const long long n = std::exchange(_write_failures, 0);
        if (n < 2) return;
        const std::chrono::duration<double> lasted = _write_failures_last - _write_failures_began;
        logger.warning("Modbus write failed %d times within %.1f s (each time reconnecting)", n, lasted.count());
    }

    void probe(const Ref& client, const Dict& st) {
        bool up = false;
        if (auto e = modbus::ordinary_error([&] { up = client.method("connect").truth(); })) {
            st.set_item("message", new_str("connection error: " + error_text(*e)));
            return;
        }
        st.set_item("connected", to_python(up));
        if (!up) {
            st.set_item("message", new_str("cannot reach " + where() +
                                           " - check the IP, the port, the firewall, and that the PLC is powered on"));
            return;
        }
        Ref address = _reg("verdict_register", to_python(100));
        if (address.is_none() || address.equals(to_python(0))) address = to_python(0);

        Ref reply;
        if (auto e = modbus::ordinary_error([&] {
                Dict kw = modbus::unit_kwargs(kModule, unit_id());
                Dict own = new_dict();
                own.set_item("count", to_python(1));
                reply = modbus::request(client, "read_holding_registers", tuple_of(address), own, kw);
            })) {
            st.set_item("message", new_str("연결됨(" + where() + ") — 그러나 Modbus 읽기 응답 없음: " + error_text(*e)));
            return;
        }
        if (reply.is_none()) {
            // No reply at all is no answer from the unit, whatever a lenient client returns.
            st.set_item("message", new_str("연결됨(" + where() + ") — 그러나 Modbus 읽기 응답 없음: no reply from unit " +
                                           unit_id().str()));
            return;
        }
        if (modbus::is_error_reply(reply)) {
            st.set_item("message", new_str("연결됨 — 그러나 슬레이브 응답 오류(unit " + unit_id().str() + "): " +
                                           display_text(reply) + " (unit_id·레지스터 주소 확인)"));
            return;
        }
        st.set_item("responding", to_python(true));
        st.set_item("ok", to_python(true));
        modbus::ordinary_error([&] { st.set_item("read_value", py_int_exact(reply.getattr("registers").item(0LL))); });
        st.set_item("message", new_str("connected and responding - " + where() + " (unit " + unit_id().str() + ")"));
    }
};

class PyPlcWordSinkSink : public PyResultSink<PlcWordSinkSink> {
public:
    using PyResultSink<PlcWordSinkSink>::PyResultSink;
    Ref _reg(const std::string& key, Ref dflt) override { LORSA_OVERRIDE(Ref, PlcWordSinkSink, _reg, key, dflt); }
    Ref _make_client() override { LORSA_OVERRIDE(Ref, PlcWordSinkSink, _make_client); }
    bool _try_connect() override { LORSA_OVERRIDE(bool, PlcWordSinkSink, _try_connect); }
    bool _reconnect() override { LORSA_OVERRIDE(bool, PlcWordSinkSink, _reconnect); }
    // A list or dict answer is taken as list(answer) / dict(answer) makes it.
    List _build_writes(Ref result, Ref context) override {
        return dispatch_override_as<List>([](const Ref& r) { return as_list(r); },
                                          static_cast<const PlcWordSinkSink*>(this), "_build_writes",
                                          [&] { return PlcWordSinkSink::_build_writes(result, context); }, result,
                                          context);
    }
    void _write_all(List writes) override { LORSA_OVERRIDE(void, PlcWordSinkSink, _write_all, writes); }
    void write_heartbeat(Ref value) override { LORSA_OVERRIDE(void, PlcWordSinkSink, write_heartbeat, value); }
    Dict test_connection() override {
        return dispatch_override_as<Dict>([](const Ref& r) { return as_dict(r); },
                                          static_cast<const PlcWordSinkSink*>(this), "test_connection",
                                          [&] { return PlcWordSinkSink::test_connection(); });
    }
};

PYBIND11_MODULE(plc_word_sink, m) {
    m.doc() = "PLC register result sink over Modbus TCP";
    import_module(kSinkBaseModule);
    Ref common = import_module(kSchemasModule);
    set_attr(m, "unit", import_module("lorsa.io._fieldbus_shim").getattr("unit"));

    init_logger(m, "lorsa.sink.modbus");
    Ref verdict = common.getattr("Verdict");
    Dict codes = new_dict();
    codes.set_item(verdict.getattr("OK"), to_python(1));
    codes.set_item(verdict.getattr("NG"), to_python(2));
    codes.set_item(verdict.getattr("ERROR"), to_python(3));
    set_attr(m, "_VERDICT_CODE", codes);
    set_attr(m, "_U16_MAX", to_python(0xFFFF));

    py::class_<PlcWordSinkSink, ResultSink, PyPlcWordSinkSink, py::smart_holder>(
        m, "PlcWordSinkSink",
        "A sink that writes every verdict to the line PLC's holding registers over Modbus TCP: verdict\n"
        "code (1 OK, 2 NG, 3 ERROR), score times score_scale (1000), a sequence counter and the\n"
        "product code, one write per register.\n\n"
        "params: host (127.0.0.1), port (502), unit_id, verdict_register (100), score_register (101),\n"
        "seq_register (102), product_register (103), heartbeat_register, strict_open (False: start\n"
        "disconnected and reconnect on the next send when the PLC is down). Without pymodbus the\n"
        "writes are only logged. SinkError when the PLC cannot be reached or a write fails again\n"
        "on a fresh connection.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("_reg", LORSA_OWN(PlcWordSinkSink, _reg), py::arg("key"), py::arg("default"),
             "Hook: the register address set under key in params (else default), as an integer; None when\n"
             "that write is switched off. ValueError for a value that is no integer.")
        .def_property_readonly("host", &PlcWordSinkSink::host, "The PLC's address.")
        .def_property_readonly("port", &PlcWordSinkSink::port, "The PLC's Modbus TCP port.")
        .def_property_readonly("unit_id", &PlcWordSinkSink::unit_id, "The Modbus unit the writes address.")
        .def("open", LORSA_OWN(PlcWordSinkSink, open), "Connects to the PLC; with strict_open a failed connection raises SinkError.")
        .def("_make_client", LORSA_OWN(PlcWordSinkSink, _make_client),
             "Hook: a new Modbus TCP client for host, port and timeout_s (not yet connected).")
        .def("_try_connect", LORSA_OWN(PlcWordSinkSink, _try_connect),
             "Hook: connects the client; True when the link is up, False (logged) when not.")
        .def("send", LORSA_OWN(PlcWordSinkSink, send), py::arg("result"), py::arg("context"),
             "Writes the result's registers (product code from context[\"product_id\"]); SinkError when it cannot.")
        .def("_build_writes", LORSA_OWN(PlcWordSinkSink, _build_writes), py::arg("result"), py::arg("context"),
             "Hook: the (register, value) pairs that report one result: verdict code, score, sequence number\n"
             "and product code, each where its register is set.")
        .def("_write_all", LORSA_OWN(PlcWordSinkSink, _write_all), py::arg("writes"),
             "Hook: writes each (register, value) pair with Write Single Register; SinkError when one fails.")
        .def("_reconnect", LORSA_OWN(PlcWordSinkSink, _reconnect),
             "Hook: closes the client and connects a new one; True when the link is up again.")
        .def("write_heartbeat", LORSA_OWN(PlcWordSinkSink, write_heartbeat), py::arg("value"),
             "Writes value (low 16 bits) to heartbeat_register when one is set and the PLC is connected;\n"
             "a failure only marks the link for reconnection.")
        .def("close", LORSA_OWN(PlcWordSinkSink, close), "Closes the connection; safe to call twice.")
        .def("check_params", &PlcWordSinkSink::check_params,
             "Checks every setting without connecting: ValueError or TypeError naming a value that does\n"
             "not convert, a host that is no host name or address, a port that is no whole number from 1 to\n"
             "65535, a unit outside 0 to 255, a boolean where a number is asked, a time-out outside (0, 10] s, a negative score scale, or a register\n"
             "address outside 0 to 65535 or used twice.")
        .def("test_connection", LORSA_OWN(PlcWordSinkSink, test_connection),
             "Connects and reads the verdict register once; returns a status dict (host, port, unit_id,\n"
             "connected, responding, ok, simulated, read_value, message); an unreachable PLC is reported there.")
        .def_readwrite("_client", &PlcWordSinkSink::_client)
        .def_readwrite("_connected", &PlcWordSinkSink::_connected)
        .def_readwrite("_pymodbus_ok", &PlcWordSinkSink::_pymodbus_ok)
        .def_readwrite("_seq", &PlcWordSinkSink::_seq);
}
