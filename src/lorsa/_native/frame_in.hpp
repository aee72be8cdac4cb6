// The inspected frame as the anomaly modules take it: 8-bit BGR or grey.
#pragma once

#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"

#include <string>

namespace lorsa::anomaly {

namespace py = pybind11;

// 8-bit BGR (h x w x 3) or 8-bit grey (h x w), as a header over `keep`. Non-contiguous
// views are made contiguous first (as OpenCV's binding does), after image_mat's layout
// check. Errors begin with `who`.
inline cv::Mat image_in(py::handle image, const char* who, Array& keep) {
    if (!is_ndarray(image)) {
        throw py::type_error(std::string(who) + ": image must be a numpy array, got " + type_name(image));
    }
    const Array a(Ref::borrow(image.ptr()));
    const auto nd = a.ndim();
    if (nd != 2 && nd != 3) {
        throw py::value_error(std::string(who) + ": image must have 2 or 3 dimensions, got ndim=" +
                              std::to_string(nd));
    }
    if (a.size() == 0) throw py::value_error(std::string(who) + ": image is empty");
    if (nd == 3 && a.shape(2) != 3) {
        throw py::value_error(std::string(who) + ": a 3-dimensional image must have 3 (BGR) channels, got " +
                              std::to_string(a.shape(2)));
    }
    if (!a.holds<uint8_t>()) {
        throw py::value_error(std::string(who) + ": image must be uint8, got " + a.dtype_text());
    }
    return image_mat(a, who, keep);
}

}  // namespace lorsa::anomaly
