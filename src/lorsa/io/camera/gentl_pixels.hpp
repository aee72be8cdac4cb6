// Placeholder: replaced by the real pixel-format conversion.
#pragma once
#include "lorsa/_native/support.hpp"

namespace lorsa {
void bind_pixel_functions(pybind11::module_& m);
}
