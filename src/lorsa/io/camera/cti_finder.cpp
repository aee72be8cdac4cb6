// GenTL producer discovery: finds the installed ".cti" files without configuration.
//
// Globbing, path ordering and path text are the platform's own (pathlib), so the
// results read exactly as the rest of the package sees paths. Nothing is cached: every
// call reads the environment and the file system again.
#include "lorsa/_native/support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace lorsa;

namespace {

constexpr const char* kModule = "lorsa.io.camera.cti_finder";
constexpr const char* kEnv64 = "GENICAM_GENTL64_PATH";
constexpr const char* kEnv32 = "GENICAM_GENTL32_PATH";
constexpr const char* kHint =
    "If there are no producers, install the camera vendor SDK (runtime). If it is still not found, add the "
    "folder holding the .cti to GENICAM_GENTL64_PATH, or set camera.params.cti_path in the config.";

py::object mod_attr(const char* name) { return attr_of(self_module(kModule), name); }
py::object Path() { return attr_of(self_module("pathlib"), "Path"); }
py::object environ() { return attr_of(self_module("os"), "environ"); }

bool is_64bit() {
    py::object maxsize = attr_of(self_module("sys"), "maxsize");
    return exit_safe([&] { return maxsize > py::int_(4294967296LL); });
}

// One candidate list: (label, path) tuples.
py::list candidates(const char* label, py::iterable paths) {
    py::list out;
    for (py::handle p : list_of(paths)) out.append(py::make_tuple(label, p));
    return out;
}

// The ".cti" entries directly inside `folder`, sorted; no test that they are files.
py::object listed_producers(py::object folder) {
    std::string pattern = "*" + cast_to<std::string>(str_of(mod_attr("_CTI_SUFFIX")));
    return pycall_method(self_module("builtins"), "sorted", pycall_method(folder, "glob", pattern));
}

py::list expand(py::object pattern) {
    py::list found;
    try {
        py::object pat = pycall(Path(), pattern);
        py::object anchor = attr_of(pat, "anchor");
        if (!truth(anchor)) {
            return found;  // a Windows pattern on Linux has no anchor
        }
        py::object rest = pycall_method(str_of(pycall_method(pat, "relative_to", anchor)), "replace", "\\", "/");
        for (py::handle m : list_of(pycall_method(pycall(Path(), anchor), "glob", rest))) {
            if (truth(pycall_method(m, "is_file"))) found.append(m);
        }
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError)) {
            return py::list();
        }
        throw;
    }
    return found;
}

py::list from_env() {
    const char* var = is_64bit() ? kEnv64 : kEnv32;
    py::object value = pycall_method(environ(), "get", var);
    py::list out;
    if (value.is_none() || !truth(value)) {
        return out;
    }
    const std::string label = std::string("env:") + var;
    py::object sep = attr_of(self_module("os"), "pathsep");
    for (py::handle raw : list_of(pycall_method(value, "split", sep))) {
        py::object entry = pycall_method(pycall_method(raw, "strip"), "strip", "\"");
        if (!truth(entry)) continue;
        py::object folder = pycall(Path(), entry);
        if (!truth(pycall_method(folder, "is_dir"))) continue;
        for (py::handle p : list_of(listed_producers(folder))) out.append(py::make_tuple(label, p));
    }
    return out;
}

py::list from_vendor_paths() {
    py::list out;
    py::object sorted = attr_of(self_module("builtins"), "sorted");
    py::object expand_fn = mod_attr("_expand");
    for (auto item : cast_to<py::dict>(mod_attr("_VENDOR_GLOBS"))) {
        py::object label = py::reinterpret_borrow<py::object>(item.first);
        for (py::handle pattern : list_of(item.second)) {
            for (py::handle p : list_of(pycall(sorted, pycall(expand_fn, pattern)))) out.append(py::make_tuple(label, p));
        }
    }
    return out;
}

py::list from_explicit(py::object cti_path) {
    py::object p = pycall(Path(), cti_path);
    if (truth(pycall_method(p, "is_file"))) {
        py::list out;
        out.append(py::make_tuple("config", p));
        return out;
    }
    if (truth(pycall_method(p, "is_dir"))) {
        return candidates("config", listed_producers(p));
    }
    return py::list();
}

py::list discover(py::object cti_path) {
    py::list found;
    if (!cti_path.is_none() && truth(cti_path)) {
        found = cast_to<py::list>(pycall(mod_attr("_from_explicit"), cti_path));
        if (found.empty()) {
            Log::of_module(kModule).warning("no producer found at the given cti_path: %s", cti_path);
        }
    } else {
        found = cast_to<py::list>(pycall(mod_attr("_from_env")));
        for (py::handle c : list_of(pycall(mod_attr("_from_vendor_paths")))) found.append(c);
    }
    // The first source, pattern and position that found a file decide its label;
    // letter case is ignored everywhere, since producers move between platforms.
    // Keys stay Python text: a file name that is not valid UTF-8 is still a name.
    py::set seen;
    py::list entries;
    for (py::handle c : found) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(c);
        py::str text = str_of(py::object(t[1]));
        py::object key = pycall_method(text, "lower");
        if (contains(seen, key)) continue;
        seen.add(key);
        py::dict entry;
        set_item(entry, "vendor", py::object(t[0]));
        set_item(entry, "path", text);
        entries.append(entry);
    }
    return entries;
}

py::dict summary(py::object cti_path) {
    py::list producers = cast_to<py::list>(pycall(mod_attr("discover_producers"), cti_path));
    py::dict env;
    set_item(env, kEnv64, pycall_method(environ(), "get", kEnv64));
    set_item(env, kEnv32, pycall_method(environ(), "get", kEnv32));
    py::list vendors;
    for (auto item : cast_to<py::dict>(mod_attr("_VENDOR_GLOBS"))) vendors.append(item.first);
    pycall_method(vendors, "sort");
    py::dict out;
    set_item(out, "producers", producers);
    set_item(out, "count", py::int_(producers.size()));
    set_item(out, "genicam_env", env);
    set_item(out, "known_vendors", vendors);
    set_item(out, "hint", py::str(kHint));
    return out;
}

// Install folders of the vendors' SDKs, in search order. Windows and Linux patterns
// share a row: each kind has no anchor (or no match) on the other platform.
py::dict vendor_globs() {
    const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
        {"Basler pylon",
         {"C:/Program Files/Basler/pylon*/Runtime/x64/*.cti", "/opt/pylon/lib/gentlproducer/gtl/*.cti",
          "/opt/pylon*/lib/gentlproducer/gtl/*.cti"}},
        {"Hikrobot MVS",
         {"C:/Program Files (x86)/MVS/Runtime/Win64_x64/*.cti", "C:/Program Files/MVS/Runtime/Win64_x64/*.cti",
          "/opt/MVS/lib/64/*.cti"}},
        {"Teledyne FLIR Spinnaker",
         {"C:/Program Files/Teledyne/Spinnaker/cti64/*/*.cti",
          "C:/Program Files/Point Grey Research/Spinnaker/cti64/*/*.cti", "/opt/spinnaker/lib/spinnaker-gentl/*.cti"}},
        {"Balluff / MATRIX VISION ImpactAcquire",
         {"C:/Program Files/Balluff/ImpactAcquire/bin/x64/mvGenTLProducer.cti",
          "C:/Program Files/MATRIX VISION/mvIMPACT Acquire/bin/x64/mvGenTLProducer.cti",
          "/opt/ImpactAcquire/lib/x86_64/*.cti", "/opt/mvIMPACT_Acquire/lib/x86_64/*.cti"}},
        {"Baumer GAPI",
         {"C:/Program Files/Baumer/Baumer GAPI SDK/Components/Bin/x64/*.cti",
          "C:/Program Files/Baumer/*/Components/Bin/x64/*.cti", "/opt/baumer*/lib/*.cti"}},
        {"Allied Vision Vimba",
         {"C:/Program Files/Allied Vision/Vimba_*/Vimba*TL/Bin/Win64/*.cti",
          "C:/Program Files/Allied Vision/Vimba X/cti/*.cti", "/opt/Vimba_*/Vimba*TL/CTI/x86_64bit/*.cti",
          "/opt/VimbaX*/cti/*.cti"}},
        {"Daheng Galaxy",
         {"C:/Program Files/Daheng Imaging/GalaxySDK/GenTL/Win64/*.cti", "/opt/Galaxy_camera/lib/GenTL/*.cti"}},
        {"IDS peak", {"C:/Program Files/IDS/ids_peak/**/*.cti", "/opt/ids-peak*/**/*.cti"}},
        {"OMRON Sentech", {"C:/Program Files/Common Files/OMRON_SENTECH/GenTL/*/*.cti"}},
        {"Euresys eGrabber",
         {"C:/Program Files/Euresys/eGrabber/cti/x86_64/*.cti", "/opt/euresys/egrabber/lib/x86_64/*.cti"}},
        {"JAI SDK", {"C:/Program Files/JAI/SDK/bin/*.cti", "/opt/jai/**/*.cti"}},
        {"Lucid Vision Arena", {"C:/Program Files/Lucid Vision Labs/Arena SDK/**/*.cti", "/opt/ArenaSDK*/**/*.cti"}},
    };
    py::dict table;
    for (const auto& [label, patterns] : rows) {
        py::list l;
        for (const char* p : patterns) l.append(p);
        set_item(table, label, l);
    }
    return table;
}

}  // namespace

PYBIND11_MODULE(cti_finder, m) {
    m.doc() = "GenTL producer discovery: explicit path, GenICam variable, vendor install folders";
    init_logger(m, "lorsa.camera.gentl");
    m.attr("_CTI_SUFFIX") = ".cti";
    m.attr("_VENDOR_GLOBS") = vendor_globs();

    m.def("discover_producers", &discover, py::arg("cti_path") = py::none(),
          "The installed GenTL producers as [{\"vendor\", \"path\"}], each file once: those at cti_path (a\n"
          "file or folder) when given, else those named by the GenICam variables and the vendors' folders.");
    m.def("producer_summary", &summary, py::arg("cti_path") = py::none(),
          "A report for the user: producers, count, genicam_env, known_vendors and a hint.");
    m.def("_expand", &expand, py::arg("pattern"));
    m.def("_from_env", &from_env);
    m.def("_from_vendor_paths", &from_vendor_paths);
    m.def("_from_explicit", &from_explicit, py::arg("cti_path"));
}
