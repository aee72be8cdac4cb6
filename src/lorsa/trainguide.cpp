// `lorsa ovald`: the step-by-step guide to training the self-trained anomaly module and
// carrying it to the line PCs. A help topic only; it runs nothing.
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/guides_en.hpp"

#include <string>
#include <vector>

using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.trainguide";

int cmd_ovald(const Ref&) {
    // Imported here: the language switch itself reads this module's guide.
    Ref lang = self_module("lorsa.cmd_lang");
    Ref text = lang.method("guide", "trainguide.GUIDE", attr_of(self_module(kModule), "GUIDE"));
    attr_of(self_module("sys"), "stdout").method("write", py_add(str_of(text), new_str("\n")));
    return 0;
}

void add_parser(const Ref& sub) {
    Ref self = self_module(kModule);
    Ref p = sub.method("add_parser", "ovald", py::arg("help") = "how to train your own anomaly model, step by step",
        py::arg("description") = attr_of(self, "GUIDE"),
        py::arg("formatter_class") = attr_of(self_module("argparse"), "RawDescriptionHelpFormatter"));
    p.method("add_argument", "topic", py::arg("nargs") = "?", py::arg("choices") = std::vector<std::string>{"help"},
             py::arg("default") = none(),
             py::arg("help") = "accepted for symmetry with `lorsa io help`; the output is the same");
    p.method("set_defaults", py::arg("func") = attr_of(self, "cmd_ovald"));
}

}  // namespace

PYBIND11_MODULE(trainguide, m) {
    m.doc() = "`lorsa ovald`: how to train the self-trained anomaly module and move it between machines";
    set_attr(m, "GUIDE", new_str(cli_texts::kTrainGuide));
    m.def("add_parser", &add_parser, py::arg("sub"),
          "Attaches the `ovald` help topic to `sub`, the object the main parser's `add_subparsers()` returned.");
    m.def("cmd_ovald", &cmd_ovald, py::arg("_args"),
          "`lorsa ovald`: prints the training guide (Korean in Korean mode); runs nothing else. Returns 0.");
}
