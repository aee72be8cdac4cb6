// OpenCV's side of `lorsa io capture`: its log level and the image-file writer. It sits in a
// module of its own so that the command tree loads without OpenCV: only a capture pays for
// loading the codecs.
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace py = pybind11;
using namespace lorsa;

namespace {

void imwrite(py::object path, py::object frame) {
    // The bytes the system knows the name by (os.fsencode), so an undecodable name is written too.
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
    const std::string name(py::reinterpret_steal<py::bytes>(raw));
    const std::string shown = display_text(py::module_::import("os").attr("fsdecode")(py::bytes(name)));
    py::array keep;
    cv::Mat view = image_mat(frame, "imwrite", keep);
    std::string refusal;
    bool written = false;
    std::string why;
    {
        GilRelease nogil;
        struct stat st{};
        // Only a new file or a regular one is written: a folder has no image type to write, and
        // writing into a named pipe would wait for a reader.
        if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            refusal = S_ISDIR(st.st_mode) ? "it is a folder - name a file in it, such as " +
                                                std::filesystem::path(shown).append("capture.jpg").string()
                                          : "it exists and is not a regular file";
        } else if (!cv::haveImageWriter(name)) {
            refusal = "its name does not end in an image type OpenCV can write, such as .jpg or .png";
        } else {
            try {
                written = cv::imwrite(name, view);
            } catch (const cv::Exception& e) {
                // Only the description: what() adds OpenCV's version, source file and line.
                why = e.err;
            }
        }
    }
    if (!refusal.empty()) raise(PyExc_OSError, "could not write " + shown + ": " + refusal);
    if (!why.empty()) raise(PyExc_OSError, "could not write " + shown + ": " + escape_controls(why));
    std::error_code ec;
    const std::filesystem::path p(name);
    // The encoder's answer alone is not trusted: the file must be there, and not empty.
    if (!written || !std::filesystem::is_regular_file(p, ec) || std::filesystem::file_size(p, ec) == 0 || ec) {
        raise(PyExc_OSError, "could not write " + shown + " (check the folder exists and is writable)");
    }
}

// OpenCV writes its warnings ("[ WARN:0@...]", a back-end it tried on the way) straight to
// the terminal; a command reports a failure once, in its own words. The level is the
// process's, shared by every module built on this OpenCV. FFmpeg under OpenCV logs on its
// own; OpenCV sets FFmpeg's level from this variable when it first opens a video (-8: quiet),
// unless the operator set it.
void quiet_opencv_logs() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    py::module_::import("os").attr("environ").attr("setdefault")("OPENCV_FFMPEG_LOGLEVEL", "-8");
}

}  // namespace

PYBIND11_MODULE(_cmd_imwrite, m) {
    m.doc() = "OpenCV for `lorsa io capture`: writes one captured frame and checks that it landed";
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("frame"),
          "Writes `frame` to `path` (format from the extension); OSError when the file was not written.");
    m.def("quiet_opencv_logs", &quiet_opencv_logs,
          "Silences OpenCV's own log lines for the rest of the process (the caller skips it under LORSA_DEBUG).");
}
