// Placeholder: replaced by the real module.
#include "lorsa/_native/support.hpp"


PYBIND11_MODULE(diagnose, m, pybind11::mod_gil_not_used()) {

}
