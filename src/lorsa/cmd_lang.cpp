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

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.cmd_lang";

List consume_lang_flags(const Ref& argv) {
    Ref self = self_module(kModule);
    Ref env = attr_of(self_module("os"), "environ").method("get", "LORSA_LANG", "");
    if (env.is_none()) env = new_str("");
    bool ko = str_of(env).method("lower").method("startswith", "ko").truth();
    Ref flags = attr_of(self, "_FLAGS");
    List out = new_list();
    for (const Ref& item : list_of(argv).elements()) {
        bool is_flag = false;
        if (item.is_str()) {
            is_flag = flags.method("__contains__", item).truth();
        }
        if (is_flag) {
            ko = true;
        } else {
            out.append(item);
        }
    }
    set_attr(self, "_lang", new_str(ko ? "ko" : "en"));
    return out;
}

Ref lang() { return attr_of(self_module(kModule), "_lang"); }

bool is_ko() { return py_equal(attr_of(self_module(kModule), "_lang"), new_str("ko")); }

Ref by_text() {
    Ref self = self_module(kModule);
    Ref table = attr_of(self, "_BY_TEXT");
    if (!table.is_none()) return table;
    Ref cli = self_module("lorsa.cli");
    Ref guides = self_module("lorsa.cmd_guides");
    Ref devices = self_module("lorsa.cmd_devices");
    Ref train = self_module("lorsa.trainguide");
    Ref korean = attr_of(self_module("lorsa.cmd_hangul"), "GUIDES");
    Dict built = new_dict();
    built.set_item(attr_of(guides, "GUIDE"), korean.item("cmd_guides.GUIDE"));
    built.set_item(attr_of(devices, "_EXAMPLES"), korean.item("cmd_devices._EXAMPLES"));
    built.set_item(attr_of(devices, "_WALKTHROUGH"), korean.item("cmd_devices._WALKTHROUGH"));
    built.set_item(attr_of(cli, "_SERVE_EXAMPLES"), korean.item("cli._SERVE_EXAMPLES"));
    built.set_item(attr_of(train, "GUIDE"), korean.item("trainguide.GUIDE"));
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

Ref t(const Ref& text) {
    Ref self = self_module(kModule);
    if (!self.method("is_ko").truth() || !truthy(text)) return text;
    if (text.is_str()) {
        std::string utf8;
        // Lone surrogates have no UTF-8 form: no row can match.
        const bool encoded = !caught<PyError>([&] { utf8 = Str(text).utf8(); });
        if (encoded) {
            if (const char* korean = korean_row(utf8)) return new_str(korean);
        }
    }
    return self.method("_by_text").method("get", text, text);
}

Ref guide(const Ref& name, const Ref& english) {
    if (!self_module(kModule).method("is_ko").truth()) return english;
    return attr_of(self_module("lorsa.cmd_hangul"), "GUIDES").method("get", name, english);
}

void walk(const Ref& parser, const Ref& seen) {
    Ref self = self_module(kModule);
    Ref ident = to_python(reinterpret_cast<uintptr_t>(parser.raw()));
    if (seen.method("__contains__", ident).truth()) return;
    seen.method("add", ident);
    Ref t_fn = attr_of(self, "t");
    for (const char* field : {"description", "epilog"}) {
        Ref v = parser.getattr_or(field, none());
        if (truthy(v)) parser.setattr(field, t_fn(v));
    }
    Ref argparse = self_module("argparse");
    Ref suppress = attr_of(argparse, "SUPPRESS");
    Ref subparsers_type = attr_of(argparse, "_SubParsersAction");
    Ref walk_fn = attr_of(self, "_walk");
    for (const Ref& action : list_of(attr_of(parser, "_actions")).elements()) {
        Ref help = action.getattr_or("help", none());
        if (truthy(help) && !help.is(suppress)) action.setattr("help", t_fn(help));
        if (!is_instance(action, subparsers_type)) continue;
        for (const Ref& choice : list_of(action.getattr_or("_choices_actions", new_list())).elements()) {
            Ref h = choice.getattr_or("help", none());
            if (truthy(h)) choice.setattr("help", t_fn(h));
        }
        for (const Ref& sub : list_of(attr_of(action, "choices").method("values")).elements()) {
            walk_fn(sub, seen);
        }
    }
}

void translate_parser(const Ref& parser) {
    Ref self = self_module(kModule);
    if (!self.method("is_ko").truth()) return;
    self.method("_walk", parser, new_set());
}

}  // namespace

PYBIND11_MODULE(cmd_lang, m) {
    m.doc() = "Language of the command line (English or Korean) and translation of parser texts";
    Ref flags = new_set();
    for (const char* f : {"-hangul", "--hangul", "--ko", "-ko"}) flags.method("add", new_str(f));
    set_attr(m, "_FLAGS", flags);
    set_attr(m, "_lang", new_str("en"));
    set_attr(m, "_BY_TEXT", none());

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
