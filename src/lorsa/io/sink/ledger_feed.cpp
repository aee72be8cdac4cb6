// Record-store sink: appends every result to the record store handed over at run
// start. All persistence is the store's; this sink keeps nothing but the reference.
#include "lorsa/_native/bases.hpp"
#include "lorsa/_native/param_convert.hpp"

using namespace lorsa;

namespace {

class LedgerFeed : public ResultSink {
public:
    explicit LedgerFeed(Ref params = none()) : ResultSink(std::move(params)) {}

    // Accepts anything; None unbinds.
    void bind_store(Ref store) { _store = std::move(store); }

    void send(Ref result, Ref context) override {
        if (_store.is_none()) {
            return;  // unbound: the result is dropped without a trace
        }
        const bool save_image = params.get("ng_image_save", to_python(true)).truth();
        // The store's own errors reach the caller unchanged.
        // Called on the sink's own thread: the calls into Python are exit-safe.
        Ref product_id = context.method("get", "product_id", "unknown");
        Ref image = save_image ? context.method("get", "image") : none();
        Ref store = _store;  // held for the call
        store.method("append", py::arg("product_id") = product_id, py::arg("result") = result,
                     py::arg("image") = image);
    }

    // Sending judges the setting by its truth ("maybe" counts as yes): a start refuses
    // anything but true or false, so that the operator's intent is never guessed.
    void check_params() {
        Ref v = params.get("ng_image_save", to_python(true));
        if (!v.is_none()) conv::check_yes_no("LedgerFeed", "ng_image_save", v);
    }

    Ref _store = none();
};

class PyLedgerFeed : public PyResultSink<LedgerFeed> {
public:
    using PyResultSink<LedgerFeed>::PyResultSink;
};

}  // namespace

PYBIND11_MODULE(ledger_feed, m) {
    m.doc() = "LedgerFeed: results appended to the bound record store";
    import_module(kSinkBaseModule);
    import_module(kSchemasModule);  // InspectionResult

    py::class_<LedgerFeed, ResultSink, PyLedgerFeed, py::smart_holder>(
        m, "LedgerFeed",
        "A sink that appends every result to the record store bound with bind_store(); unbound, it\n"
        "drops results. params: ng_image_save (True: NG frames are saved with their record).",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("bind_store", &LedgerFeed::bind_store, py::arg("store"), "Sets the record store that send() appends to.")
        .def("send", LORSA_OWN(LedgerFeed, send), py::arg("result"), py::arg("context"),
             "Appends the result for context[\"product_id\"]; the store's errors reach the caller.")
        .def("check_params", &LedgerFeed::check_params,
             "Checks the settings without any I/O: ValueError when ng_image_save is not true or false.")
        .def_readwrite("_store", &LedgerFeed::_store);
}
