#include "lorsa/weights_impl.hpp"

namespace lorsa::weights {
void init_provision(py::module_& m) {}
}  // namespace lorsa::weights
