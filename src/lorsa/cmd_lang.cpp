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
    py::object env = pycall_method(attr_of(self_module("os"), "environ"), "get", "LORSA_LANG", "");
    if (env.is_none()) env = py::str("");
    bool ko = truth(pycall_method(pycall_method(str_of(env), "lower"), "startswith", "ko"));
    py::object flags = attr_of(self, "_FLAGS");
    py::list out;
    for (py::handle item : list_of(argv)) {
        bool is_flag = false;
        if (PyUnicode_Check(item.ptr())) {
            is_flag = truth(pycall_method(flags, "__contains__", item));
        }
        if (is_flag) {
            ko = true;
        } else {
            out.append(item);
        }
    }
    set_attr(self, "_lang", py::str(ko ? "ko" : "en"));
    return out;
}

py::object lang() { return attr_of(self_module(kModule), "_lang"); }

bool is_ko() { return py_equal(attr_of(self_module(kModule), "_lang"), py::str("ko")); }

py::object by_text() {
    py::module_ self = self_module(kModule);
    py::object table = attr_of(self, "_BY_TEXT");
    if (!table.is_none()) return table;
    py::object cli = self_module("lorsa.cli");
    py::object guides = self_module("lorsa.cmd_guides");
    py::object devices = self_module("lorsa.cmd_devices");
    py::object train = self_module("lorsa.trainguide");
    py::object korean = attr_of(self_module("lorsa.cmd_hangul"), "GUIDES");
    py::dict built;
    set_item(built, attr_of(guides, "GUIDE"), item_of(korean, "cmd_guides.GUIDE"));
    set_item(built, attr_of(devices, "_EXAMPLES"), item_of(korean, "cmd_devices._EXAMPLES"));
    set_item(built, attr_of(devices, "_WALKTHROUGH"), item_of(korean, "cmd_devices._WALKTHROUGH"));
    set_item(built, attr_of(cli, "_SERVE_EXAMPLES"), item_of(korean, "cli._SERVE_EXAMPLES"));
    set_item(built, attr_of(train, "GUIDE"), item_of(korean, "trainguide.GUIDE"));
    set_attr(self, "_BY_TEXT", built);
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
    if (!truth(pycall_method(self, "is_ko")) || !truthy(text)) return text;
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();  // lone surrogates: no row can match
        } else if (const char* korean = korean_row({utf8, static_cast<size_t>(size)})) {
            return py::str(korean);
        }
    }
    return pycall_method(pycall_method(self, "_by_text"), "get", text, text);
}

py::object guide(py::object name, py::object english) {
    if (!truth(pycall_method(self_module(kModule), "is_ko"))) return english;
    return pycall_method(attr_of(self_module("lorsa.cmd_hangul"), "GUIDES"), "get", name, english);
}

void walk(py::object parser, py::object seen) {
    py::module_ self = self_module(kModule);
    py::object ident = py::int_(reinterpret_cast<uintptr_t>(parser.ptr()));
    if (truth(pycall_method(seen, "__contains__", ident))) return;
    pycall_method(seen, "add", ident);
    py::object t_fn = attr_of(self, "t");
    for (const char* field : {"description", "epilog"}) {
        py::object v = attr_or(parser, field, py::none());
        if (truthy(v)) set_attr(parser, field, pycall(t_fn, v));
    }
    py::module_ argparse = self_module("argparse");
    py::object suppress = attr_of(argparse, "SUPPRESS");
    py::object subparsers_type = attr_of(argparse, "_SubParsersAction");
    py::object walk_fn = attr_of(self, "_walk");
    for (py::handle action : list_of(attr_of(parser, "_actions"))) {
        py::object help = attr_or(action, "help", py::none());
        if (truthy(help) && !help.is(suppress)) set_attr(action, "help", pycall(t_fn, help));
        if (!py::isinstance(action, subparsers_type)) continue;
        for (py::handle choice : list_of(attr_or(action, "_choices_actions", py::list()))) {
            py::object h = attr_or(choice, "help", py::none());
            if (truthy(h)) set_attr(choice, "help", pycall(t_fn, h));
        }
        for (py::handle sub : list_of(pycall_method(attr_of(action, "choices"), "values"))) {
            pycall(walk_fn, sub, seen);
        }
    }
}

void translate_parser(py::object parser) {
    py::module_ self = self_module(kModule);
    if (!truth(pycall_method(self, "is_ko"))) return;
    pycall_method(self, "_walk", parser, py::set());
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
