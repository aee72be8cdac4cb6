// Folder replay: each grab() reads and decodes the next image file of a folder, in
// name order, then wraps around (or stops when `loop` is false).
#include <string>
#include <vector>

#include "lorsa/_native/bases.hpp"
#include "lorsa/io/camera/image_files.hpp"

using namespace lorsa;
namespace fs = lorsa::image_files;

namespace {

constexpr const char* kModule = "lorsa.io.camera.still_reader";

}  // namespace

class StillReader : public CameraDriver {
public:
    explicit StillReader(Ref p = none()) : CameraDriver(std::move(p)), _files(new_list()) {}

    void open() override;
    Ref grab() override;
    void close() override;
    // grab() in two steps: the next file is picked (in order, with the GIL), then read and
    // decoded, so that threads taking frames in turn can read them side by side.
    Ref next_file();
    Ref read_file(Ref path);

    Ref _files;
    long long _idx = 0;
};

void StillReader::open() {
    Ref raw = param(params, "path");
    if (!truthy(raw)) {
        camera_error("StillReader: 'path' parameter is required");
    }
    Ref folder = self_module("pathlib").method("Path", raw);
    if (!folder.method("is_dir").to<bool>()) {
        camera_error("StillReader: folder not found: " + display_text(folder));
    }
    std::vector<fs::DirEntry> entries;
    const int err = fs::list_with_extensions(fs::fs_encode(str_of(folder)),
                                             self_module(kModule).getattr("_EXTS"), entries);
    if (err != 0) {
        fs::raise_os_error(err, folder);  // the platform's own error, unchanged
    }
    // Every kind of entry counts (a folder named x.png too): it fails at its turn.
    List names = new_list();
    for (const auto& e : entries) {
        names.append(fs::fs_decode(e.name));
    }
    // Python's own text order (code points; case-blind on Windows like its paths).
#ifdef _WIN32
    names.method("sort", py::arg("key") = self_module("builtins").getattr("str").getattr("lower"));
#else
    names.method("sort");
#endif
    List files = new_list();
    for (const Ref& n : names.elements()) {
        files.append(folder.method("__truediv__", n));
    }
    _files = files;
    if (files.size() == 0) {
        camera_error("StillReader: no images in " + display_text(folder));
    }
    _idx = 0;
    _opened = true;
}

Ref StillReader::grab() { return read_file(next_file()); }

Ref StillReader::next_file() {
    if (!_opened) {
        camera_error("StillReader: call open() first");
    }
    const bool loop = truthy(param(params, "loop", to_python(true)));
    // grab() runs on the run's acquire thread: every call that may be Python code (the
    // list may be any sequence, a path's __str__ is Python code) is exit-safe.
    Ref files = _files;  // held: close() on another thread may replace it meanwhile
    const long long n = static_cast<long long>(files.len());
    if (_idx >= n) {
        if (!loop) {
            camera_error("StillReader: ran out of images (loop=False)");
        }
        if (n == 0) {
            // Marked open with nothing to replay (a re-open found the folder emptied).
            camera_error("StillReader: no images to replay; put images into the folder and call open() again");
        }
        _idx = 0;
    }
    Ref path = files.item(_idx);
    _idx += 1;
    return path;
}

Ref StillReader::read_file(Ref path) {
    Str shown = str_of(path);
    // Shown as text whatever bytes the name holds (an undecodable name keeps them as escapes).
    const std::string name = display_text(shown);
    std::string file;
    if (auto e = caught<PyError>([&] { file = fs::fs_encode(path); })) {
        if (!is_ordinary(*e)) throw *e;
        raise_from(*e, kCameraBaseModule, "CameraError", "StillReader: read failed: " + name + " (" + error_text(*e) + ")");
    }
    fs::FileImage got;
    {
        GilRelease nogil;
        got = fs::read_and_decode(file);
    }
    const int err = got.read_error;
    fs::Decoded& d = got.decoded;
    if (err == fs::kNotRegularFile) {
        camera_error("StillReader: read failed: " + name + " (not a regular file: a named pipe, device or socket is not read)");
    }
    if (err != 0 || d.raised) {
        auto e = caught<PyError>([&] {
            if (err != 0) {
                fs::raise_os_error(err, shown);
            }
            raise(PyExc_RuntimeError, d.what);
        });
        raise_from(*e, kCameraBaseModule, "CameraError", "StillReader: read failed: " + name + " (" + error_text(*e) + ")");
    }
    if (d.image.empty()) {
        camera_error("StillReader: decode failed (corrupt or unsupported format?): " + name);
    }
    return fs::owned_array(std::move(d.image));
}

void StillReader::close() {
    _opened = false;
    _files = new_list();
    _idx = 0;
}

// The folder setting as open() reads it, before anything is opened: without one the camera
// could never give a frame.
PYBIND11_MODULE(still_reader, m) {
    m.doc() = "Folder replay source StillReader";
    Ref base = import_module(kCameraBaseModule);
    set_attr(m, "CameraError", base.getattr("CameraError"));
    set_attr(m, "CameraDriver", base.getattr("CameraDriver"));
    set_attr(m, "_EXTS", fs::default_extensions());

    py::class_<StillReader, CameraDriver, PyCameraDriver<StillReader>, py::smart_holder>(
        m, "StillReader",
        "A camera that replays the image files of a folder in name order, one per grab().\n\n"
        "params: path (the folder, required), loop (True: start over after the last file).\n"
        "CameraError when the folder has no images, a file cannot be read, or the files ran out.",
        py::dynamic_attr())
        .def(py::init<Ref>(), py::arg("params") = none())
        .def("open", LORSA_OWN(StillReader, open),
             "Lists the folder's images and starts at the first; CameraError when there is no folder or image.")
        .def("grab", LORSA_OWN(StillReader, grab),
             "The next image, decoded as a numpy array; CameraError when it cannot be read or the files ran out.")
        .def("close", LORSA_OWN(StillReader, close), "Ends the replay; safe to call twice.")
        .def("next_file", &StillReader::next_file,
             "The file the next grab() reads, taken in turn as grab() takes it; CameraError as grab().")
        .def("read_file", &StillReader::read_file, py::arg("path"),
             "Reads and decodes a file next_file() gave (the GIL released while it reads); CameraError as grab().")
        .def("check_params", [](StillReader& self) { image_files::require_path_param(self.params, "StillReader", "the folder of images to replay"); },
             "Checks the settings without touching the folder: ValueError when params['path'] is missing.")
        .def_readwrite("_files", &StillReader::_files)
        .def_readwrite("_idx", &StillReader::_idx);
}
