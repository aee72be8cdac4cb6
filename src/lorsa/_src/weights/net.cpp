// The weights request: a GET with User-Agent "lorsa", a bounded wait for every blocking
// step, redirects followed within the URL's own scheme, TLS certificates verified. Failures
// reach Python as urllib's HTTPError (with the status) and URLError (with the reason), like
// the standard library's opener, so callers can tell the two apart.
//
// The response is pulled block by block: libcurl's multi interface is driven from read()
// with the GIL released, and the transfer pauses while a block is waiting to be taken, so
// memory stays at about one block whatever the file size.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "lorsa/_src/weights/impl.hpp"
#include "lorsa/_src/weights/stream.hpp"

namespace lorsa::weights {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

Ref url_error(const Ref& reason) { return self_module("urllib.error").method("URLError", reason); }

// OSError(errno, strerror) picks its own subclass (ConnectionRefusedError, ...).
Ref os_error(int err) { return self_module("builtins").method("OSError", err, std::strerror(err)); }

// The types of the streams made here (set when the module is initialised; kept for the
// process, as the module's own classes are).
Ref* response_type = nullptr;
Ref* local_file_type = nullptr;

double wait_seconds() {
    double s = py_float(self().getattr("_WAIT_S"));
    return (std::isfinite(s) && s > 0) ? s : 60.0;
}

}  // namespace

std::string scheme_of(const std::string& url) {
    const auto colon = url.find("://");
    return colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
}

// ---------------------------------------------------------------------------
// HTTP(S) response
// ---------------------------------------------------------------------------

HttpStream::HttpStream(std::string url, long long range_from) : url_(std::move(url)) {
    // On first use, not at import: loading the module opens no file (TLS reads its settings).
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
        throw std::bad_alloc();
    }
    const double wait = wait_seconds();
    wait_ = std::chrono::milliseconds(static_cast<long long>(std::ceil(wait * 1000.0)));
    last_activity_ = std::chrono::steady_clock::now();
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, "lorsa");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves the scheme of the address asked for (no downgrade to plain
    // HTTP, no file:// or other protocols).
    const std::string scheme = scheme_of(url_);
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http");
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // The bytes as served: no content decoding, and a proxy's CONNECT reply is not the reply.
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The wait bounds each blocking step, not the whole transfer: connecting, and any
    // stretch without a single byte arriving.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(wait * 1000.0)));
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(wait))));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpStream::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpStream::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (range_from > 0) {
        range_ = std::to_string(range_from) + "-";
        curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
    }
    errbuf_[0] = '\0';
    curl_multi_add_handle(multi_, easy_);
}

HttpStream::~HttpStream() { release(); }

void HttpStream::release() {
    if (multi_ && easy_) {
        curl_multi_remove_handle(multi_, easy_);
    }
    if (easy_) {
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (multi_) {
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
}

size_t HttpStream::on_write(char* p, size_t sz, size_t n, void* ud) {
    auto* s = static_cast<HttpStream*>(ud);
    const size_t len = sz * n;
    if (s->target_ && s->target_fill_ < s->target_cap_) {
        // A reader is waiting for a block: the bytes go straight into it.
        const size_t k = std::min(len, s->target_cap_ - s->target_fill_);
        std::memcpy(s->target_ + s->target_fill_, p, k);
        s->target_fill_ += k;
        if (k < len) {
            s->buf_.append(p + k, len - k);
        }
        s->last_activity_ = std::chrono::steady_clock::now();
        return len;
    }
    if (s->buffered() >= kBlock) {
        s->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (s->pos_ > 0 && s->pos_ == s->buf_.size()) {
        s->buf_.clear();
        s->pos_ = 0;
    }
    s->buf_.append(p, len);
    s->last_activity_ = std::chrono::steady_clock::now();
    return len;
}

size_t HttpStream::on_header(char* p, size_t sz, size_t n, void* ud) {
    auto* s = static_cast<HttpStream*>(ud);
    const size_t len = sz * n;
    s->last_activity_ = std::chrono::steady_clock::now();
    std::string line(p, len);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (the first, or the next after a redirect or an interim reply).
        s->block_location_ = false;
        s->header_text_.clear();
        s->reason_.clear();
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            s->reason_ = line.substr(sp2 + 1);
            while (!s->reason_.empty() && (s->reason_.back() == '\r' || s->reason_.back() == '\n')) {
                s->reason_.pop_back();
            }
        }
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(s->easy_, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) {
            return len;  // interim reply; the real one follows
        }
        if (code >= 300 && code < 400 && s->block_location_) {
            return len;  // followed by libcurl
        }
        s->status_ = code;
        s->headers_done_ = true;
        return len;
    }
    if (lower(line.substr(0, 9)) == "location:") {
        s->block_location_ = true;
    }
    s->header_text_ += line;
    return len;
}

void HttpStream::check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = msg->data.result;
        }
    }
}

bool HttpStream::pump(size_t want, bool headers_only, int slice_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice_ms);
    for (;;) {
        if (ready(want, headers_only) || done_) {
            return true;
        }
        if (paused_ && (target_ != nullptr || buffered() < kBlock)) {
            paused_ = false;
            last_activity_ = std::chrono::steady_clock::now();  // the wait was ours, not the network's
            curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver the held data at once
            continue;
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        check_done();
        if (ready(want, headers_only) || done_) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!paused_ && now - last_activity_ > wait_) {
            // Nothing arrived for a whole wait: the same end as libcurl's own time-out.
            done_ = true;
            result_ = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(errbuf_, sizeof errbuf_, "no data for %lld ms", static_cast<long long>(wait_.count()));
            return true;
        }
        if (now >= until) {
            return false;
        }
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
        curl_multi_poll(multi_, nullptr, 0, std::max(1, std::min(ms, 100)), nullptr);
    }
}

bool HttpStream::connected() const {
    curl_off_t t = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &t);
    return t > 0;
}

std::string HttpStream::effective_url() const {
    char* u = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &u);
    return u ? std::string(u) : url_;
}

std::string HttpStream::curl_text() const {
    return errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
}

void HttpStream::raise_http_error() {
    Ref parser = self_module("email.parser").method("Parser");
    Ref hdrs = parser.method("parsestr", new_str(header_text_));
    Ref fp = self_module("io").method("BytesIO", new_bytes(""));
    Ref err = self_module("urllib.error").method("HTTPError", effective_url(), status_, reason_, hdrs, fp);
    release();
    throw_py(err);
}

// A failure before the reply's head: the URL layer's error, as urllib reports it.
void HttpStream::raise_open_error() {
    const CURLcode rc = result_;
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    const bool was_connected = connected();
    const std::string text = curl_text();
    release();
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        Ref timeout = self_module("builtins").method("TimeoutError", "timed out");
        // Waiting for the reply's head after connecting is a plain time-out, as in urllib.
        throw_py(was_connected ? timeout : url_error(timeout));
    }
    if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
        throw_py(url_error(os_error(static_cast<int>(os_errno))));
    }
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
        throw_py(url_error(new_str("redirect refused (only the address's own scheme is followed): " + text)));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
        throw_py(url_error(new_str("too many redirects: " + text)));
    }
    if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) {
        if (was_connected) {
            throw_py(self_module("http.client").method("RemoteDisconnected", text));
        }
    }
    throw_py(url_error(new_str(text)));
}

// A failure while the body is read: the connection's own error, not a URL-layer one.
void HttpStream::raise_body_error() {
    const CURLcode rc = result_;
    const std::string text = curl_text();
    curl_off_t expected = -1;
    curl_off_t got = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &got);
    release();
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        throw_py(self_module("builtins").method("TimeoutError", "timed out"));
    }
    if (rc == CURLE_PARTIAL_FILE) {
        Ref more = expected >= 0 ? to_python(static_cast<long long>(expected - got)) : none();
        throw_py(self_module("http.client").method("IncompleteRead", new_bytes(""), more));
    }
    throw_py(self_module("builtins").method("ConnectionError", text));
}

void HttpStream::open() {
    run_interruptible([this] { return pump(0, true, 250); });
    if (!headers_done_) {
        // Finished without a complete head of a final reply.
        if (result_ == CURLE_OK && status_ == 0) {
            long code = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
            status_ = code;
            headers_done_ = true;
        } else {
            raise_open_error();
        }
    }
    if (status_ < 200 || status_ > 299) {
        raise_http_error();
    }
}

bool HttpStream::ready(size_t want, bool headers_only) const {
    if (headers_only) {
        return headers_done_;
    }
    return target_ ? target_fill_ >= target_cap_ : buffered() >= want;
}

size_t HttpStream::take(char* out, size_t n) {
    const size_t k = std::min(n, buffered());
    if (k > 0) {
        std::memcpy(out, buf_.data() + pos_, k);
        pos_ += k;
        // Keep the buffer at about one block: drop what has been taken.
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ >= kBlock / 2) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }
    return k;
}

Bytes NativeSource::read(const Ref& size) {
    long long n = size.is_none() ? -1 : py_int(size);
    if (n < 0) {
        std::string all;
        std::string block(kBlock, '\0');
        for (;;) {
            const size_t got = read_block(block.data(), kBlock);
            if (got == 0) {
                break;
            }
            all.append(block.data(), got);
        }
        return new_bytes(all);
    }
    std::string block(static_cast<size_t>(n), '\0');
    const size_t got = read_block(block.data(), static_cast<size_t>(n));
    return new_bytes(std::string_view(block.data(), got));
}

// Fills `out` with up to `n` bytes: what is buffered, then what the transfer brings while
// `wait` pumps it (true once it is done or the reader gives up).
template <class Wait>
size_t HttpStream::fill(char* out, size_t n, Wait&& wait) {
    size_t filled = take(out, n);
    if (filled < n && !done_) {
        target_ = out;
        target_cap_ = n;
        target_fill_ = filled;
        // The block is the reader's only while it waits (also when Ctrl+C ends the wait).
        struct Detach {
            HttpStream* s;
            ~Detach() { s->target_ = nullptr; }
        } detach{this};
        wait();
        filled = target_fill_;
    }
    if (filled < n) {
        filled += take(out + filled, n - filled);
    }
    return filled;
}

size_t HttpStream::read_block(char* out, size_t n) {
    if (!easy_ || n == 0) {
        return 0;
    }
    const size_t filled = fill(out, n, [&] { run_interruptible([&] { return pump(n, false, 250); }); });
    if (filled == 0 && done_ && result_ != CURLE_OK) {
        raise_body_error();
    }
    return filled;
}

size_t HttpStream::read_released(char* out, size_t n, SignalPoll& poll) {
    failed_ = false;
    if (!easy_ || n == 0) {
        return 0;
    }
    const size_t filled = fill(out, n, [&] {
        while (!pump(n, false, 250) && !poll()) {
        }
    });
    failed_ = filled == 0 && done_ && result_ != CURLE_OK;
    return filled;
}

void HttpStream::raise_failure() {
    if (failed_) {
        failed_ = false;
        raise_body_error();
    }
}

bool HttpStream::failed() const { return failed_; }

void HttpStream::close() { release(); }

long long HttpStream::length() const {
    curl_off_t n = -1;
    if (!easy_ || curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK) {
        return -1;
    }
    return n >= 0 ? static_cast<long long>(n) : -1;
}

// ---------------------------------------------------------------------------
// Local file (file:// addresses and folder imports)
// ---------------------------------------------------------------------------

LocalStream::LocalStream(const std::string& path, const Ref& display) : path_(path) {
    // Opening a pipe waits for its writer: a signal that ends the wait (Ctrl+C) is acted on
    // before the open is tried again.
    int fd = -1;
    int err = 0;
    run_interruptible([&] {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        err = fd < 0 ? errno : 0;
        return err != EINTR;
    });
    if (fd < 0) {
        raise_os(err, display);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        raise_os(EISDIR, display);
    }
    fd_ = fd;
    regular_ = S_ISREG(st.st_mode);
    length_ = regular_ ? static_cast<long long>(st.st_size) : -1;
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

LocalStream::~LocalStream() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

size_t LocalStream::read_block(char* out, size_t n) {
    if (fd_ < 0 || n == 0) {
        return 0;
    }
    // A pipe or device may hold back its bytes for ever: the read waits in slices, so
    // Ctrl+C is seen (a regular file never makes it wait).
    size_t total = 0;
    int err = 0;
    run_interruptible([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (total < n) {
            if (!regular_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return false;  // a trickle: look for Ctrl+C, then go on filling the block
                }
                pollfd p{fd_, POLLIN, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
                if (ready == 0 || (ready < 0 && errno == EINTR)) {
                    return false;
                }
                if (ready < 0) {
                    err = errno;
                    return true;
                }
            }
            const ssize_t r = ::read(fd_, out + total, n - total);
            if (r < 0) {
                if (errno == EINTR) {
                    return false;
                }
                err = errno;
                return true;
            }
            if (r == 0) {
                break;
            }
            total += static_cast<size_t>(r);
        }
        return true;
    });
    if (err != 0) {
        raise_os(err);
    }
    return total;
}

size_t LocalStream::read_released(char* out, size_t n, SignalPoll& poll) {
    failed_errno_ = 0;
    if (fd_ < 0 || n == 0) {
        return 0;
    }
    size_t total = 0;
    const auto until_of = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(200); };
    auto until = until_of();
    while (total < n) {
        if (!regular_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            int ready = 0;
            if (left.count() > 0) {
                pollfd p{fd_, POLLIN, 0};
                ready = ::poll(&p, 1, static_cast<int>(left.count()));
            }
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                if (poll()) {
                    break;
                }
                until = until_of();
                continue;
            }
            if (ready < 0) {
                failed_errno_ = errno;
                break;
            }
        }
        const ssize_t r = ::read(fd_, out + total, n - total);
        if (r < 0) {
            if (errno == EINTR) {
                if (poll()) {
                    break;
                }
                continue;
            }
            failed_errno_ = errno;
            break;
        }
        if (r == 0) {
            break;
        }
        total += static_cast<size_t>(r);
    }
    return total;
}

void LocalStream::raise_failure() {
    if (const int err = std::exchange(failed_errno_, 0)) {
        raise_os(err);
    }
}

bool LocalStream::failed() const { return failed_errno_ != 0; }

void LocalStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---------------------------------------------------------------------------
// Opening an address
// ---------------------------------------------------------------------------

Ref open_local(const Ref& path) {
    return to_python(std::make_unique<LocalStream>(fs_bytes(path), new_str(py_str(path))));
}

Ref open_url(const std::string& url, long long range_from) {
    const std::string scheme = scheme_of(url);
    if (scheme == "file") {
        // file://[localhost]/path, decoded as urllib decodes it.
        std::string rest = url.substr(7);
        std::string host;
        if (!rest.empty() && rest[0] != '/') {
            const auto slash = rest.find('/');
            host = rest.substr(0, slash);
            rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
        }
        if (!host.empty() && lower(host) != "localhost") {
            throw_py(url_error(new_str("file not on local host")));
        }
        Ref local = self_module("urllib.request").method("url2pathname", rest);
        Ref stream;
        if (auto failed = caught<PyError>([&] { stream = open_local(local); })) {
            if (failed->matches(PyExc_OSError)) {
                throw_py(self_module("urllib.error").method("URLError", error_value(*failed), local));
            }
            throw *failed;
        }
        return stream;
    }
    if (scheme != "http" && scheme != "https") {
        throw_py(url_error(new_str("unknown url type: " + (scheme.empty() ? url : scheme))));
    }
    auto stream = std::make_unique<HttpStream>(url, range_from);
    stream->open();
    return to_python(std::move(stream));
}

NativeSource* native_source(const Ref& stream) {
    if (response_type && is_instance(stream, *response_type)) {
        return &stream.to<HttpStream&>();
    }
    if (local_file_type && is_instance(stream, *local_file_type)) {
        return &stream.to<LocalStream&>();
    }
    return nullptr;
}

void init_net(Module& m) {
    set_attr(m, "_WAIT_S", to_python(60.0));

    py::class_<HttpStream> response(m, "_Response", "The body of one weights request, read block by block.");
    response.def("read", &NativeSource::read, py::arg("size") = -1, "Up to `size` bytes; empty at the end.")
        .def("close", &HttpStream::close, "Ends the transfer.")
        .def("readable", [](HttpStream&) { return true; })
        .def("getcode", [](HttpStream& s) { return s.status(); })
        .def_property_readonly("status", &HttpStream::status)
        .def_property_readonly("code", &HttpStream::status)
        .def_property_readonly("url", &HttpStream::effective_url)
        .def("__enter__", [](const Ref& s) { return s; })
        .def("__exit__", star_args<HttpStream&>([](auto&& s, const Tuple&, const Dict&) {
                 s.close();
                 return false;
             }));

    py::class_<LocalStream> local_file(m, "_LocalFile", "A local file read block by block.");
    local_file.def("read", &NativeSource::read, py::arg("size") = -1, "Up to `size` bytes; empty at the end.")
        .def("close", &LocalStream::close, "Closes the file.")
        .def("readable", [](LocalStream&) { return true; })
        .def("__enter__", [](const Ref& s) { return s; })
        .def("__exit__", star_args<LocalStream&>([](auto&& s, const Tuple&, const Dict&) {
                 s.close();
                 return false;
             }));

    // Kept for the process: a stream may be looked at on any thread until the very end.
    if (!response_type) {
        response_type = new Ref(response);
        local_file_type = new Ref(local_file);
    }

    m.def("_request", [](const std::string& url) { return open_url(url, 0); }, py::arg("url"),
          "Sends the weights request (GET, User-Agent 'lorsa', bounded waits) and returns the "
          "response stream; file:// addresses are read from the local disk.\n\n"
          "Raises urllib.error.HTTPError for a status outside 2xx and URLError when the address "
          "cannot be reached.");
}

}  // namespace lorsa::weights
