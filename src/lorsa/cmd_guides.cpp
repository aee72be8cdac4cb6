// The installation-check guide that `lorsa help` prints after the command's own help.
#include "lorsa/_native/support.hpp"
#include "lorsa/cli_texts/guides_en.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cmd_guides, m) {
    m.doc() = "The installation-check guide shown by `lorsa help`";
    m.attr("GUIDE") = py::str(lorsa::cli_texts::kInstallGuide);
}
