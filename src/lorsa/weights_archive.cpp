#include "lorsa/weights_impl.hpp"

namespace lorsa::weights {
void init_archive(py::module_& m) {}
}  // namespace lorsa::weights
