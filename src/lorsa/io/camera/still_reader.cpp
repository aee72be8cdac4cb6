// Folder replay: each grab() reads and decodes the next image file of a folder, in
// name order, then wraps around (or stops when `loop` is false).
#include <string>
#include <vector>

#include "lorsa/_native/bases.hpp"
#include "lorsa/io/camera/image_files.hpp"

namespace py = pybind11;
using namespace lorsa;
namespace fs = lorsa::image_files;

namespace {

constexpr const char* kModule = "lorsa.io.camera.still_reader";

}  // namespace

class StillReader : public CameraDriver {
public:
    explicit StillReader(py::object p = py::none()) : CameraDriver(std::move(p)), _files(py::list()) {}

    void open() override;
    py::object grab() override;
    void close() override;
    // grab() in two steps: the next file is picked (in order, with the GIL), then read and
    // decoded, so that threads taking frames in turn can read them side by side.
    py::object next_file();
    py::object read_file(py::object path);

    py::object _files;
    long long _idx = 0;
};

void StillReader::open() {
    py::object raw = param(params, "path");
    if (!truthy(raw)) {
        camera_error("StillReader: 'path' parameter is required");
    }
    py::object folder = pycall_method(self_module("pathlib"), "Path", raw);
    if (!cast_to<bool>(pycall_method(folder, "is_dir"))) {
        camera_error("StillReader: folder not found: " + display_text(folder));
    }
    std::vector<fs::DirEntry> entries;
    const int err = fs::list_with_extensions(fs::fs_encode(str_of(folder)),
                                             attr_of(self_module(kModule), "_EXTS"), entries);
    if (err != 0) {
        fs::raise_os_error(err, folder);  // the platform's own error, unchanged
    }
    // Every kind of entry counts (a folder named x.png too): it fails at its turn.
    py::list names;
    for (const auto& e : entries) {
        names.append(fs::fs_decode(e.name));
    }
    // Python's own text order (code points; case-blind on Windows like its paths).
#ifdef _WIN32
    pycall_method(names, "sort", py::arg("key") = attr_of(attr_of(self_module("builtins"), "str"), "lower"));
#else
    pycall_method(names, "sort");
#endif
    py::list files;
    for (py::handle n : names) {
        files.append(pycall_method(folder, "__truediv__", n));
    }
    _files = files;
    if (py_len(files) == 0) {
        camera_error("StillReader: no images in " + display_text(folder));
    }
    _idx = 0;
    _opened = true;
}

py::object StillReader::grab() { return read_file(next_file()); }

py::object StillReader::next_file() {
    if (!_opened) {
        camera_error("StillReader: call open() first");
    }
    const bool loop = truthy(param(params, "loop", py::bool_(true)));
    // grab() runs on the run's acquire thread: every call that may be Python code (the
    // list may be any sequence, a path's __str__ is Python code) is exit-safe.
    py::object files = _files;  // held: close() on another thread may replace it meanwhile
    const Py_ssize_t n = exit_safe([&] { return PyObject_Size(files.ptr()); });
    if (n < 0) {
        throw py::error_already_set();
    }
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
    py::object index = py::int_(_idx);
    PyObject* item = exit_safe([&] { return PyObject_GetItem(files.ptr(), index.ptr()); });
    if (item == nullptr) {
        throw py::error_already_set();
    }
    py::object path = py::reinterpret_steal<py::object>(item);
    _idx += 1;
    return path;
}

py::object StillReader::read_file(py::object path) {
    py::str shown = str_of(path);
    // Shown as text whatever bytes the name holds (an undecodable name keeps them as escapes).
    const std::string name = display_text(shown);
    std::string file;
    if (auto e = caught<py::error_already_set>([&] { file = fs::fs_encode(path); })) {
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
        auto e = caught<py::error_already_set>([&] {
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
    _files = py::list();
    _idx = 0;
}

// The folder setting as open() reads it, before anything is opened: without one the camera
// could never give a frame.
PYBIND11_MODULE(still_reader, m) {
    m.doc() = "Folder replay source StillReader";
    py::module_ base = py::module_::import(kCameraBaseModule);
    m.attr("CameraError") = base.attr("CameraError");
    m.attr("CameraDriver") = base.attr("CameraDriver");
    m.attr("_EXTS") = fs::default_extensions();

    py::class_<StillReader, CameraDriver, PyCameraDriver<StillReader>, py::smart_holder>(
        m, "StillReader",
        "A camera that replays the image files of a folder in name order, one per grab().\n\n"
        "params: path (the folder, required), loop (True: start over after the last file).\n"
        "CameraError when the folder has no images, a file cannot be read, or the files ran out.",
        py::dynamic_attr())
        .def(py::init<py::object>(), py::arg("params") = py::none())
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
