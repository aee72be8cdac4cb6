// The one HTTP request of `lorsa io trigger`, through libcurl. It sits in a module of its own
// so that the command tree loads without libcurl: only a trigger pays for loading it.
//
// The whole request (connect, send, every byte of the reply) is held to one time-out, and
// the reply is read up to a limit: a server that trickles its reply or sends a huge one
// ends the command in time instead of holding it or filling the memory.
#include "lorsa/_native/support.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

using namespace lorsa;

namespace {

struct Transfer {
    std::string body;
    size_t limit = 0;
    bool too_large = false;
    bool connected = false;
    SignalPoll interrupt;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > t->limit) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// Called once the connection is up, right before the request goes out: from here on a
// failure is the server's reply going wrong, not the server being out of reach.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// Called about once a second while waiting, more often while data flows: Ctrl+C ends
// the wait. The interrupt's error stays set for the caller to raise.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->interrupt() ? 1 : 0;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

Dict post(const std::string& url, const Bytes& body, const std::string& content_type, double timeout_s,
              long long limit) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!std::isfinite(timeout_s) || timeout_s <= 0) raise(PyExc_ValueError, "post: the time-out must be above 0");
    const std::string payload(body.view());
    // Past about 24 days every time-out means "wait long": curl takes milliseconds in a long.
    const long timeout_ms = static_cast<long>(std::clamp(std::ceil(timeout_s * 1000.0), 1.0, 2147483647.0));

    Easy easy;
    if (!easy.h) throw std::bad_alloc();
    Transfer t;
    t.limit = static_cast<size_t>(std::max(0LL, limit));
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string type_header = "Content-Type: " + content_type;
    easy.headers = curl_slist_append(easy.headers, type_header.c_str());
    // No "100-continue" round trip before the body.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "lorsa");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A reply that announces its size is refused before any of it is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc;
    long status = 0;
    long os_errno = 0;
    {
        GilRelease nogil;
        rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    }
    if (t.interrupt.raised()) throw PyError();

    const char* kind = "";
    if (rc == CURLE_WRITE_ERROR && t.too_large) rc = CURLE_FILESIZE_EXCEEDED;
    if (rc == CURLE_OK) {
        kind = "";
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
        kind = "too_large";
    } else if (!t.connected) {
        kind = "unreachable";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        kind = "timeout";
    } else if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
        kind = "cut";
    } else {
        kind = "failed";
    }
    // A refused connection is said as the system says it ("Connection refused"), which is
    // what the operator looks for; curl's own words hide it.
    std::string reason = rc == CURLE_COULDNT_CONNECT && os_errno != 0 ? std::strerror(static_cast<int>(os_errno))
                         : errbuf[0]                                 ? errbuf
                                                                     : curl_easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();

    Dict result = new_dict();
    result.set_item("status", status > 0 ? to_python(status) : none());
    result.set_item("body", new_bytes(t.body));
    result.set_item("error", new_str(kind));
    result.set_item("reason", new_str(rc == CURLE_OK ? std::string() : reason));
    return result;
}

}  // namespace

PYBIND11_MODULE(_cmd_http, m) {
    m.doc() = "The bounded HTTP request of `lorsa io trigger`";
    m.def("post", &post, py::arg("url"), py::arg("body"), py::arg("content_type"), py::arg("timeout"),
          py::arg("limit"),
          "POSTs `body` to `url` (http or https; redirects followed), the whole request held to `timeout`\n"
          "seconds and the reply read up to `limit` bytes. Answers a dict: `status` (the reply's HTTP status,\n"
          "None without one), `body` (bytes), `error` ('' on a whole reply; 'unreachable', 'timeout', 'cut',\n"
          "'too_large' or 'failed') and `reason` (the client's words for the failure). Raises ValueError for\n"
          "a time-out that is not above 0, and KeyboardInterrupt on Ctrl+C.");
}
