// The line server's reader of trigger requests, and the writer of its replies. A trigger
// source fires hundreds of times a second on a kept-alive connection; read and taken apart
// by the standard library, each request held the interpreter for longer than the inspection
// lanes and the sinks could wait behind it. Here the request is read and split without the
// GIL, in one step: the request line, the header lines and the body come back together, and
// the server answers the trigger as it answers any request. Whatever is not a plain trigger
// request is left for the standard library's reader, which then takes the bytes already read
// from here first.
#include "lorsa/_native/support.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace lorsa;

namespace {

constexpr std::string_view kTriggerLine = "POST /runtime/trigger HTTP/1.1";
// A plain trigger's head is small; a longer one is read by the standard library's reader.
constexpr std::size_t kMaxHead = 16 << 10;
// Header lines of a plain head: fewer than the standard library's reader refuses (100 lines
// with the empty line that ends the head).
constexpr std::size_t kMaxHeaders = 99;
// How long one wait for bytes lasts before the deadline is looked at again.
constexpr int kSliceMs = 500;

bool is_name_char(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != ':'; }

bool equals_lower(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// What a plain trigger request holds.
struct Plain {
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::size_t head_end = 0;  // the bytes of the request line and head, with the empty line
    std::size_t body_len = 0;
};

// Whether buf holds the whole head of a plain trigger request: the trigger's request line,
// header lines of a name and a value of printable ASCII (tabs allowed), exactly one Host, at
// most one Origin and one Content-Length (digits only, at most `max_body`), no
// Transfer-Encoding, no Expect and no Connection other than keep-alive. `whole` is false when
// the head has not ended yet (and may still be plain).
bool plain_head(std::string_view buf, std::size_t max_body, Plain& out, bool& whole) {
    whole = false;
    const std::size_t end = buf.find("\r\n\r\n");
    const std::string_view seen = buf.substr(0, end == std::string_view::npos ? buf.size() : end + 2);
    // The request line, as far as it has come.
    const std::size_t first = seen.find("\r\n");
    const std::string_view line = seen.substr(0, first == std::string_view::npos ? seen.size() : first);
    if (first == std::string_view::npos) return kTriggerLine.substr(0, line.size()) == line && end == std::string_view::npos;
    if (line != kTriggerLine) return false;
    if (end == std::string_view::npos) {
        // Not ended: plain so far if no bare line break or byte outside printable ASCII came.
        for (unsigned char c : buf) {
            if (c != '\r' && c != '\n' && c != '\t' && (c < 0x20 || c > 0x7E)) return false;
        }
        return true;
    }
    out.headers.clear();
    int hosts = 0, origins = 0, lengths = 0;
    std::string_view length_text;
    std::size_t at = first + 2;
    while (at < seen.size()) {
        const std::size_t eol = seen.find("\r\n", at);
        const std::string_view h = seen.substr(at, eol - at);
        at = eol + 2;
        if (out.headers.size() >= kMaxHeaders) return false;
        const std::size_t colon = h.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        for (std::size_t i = 0; i < colon; ++i) {
            if (!is_name_char(static_cast<unsigned char>(h[i]))) return false;
        }
        for (std::size_t i = colon + 1; i < h.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(h[i]);
            if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
        }
        const std::string_view name = h.substr(0, colon);
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (equals_lower(name, "host")) {
            ++hosts;
        } else if (equals_lower(name, "origin")) {
            ++origins;
        } else if (equals_lower(name, "content-length")) {
            ++lengths;
            length_text = value;
        } else if (equals_lower(name, "transfer-encoding") || equals_lower(name, "expect")) {
            return false;
        } else if (equals_lower(name, "connection") && !equals_lower(value, "keep-alive")) {
            return false;
        }
        out.headers.emplace_back(name, value);
    }
    if (hosts != 1 || origins > 1 || lengths > 1) return false;
    std::size_t n = 0;
    if (lengths == 1) {
        if (length_text.empty() || length_text.size() > 9) return false;
        for (char c : length_text) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
    }
    if (n > max_body) return false;
    out.head_end = end + 4;
    out.body_len = n;
    whole = true;
    return true;
}

class Door {
public:
    explicit Door(int fd) : fd_(fd) {}

    // Reads the connection's next request within `timeout_s` seconds, without the GIL. Answers
    // ("trigger", [(name, value), ...], body) for a plain trigger request, taken from the
    // connection; ("eof", None, None) when the client closed the connection between requests;
    // ("other", None, None) for anything else (another request, a head that is not plain, the
    // time running out, a failed read): the bytes read stay here for take().
    Tuple next(double timeout_s, long long max_body) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::isfinite(timeout_s) ? std::max(0.0, timeout_s) : 0.0));
        const std::size_t limit = static_cast<std::size_t>(std::max(0LL, max_body));
        Plain p;
        Got got = Got::other;
        {
            GilRelease nogil;
            got = read_request(deadline, limit, p);
        }
        if (got == Got::eof) return tuple_of("eof", none(), none());
        if (got == Got::other) return tuple_of("other", none(), none());
        List headers = new_list();
        for (const auto& [name, value] : p.headers) headers.append(tuple_of(new_str(name), new_str(value)));
        Bytes body = new_bytes(std::string_view(buf_).substr(p.head_end, p.body_len));
        buf_.erase(0, p.head_end + p.body_len);
        return tuple_of("trigger", headers, body);
    }

    // Up to `n` of the bytes read and not yet taken (b"" when none are left).
    Bytes take(long long n) {
        const std::size_t k = std::min(buf_.size(), static_cast<std::size_t>(std::max(0LL, n)));
        Bytes out = new_bytes(std::string_view(buf_).substr(0, k));
        buf_.erase(0, k);
        return out;
    }

    bool pending() const { return !buf_.empty(); }

    // As much of `data` as the connection takes at once, keeping the GIL (a reply fits the
    // socket's buffer): the number of bytes sent, or -1 when it would have to wait or failed
    // (the socket's own send then waits or raises).
    long long send(const Bytes& data) { return send_now(fd_, data.view()); }

private:
    enum class Got { trigger, eof, other };

    template <class Deadline>
    Got read_request(Deadline deadline, std::size_t limit, Plain& p) {
        for (;;) {
            bool whole = false;
            if (!plain_head(buf_, limit, p, whole)) return Got::other;
            if (whole && buf_.size() >= p.head_end + p.body_len) return Got::trigger;
            if (!whole && buf_.size() > kMaxHead) return Got::other;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Got::other;
            pollfd pfd{fd_, POLLIN, 0};
            const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
            if (r < 0 && errno != EINTR) return Got::other;
            if (r <= 0) continue;
            char chunk[8192];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                buf_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return buf_.empty() ? Got::eof : Got::other;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return Got::other;  // the standard library's reader meets the error itself
            }
        }
    }

    const int fd_;
    std::string buf_;  // read from the connection and not yet taken
};

}  // namespace

PYBIND11_MODULE(_door, m) {
    m.doc() = "The line server's reader of plain trigger requests";
    py::class_<Door>(m, "Door", "Reads the requests of one connection (its socket's file descriptor).")
        .def(py::init<int>(), py::arg("fd"))
        .def("next", &Door::next, py::arg("timeout"), py::arg("max_body"),
             "Reads the next request within `timeout` seconds without the GIL: ('trigger', [(name, value),\n"
             "...], body) for a plain POST /runtime/trigger HTTP/1.1 request whose body is at most `max_body`\n"
             "bytes, ('eof', None, None) when the client closed the connection between requests, else\n"
             "('other', None, None) with the bytes read kept for take().")
        .def("take", &Door::take, py::arg("n"), "Up to `n` of the bytes read and not yet taken (b'' when none).")
        .def("pending", &Door::pending, "Whether bytes read are waiting to be taken.")
        .def("send", &Door::send, py::arg("data"),
             "Sends what the connection takes at once, keeping the GIL: the bytes sent, or -1 when it would\n"
             "have to wait or failed.");
}
