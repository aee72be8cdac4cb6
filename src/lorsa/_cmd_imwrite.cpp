// OpenCV's side of `lorsa io capture`: its log level and the image-file writer. It sits in a
// module of its own so that the command tree loads without OpenCV: only a capture pays for
// loading the codecs.
#include "lorsa/_native/files.hpp"
#include "lorsa/_native/ndarray.hpp"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>
#include <system_error>

using namespace lorsa;

namespace {

void imwrite(const Ref& path, const Ref& frame) {
    // The bytes the system knows the name by (os.fsencode), so an undecodable name is written too.
    const std::string name = files::fs_bytes(path);
    const std::string shown = display_text(fs_text(name));
    Array keep;
    cv::Mat view = image_mat(frame, "imwrite", keep);
    std::string refusal;
    std::string why;
    int err = 0;
    {
        GilRelease nogil;
        struct stat st{};
        const std::string base = files::name_of(name);
        const std::size_t dot = base.rfind('.');
        std::vector<unsigned char> bytes;
        files::TempFile tmp;
        // Only a new file or a regular one is written: a folder has no image type to write,
        // writing into a named pipe would wait for a reader, and a link is never written through.
        if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            refusal = "it is a folder - name a file in it, such as " +
                      std::filesystem::path(shown).append("capture.jpg").string();
        } else if (refusal = files::destination_refusal(name); !refusal.empty()) {
        } else if (dot == std::string::npos || !cv::haveImageWriter(name)) {
            refusal = "its name does not end in an image type OpenCV can write, such as .jpg or .png";
        } else {
            // Encoded in memory first: the old file is replaced only by a whole new one, and
            // the codec's own complaints about a failed write never reach the terminal.
            try {
                if (!cv::imencode(base.substr(dot), view, bytes) || bytes.empty()) {
                    why = "OpenCV could not encode the frame in this image type";
                }
            } catch (const cv::Exception& e) {
                // Only the description: what() adds OpenCV's version, source file and line.
                why = e.err;
            }
            if (why.empty() && (err = tmp.create(name)) == 0 &&
                (err = files::write_all(tmp.fd(), bytes.data(), bytes.size())) == 0) {
                err = tmp.place(files::Existing::replace);
                refusal = tmp.refusal();
            }
        }
    }
    if (!why.empty()) raise(PyExc_OSError, "could not write " + shown + ": " + escape_controls(why));
    if (!refusal.empty() || err != 0) {
        files::raise_os_text(err != 0 ? err : EEXIST,
                             "could not write " + shown + ": " + (refusal.empty() ? std::strerror(err) : refusal), name);
    }
}

// OpenCV writes its warnings ("[ WARN:0@...]", a back-end it tried on the way) straight to
// the terminal; a command reports a failure once, in its own words. The level is the
// process's, shared by every module built on this OpenCV. FFmpeg under OpenCV logs on its
// own; OpenCV sets FFmpeg's level from this variable when it first opens a video (-8: quiet),
// unless the operator set it.
void quiet_opencv_logs() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    attr_of(self_module("os"), "environ").method("setdefault", "OPENCV_FFMPEG_LOGLEVEL", "-8");
}

}  // namespace

PYBIND11_MODULE(_cmd_imwrite, m) {
    m.doc() = "OpenCV for `lorsa io capture`: writes one captured frame and checks that it landed";
    m.def("imwrite", &imwrite, py::arg("path"), py::arg("frame"),
          "Writes `frame` to `path` (format from the extension); OSError when the file was not written.");
    m.def("quiet_opencv_logs", &quiet_opencv_logs,
          "Silences OpenCV's own log lines for the rest of the process (the caller skips it under LORSA_DEBUG).");
}
