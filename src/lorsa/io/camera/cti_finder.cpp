// Placeholder: replaced by the real module.
#include "lorsa/_native/support.hpp"


PYBIND11_MODULE(cti_finder, m, pybind11::mod_gil_not_used()) {

}
