// Placeholder: replaced by the real pixel-format conversion.
#include "lorsa/io/camera/gentl_pixels.hpp"

namespace lorsa {
void bind_pixel_functions(pybind11::module_& m) { (void)m; }
}
