// GenTL producer discovery: finds the installed ".cti" files without configuration.
//
// Globbing, path ordering and path text are the platform's own (pathlib), so the
// results read exactly as the rest of the package sees paths. Nothing is cached: every
// call reads the environment and the file system again.
#include "lorsa/_native/support.hpp"

#include <string>
#include <utility>
#include <vector>

using namespace lorsa;

namespace {

// Lists GenTL producer files from three sources and reports them as vendor and path entries. An
// explicit path, when given, is the only source searched; otherwise the folders in the GenICam
// variable come first and the vendors' install folders second. Each source yields (label, path)
// tuples, and discover() merges them in that order, dropping repeats. The sources, the suffix and
// the vendor table are looked up as attributes of the Python module at call time, so the module
// must be set up before the first call, and a replaced attribute takes effect on the next one.
constexpr const char* kModule = "lorsa.io.camera.cti_finder";
constexpr const char* kEnv64 = "GENICAM_GENTL64_PATH";
constexpr const char* kEnv32 = "GENICAM_GENTL32_PATH";
constexpr const char* kHint =
    "If there are no producers, install the camera vendor SDK (runtime). If it is still not found, add the "
    "folder holding the .cti to GENICAM_GENTL64_PATH, or set camera.params.cti_path in the config.";

Ref mod_attr(const char* name) { return attr_of(self_module(kModule), name); }
Ref Path() { return attr_of(self_module("pathlib"), "Path"); }
Ref environ() { return attr_of(self_module("os"), "environ"); }

bool is_64bit() {
    // sys.maxsize tells the width of the running interpreter, not of the operating system: 2**63 -
    // 1 on a 64-bit build is above 2**32, 2**31 - 1 on a 32-bit build is not. A producer is a
    // native library and has to match the process that loads it.
    Ref maxsize = attr_of(self_module("sys"), "maxsize");
    return maxsize.compare(Py_GT, to_python(4294967296LL));
}

// One candidate list: (label, path) tuples.
List candidates(const char* label, const Ref& paths) {
    List out = new_list();
    for (const Ref& p : paths.elements()) out.append(tuple_of(label, p));
    return out;
}

// The ".cti" entries directly inside `folder`, sorted; no test that they are files.
Ref listed_producers(const Ref& folder) {
    // With the suffix ".cti" the pattern is "*.cti", which stays in this one folder. glob()
    // promises no order, so sorting is what makes the result repeatable.
    std::string pattern = "*" + str_of(mod_attr("_CTI_SUFFIX")).to<std::string>();
    return pycall_method(self_module("builtins"), "sorted", folder.method("glob", pattern));
}

List expand(Ref pattern) {
    List found = new_list();
    if (auto e = caught<PyError>([&] {
            Ref pat = pycall(Path(), pattern);
            Ref anchor = pat.getattr("anchor");
            if (!anchor.truth()) {
                return;  // a Windows pattern on Linux has no anchor
            }
            Ref rest = str_of(pat.method("relative_to", anchor)).method("replace", "\\", "/");
            for (const Ref& m : pycall(Path(), anchor).method("glob", rest).elements()) {
                if (m.method("is_file").truth()) found.append(m);
            }
        })) {
        // An unreadable folder or a pattern pathlib cannot handle counts as no match, so one bad
        // pattern does not stop the search of the others. Files found before the error are dropped
        // too.
        if (e->matches(PyExc_OSError) || e->matches(PyExc_ValueError) || e->matches(PyExc_IndexError)) {
            return new_list();
        }
        throw *e;
    }
    return found;
}

List from_env() {
    // Only the variable for the interpreter's width is searched; the other one is not a fallback.
    const char* var = is_64bit() ? kEnv64 : kEnv32;
    Ref value = environ().method("get", var);
    List out = new_list();
    if (value.is_none() || !value.truth()) {
        return out;
    }
    const std::string label = std::string("env:") + var;
    Ref sep = attr_of(self_module("os"), "pathsep");
    for (const Ref& raw : value.method("split", sep).elements()) {
        // Blanks go first, then double quotes, so a quoted entry with blanks around it still
        // becomes a plain path. An entry left empty, as between the colons of "/opt/a::/opt/b" on
        // Linux, must be skipped because Path("") means the current folder.
        Ref entry = raw.method("strip").method("strip", "\"");
        if (!entry.truth()) continue;
        Ref folder = pycall(Path(), entry);
        // Entries have to be folders; a missing one, or one naming a .cti file itself, is passed
        // over without a message.
        if (!folder.method("is_dir").truth()) continue;
        for (const Ref& p : listed_producers(folder).elements()) out.append(tuple_of(label, p));
    }
    return out;
}

List from_vendor_paths() {
    List out = new_list();
    Ref sorted = attr_of(self_module("builtins"), "sorted");
    Ref expand_fn = mod_attr("_expand");
    // Table order, then pattern order, then sorted paths within a pattern: this order decides
    // which label a file found twice will keep.
    for (const auto& [label, patterns] : as_dict(mod_attr("_VENDOR_GLOBS")).pairs()) {
        for (const Ref& pattern : patterns.elements()) {
            for (const Ref& p : pycall(sorted, pycall(expand_fn, pattern)).elements()) out.append(tuple_of(label, p));
        }
    }
    return out;
}

List from_explicit(Ref cti_path) {
    Ref p = pycall(Path(), cti_path);
    // A file is taken as it is, whatever its suffix; a folder gives only the .cti entries directly
    // inside it.
    if (p.method("is_file").truth()) {
        List out = new_list();
        out.append(tuple_of("config", p));
        return out;
    }
    if (p.method("is_dir").truth()) {
        return candidates("config", listed_producers(p));
    }
    return new_list();
}

List discover(Ref cti_path) {
    List found;
    // None and an empty path both mean not given. A given path that yields nothing does not fall
    // back to the other sources, so a wrong setting shows up as an empty result.
    if (!cti_path.is_none() && cti_path.truth()) {
        found = list_of(pycall(mod_attr("_from_explicit"), cti_path));
        if (found.size() == 0) {
            Log::of_module(kModule).warning("no producer found at the given cti_path: %s", cti_path);
        }
    } else {
        found = list_of(pycall(mod_attr("_from_env")));
        for (const Ref& c : pycall(mod_attr("_from_vendor_paths")).elements()) found.append(c);
    }
    // The first source, pattern and position that found a file decide its label;
    // letter case is ignored everywhere, since producers move between platforms.
    // Keys stay Python text: a file name that is not valid UTF-8 is still a name.
    Ref seen = new_set();
    List entries = new_list();
    for (const Ref& c : found.elements()) {
        Str text = str_of(c.item(1LL));
        Ref key = text.method("lower");
        if (seen.has(key)) continue;
        seen.method("add", key);
        Dict entry = new_dict();
        entry.set_item("vendor", c.item(0LL));
        entry.set_item("path", text);
        entries.append(entry);
    }
    return entries;
}

Dict summary(Ref cti_path) {
    List producers = list_of(pycall(mod_attr("discover_producers"), cti_path));
    Dict env = new_dict();
    // Both variables are shown as they are set, None when unset, although discover() searches only
    // one of them.
    env.set_item(kEnv64, environ().method("get", kEnv64));
    env.set_item(kEnv32, environ().method("get", kEnv32));
    List vendors = new_list();
    for (const auto& item : as_dict(mod_attr("_VENDOR_GLOBS")).pairs()) vendors.append(item.first);
    vendors.method("sort");
    Dict out = new_dict();
    out.set_item("producers", producers);
    out.set_item("count", to_python(static_cast<long long>(producers.size())));
    out.set_item("genicam_env", env);
    out.set_item("known_vendors", vendors);
    out.set_item("hint", new_str(kHint));
    return out;
}

// Install folders of the vendors' SDKs, in search order. Windows and Linux patterns
// share a row: each kind has no anchor (or no match) on the other platform.
Dict vendor_globs() {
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
    Dict table = new_dict();
    for (const auto& [label, patterns] : rows) {
        List l = new_list();
        for (const char* p : patterns) l.append(new_str(p));
        table.set_item(label, l);
    }
    return table;
}

}  // namespace

PYBIND11_MODULE(cti_finder, m) {
    m.doc() = "GenTL producer discovery: explicit path, GenICam variable, vendor install folders";
    init_logger(m, "lorsa.camera.gentl");
    set_attr(m, "_CTI_SUFFIX", new_str(".cti"));
    set_attr(m, "_VENDOR_GLOBS", vendor_globs());

    m.def("discover_producers", &discover, py::arg("cti_path") = none(),
          "The installed GenTL producers as [{\"vendor\", \"path\"}], each file once: those at cti_path (a\n"
          "file or folder) when given, else those named by the GenICam variables and the vendors' folders.");
    m.def("producer_summary", &summary, py::arg("cti_path") = none(),
          "A report for the user: producers, count, genicam_env, known_vendors and a hint.");
    // These helpers are bound because discover() and from_vendor_paths() call them by these names
    // through the module; without the bindings those calls raise AttributeError.
    m.def("_expand", &expand, py::arg("pattern"));
    m.def("_from_env", &from_env);
    m.def("_from_vendor_paths", &from_vendor_paths);
    m.def("_from_explicit", &from_explicit, py::arg("cti_path"));
}
