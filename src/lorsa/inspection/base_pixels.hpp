// Read-only views of 8-bit NumPy images for the inspection kernels: any strides (regions
// of interest, flipped or transposed views), no copy. Header-only; no Python types beyond
// the array that keeps the memory alive.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>

#include "lorsa/_native/ndarray.hpp"

namespace lorsa {

struct U8View {
    py::array keep;  // holds the memory alive while the view is used
    const std::uint8_t* data = nullptr;
    int rows = 0, cols = 0, ch = 1;
    std::ptrdiff_t rs = 0, cs = 0, chs = 1;  // byte strides of rows, columns, channels

    const std::uint8_t* px(int r, int c) const { return data + r * rs + c * cs; }
    const std::uint8_t* row(int r) const { return data + r * rs; }
    // Pixels of a row lie next to each other, channels packed.
    bool packed_rows() const { return cs == ch && chs == 1; }
};

// A view of `obj` when it is a uint8 ndarray of 2 dimensions, or 3 with at least one
// channel; false otherwise (nothing is raised).
inline bool u8_view(py::handle obj, U8View& v) {
    if (!is_ndarray(obj)) return false;
    auto a = py::reinterpret_borrow<py::array>(obj);
    const py::dtype dt = a.dtype();
    if (dt.kind() != 'u' || dt.itemsize() != 1) return false;
    const auto nd = a.ndim();
    if (nd != 2 && nd != 3) return false;
    if (nd == 3 && a.shape(2) < 1) return false;
    v.keep = a;
    v.data = static_cast<const std::uint8_t*>(a.data());
    v.rows = static_cast<int>(a.shape(0));
    v.cols = static_cast<int>(a.shape(1));
    v.ch = nd == 3 ? static_cast<int>(a.shape(2)) : 1;
    v.rs = a.strides(0);
    v.cs = a.strides(1);
    v.chs = nd == 3 ? a.strides(2) : 1;
    return true;
}

}  // namespace lorsa
