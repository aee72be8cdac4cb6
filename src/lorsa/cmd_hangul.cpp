// Korean texts of the command line: the short help rows, keyed by their English wording, and
// the long guides, keyed by the place of their English guide ("module.CONSTANT").
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/hangul_guides.hpp"
#include "lorsa/cli_texts/hangul_help.hpp"

using namespace lorsa;
using namespace lorsa::cli_texts;

PYBIND11_MODULE(cmd_hangul, m) {
    m.doc() = "Korean help texts (HELP) and Korean long guides (GUIDES) of the command line";
    Dict help = new_dict();
    for (const auto& [english, korean] : kHelpRows) help.set_item(new_str(english), new_str(korean));
    set_attr(m, "HELP", help);
    set_attr(m, "CMD_GUIDES_GUIDE", new_str(kKoInstallGuide));
    set_attr(m, "IO_EXAMPLES", new_str(kKoIoExamples));
    set_attr(m, "IO_WALKTHROUGH", new_str(kKoIoWalkthrough));
    set_attr(m, "SERVE_EXAMPLES", new_str(kKoServeExamples));
    set_attr(m, "OVALD_GUIDE", new_str(kKoTrainGuide));
    Dict guides = new_dict();
    guides.set_item("cmd_guides.GUIDE", attr_of(m, "CMD_GUIDES_GUIDE"));
    guides.set_item("cmd_devices._EXAMPLES", attr_of(m, "IO_EXAMPLES"));
    guides.set_item("cmd_devices._WALKTHROUGH", attr_of(m, "IO_WALKTHROUGH"));
    guides.set_item("cli._SERVE_EXAMPLES", attr_of(m, "SERVE_EXAMPLES"));
    guides.set_item("trainguide.GUIDE", attr_of(m, "OVALD_GUIDE"));
    set_attr(m, "GUIDES", guides);
}
