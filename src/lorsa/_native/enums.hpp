// Python enum.Enum types of the package and their C++ mirrors.
//
// The Python classes are real enum.Enum types with text values, made once by their
// owning module (lorsa.schemas.common for Verdict and RuntimeState,
// lorsa.io.camera.base for TriggerMode). The casters below map members by name.
#pragma once

#include <array>
#include <string_view>

#include "lorsa/_native/support.hpp"

namespace lorsa {

enum class Verdict { OK, NG, ERROR };
enum class RuntimeState { IDLE, RUNNING, TEACHING, RECOVERING, ERROR };
enum class TriggerMode { CONTINUOUS, SOFTWARE, HARDWARE };

template <class E> struct EnumInfo;

template <> struct EnumInfo<Verdict> {
    static constexpr const char* module = "lorsa.schemas.common";
    static constexpr const char* name = "Verdict";
    static constexpr std::array<std::pair<const char*, const char*>, 3> members{
        {{"OK", "OK"}, {"NG", "NG"}, {"ERROR", "ERROR"}}};
};
template <> struct EnumInfo<RuntimeState> {
    static constexpr const char* module = "lorsa.schemas.common";
    static constexpr const char* name = "RuntimeState";
    static constexpr std::array<std::pair<const char*, const char*>, 5> members{{{"IDLE", "idle"},
                                                                                   {"RUNNING", "running"},
                                                                                   {"TEACHING", "teaching"},
                                                                                   {"RECOVERING", "recovering"},
                                                                                   {"ERROR", "error"}}};
};
template <> struct EnumInfo<TriggerMode> {
    static constexpr const char* module = "lorsa.io.camera.base";
    static constexpr const char* name = "TriggerMode";
    static constexpr std::array<std::pair<const char*, const char*>, 3> members{
        {{"CONTINUOUS", "continuous"}, {"SOFTWARE", "software"}, {"HARDWARE", "hardware"}}};
};

// Builds the Python enum for E in module m (called once by the owning module).
template <class E>
Ref make_enum(Module& m) {
    List items = new_list();
    for (const auto& [member, value] : EnumInfo<E>::members) {
        items.append(tuple_of(member, value));
    }
    Ref cls = pycall(attr_of(self_module("enum"), "Enum"), EnumInfo<E>::name, items,
                            py::arg("module") = attr_of(m, "__name__"), py::arg("qualname") = EnumInfo<E>::name);
    set_attr(m, EnumInfo<E>::name, cls);
    return cls;
}

template <class E>
Ref enum_class() {
    return attr_of(self_module(EnumInfo<E>::module), EnumInfo<E>::name);
}

// The Python member of a C++ enum value.
template <class E>
Ref to_py(E v) {
    return attr_of(enum_class<E>(), EnumInfo<E>::members[static_cast<size_t>(v)].first);
}

// The C++ value of a Python member; false when `obj` is no member of E.
template <class E>
bool from_py(py::handle obj, E& out) {
    Ref cls = enum_class<E>();
    if (!is_instance(obj, cls)) {
        return false;
    }
    const std::string name = cast_to<std::string>(attr_of(obj, "name"));  // a Python property
    for (size_t i = 0; i < EnumInfo<E>::members.size(); ++i) {
        if (name == EnumInfo<E>::members[i].first) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

}  // namespace lorsa

namespace pybind11::detail {

template <class E>
struct lorsa_enum_caster {
    PYBIND11_TYPE_CASTER(E, const_name("enum.Enum"));
    bool load(handle src, bool) { return lorsa::from_py<E>(src, value); }
    static handle cast(E v, return_value_policy, handle) { return handle(lorsa::to_py<E>(v).into_raw()); }
};

template <> struct type_caster<lorsa::Verdict> : lorsa_enum_caster<lorsa::Verdict> {};
template <> struct type_caster<lorsa::RuntimeState> : lorsa_enum_caster<lorsa::RuntimeState> {};
template <> struct type_caster<lorsa::TriggerMode> : lorsa_enum_caster<lorsa::TriggerMode> {};

}  // namespace pybind11::detail
