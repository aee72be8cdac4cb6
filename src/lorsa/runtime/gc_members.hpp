// Shows Python's cycle collector the Python objects that a bound C++ class keeps in its
// members, as a plain Python class would. Without it an owner whose bound method is the
// callback of an object it holds (engine -> state machine -> engine.on_change) would never
// be collected.
//
// Use on classes bound with py::dynamic_attr(), for members only touched with the GIL held:
//   py::class_<T>(m, "T", py::dynamic_attr(), gc_members<T, &T::_a, &T::_b>())
#pragma once

#include <pybind11/pybind11.h>

#include "lorsa/_native/support.hpp"

namespace lorsa::runtime {

namespace py = pybind11;

template <class T, py::object T::*... Members>
py::custom_type_setup gc_members() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            // The instance dict and the type, as pybind11 visits them for dynamic_attr.
            if (int r = py::detail::pybind11_traverse(self, visit, arg)) {
                return r;
            }
            if (py::detail::is_holder_constructed(self)) {
                T& obj = cast_to<T&>(py::handle(self));
                for (PyObject* p : {(obj.*Members).ptr()...}) {
                    Py_VISIT(p);
                }
            }
            return 0;
        };
        type->tp_clear = [](PyObject* self) -> int {
            py::detail::pybind11_clear(self);
            if (py::detail::is_holder_constructed(self)) {
                T& obj = cast_to<T&>(py::handle(self));
                ((obj.*Members = py::none()), ...);
            }
            return 0;
        };
    });
}

}  // namespace lorsa::runtime
