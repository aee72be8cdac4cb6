// Record-store sink: appends every result to the record store handed over at run
// start. All persistence is the store's; this sink keeps nothing but the reference.
#include "lorsa/_native/bases.hpp"
#include "lorsa/_native/param_convert.hpp"

namespace py = pybind11;
using namespace lorsa;

namespace {

class LedgerFeed : public ResultSink {
public:
    explicit LedgerFeed(py::object params = py::none()) : ResultSink(std::move(params)) {}

    // Accepts anything; None unbinds.
    void bind_store(py::object store) { _store = std::move(store); }

    void send(py::object result, py::object context) override {
        if (_store.is_none()) {
            return;  // unbound: the result is dropped without a trace
        }
        const bool save_image = truth(param(params, "ng_image_save", py::bool_(true)));
        // The store's own errors reach the caller unchanged.
        // Called on the sink's own thread: the calls into Python are exit-safe.
        py::object product_id = pycall_method(context, "get", "product_id", "unknown");
        py::object image = save_image ? pycall_method(context, "get", "image") : py::object(py::none());
        py::object store = _store;  // held for the call
        pycall_method(store, "append", py::arg("product_id") = product_id, py::arg("result") = result,
                      py::arg("image") = image);
    }

    // Sending judges the setting by its truth ("maybe" counts as yes): a start refuses
    // anything but true or false, so that the operator's intent is never guessed.
    void check_params() {
        py::object v = param(params, "ng_image_save", py::bool_(true));
        if (!v.is_none()) conv::check_yes_no("LedgerFeed", "ng_image_save", v);
    }

    py::object _store = py::none();
};

class PyLedgerFeed : public PyResultSink<LedgerFeed> {
public:
    using PyResultSink<LedgerFeed>::PyResultSink;
};

}  // namespace

PYBIND11_MODULE(ledger_feed, m) {
    m.doc() = "LedgerFeed: results appended to the bound record store";
    py::module_::import(kSinkBaseModule);
    py::module_::import(kSchemasModule);  // InspectionResult

    py::class_<LedgerFeed, ResultSink, PyLedgerFeed, py::smart_holder>(
        m, "LedgerFeed",
        "A sink that appends every result to the record store bound with bind_store(); unbound, it\n"
        "drops results. params: ng_image_save (True: NG frames are saved with their record).",
        py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
        .def("bind_store", &LedgerFeed::bind_store, py::arg("store"), "Sets the record store that send() appends to.")
        .def("send", LORSA_OWN(LedgerFeed, send), py::arg("result"), py::arg("context"),
             "Appends the result for context[\"product_id\"]; the store's errors reach the caller.")
        .def("check_params", &LedgerFeed::check_params,
             "Checks the settings without any I/O: ValueError when ng_image_save is not true or false.")
        .def_readwrite("_store", &LedgerFeed::_store);
}
