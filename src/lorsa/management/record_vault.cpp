// Per-product inspection history: one JSON line per result in the product's
// results.jsonl, with the NG/ERROR frame and its heat map as JPEG files beside it.
//
// Image work and file I/O run with the GIL released; the store's lock is a C++ mutex
// that is only waited for without the GIL. Pictures and lines go in under the product's
// lock (lorsa/_native/files.hpp), which an import of the product takes too; it is taken
// before the mutex, and waited for without the GIL as well. The lines themselves are made by Python's
// json, so that their text is exactly what Python readers of the history expect.
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/_native/files.hpp"
#include "lorsa/_src/record_vault/history_reader.hpp"
#include "lorsa/_native/sha256.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace lorsa;

namespace {

using lorsa::files::fs_bytes;
using lorsa::files::pathlib_path;
using lorsa::files::raise_os_error;
using lorsa::files::remove_tree;
using lorsa::files::write_all;

// Region values far outside any frame are held at this size: every comparison with a
// frame edge comes out as it would for the exact value, and sums cannot overflow.
constexpr long long kSaturate = 1LL << 62;

constexpr const char* kHistoryName = "results.jsonl";
constexpr long long kDefaultBlock = 65536;
constexpr size_t kInlineWrite = 65536;  // longer lines are written without the GIL
// A `since` reading goes on past lines older than `since` by less than this: lines may
// stand slightly out of time order (results of two inspection lanes written by an older
// engine, a wall clock set back), and a record inside the window must not be missed.
constexpr double kSinceSlackS = 5.0;
// Longest frame id that stands in a picture's name as it is; longer ones are cut.
constexpr size_t kNamePartMax = 64;
#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

// a <op> b by Python's rules (an int and a float compare exactly).
bool compare(const Ref& a, const Ref& b, int op) { return a.compare(op, b); }

// Through sys.modules: the import machinery's own path costs more than a whole append.
Ref mod(const char* name) { return self_module(name); }

// How many records `limit` asks of tail: reading stops once the answer holds `limit` or
// more, by Python's comparison (a limit of 2.5 gives 3 records), so this is the least
// whole count that reaches it. A limit no count reaches (10**30, infinity, NaN) asks for
// every record; one below 1 for none.
long long records_wanted(const Ref& limit) {
    if (limit.compare(Py_LT, to_python(1))) {
        return 0;
    }
    if (limit.is_float()) {
        const double d = limit.as_float();
        return std::isnan(d) || d >= 9.0e18 ? LLONG_MAX : static_cast<long long>(std::ceil(d));
    }
    return py_int_clamped(pycall(attr_of(mod("math"), "ceil"), limit), 0, LLONG_MAX);
}

// round(v, 2) by Python's own rule.
Ref round2(const Ref& v) {
    return py_round(v, to_python(2));
}

// The UTF-8 bytes of a text json.dumps made.
std::string json_text(const Ref& text) { return Str(text).utf8(); }

// json.dumps's `default`: a NumPy scalar (numpy.float32, numpy.int64, numpy.bool_, ...)
// is written as the Python value it holds, as an inspector's figures often are; any
// other value without a JSON form raises TypeError, as json.dumps itself does.
Ref json_plain() {
    return function_of([](const Ref& o) -> Ref {
        Ref generic = attr_of(mod("numpy"), "generic");
        if (is_instance(o, generic)) {
            Ref v = pycall_method(o, "item");
            if (!is_instance(v, generic)) {
                return v;
            }
        }
        raise(PyExc_TypeError, "Object of type " + o.type_name() +
                                   " is not JSON serializable");
    });
}

Ref product_logs_dir(const Ref& product_id, const Ref& root) {
    // Python code; the record store is used from the engine's and the server's threads, so
    // every call into Python on its paths is exit-safe.
    return pycall(attr_of(mod("lorsa.paths"), "product_logs_dir"), product_id, root);
}

// Creates a folder with its parents; an existing folder is fine. The common case (it
// exists) is one stat with the GIL held; creating releases the GIL.
void make_dirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return;
    }
    int err = 0;
    {
        GilRelease nogil;
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) {
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                err = ec.value() != 0 ? ec.value() : EEXIST;
            }
        }
    }
    if (err != 0) {
        raise_os_error(err, path);
    }
}

// A frame id (outside text) as one part of a picture's file name. An id of at most
// kNamePartMax bytes that file systems take as it is stands unchanged (250_7_NG.jpg).
// Any other has its separators, refused characters and control characters made "_", is
// cut to kNamePartMax bytes and gets "~" and 16 hex digits of the SHA-256 of the whole
// id: ids that differ never share a picture (an unchanged id holds no "~"), and the
// name stays within the file system's limit. The record keeps the original id.
std::string picture_name_part(const std::string& id) {
    std::string out;
    out.reserve(id.size());
    bool changed = id.size() > kNamePartMax;
    for (char c : id) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|' || c == '~') {
            out += '_';
            changed = true;
        } else {
            out += c;
        }
    }
    if (!changed) {
        return out;
    }
    if (out.size() > kNamePartMax) {
        size_t cut = kNamePartMax;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a UTF-8 character
        }
        out.resize(cut);
    }
    lorsa::files::Sha256 h;
    h.update(id.data(), id.size());
    return out + "~" + h.hexdigest().substr(0, 16);
}

// The crop rectangle of `roi` on an H x W frame; nullopt for the whole frame.
struct Rect {
    long long x, y, w, h;
};
std::optional<Rect> crop_rect(const Ref& roi, long long H, long long W) {
    if (roi.is_none() || py_len(roi) == 0) {
        return std::nullopt;
    }
    auto get = [&](const char* k, long long dflt) -> long long {
        Ref v = pycall_method(roi, "get", k, none());
        if (v.is_none() && !truth(pycall_method(roi, "__contains__", k))) {
            return dflt;
        }
        return py_int_clamped(v, -kSaturate, kSaturate);
    };
    long long x = get("x", 0);
    long long y = get("y", 0);
    long long w = get("w", W);
    long long h = get("h", H);
    x = std::max(std::min(x, W - 1), 0LL);
    y = std::max(std::min(y, H - 1), 0LL);
    w = std::max(std::min(w, W - x), 1LL);
    h = std::max(std::min(h, H - y), 1LL);
    return Rect{x, y, w, h};
}

// The image's shape as a tuple (an array-like's may be another sequence).
Tuple image_hw(const Ref& image) {
    Ref given = attr_of(image, "shape");
    const Tuple shape(given.is_tuple() ? given : pycall(mod("builtins").getattr("tuple"), given));
    if (shape.size() < 2) {
        raise(PyExc_ValueError, "_crop: the image needs two dimensions, got " + std::to_string(shape.size()));
    }
    return shape;
}

Ref crop(Ref image, Ref roi) {
    Tuple shape = image_hw(image);
    const long long H = py_int(shape.at(0));
    const long long W = py_int(shape.at(1));
    auto r = crop_rect(roi, H, W);
    if (!r) {
        return image;
    }
    const Ref slice = mod("builtins").getattr("slice");
    const Tuple index = tuple_of(slice(r->y, r->y + r->h, 1), slice(r->x, r->x + r->w, 1));
    return image.item(index);
}

// Encodes a picture as JPEG with the encoder's defaults; false when it cannot. Called
// without the GIL.
bool encode_jpeg(const cv::Mat& img, std::vector<unsigned char>& out) {
    try {
        return cv::imencode(".jpg", img, out);
    } catch (const cv::Exception&) {
        return false;
    }
}

// The frame cut to the region, as a picture ready to encode (`keep` holds its pixels); an
// empty picture when there is none to store. Every failure is swallowed: a missing picture
// must never cost the history line.
cv::Mat frame_picture(const Ref& image, const Ref& roi, Array& keep) {
    std::optional<PyError> failed;
    try {
        cv::Mat full = image_mat(image, "RecordVault.append", keep);
        Tuple shape = image_hw(keep);
        const long long H = py_int(shape.at(0));
        const long long W = py_int(shape.at(1));
        auto r = crop_rect(roi, H, W);
        return r ? full(cv::Rect(static_cast<int>(r->x), static_cast<int>(r->y), static_cast<int>(r->w),
                                 static_cast<int>(r->h)))
                 : full;
    } catch (PyError& e) {
        failed = std::move(e);  // looked at below, outside the handler
    } catch (const cv::Exception&) {
    } catch (const std::exception&) {
    }
    if (failed && !is_ordinary(*failed)) {
        throw std::move(*failed);
    }
    return {};
}

// The heat map encoded as JPEG, from the overlay's picture when the result carries one,
// else from its base64 PNG text; false when neither holds a picture (no heat map, no
// error). Called without the GIL.
bool encode_heat(const cv::Mat& picture, std::string_view overlay_b64, std::vector<unsigned char>& out) {
    if (!picture.empty()) {
        return encode_jpeg(picture, out);
    }
    std::vector<unsigned char> png;
    if (!base64_decode(overlay_b64, png) || png.empty()) {
        return false;
    }
    cv::Mat pic;
    try {
        pic = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8U, png.data()), cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return false;
    }
    return !pic.empty() && encode_jpeg(pic, out);
}

// The NG frame and its heat map encoded side by side without the GIL: each is one
// single-threaded encoder pass, and a record with both waits for the longer one only.
void encode_pictures(const cv::Mat& frame, const cv::Mat& heat, std::string_view overlay_b64,
                     std::vector<unsigned char>& frame_jpg, bool& frame_ok, std::vector<unsigned char>& heat_jpg,
                     bool& heat_ok) {
    GilRelease nogil;
    const bool any_heat = !heat.empty() || !overlay_b64.empty();
    auto job = [&](int which) {
        if (which == 0) {
            frame_ok = !frame.empty() && encode_jpeg(frame, frame_jpg);
        } else {
            heat_ok = any_heat && encode_heat(heat, overlay_b64, heat_jpg);
        }
    };
    if (frame.empty() || !any_heat) {
        job(0), job(1);
        return;
    }
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) job(k);
    }, 2);
}

// A picture written whole into a temporary file of its own for `path`; false (and nothing
// left behind) on failure. The folder was swept once for this store (sweep_once).
bool write_temp(files::TempFile& tmp, const std::string& path, const std::vector<unsigned char>& data) {
    if (tmp.create(path, 0666, false) != 0) {
        return false;
    }
    // A picture never replaces anything, so it is not flushed to disk before it takes its
    // name: the inspection path does not wait for the disk.
    if (write_all(tmp.fd(), data.data(), data.size()) != 0 || tmp.close_writer(false) != 0) {
        tmp.discard();
        return false;
    }
    return true;
}

// How many names one record's pictures try before they are given up.
constexpr int kStemTries = 1000;

// Puts one record's pictures (either may be absent) into the logs folder `dir` under a
// stem that no other picture has: `stem` itself, else `stem` followed by "_2", "_3", ...
// (a stem ends with its verdict, so these never meet another record's first choice).
// Two results of one frame id, verdict and millisecond (two lanes, or two processes)
// thus never share, or replace, a picture. Each file goes through a temporary file of its
// own and lands whole. Sets the names placed; a picture that cannot be written is left out.
void place_pictures(const std::string& dir, const std::string& stem, const std::vector<unsigned char>* frame,
                    const std::vector<unsigned char>* heat, std::string& frame_name, std::string& heat_name) {
    GilRelease nogil;
    files::TempFile frame_tmp;
    files::TempFile heat_tmp;
    if (frame && !write_temp(frame_tmp, dir + "/" + stem + ".jpg", *frame)) {
        frame = nullptr;
    }
    if (heat && !write_temp(heat_tmp, dir + "/" + stem + "_heat.jpg", *heat)) {
        heat = nullptr;
    }
    // Whatever stands at a name (a file, a folder, a link) makes it taken: EEXIST.
    auto place_at = [](files::TempFile& t, const std::string& path) {
        const int err = t.place_as(path, files::Existing::keep, false);
        return t.refusal().empty() || err == ESTALE ? err : EEXIST;
    };
    for (int n = 1; n <= kStemTries && (frame || heat); ++n) {
        const std::string s = n == 1 ? stem : stem + "_" + std::to_string(n);
        if (frame) {
            const int err = place_at(frame_tmp, dir + "/" + s + ".jpg");
            if (err == EEXIST) {
                continue;
            }
            if (err != 0) {
                frame_tmp.discard();
                frame = nullptr;
            }
        }
        if (heat) {
            const int err = place_at(heat_tmp, dir + "/" + s + "_heat.jpg");
            if (err == EEXIST) {
                // A heat map left by another record under this stem: the pair moves on to
                // the next stem together (the frame just placed is still only ours).
                if (frame && frame_tmp.withdraw() != 0) {
                    frame = nullptr;
                }
                continue;
            }
            if (err == 0) {
                heat_name = s + "_heat.jpg";
            } else {
                heat_tmp.discard();
            }
        }
        if (frame) {
            frame_name = s + ".jpg";
        }
        return;
    }
    // What was not placed goes with its TempFile.
}

// Takes the exclusive lock on the open history `fd`, waiting for it without the GIL when
// `gil_held`. A file system without such locks leaves the file unlocked, as before.
void lock_history(int fd, bool gil_held) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        return;
    }
    auto wait = [fd] {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    };
    if (gil_held) {
        GilRelease nogil;
        wait();
    } else {
        wait();
    }
}

// Appends one line; a line lands whole or not at all. Other processes may append to the
// same history, so the file is looked at and written under an exclusive lock on it (the
// caller holds the store's mutex and the product's lock as well). A last line without its
// line break was torn by a writer that died in it: it never counted as written, and is cut
// off before the new line goes on. A write that fails (a full disk, a file-size limit) is
// taken back to where the line began, and its cause answered.
int append_line(const std::string& path, const std::string& line, bool gil_held) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    lock_history(fd, gil_held);  // let go of when the file is closed
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errno;
    }
    long long start = err == 0 ? static_cast<long long>(st.st_size) : 0;
    if (err == 0 && start > 0) {
        char last = '\n';
        const ssize_t got = ::pread(fd, &last, 1, start - 1);
        if (got != 1) {
            err = got < 0 ? errno : EIO;
        } else if (last != '\n') {
            const long long cut = files::whole_lines_end(fd, start);
            if (cut < 0) {
                err = errno;
            } else if (::ftruncate(fd, cut) != 0) {
                err = errno;
            } else {
                start = cut;
            }
        }
    }
    if (err == 0) {
        // One write call: with O_APPEND the line lands at the end even when a writer that
        // takes no lock appends to the same file.
        err = write_all(fd, line.data(), line.size());
        if (err != 0) {
            // What landed of the line goes again; shortening is allowed under a file-size limit.
            while (::ftruncate(fd, start) != 0 && errno == EINTR) {
            }
        }
    }
    // Let go of explicitly: a child forked meanwhile holds the same open file, which would
    // keep the lock held for as long as the child lives.
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

// The product folder whose logs folder is `logs_dir`: the folder the product's lock is for.
std::string product_of(const std::string& logs_dir) { return files::folder_of(logs_dir); }

class RecordVault {
public:
    explicit RecordVault(Ref root) : _root(pathlib_path(root)) {}

    Ref log_dir(Ref product_id) {
        Ref d = product_logs_dir(product_id, _root);
        make_dirs(fs_bytes(d));
        return d;
    }

    void append(Ref product_id, Ref result, Ref image) {
        Ref dir = log_dir(product_id);
        const std::string dir_s = fs_bytes(dir);

        Ref verdict = attr_of(result, "verdict");
        Dict rec = new_dict();
        set_item(rec, "ts", attr_of(result, "inspected_at"));
        set_item(rec, "frame_id", attr_of(result, "frame_id"));
        set_item(rec, "verdict", attr_of(verdict, "value"));
        set_item(rec, "score", attr_of(result, "score"));
        set_item(rec, "threshold", attr_of(result, "threshold"));
        set_item(rec, "module", attr_of(result, "module"));
        set_item(rec, "elapsed_ms", round2(attr_of(result, "elapsed_ms")));
        Dict details = new_dict();
        const Ref overlay_key = new_str("overlay");
        for (const Ref& pair : list_of(pycall_method(attr_of(result, "details"), "items")).elements()) {
            const Ref k = pair.item(0LL);
            if (py_equal(k, overlay_key)) {
                continue;
            }
            set_item(details, k, pair.item(1LL));
        }
        set_item(rec, "details", details);
        // Taken before the pictures are placed and held until the line is written.
        files::ProductLock product_lock;

        // The line is made before any picture is written: a value in `details` without a
        // JSON form fails the append with nothing on disk.
        Ref json = mod("json");
        std::string line = json_text(pycall(attr_of(json, "dumps"), rec, py::arg("ensure_ascii") = false,
                                            py::arg("default") = json_plain()));

        Ref V = attr_of(mod("lorsa.schemas.common"), "Verdict");
        if (!image.is_none() && (compare(verdict, attr_of(V, "NG"), Py_EQ) || compare(verdict, attr_of(V, "ERROR"), Py_EQ))) {
            Ref at = attr_of(result, "inspected_at");
            const Ref ms_obj = py_mul(at, to_python(1000));
            const long long ms = py_int(ms_obj);
            const std::string stem = std::to_string(ms) + "_" + picture_name_part(py_str(attr_of(result, "frame_id"))) +
                                     "_" + py_str(attr_of(verdict, "value"));
            if (_swept.insert(dir_s).second) {
                GilRelease nogil;
                // Temporary pictures of writers that are gone (a crash, a kill).
                files::sweep_temporaries(dir_s);
            }
            std::vector<unsigned char> frame_jpg;
            std::vector<unsigned char> heat_jpg;
            Array keep;  // the frame's pixels, held while they are encoded
            const cv::Mat frame = frame_picture(image, attr_of(result, "roi"), keep);
            // The overlay's picture when the inspection made one (no PNG is made or read),
            // else its text.
            Array heat_keep;
            Ref heat_obj = attr_or(result, "_overlay_picture", none());
            const cv::Mat heat = heat_obj.is_none() ? cv::Mat() : frame_picture(heat_obj, none(), heat_keep);
            Ref overlay = heat.empty() ? attr_of(result, "overlay") : none();  // held while decoded
            std::string overlay_text;
            std::string_view overlay_b64;
            if (overlay.is_str()) {
                // no UTF-8 form: no base64 either, so no heat map
                if (!caught<PyError>([&] { overlay_text = Str(overlay).utf8(); })) {
                    overlay_b64 = overlay_text;
                }
            }
            bool frame_ok = false;
            bool heat_ok = false;
            encode_pictures(frame, heat, overlay_b64, frame_jpg, frame_ok, heat_jpg, heat_ok);
            std::string frame_name;
            std::string heat_name;
            if (frame_ok || heat_ok) {
                // Pictures and their line go in under the product's lock: an import, which
                // takes it too, then finds every picture a line names.
                files::take_with_gil(product_lock, product_of(dir_s), files::ProductLockKind::write, false, -1.0);
                make_dirs(dir_s);  // an import may have put the product in place meanwhile
                place_pictures(dir_s, stem, frame_ok ? &frame_jpg : nullptr, heat_ok ? &heat_jpg : nullptr, frame_name,
                               heat_name);
            }
            // Members 9 and 10 go after the others, as json.dumps would have written them.
            for (const auto& [key, name] : {std::pair{"image", &frame_name}, std::pair{"heatmap", &heat_name}}) {
                if (!name->empty()) {
                    line.pop_back();  // the closing brace
                    line += std::string(", \"") + key + "\": " +
                            json_text(pycall(attr_of(json, "dumps"), new_str(*name), py::arg("ensure_ascii") = false)) + "}";
                }
            }
        }
        line += kLineEnd;
        const std::string path = dir_s + "/" + kHistoryName;
        if (!product_lock.held()) {
            files::take_with_gil(product_lock, product_of(dir_s), files::ProductLockKind::write, false, -1.0);
            make_dirs(dir_s);  // an import may have put the product in place meanwhile
        }
        int err = 0;
        // An uncontended append of an ordinary line is written without giving up the GIL:
        // with several appending threads, every retake of the GIL would wait for the
        // interpreter's switch interval, which costs far more than the write itself.
        std::unique_lock lk(_lock, std::try_to_lock);
        if (lk.owns_lock() && line.size() <= kInlineWrite) {
            err = append_line(path, line, true);
            lk.unlock();
        } else {
            GilRelease nogil;
            if (!lk.owns_lock()) {
                lk.lock();
            }
            err = append_line(path, line, false);
            lk.unlock();
        }
        product_lock.release();
        if (err != 0) {
            raise_os_error(err, path);
        }
    }

    List tail(Ref product_id, Ref limit_obj, Ref since, Ref until) {
        const std::string dir = fs_bytes(product_logs_dir(product_id, _root));
        const std::string path = dir + "/" + kHistoryName;
        const long long limit = records_wanted(limit_obj);
        List out = new_list();
        if (limit < 1) {
            make_dirs(dir);
            return out;  // nothing asked for
        }
        // Without a history the answer is empty at once (the lock is not taken) and the
        // logs folder is made, as every reading leaves it in place; with one, its folder
        // is there too.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int err = errno;
            make_dirs(dir);
            if (err == ENOENT) {
                return out;
            }
            raise_os_error(err, path);
        }
        // The lock is only waited for without the GIL; the GIL is taken back inside.
        std::unique_lock lk(_lock, std::try_to_lock);
        if (!lk.owns_lock()) {
            GilRelease nogil;
            lk.lock();
        }
        // Opened under the lock: a clear_logs that held it before has removed the file
        // by now, and its records are not read back.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        history::ReverseReader rd(path, kDefaultBlock);
        if (fd < 0 || !rd.adopt(fd)) {
            const int err = errno;
            lk.unlock();
            if (err == ENOENT) {
                return out;
            }
            raise_os_error(err, path);
        }
        history::PyJson parser;
        // Reading for `since` ends at the first record older than this.
        Ref since_end = since;
        if (!since.is_none()) {
            Ref end;
            if (auto no_slack = caught<PyError>([&] { end = py_sub(since, to_python(kSinceSlackS)); })) {
                if (!is_ordinary(*no_slack)) {
                    throw std::move(*no_slack);
                }
                // a `since` that takes no float (a Decimal): read without slack
            } else {
                since_end = end;
            }
        }
        // The records are fresh dicts and lists without cycles: collecting while they are
        // built only costs time.
        struct GcPause {
            Ref gc = import_module("gc");
            bool was = gc.method("isenabled").truth();
            GcPause() { gc.method("disable"); }
            ~GcPause() {
                if (was) {
                    caught<PyError>([&] { gc.method("enable"); });
                }
            }
        } gc_pause;
        std::string_view raw;
        std::string fixed;
        int err = 0;
        try {
            while (true) {
                bool got = rd.next_buffered(raw);
                if (!got) {
                    GilRelease nogil;  // block reads without the GIL
                    got = rd.next(raw);
                }
                if (!got) {
                    break;
                }
                // Invalid UTF-8 becomes U+FFFD, as a reading with errors="replace" gives;
                // the repair runs only for lines that need it.
                Ref rec = parser.parse(raw);
                if (!rec && parser.bad_utf8() && history::repair_utf8(raw, fixed)) {
                    rec = parser.parse(fixed);
                }
                // Lines that are not JSON objects (a torn last line, a stray value) are
                // skipped; the rest of the history still shows.
                if (!rec.is_dict()) {
                    continue;
                }
                const Ref ts = rec.get("ts");  // None when absent
                if (ts.is_int() || ts.is_float()) {
                    if (!since.is_none() && compare(ts, since, Py_LT)) {
                        if (compare(ts, since_end, Py_LT)) {
                            break;  // appended in time order: nothing in the window follows
                        }
                        continue;
                    }
                    if (!until.is_none() && compare(ts, until, Py_GE)) {
                        continue;
                    }
                }
                out.append(rec);
                if (static_cast<long long>(out.size()) >= limit) {
                    break;
                }
            }
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
        rd.close();
        lk.unlock();
        if (err != 0) {
            raise_os_error(err, path);
        }
        return out;
    }

    Ref image_path(Ref product_id, Ref filename) {
        std::string name = py_str(filename);
#ifdef _WIN32
        const size_t cut = name.find_last_of("/\\");
#else
        const size_t cut = name.find_last_of('/');
#endif
        if (cut != std::string::npos) {
            name = name.substr(cut + 1);
        }
        if (name.empty() || name == "." || name == "..") {
            return none();
        }
        Ref candidate = pycall_method(log_dir(product_id), "joinpath", name);
        if (truth(pycall_method(candidate, "exists"))) {
            return candidate;
        }
        return none();
    }

    bool remove(Ref product_id) {
        Ref dir;
        if (auto err = caught<PyError>([&] { dir = product_logs_dir(product_id, _root); })) {
            if (err->matches(PyExc_ValueError)) {
                return false;
            }
            throw std::move(*err);
        }
        const std::string p = fs_bytes(dir);
        files::ProductLock product_lock;  // a writer of the product folder, as an import is
        files::take_with_gil(product_lock, product_of(p), files::ProductLockKind::write, false, -1.0);
        GilRelease nogil;
        std::lock_guard lk(_lock);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(p, ec))) {
            return false;
        }
        remove_tree(p);
        return true;
    }

    long long clear_logs(Ref product_id) {
        const std::string p = fs_bytes(product_logs_dir(product_id, _root));
        long long removed = 0;
        files::ProductLock product_lock;  // a writer of the product folder, as an import is
        files::take_with_gil(product_lock, product_of(p), files::ProductLockKind::write, false, -1.0);
        GilRelease nogil;
        std::lock_guard lk(_lock);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(p, ec))) {
            return 0;
        }
        std::vector<std::string> names;
        fs::directory_iterator it(p, ec), end;
        while (!ec && it != end) {
            const std::string n = it->path().filename().string();
            if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) {
                names.push_back(it->path().string());
            }
            it.increment(ec);
        }
        for (const std::string& f : names) {
            if (::unlink(f.c_str()) == 0) {
                ++removed;
            }
        }
        ::unlink((p + "/" + kHistoryName).c_str());
        return removed;
    }

    Ref _root;

private:
    ForkSafeMutex _lock;  // the history files and folders of this store; never taken with the GIL
    std::set<std::string> _swept;  // logs folders cleared of stale picture parts (kept under the GIL)
};

// Lazy backward reading of a file for Python callers: the file is opened at the first
// step, as a generator would, and closed when the lines run out or the iterator goes.
class ReversedLines {
public:
    ReversedLines(std::string path, long long block) : path_(std::move(path)), block_(block) {}

    Ref next() {
        if (finished_) {
            throw py::stop_iteration();
        }
        std::string_view line;
        int err = 0;
        bool got = false;
        {
            GilRelease nogil;
            if (!rd_) {
                rd_ = std::make_unique<history::ReverseReader>(path_, block_);
                if (!rd_->open()) {
                    err = errno;
                }
            }
            if (err == 0) {
                try {
                    got = rd_->next(line);
                } catch (const std::system_error& e) {
                    err = e.code().value();
                }
            }
        }
        if (err != 0) {
            finished_ = true;
            rd_.reset();
            raise_os_error(err, path_);
        }
        if (!got) {
            finished_ = true;
            rd_.reset();
            throw py::stop_iteration();
        }
        // Invalid UTF-8 becomes U+FFFD, as a reading with errors="replace" gives.
        std::string fixed;
        return history::repair_utf8(line, fixed) ? new_str(fixed) : new_str(line);
    }

    void close() {
        finished_ = true;
        rd_.reset();
    }

private:
    std::string path_;
    long long block_;
    bool finished_ = false;
    std::unique_ptr<history::ReverseReader> rd_;
};

}  // namespace

PYBIND11_MODULE(record_vault, m) {
    load_numpy_api();  // images are made and read on the engine's and the receiver's threads
    m.doc() = "RecordVault: the per-product inspection history (one JSON line per result) with its NG/ERROR images";

    py::class_<ReversedLines>(m, "_ReversedLines", "Lines of a file, last line first, read lazily.")
        .def("__iter__", [](Ref self) { return self; })
        .def("__next__", &ReversedLines::next)
        .def("close", &ReversedLines::close, "Stops the reading and closes the file.");

    m.def(
        "_reversed_lines",
        [](Ref path, Ref block) {
            const long long b = py_int(block);
            if (b < 1) {
                raise(PyExc_ValueError, "_reversed_lines: block must be at least 1 byte, got " + std::to_string(b));
            }
            return ReversedLines(fs_bytes(path), b);
        },
        py::arg("path"), py::arg("block") = kDefaultBlock,
        "The file's non-blank lines as text, last line first, read backwards in blocks of `block` bytes.");

    m.def("_crop", &crop, py::arg("image"), py::arg("roi"),
          "The part of the frame to store for region `roi` (clamped; at least one pixel; the whole frame\n"
          "when the region is absent or empty).");

    py::class_<RecordVault>(m, "RecordVault", py::dynamic_attr(),
                            "The inspection history of every product under one artifacts root.\n\n"
                            "`root` is the artifacts folder; each product's history lives in its logs folder\n"
                            "(`lorsa.paths.product_logs_dir`). A product id that is no plain folder name\n"
                            "raises ValueError; file errors raise OSError.")
        .def(py::init<Ref>(), py::arg("root"), "A record store on the artifacts folder `root`.")
        .def_readwrite("_root", &RecordVault::_root)
        .def("append", &RecordVault::append, py::arg("product_id"), py::arg("result"), py::arg("image") = none(),
             "Records one `InspectionResult` of product `product_id`: for NG and ERROR the frame `image`\n"
             "(a numpy image, cropped to the result's region) and its heat map as JPEG files, then one line\n"
             "in the product's history. Pictures are named <ms>_<frame id>_<verdict>.jpg (and _heat.jpg),\n"
             "with _2, _3, ... added when a picture of another record already has that name; none is\n"
             "ever replaced. NumPy scalars in `details` are written as the Python numbers they hold.\n"
             "Raises ValueError for a bad product id; TypeError, before any file is written, when `details`\n"
             "holds a value without a JSON form; OSError when writing the history line fails.\n"
             "The pictures and the line go in under the product's lock (lorsa._files.product_lock), which an\n"
             "import takes too. A line lands whole or not at all: a write that fails (a full disk, a file-size\n"
             "limit) is taken back before the error is raised, and a torn last line left by a writer that was\n"
             "killed is cut off before the next line is written.")
        .def("tail", &RecordVault::tail, py::arg("product_id"), py::arg("limit") = 100, py::arg("since") = none(),
             py::arg("until") = none(),
             "Up to `limit` history records (dicts) of the product, newest first; with `since` / `until`\n"
             "(Unix seconds) only those with since <= ts < until. Damaged lines are passed over. A `since`\n"
             "reading ends at the first record more than five seconds older than `since`, so lines written\n"
             "slightly out of time order are still found.")
        .def("image_path", &RecordVault::image_path, py::arg("product_id"), py::arg("filename"),
             "The `pathlib.Path` of a stored image of the product by its file name (any folder part is\n"
             "dropped), or None when there is none.")
        .def("delete", &RecordVault::remove, py::arg("product_id"),
             "Removes the product's whole logs folder (history and images); True when it existed,\n"
             "False when it did not or the id is no plain folder name.")
        .def("clear_logs", &RecordVault::clear_logs, py::arg("product_id"),
             "Removes the product's stored images and its history file, keeping the folder; returns how many\n"
             "images were removed.")
        .def("_log_dir", &RecordVault::log_dir, py::arg("product_id"),
             "The product's logs folder, created when missing.");
}
