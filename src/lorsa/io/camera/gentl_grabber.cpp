// Placeholder: replaced by the real module.
#include "lorsa/_native/support.hpp"
#include "lorsa/io/camera/gentl_pixels.hpp"

PYBIND11_MODULE(gentl_grabber, m, pybind11::mod_gil_not_used()) {
    lorsa::bind_pixel_functions(m);
}
