// The one way to place a file (lorsa/_native/files.hpp), for the writers written in Python:
// the site file, product definitions, inspection settings.
#include "lorsa/_native/files.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace py = pybind11;
using namespace lorsa;

namespace {

void write_atomic(py::object path, py::bytes data, bool replace, int mode, bool sync) {
    const std::string dest = files::fs_bytes(path);
    const std::string_view bytes = data;
    int err = 0;
    std::string refusal;
    {
        GilRelease nogil;
        files::TempFile tmp;
        if ((err = tmp.create(dest, static_cast<mode_t>(mode) & 07777)) == 0 &&
            (err = files::write_all(tmp.fd(), bytes.data(), bytes.size())) == 0) {
            err = tmp.place(replace ? files::Existing::replace : files::Existing::keep, sync);
            refusal = tmp.refusal();
        }
    }
    if (err != 0) {
        files::raise_placement(err, refusal, dest);
    }
}

}  // namespace

PYBIND11_MODULE(_files, m) {
    m.doc() = "Placing a file whole: a temporary file of the writer's own beside it, then one checked rename";
    m.def("write_atomic", &write_atomic, py::arg("path"), py::arg("data"), py::kw_only(), py::arg("replace") = true,
          py::arg("mode") = 0666, py::arg("sync") = true,
          "Writes `data` to `path` through a temporary file beside it and one rename, so that a reader sees\n"
          "the old file or the new one whole. A temporary file of a writer that is gone is removed on the way.\n"
          "An existing file is replaced (unless `replace` is false: FileExistsError) and keeps its permission\n"
          "bits; a new one gets `mode` less the umask. With `sync` the bytes are on disk before the rename.\n"
          "Raises OSError naming `path`: a folder, a symbolic link or another non-regular file there is\n"
          "refused, and a failed write gives the system's cause (a full disk, a file-size limit).");
}
