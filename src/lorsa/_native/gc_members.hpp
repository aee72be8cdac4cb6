// Shows Python's cycle collector the Python objects that a bound C++ class keeps in its
// members, as a plain Python class would. Without it an owner whose bound method is the
// callback of an object it holds (engine -> state machine -> engine.on_change) would never
// be collected.
//
// Use on classes bound with py::dynamic_attr(), for members only touched with the GIL held:
//   py::class_<T>(m, "T", py::dynamic_attr(), gc_members<T, &T::_a, &T::_b>())
#pragma once

#include "lorsa/_native/support.hpp"

namespace lorsa::runtime {

// The bound C++ object of `self`, or null while it is not constructed (between __new__ and
// __init__, or after a failed __init__). Runs no Python code.
template <class T>
T* constructed_object(PyObject* self) {
    if (!py::detail::is_holder_constructed(self)) {
        return nullptr;
    }
    return &Ref::borrow(self).to<T&>();
}

// The collector slots that py::dynamic_attr() gave the type (they visit and clear the
// instance dict and the type), run before the members'.
template <class T, Ref T::*... Members>
struct GcSlots {
    static inline traverseproc traverse = nullptr;
    static inline inquiry clear = nullptr;
};

template <class T, Ref T::*... Members>
py::custom_type_setup gc_members() {
    using Slots = GcSlots<T, Members...>;
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        Slots::traverse = type->tp_traverse;
        Slots::clear = type->tp_clear;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            if (Slots::traverse != nullptr) {
                if (int r = Slots::traverse(self, visit, arg)) {
                    return r;
                }
            }
            if (T* obj = constructed_object<T>(self)) {
                for (PyObject* p : {(obj->*Members).raw()...}) {
                    if (p != nullptr) {
                        if (int r = visit(p, arg)) {
                            return r;
                        }
                    }
                }
            }
            return 0;
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (Slots::clear != nullptr) {
                Slots::clear(self);
            }
            if (T* obj = constructed_object<T>(self)) {
                ((obj->*Members = none()), ...);
            }
            return 0;
        };
    });
}

}  // namespace lorsa::runtime
