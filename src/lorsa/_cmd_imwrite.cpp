// Image-file writer of `lorsa io capture`. It sits in a module of its own so that the command
// tree loads without OpenCV: only a capture pays for loading the codecs.
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <system_error>

namespace py = pybind11;
using namespace lorsa;

namespace {

void imwrite(py::object path, py::object frame) {
    const std::string name = py_str(py::module_::import("os").attr("fspath")(path));
    py::array keep;
    cv::Mat view = image_mat(frame, "imwrite", keep);
    bool written = false;
    std::string why;
    {
        GilRelease nogil;
        try {
            written = cv::imwrite(name, view);
        } catch (const cv::Exception& e) {
            // Only the description: what() adds OpenCV's version, source file and line.
            why = e.err;
        }
    }
    if (!why.empty()) raise(PyExc_OSError, "could not write " + name + ": " + why);
    std::error_code ec;
    const std::filesystem::path p(name);
    // The encoder's answer alone is not trusted: the file must be there, and not empty.
    if (!written || !std::filesystem::is_regular_file(p, ec) || std::filesystem::file_size(p, ec) == 0 || ec) {
        raise(PyExc_OSError, "could not write " + name + " (check the folder exists and is writable, and that "
                             "the file name ends in an image type such as .jpg or .png)");
    }
}

}  // namespace

PYBIND11_MODULE(_cmd_imwrite, m) {
    m.doc() = "Writes one captured frame to an image file and checks that it landed";
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("frame"),
          "Writes `frame` to `path` (format from the extension); OSError when the file was not written.");
}
