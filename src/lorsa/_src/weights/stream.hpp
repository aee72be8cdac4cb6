// Private header of the weights manager: the byte streams its transfers read from.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "lorsa/_native/sha256.hpp"
#include "lorsa/_src/weights/impl.hpp"

namespace lorsa::weights {

// A source the transfers can read natively, without a Python call per block.
class NativeSource {
public:
    virtual ~NativeSource() = default;
    // Up to n bytes into out (fewer only at the end); 0 at the end. Called with the GIL held;
    // releases it while waiting. Raises the source's Python error.
    virtual size_t read_block(char* out, size_t n) = 0;
    // The same, called WITHOUT the GIL by a copy loop that keeps it released: waits in
    // slices and asks `poll` between them (Ctrl+C, the exit drain), answering what it has
    // once poll says stop. A failure is kept for raise_failure().
    virtual size_t read_released(char* out, size_t n, SignalPoll& poll) = 0;
    // With the GIL: raises what read_released kept (nothing when it kept nothing).
    virtual void raise_failure() = 0;
    // Whether read_released kept a failure (no GIL needed).
    virtual bool failed() const = 0;
    virtual void close() = 0;
    // The bytes the source says it will deliver (a reply's length, a file's size), or -1.
    virtual long long length() const = 0;
    // A file object's read(size), through read_block: all that is left when size is None or
    // negative.
    Bytes read(const Ref& size);
};

// The body of one HTTP(S) weights request.
class HttpStream : public NativeSource {
public:
    HttpStream(std::string url, long long range_from);
    ~HttpStream() override;
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // Waits for the head of the final reply; HTTPError outside 2xx, URLError when unreachable.
    void open();
    long status() const { return status_; }
    std::string effective_url() const;

    size_t read_block(char* out, size_t n) override;
    size_t read_released(char* out, size_t n, SignalPoll& poll) override;
    void raise_failure() override;
    bool failed() const override;
    void close() override;
    long long length() const override;

private:
    static size_t on_write(char* p, size_t sz, size_t n, void* ud);
    static size_t on_header(char* p, size_t sz, size_t n, void* ud);
    size_t buffered() const { return buf_.size() - pos_; }
    // Drives the transfer for up to slice_ms (GIL released); true once the wanted state is reached.
    bool pump(size_t want, bool headers_only, int slice_ms);
    void check_done();
    bool ready(size_t want, bool headers_only) const;
    size_t take(char* out, size_t n);
    bool connected() const;
    std::string curl_text() const;
    [[noreturn]] void raise_http_error();
    [[noreturn]] void raise_open_error();
    [[noreturn]] void raise_body_error();
    void release();

    std::string url_;
    std::string range_;
    // Bytes (head or body) last arrived at; a wait longer than wait_ ends the transfer.
    std::chrono::steady_clock::time_point last_activity_;
    std::chrono::milliseconds wait_{60000};
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    std::string buf_;  // bytes received while no reader was waiting
    size_t pos_ = 0;
    char* target_ = nullptr;  // the block a reader is waiting to fill
    size_t target_cap_ = 0;
    size_t target_fill_ = 0;
    bool paused_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    bool failed_ = false;  // kept by read_released
    template <class Wait>
    size_t fill(char* out, size_t n, Wait&& wait);
    bool headers_done_ = false;
    bool block_location_ = false;
    long status_ = 0;
    std::string reason_;
    std::string header_text_;
    char errbuf_[CURL_ERROR_SIZE];
};

// A local file opened for reading.
class LocalStream : public NativeSource {
public:
    LocalStream(const std::string& path, const Ref& display);
    ~LocalStream() override;
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;

    size_t read_block(char* out, size_t n) override;
    size_t read_released(char* out, size_t n, SignalPoll& poll) override;
    void raise_failure() override;
    bool failed() const override;
    void close() override;
    long long length() const override { return length_; }

private:
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    int failed_errno_ = 0;  // kept by read_released
    long long length_ = -1;
};

// The scheme of an address before "://", lower-cased; empty when it has none.
std::string scheme_of(const std::string& url);

// The weights request for `url` (a Range from `range_from` when above 0): the stream object.
Ref open_url(const std::string& url, long long range_from);
// A local file as a stream object.
Ref open_local(const Ref& path);
// The native view of a stream object made here, or nullptr for any other stream.
NativeSource* native_source(const Ref& stream);

// An opener (no arguments) that sends the weights request for `url`: `lorsa.weights._request`.
Ref url_opener(const std::string& url);

using lorsa::files::Sha256;

void init_net(Module& m);

}  // namespace lorsa::weights
