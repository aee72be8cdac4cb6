// Korean texts of the command line: the short help rows, keyed by their English wording, and
// the long guides, keyed by the place of their English guide ("module.CONSTANT").
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/hangul_guides.hpp"
#include "lorsa/cli_texts/hangul_help.hpp"

namespace py = pybind11;
using namespace lorsa::cli_texts;

PYBIND11_MODULE(cmd_hangul, m) {
    m.doc() = "Korean help texts (HELP) and Korean long guides (GUIDES) of the command line";
    py::dict help;
    for (const auto& [english, korean] : kHelpRows) help[py::str(english)] = py::str(korean);
    m.attr("HELP") = help;
    m.attr("CMD_GUIDES_GUIDE") = py::str(kKoInstallGuide);
    m.attr("IO_EXAMPLES") = py::str(kKoIoExamples);
    m.attr("IO_WALKTHROUGH") = py::str(kKoIoWalkthrough);
    m.attr("SERVE_EXAMPLES") = py::str(kKoServeExamples);
    m.attr("OVALD_GUIDE") = py::str(kKoTrainGuide);
    py::dict guides;
    guides["cmd_guides.GUIDE"] = m.attr("CMD_GUIDES_GUIDE");
    guides["cmd_devices._EXAMPLES"] = m.attr("IO_EXAMPLES");
    guides["cmd_devices._WALKTHROUGH"] = m.attr("IO_WALKTHROUGH");
    guides["cli._SERVE_EXAMPLES"] = m.attr("SERVE_EXAMPLES");
    guides["trainguide.GUIDE"] = m.attr("OVALD_GUIDE");
    m.attr("GUIDES") = guides;
}
