// Language of the command line: English by default, Korean for one call through a flag
// anywhere in the arguments, or for every call through LORSA_LANG.
//
// The language cannot be a parser option: by the time a parser has read its options, every
// help text is already fixed. So the flags are taken out of the arguments before parsing,
// and the finished parser tree is walked once to swap its texts for their Korean rows.
// The short rows are compiled in; the long guides and the modules holding them are imported
// only when a guide is asked for in Korean, so a help screen needs none of them.
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/hangul_help.hpp"

#include <string_view>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.cmd_lang";

py::list consume_lang_flags(py::object argv) {
    py::module_ self = self_module(kModule);
    py::object env = py::module_::import("os").attr("environ").attr("get")("LORSA_LANG", "");
    if (env.is_none()) env = py::str("");
    bool ko = truth(py::str(env).attr("lower")().attr("startswith")("ko"));
    py::object flags = self.attr("_FLAGS");
    py::list out;
    for (py::handle item : argv) {
        bool is_flag = false;
        if (PyUnicode_Check(item.ptr())) {
            is_flag = truth(flags.attr("__contains__")(item));
        }
        if (is_flag) {
            ko = true;
        } else {
            out.append(item);
        }
    }
    self.attr("_lang") = ko ? "ko" : "en";
    return out;
}

py::object lang() { return self_module(kModule).attr("_lang"); }

bool is_ko() { return py::object(self_module(kModule).attr("_lang")).equal(py::str("ko")); }

py::object by_text() {
    py::module_ self = self_module(kModule);
    py::object table = self.attr("_BY_TEXT");
    if (!table.is_none()) return table;
    py::object cli = py::module_::import("lorsa.cli");
    py::object guides = py::module_::import("lorsa.cmd_guides");
    py::object devices = py::module_::import("lorsa.cmd_devices");
    py::object train = py::module_::import("lorsa.trainguide");
    py::object korean = py::module_::import("lorsa.cmd_hangul").attr("GUIDES");
    py::dict built;
    built[guides.attr("GUIDE")] = korean["cmd_guides.GUIDE"];
    built[devices.attr("_EXAMPLES")] = korean["cmd_devices._EXAMPLES"];
    built[devices.attr("_WALKTHROUGH")] = korean["cmd_devices._WALKTHROUGH"];
    built[cli.attr("_SERVE_EXAMPLES")] = korean["cli._SERVE_EXAMPLES"];
    built[train.attr("GUIDE")] = korean["trainguide.GUIDE"];
    self.attr("_BY_TEXT") = built;
    return built;
}

// The short rows are looked up in the table compiled in here (the one cmd_hangul hands to
// Python), so a Korean help screen loads no module beyond this one.
const char* korean_row(std::string_view english) {
    for (const auto& [en, ko] : cli_texts::kHelpRows) {
        if (english == en) return ko;
    }
    return nullptr;
}

py::object t(py::object text) {
    py::module_ self = self_module(kModule);
    if (!truth(self.attr("is_ko")()) || !truthy(text)) return text;
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();  // lone surrogates: no row can match
        } else if (const char* korean = korean_row({utf8, static_cast<size_t>(size)})) {
            return py::str(korean);
        }
    }
    return self.attr("_by_text")().attr("get")(text, text);
}

py::object guide(py::object name, py::object english) {
    if (!truth(self_module(kModule).attr("is_ko")())) return english;
    return py::module_::import("lorsa.cmd_hangul").attr("GUIDES").attr("get")(name, english);
}

void walk(py::object parser, py::object seen) {
    py::module_ self = self_module(kModule);
    py::object ident = py::int_(reinterpret_cast<uintptr_t>(parser.ptr()));
    if (truth(seen.attr("__contains__")(ident))) return;
    seen.attr("add")(ident);
    py::object t_fn = self.attr("t");
    for (const char* field : {"description", "epilog"}) {
        py::object v = py::getattr(parser, field, py::none());
        if (truthy(v)) py::setattr(parser, field, t_fn(v));
    }
    py::module_ argparse = py::module_::import("argparse");
    py::object suppress = argparse.attr("SUPPRESS");
    py::object subparsers_type = argparse.attr("_SubParsersAction");
    py::object walk_fn = self.attr("_walk");
    for (py::handle action : parser.attr("_actions")) {
        py::object help = py::getattr(action, "help", py::none());
        if (truthy(help) && !help.is(suppress)) action.attr("help") = t_fn(help);
        if (!py::isinstance(action, subparsers_type)) continue;
        for (py::handle choice : py::getattr(action, "_choices_actions", py::list())) {
            py::object h = py::getattr(choice, "help", py::none());
            if (truthy(h)) choice.attr("help") = t_fn(h);
        }
        for (py::handle sub : action.attr("choices").attr("values")()) {
            walk_fn(sub, seen);
        }
    }
}

void translate_parser(py::object parser) {
    py::module_ self = self_module(kModule);
    if (!truth(self.attr("is_ko")())) return;
    self.attr("_walk")(parser, py::set());
}

}  // namespace

PYBIND11_MODULE(cmd_lang, m) {
    m.doc() = "Language of the command line (English or Korean) and translation of parser texts";
    py::set flags;
    for (const char* f : {"-hangul", "--hangul", "--ko", "-ko"}) flags.add(py::str(f));
    m.attr("_FLAGS") = flags;
    m.attr("_lang") = "en";
    m.attr("_BY_TEXT") = py::none();

    m.def("consume_lang_flags", &consume_lang_flags, py::arg("argv"),
          "Takes the language flags out of `argv` (a new list is returned) and sets the language:\n"
          "Korean when a flag was given or LORSA_LANG begins with 'ko', else English.");
    m.def("lang", &lang, "The current language: 'en' or 'ko' (set by `consume_lang_flags`).");
    m.def("is_ko", &is_ko, "True when the command line speaks Korean.");
    m.def("t", &t, py::arg("text"),
          "The Korean text for an English help text or long guide in Korean mode; otherwise (or without a row)\n"
          "`text` itself.");
    m.def("guide", &guide, py::arg("name"), py::arg("english"),
          "The Korean long guide stored under `name` in Korean mode; otherwise `english`.");
    m.def("translate_parser", &translate_parser, py::arg("parser"),
          "In Korean mode, replaces the description, epilog and help texts of a finished parser tree in place.");
    m.def("_walk", &walk, py::arg("parser"), py::arg("seen"),
          "Translates one parser and its sub-parsers; parsers already in `seen` are skipped.");
    m.def("_by_text", &by_text, "The table from each English long guide to its Korean guide (built once).");
}
