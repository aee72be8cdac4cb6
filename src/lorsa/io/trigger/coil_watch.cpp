// Coil edge trigger: polls one PLC coil over Modbus TCP (function 1) and fires once per
// change in the configured direction. Link trouble never ends it: every failed read gets a
// fresh client and one connection attempt, and polling goes on until the trigger is stopped.
// All waits are on the stop event, so stop() from another thread is seen at once.
#include "lorsa/_native/bases.hpp"
#include "lorsa/io/modbus_link.hpp"

#include <string>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.trigger.coil_watch";
constexpr const char* kOwner = "CoilWatchTrigger";
const Log logger = Log::of_module(kModule);

// After a failed read the next one waits at least this long, so a dead PLC is not hammered.
constexpr double kRetryWaitS = 0.2;
// The longest request time-out a start accepts: a stop waits for a read in progress.
constexpr double kMaxTimeoutS = 10.0;

// Whether `v` is True / False itself (bools are singletons).
bool is_true(const Ref& v) { return v.is_bool() && v.truth(); }
bool is_false(const Ref& v) { return v.is_bool() && !v.truth(); }

}  // namespace

class CoilWatchTrigger : public TriggerSource {
public:
    explicit CoilWatchTrigger(Ref p = none()) : TriggerSource(std::move(p)) {}

    Ref _client = none();
    Ref _prev = none();  // coil state of the last successful read; None: none yet

    // -- settings, read where used --------------------------------------------------------

    std::string host() const { return modbus::host_of(params); }
    Ref port() const { return modbus::port_of(kOwner, params); }
    Ref unit_id() const { return modbus::unit_id_of(kOwner, params); }
    Ref coil() const {
        // `bit` is the older name, honoured only when `coil` is absent.
        Ref v = params.get("coil", params.get("bit", to_python(0)));
        return conv::to_pyint(kOwner, params.has("coil") ? "coil" : "bit", v);
    }
    double poll_s() const {
        const double ms = conv::to_float(kOwner, "poll_ms", params.get("poll_ms", to_python(20)));
        const double s = ms / 1000.0;
        return (s > 0.001) ? s : 0.001;  // also catches NaN
    }
    std::string edge() const {
        return Ref(str_of(params.get("edge", new_str("rising")))).method("lower").to<std::string>();
    }
    // Read straight from the map each time a client is built; not a public property.
    double timeout_s() const { return modbus::timeout_of(kOwner, params); }

    // Every setting read as open() and the polling will read it, before any I/O. Polling
    // itself takes what it is given (an edge it does not know never fires, a coil that does
    // not convert is a failed read), so a run with such a setting would start and never fire.
    void check_params() {
        modbus::check_link(kOwner, params, kMaxTimeoutS);
        const char* coil_key = params.has("coil") ? "coil" : "bit";
        conv::check_whole(kOwner, coil_key, params.get(coil_key, to_python(0)), 0, 65535, "a coil address");
        conv::check_number(kOwner, "poll_ms", params.get("poll_ms", to_python(20)), 0.0, 3600000.0,
                           "a number of milliseconds from 0 to 3600000");
        Ref edge_v = params.get("edge", new_str("rising"));
        const std::string e = edge_v.is_str() ? edge() : std::string();
        if (e != "rising" && e != "falling") conv::refuse(kOwner, "edge", "\"rising\" or \"falling\"", edge_v);
    }

    // -- life cycle -----------------------------------------------------------------------

    void open() override {
        TriggerSource::open();
        if (auto missing = modbus::library_missing()) {
            raise_from(*missing, error_type(kTriggerBaseModule, "TriggerError"),
                       "pymodbus is not installed, so CoilWatchTrigger cannot be used");
        }
        _client = _make_client();
        if (!_try_connect()) {
            logger.warning("CoilWatchTrigger: cannot connect to %s:%d - will retry while polling", host(), port());
        }
        _prev = none();  // the first read after open never fires
    }

    virtual Ref _make_client() { return modbus::make_client(*this); }

    virtual bool _try_connect() { return modbus::try_connect(*this, logger); }

    virtual bool _reconnect() { return modbus::reconnect(*this); }

    // One Read Coils of the watched coil: True/False, or None for a failed read (lost link).
    virtual Ref _read_bit() {
        if (_client.is_none()) return none();
        Ref reply;
        if (auto e = modbus::ordinary_error([&] {
                Ref address = coil();
                Dict kw = modbus::unit_kwargs(kModule, unit_id());
                Dict own = new_dict();
                own.set_item("count", to_python(1));
                reply = modbus::request(_client, "read_coils", tuple_of(address), own, kw);
            })) {
            logger.debug("코일 읽기 실패: %s", error_value(*e));
            return none();
        }
        if (reply.is_none() || modbus::is_error_reply(reply)) return none();
        Ref first;
        if (modbus::ordinary_error([&] { first = reply.getattr("bits").item(0LL); })) return none();
        return to_python(first.truth());
    }

    Ref wait_for_trigger() override {
        while (true) {
            if (event_is_set(_stop)) return none();
            Ref now = _read_bit();
            if (now.is_none()) {
                _reconnect();
                const double p = poll_s();
                if (event_wait(_stop, p > kRetryWaitS ? p : kRetryWaitS)) return none();
                continue;
            }
            const bool on = now.truth();  // a subclass's _read_bit may answer any truthy value
            release_exit_safe(now);      // and an object with a finaliser
            Ref before = _prev;
            _prev = to_python(on);
            const std::string e = edge();
            const bool fire = (e == "rising" && is_false(before) && on) || (e == "falling" && is_true(before) && !on);
            if (fire) {
                Dict meta = new_dict();
                meta.set_item("coil", coil());
                meta.set_item("edge", new_str(edge()));
                return _next_event(meta);
            }
            if (event_wait(_stop, poll_s())) return none();
        }
    }

    void close() override {
        TriggerSource::close();
        if (!_client.is_none()) {
            modbus::close_quietly(_client);
            _client = none();
        }
    }
};

class PyCoilWatchTrigger : public PyTriggerSource<CoilWatchTrigger> {
public:
    using PyTriggerSource<CoilWatchTrigger>::PyTriggerSource;
    Ref _make_client() override { LORSA_OVERRIDE(Ref, CoilWatchTrigger, _make_client); }
    bool _try_connect() override { LORSA_OVERRIDE(bool, CoilWatchTrigger, _try_connect); }
    bool _reconnect() override { LORSA_OVERRIDE(bool, CoilWatchTrigger, _reconnect); }
    Ref _read_bit() override { LORSA_OVERRIDE(Ref, CoilWatchTrigger, _read_bit); }
};

PYBIND11_MODULE(coil_watch, m) {
    m.doc() = "Coil edge trigger polled over Modbus TCP";
    import_module(kTriggerBaseModule);
    set_attr(m, "unit", import_module("lorsa.io._fieldbus_shim").getattr("unit"));
    init_logger(m, "lorsa.trigger.coil_watch");

    py::class_<CoilWatchTrigger, TriggerSource, PyCoilWatchTrigger, py::smart_holder>(
        m, "CoilWatchTrigger",
        "A trigger that polls one PLC coil over Modbus TCP and fires once per change in the chosen\n"
        "direction.\n\n"
        "params: host (127.0.0.1), port (502), unit_id, coil (or bit, 0), poll_ms (20),\n"
        "edge (\"rising\" or \"falling\"). A lost link is reconnected while polling goes on.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def_property_readonly("host", &CoilWatchTrigger::host, "The PLC's address.")
        .def_property_readonly("port", &CoilWatchTrigger::port, "The PLC's Modbus TCP port.")
        .def_property_readonly("unit_id", &CoilWatchTrigger::unit_id, "The Modbus unit that is read.")
        .def_property_readonly("coil", &CoilWatchTrigger::coil, "Address of the watched coil.")
        .def_property_readonly("poll_s", &CoilWatchTrigger::poll_s, "Seconds between two reads of the coil.")
        .def_property_readonly("edge", &CoilWatchTrigger::edge, "The change that fires: \"rising\" or \"falling\".")
        .def("open", LORSA_OWN(CoilWatchTrigger, open), "Connects to the PLC (a failure is retried while waiting); TriggerError without pymodbus.")
        .def("_make_client", LORSA_OWN(CoilWatchTrigger, _make_client),
             "Hook: a new Modbus TCP client for host, port and timeout_s (not yet connected).")
        .def("_try_connect", LORSA_OWN(CoilWatchTrigger, _try_connect),
             "Hook: connects the client; True when the link is up, False (logged) when not.")
        .def("_reconnect", LORSA_OWN(CoilWatchTrigger, _reconnect),
             "Hook: closes the client and connects a new one; True when the link is up again.")
        .def("_read_bit", LORSA_OWN(CoilWatchTrigger, _read_bit),
             "Hook: the coil's state read once (Read Coils), or None when it could not be read; any true\n"
             "value counts as on.")
        .def("wait_for_trigger", LORSA_OWN(CoilWatchTrigger, wait_for_trigger),
             "Polls until the coil changes in the chosen direction and returns a TriggerEvent, or None once stopped.")
        .def("close", LORSA_OWN(CoilWatchTrigger, close), "Stops waiting and closes the connection.")
        .def("check_params", &CoilWatchTrigger::check_params,
             "Checks every setting without connecting, so that a trigger that could never fire is refused\n"
             "when it is built: ValueError or TypeError naming a host that is no host name or address, a port\n"
             "outside 1 to 65535, a unit outside 0 to 255, a coil outside 0 to 65535, a boolean where a\n"
             "number is asked, a time-out outside (0, 10] s, a poll period outside 0 to 3600000 ms, or an\n"
             "edge other than \"rising\" or \"falling\".")
        .def_readwrite("_client", &CoilWatchTrigger::_client)
        .def_readwrite("_prev", &CoilWatchTrigger::_prev);
}
