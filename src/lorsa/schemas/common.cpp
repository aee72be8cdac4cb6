// Records shared by the whole package: verdicts, run phases, inspection results and
// trigger events.
#include "lorsa/_native/bases.hpp"

#include <sstream>

using namespace lorsa;

// The enums are registered before the classes, since InspectionResult takes a Verdict. Default
// arguments are evaluated once, while this body runs at import, so a default that must differ per
// call is written as none() and worked out in the constructor.
PYBIND11_MODULE(common, m) {
    m.doc() = "Shared records: Verdict, RuntimeState, InspectionResult, TriggerEvent";
    set_attr(make_enum<Verdict>(m), "__doc__",
             new_str("Outcome of one inspection: OK (good part), NG (defective part) or ERROR (the inspection failed)."));
    set_attr(make_enum<RuntimeState>(m), "__doc__",
             new_str("Phase of the inspection runtime: idle, running, teaching, recovering (after a fault) or error."));

    // The overlay has two forms: overlay is the base64 text, overlay_picture the image it can be
    // made from. An empty overlay handle, unlike None or "", means that the text has not been made
    // yet. dynamic_attr gives instances a __dict__, so Python code may attach attributes of its
    // own.
    py::class_<InspectionResult>(m, "InspectionResult",
                                 "The outcome of inspecting one frame: verdict, score against threshold, the module that\n"
                                 "judged it, its details, an optional overlay picture (PNG as base64 text) and timing.\n\n"
                                 "details and roi default to empty maps; inspected_at defaults to the current wall-clock time.",
                                 py::dynamic_attr())
        .def(py::init([](Verdict verdict, double score, double threshold, std::string module, Ref details,
                         Ref overlay, Ref roi, Ref frame_id, Ref inspected_at,
                         double elapsed_ms) {
                 // The mappings, overlay and frame id pass through the same record_ helpers as in
                 // the property setters below, so a value given here and one assigned later are
                 // treated alike. overlay_picture is not set here.
                 InspectionResult r;
                 r.verdict = verdict;
                 r.score = score;
                 r.threshold = threshold;
                 r.module = std::move(module);
                 r.details = record_dict(details, "InspectionResult.details");
                 r.overlay = record_overlay(overlay);  // text, or None for "no picture"
                 r.roi = record_dict(roi, "InspectionResult.roi");
                 r.frame_id = record_frame_id(frame_id);
                 // None stands for "now", and the clock is read at this point; a clock reading
                 // used as the default argument would be frozen at import and shared by later
                 // results.
                 r.inspected_at = inspected_at.is_none() ? wall_time() : py_float(inspected_at);
                 r.elapsed_ms = elapsed_ms;
                 return r;
             }),
             py::arg("verdict"), py::arg("score"), py::arg("threshold"), py::arg("module"),
             py::arg("details") = none(), py::arg("overlay") = new_str(""), py::arg("roi") = none(),
             py::arg("frame_id") = none(), py::arg("inspected_at") = none(), py::arg("elapsed_ms") = 0.0)
        .def_readwrite("verdict", &InspectionResult::verdict, "The Verdict: OK, NG or ERROR.")
        .def_readwrite("score", &InspectionResult::score, "The module's measure for this frame, compared with threshold.")
        .def_readwrite("threshold", &InspectionResult::threshold, "The limit the score was judged against.")
        .def_readwrite("module", &InspectionResult::module, "Name of the inspection module that made the result.")
        .def_property(
            "details", [](const InspectionResult& r) { return r.details; },
            [](InspectionResult& r, const Ref& v) { r.details = record_dict(v, "InspectionResult.details"); },
            "Module-specific findings (a dict; \"error\" holds the message of an ERROR). Another mapping\n"
            "is stored as a dict copy; TypeError for anything else.")
        .def_property(
            "overlay",
            [](InspectionResult& r) {
                // This tests the C++ handle, not Python truth: None and "" are settled values and
                // are returned as they are. The first read of a text not yet made encodes and
                // stores it, so later reads skip the encoder.
                if (!r.overlay) {
                    // The encoder is looked up live (it may be patched) and called exit-safe:
                    // the text may be asked for on any thread. It may give up the GIL: a text
                    // set meanwhile is kept.
                    Ref picture = r.overlay_picture;
                    // The local handle keeps the picture alive during the call, even if another
                    // thread assigns overlay meanwhile and the setter drops the record's own hold
                    // on it.
                    Ref text = pycall_method(self_module("lorsa.utils.imaging"), "encode_png_b64", picture);
                    if (!r.overlay) {
                        r.overlay = text;
                    }
                    // These are the local handles. The record keeps its picture, so
                    // _overlay_picture still returns it after the text has been read.
                    release_exit_safe(text);
                    release_exit_safe(picture);
                }
                return r.overlay;
            },
            [](InspectionResult& r, const Ref& v) {
                // The new text is stored before the picture is dropped, so an exception from
                // record_overlay leaves the old text and picture together.
                r.overlay = record_overlay(v);
                release_exit_safe(r.overlay_picture);  // the picture no longer matches the text
            },
            "Overlay picture as base64 PNG text, \"\" when there is none, or None when none was asked for.")
        .def_property_readonly(
            "_overlay_picture",
            [](const InspectionResult& r) { return r.overlay_picture ? r.overlay_picture : none(); },
            "The overlay as a BGR picture (ndarray) when the inspection made one, else None: the record\n"
            "store writes its heat map from it without a PNG round trip.")
        .def_property(
            "roi", [](const InspectionResult& r) { return r.roi; },
            [](InspectionResult& r, const Ref& v) { r.roi = record_dict(v, "InspectionResult.roi"); },
            "Region inspected as a dict with x, y, w, h, or {} for the whole frame.")
        .def_property(
            "frame_id", [](const InspectionResult& r) { return r.frame_id; },
            [](InspectionResult& r, const Ref& v) { r.frame_id = record_frame_id(v); },
            "Identifier of the inspected frame (text or integer; any integer is kept as int), None until set.")
        .def_readwrite("inspected_at", &InspectionResult::inspected_at, "Wall-clock time of the inspection, in seconds since the epoch.")
        .def_readwrite("elapsed_ms", &InspectionResult::elapsed_ms, "Time the inspection took, in milliseconds.")
        .def_static("error", &InspectionResult::error, py::arg("module"), py::arg("message"),
                    "The result of an inspection that failed to run (verdict ERROR).")
        .def("__repr__", [](const InspectionResult& r) {
            std::ostringstream s;
            // The enum's numeric value is the index into members, so that table must follow the
            // order of the Verdict values, counted from 0. Numbers and text go through Python's
            // repr: a score of 0.5 prints as 0.5 and a module name appears in quotes. Leaving out
            // overlay means that printing a result does not start an encode.
            s << "InspectionResult(verdict=" << EnumInfo<Verdict>::members[static_cast<size_t>(r.verdict)].first
              << ", score=" << py_repr(to_python(r.score)) << ", threshold=" << py_repr(to_python(r.threshold))
              << ", module=" << py_repr(new_str(r.module)) << ", frame_id=" << py_repr(r.frame_id) << ")";
            return s.str();
        });

    py::class_<TriggerEvent>(m, "TriggerEvent",
                             "One trigger: a part is in front of the camera. meta describes its origin (a dict);\n"
                             "ts is the wall-clock time it was taken, the current time by default.",
                             py::dynamic_attr())
        .def(py::init([](Ref meta, Ref ts) {
                 TriggerEvent ev;
                 ev.meta = record_dict(meta, "TriggerEvent.meta");
                 // As for inspected_at, None is replaced at construction, so two events made
                 // without ts carry their own times.
                 ev.ts = ts.is_none() ? wall_time() : py_float(ts);
                 return ev;
             }),
             py::arg("meta") = none(), py::arg("ts") = none())
        .def_property(
            "meta", [](const TriggerEvent& ev) { return ev.meta; },
            [](TriggerEvent& ev, const Ref& v) { ev.meta = record_dict(v, "TriggerEvent.meta"); },
            "What the trigger source tells about the event (a dict; another mapping is stored as a dict copy).")
        .def_readwrite("ts", &TriggerEvent::ts, "Wall-clock time of the event, in seconds since the epoch.")
        .def("__repr__", [](const TriggerEvent& ev) {
            return "TriggerEvent(meta=" + py_repr(ev.meta) + ", ts=" + py_repr(to_python(ev.ts)) + ")";
        });
}
