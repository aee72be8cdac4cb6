// The installation-check guide that `lorsa help` prints after the command's own help.
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/guides_en.hpp"

using namespace lorsa;

PYBIND11_MODULE(cmd_guides, m) {
    m.doc() = "The installation-check guide shown by `lorsa help`";
    set_attr(m, "GUIDE", new_str(cli_texts::kInstallGuide));
}
