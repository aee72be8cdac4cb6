#include "lorsa/_src/record_vault/history_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>


namespace lorsa::history {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_ascii_space(s[b])) {
        ++b;
    }
    while (e > b && is_ascii_space(s[e - 1])) {
        --e;
    }
    return s.substr(b, e - b);
}

}  // namespace

// ---------------------------------------------------------------------------
// ReverseReader
// ---------------------------------------------------------------------------

namespace {
// One block buffer per thread, lent to the reader alive on it: a fresh 64 KiB buffer per
// reading would cost page faults on every history view.
thread_local std::string t_spare_block;
}  // namespace

ReverseReader::ReverseReader(std::string path, long long block) : path_(std::move(path)), block_(block) {
    buf_.swap(t_spare_block);
}

ReverseReader::~ReverseReader() {
    close();
    if (buf_.capacity() > t_spare_block.capacity() && buf_.capacity() <= (1u << 20)) {
        buf_.swap(t_spare_block);
    }
}

bool ReverseReader::open() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    return adopt(fd);
}

bool ReverseReader::adopt(int fd) {
    fd_ = fd;
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
        const int err = errno;
        close();
        errno = err;
        return false;
    }
    pos_ = end;
    return true;
}

void ReverseReader::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool ReverseReader::fill() {
    if (pos_ <= 0) {
        return false;
    }
    const long long step = std::min(block_, pos_);
    pos_ -= step;
    buf_.resize(static_cast<size_t>(step));
    size_t got = 0;
    while (got < buf_.size()) {
        const ssize_t n = ::pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(pos_ + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), path_);
        }
        if (n == 0) {
            break;  // the file shrank under us: take what is there
        }
        got += static_cast<size_t>(n);
    }
    buf_.resize(got);
    first_nl_ = cur_ = 0;

    const char* data = buf_.data();
    const void* first = std::memchr(data, '\n', buf_.size());
    if (first == nullptr) {
        carry_.push_back(buf_);  // still inside one line
        return true;
    }
    first_nl_ = static_cast<size_t>(static_cast<const char*>(first) - data);
    const size_t last_nl = static_cast<size_t>(static_cast<const char*>(memrchr(data, '\n', buf_.size())) - data);
    // The piece after the block's last line break ends a line that began here and
    // continues with what was carried from the blocks read before.
    joined_.assign(data + last_nl + 1, buf_.size() - last_nl - 1);
    for (auto it = carry_.rbegin(); it != carry_.rend(); ++it) {
        joined_ += *it;
    }
    joined_pending_ = true;
    carry_.clear();
    carry_.emplace_back(data, first_nl_);  // the piece before the first break is not whole yet
    cur_ = last_nl;
    return true;
}

bool ReverseReader::next_buffered(std::string_view& out) {
    if (joined_pending_) {
        joined_pending_ = false;
        std::string_view s = strip(joined_);
        if (!s.empty()) {
            out = s;
            return true;
        }
    }
    while (cur_ > first_nl_) {
        const char* data = buf_.data();
        const size_t from = first_nl_ + 1;
        const void* nl = cur_ > from ? memrchr(data + from, '\n', cur_ - from) : nullptr;
        const size_t start = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : from;
        std::string_view piece(data + start, cur_ - start);
        cur_ = nl ? start - 1 : first_nl_;
        std::string_view s = strip(piece);
        if (!s.empty()) {
            out = s;
            return true;
        }
    }
    return false;
}

bool ReverseReader::next(std::string_view& out) {
    while (true) {
        if (next_buffered(out)) {
            return true;
        }
        if (done_ || fd_ < 0) {
            return false;
        }
        if (!fill()) {
            done_ = true;
            joined_.clear();
            for (auto it = carry_.rbegin(); it != carry_.rend(); ++it) {
                joined_ += *it;
            }
            carry_.clear();
            std::string_view s = strip(joined_);
            if (s.empty()) {
                return false;
            }
            out = s;
            return true;
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8 repair
// ---------------------------------------------------------------------------

namespace {

// Length of the valid sequence at s[i], or 0 with `bad` = bytes of the maximal invalid
// subpart (at least 1).
size_t utf8_seq(std::string_view s, size_t i, size_t& bad) {
    const auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = u(i);
    if (c < 0x80) {
        return 1;
    }
    size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) {
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        bad = 1;
        return 0;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) {
            break;
        }
        const unsigned char b = u(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (b < l || b > h) {
            break;
        }
    }
    if (k > need) {
        return need + 1;
    }
    bad = k;
    return 0;
}

}  // namespace

bool repair_utf8(std::string_view in, std::string& out) {
    size_t i = 0;
    size_t bad = 0;
    // Most of a history line is ASCII: skip it eight bytes at a time.
    while (i + 8 <= in.size()) {
        uint64_t w;
        std::memcpy(&w, in.data() + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) {
            break;
        }
        i += 8;
    }
    while (i < in.size()) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t n = utf8_seq(in, i, bad);
        if (n == 0) {
            break;
        }
        i += n;
    }
    if (i >= in.size()) {
        return false;
    }
    out.assign(in.substr(0, i));
    while (i < in.size()) {
        const size_t n = utf8_seq(in, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// JSON into Python objects
// ---------------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 1000;  // deeper nesting is refused, as Python refuses it

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a JSON string: the quote, the backslash and controls.
struct StopTable {
    bool stop[256] = {};
    constexpr StopTable() {
        for (int k = 0; k < 0x20; ++k) stop[k] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StopTable kStop;

// Up to 16 bytes as two zero-padded words, for cheap comparison of short texts.
inline void load16(const char* p, size_t n, uint64_t& a, uint64_t& b) {
    a = 0;
    b = 0;
    if (n >= 8) {
        std::memcpy(&a, p, 8);
        if (n == 16) {
            std::memcpy(&b, p + 8, 8);
        } else {
            for (size_t k = 8; k < n; ++k) b |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * (k - 8));
        }
    } else {
        for (size_t k = 0; k < n; ++k) a |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    }
}

inline const char* scan_plain(const char* p, const char* e) {
    while (p < e && !kStop.stop[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}


}  // namespace

struct PyJson::Cursor {
    const char* p;
    const char* e;
    int depth = 0;

    void ws() {
        while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
            ++p;
        }
    }
    bool lit(const char* word, size_t n) {
        if (static_cast<size_t>(e - p) < n || std::memcmp(p, word, n) != 0) {
            return false;
        }
        p += n;
        return true;
    }
    bool hex4(const char* at, unsigned& out) const {
        if (e - at < 4) {
            return false;
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = hexval(at[k]);
            if (v < 0) {
                return false;
            }
            out = out * 16 + static_cast<unsigned>(v);
        }
        return true;
    }

    // At the opening bracket of a container that ends with `close`: steps in, false when
    // nested too deep; `empty` when it closes at once (and is then stepped out of).
    bool enter(char close, bool& empty) {
        if (++depth > kMaxDepth) {
            return false;
        }
        ++p;
        ws();
        empty = p < e && *p == close;
        if (empty) {
            ++p;
            --depth;
        }
        return true;
    }

    enum class Step { Next, Closed, Bad };
    // After an item of a container that ends with `close`: a comma asks for the next item,
    // the closing bracket ends the container; anything else is malformed.
    Step after_item(char close) {
        ws();
        if (p < e && *p == ',') {
            ++p;
            ws();
            return Step::Next;
        }
        if (p < e && *p == close) {
            ++p;
            --depth;
            return Step::Closed;
        }
        return Step::Bad;
    }
};

Ref PyJson::decode(const char* p, size_t n, const char* errors) {
    const std::string_view text(p, n);
    Ref o;
    if (auto bad = caught<PyError>([&] {
            o = errors == nullptr ? Ref(new_str(text)) : new_bytes(text).method("decode", "utf-8", errors);
        })) {
        if (!bad->matches(PyExc_UnicodeDecodeError)) {
            throw std::move(*bad);
        }
        // Invalid UTF-8 in the line: the caller repairs the line and parses again.
        bad_utf8_ = true;
        return Ref();
    }
    return o;
}

Ref PyJson::shared_str(const char* p, size_t n) {
    // Records of one history share their layout: the short string at this position of
    // the line is most likely the one the previous line had there.
    uint64_t a = 0;
    uint64_t b = 0;
    load16(p, n, a, b);
    Seen* guess = seen_at(seq_pos_++);
    if (guess != nullptr && guess->obj && guess->is_str && guess->len == n && guess->a == a && guess->b == b) {
        return guess->obj;
    }
    Ref o = shared_lookup(p, n, a, b);
    if (o && guess != nullptr) {
        *guess = Seen{true, n, a, b, o};
    }
    return o;
}

PyJson::Seen* PyJson::seen_at(size_t pos) {
    if (pos >= kSeqMax) {
        return nullptr;
    }
    if (pos >= seq_.size()) {
        seq_.resize(pos + 1);
    }
    return &seq_[pos];
}

Ref PyJson::shared_lookup(const char* p, size_t n, uint64_t a, uint64_t b) {
    const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (n * 0x165667B19E3779F9ull);
    size_t at = static_cast<size_t>((h >> 32) % kSharedSlots);
    Slot* victim = nullptr;
    for (int probe = 0; probe < 4; ++probe, at = (at + 1) % kSharedSlots) {
        Slot& slot = shared_[at];
        if (!slot.obj) {
            victim = &slot;
            break;
        }
        if (slot.a == a && slot.b == b && slot.len == n) {
            return slot.obj;
        }
    }
    Ref o = decode(p, n, nullptr);
    if (!o) {
        return o;
    }
    if (victim == nullptr) {
        victim = &shared_[static_cast<size_t>((h >> 32) % kSharedSlots)];
    }
    victim->a = a;
    victim->b = b;
    victim->len = n;
    victim->obj = o;
    return o;
}

Ref PyJson::string(Cursor& c) {
    ++c.p;  // opening quote
    const char* run = c.p;
    c.p = scan_plain(c.p, c.e);
    if (c.p < c.e && *c.p == '"') {  // no escapes: straight from the line
        const size_t n = static_cast<size_t>(c.p - run);
        ++c.p;
        if (n <= kShortStr) {
            return shared_str(run, n);
        }
        ++seq_pos_;  // every string takes a position, so that one layout lines up
        return decode(run, n, nullptr);
    }
    ++seq_pos_;
    std::string s(run, c.p);
    bool surrogates = false;
    while (true) {
        const char* r = c.p;
        c.p = scan_plain(c.p, c.e);
        s.append(r, c.p - r);
        if (c.p >= c.e || static_cast<unsigned char>(*c.p) < 0x20) {
            return Ref();  // unterminated, or a raw control character
        }
        if (*c.p == '"') {
            ++c.p;
            break;
        }
        ++c.p;  // backslash
        if (c.p >= c.e) {
            return Ref();
        }
        const char ch = *c.p++;
        switch (ch) {
            case '"': s += '"'; break;
            case '\\': s += '\\'; break;
            case '/': s += '/'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!c.hex4(c.p, cp)) {
                    return Ref();
                }
                c.p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && c.e - c.p >= 6 && c.p[0] == '\\' && c.p[1] == 'u') {
                    unsigned lo = 0;
                    if (c.hex4(c.p + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        c.p += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    surrogates = true;  // a lone surrogate, kept as Python keeps it
                }
                put_utf8(s, cp);
                break;
            }
            default:
                return Ref();
        }
    }
    return decode(s.data(), s.size(), surrogates ? "surrogatepass" : nullptr);
}

Ref PyJson::number(Cursor& c) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* start = c.p;
    const bool neg = *c.p == '-';
    if (neg) {
        ++c.p;
    }
    // The digits are gathered while they are checked: most numbers of a history are short
    // decimals that need nothing more.
    uint64_t m = 0;
    int sig = 0;  // significant digits gathered into m
    if (c.p < c.e && *c.p == '0') {
        ++c.p;
    } else if (c.p < c.e && *c.p >= '1' && *c.p <= '9') {
        while (c.p < c.e && is_digit(*c.p)) {
            m = m * 10 + static_cast<uint64_t>(*c.p - '0');
            ++sig;
            ++c.p;
        }
    } else {
        return Ref();
    }
    const int int_digits = sig;
    bool is_float = false;
    int frac = 0;
    if (c.p + 1 < c.e && *c.p == '.' && is_digit(c.p[1])) {
        ++c.p;
        while (c.p < c.e && is_digit(*c.p)) {
            if (sig < 19) {
                m = m * 10 + static_cast<uint64_t>(*c.p - '0');
                if (m != 0) {
                    ++sig;
                }
            } else {
                sig = 99;  // too many digits for the short path
            }
            ++frac;
            ++c.p;
        }
        is_float = true;
    }
    bool has_exp = false;
    if (c.p < c.e && (*c.p == 'e' || *c.p == 'E')) {
        const char* q = c.p + 1;
        if (q < c.e && (*q == '+' || *q == '-')) ++q;
        if (q < c.e && is_digit(*q)) {
            c.p = q;
            while (c.p < c.e && is_digit(*c.p)) ++c.p;
            is_float = true;
            has_exp = true;
        }
    }
    if (is_float) {
        // A setting or constant repeated on every line (a threshold, a reference colour)
        // is the same float object as on the line before. Every float takes a position,
        // so that the positions of one layout line up from line to line.
        const size_t len = static_cast<size_t>(c.p - start);
        Seen* guess = seen_at(seq_pos_++);
        uint64_t wa = 0;
        uint64_t wb = 0;
        if (len > kShortStr) {
            guess = nullptr;
        } else if (guess != nullptr) {
            load16(start, len, wa, wb);
            if (guess->obj && !guess->is_str && guess->len == len && guess->a == wa && guess->b == wb) {
                return guess->obj;
            }
        }
        double d = 0.0;
        // An exact integer over an exact power of ten: one division rounds correctly.
        if (!has_exp && sig <= 15 && frac <= 22) {
            d = static_cast<double>(m) / kPow10[frac];
            Ref f = to_python(neg ? -d : d);
            if (guess != nullptr) {
                *guess = Seen{false, len, wa, wb, f};
            }
            return f;
        }
        auto r = std::from_chars(start, c.p, d);
        if (r.ec != std::errc()) {
            // Out of range: strtod gives the infinity or zero that float() gives.
            std::string text(start, c.p);
            d = std::strtod(text.c_str(), nullptr);
        }
        return to_python(d);
    }
    if (int_digits <= 18) {
        const long long v = static_cast<long long>(m);
        return to_python(neg ? -v : v);
    }
    std::string text(start, c.p);
    Ref big;
    if (auto refused = caught<PyError>([&] { big = import_module("builtins").getattr("int")(new_str(text)); })) {
        if (!refused->matches(PyExc_ValueError)) {
            throw std::move(*refused);
        }
        return Ref();  // past the interpreter's digit limit: json.loads refuses it too
    }
    return big;
}

Ref PyJson::value(Cursor& c) {
    if (c.p >= c.e) {
        return Ref();
    }
    switch (*c.p) {
        case '{': return object(c);
        case '[': return array(c);
        case '"': return string(c);
        case 'n': return c.lit("null", 4) ? none() : Ref();
        case 't': return c.lit("true", 4) ? to_python(true) : Ref();
        case 'f': return c.lit("false", 5) ? to_python(false) : Ref();
        case 'N':
            return c.lit("NaN", 3) ? to_python(std::numeric_limits<double>::quiet_NaN()) : Ref();
        case 'I':
            return c.lit("Infinity", 8) ? to_python(std::numeric_limits<double>::infinity())
                                        : Ref();
        case '-':
            if (c.p + 1 < c.e && c.p[1] == 'I') {
                return c.lit("-Infinity", 9) ? to_python(-std::numeric_limits<double>::infinity())
                                             : Ref();
            }
            return number(c);
        default:
            return is_digit(*c.p) ? number(c) : Ref();
    }
}

Ref PyJson::object(Cursor& c) {
    bool empty = false;
    if (!c.enter('}', empty)) {
        return Ref();
    }
    if (empty) {
        return new_dict();
    }
    const Dict d = new_dict();
    while (true) {
        if (c.p >= c.e || *c.p != '"') {
            return Ref();
        }
        Ref k = string(c);
        if (!k) {
            return Ref();
        }
        c.ws();
        if (c.p >= c.e || *c.p != ':') {
            return Ref();
        }
        ++c.p;
        c.ws();
        Ref v = value(c);
        if (!v) {
            return Ref();
        }
        d.set_item(k, v);
        const Cursor::Step step = c.after_item('}');
        if (step == Cursor::Step::Closed) {
            return d;
        }
        if (step == Cursor::Step::Bad) {
            return Ref();
        }
    }
}

Ref PyJson::array(Cursor& c) {
    bool empty = false;
    if (!c.enter(']', empty)) {
        return Ref();
    }
    List l = new_list();
    if (empty) {
        return l;
    }
    while (true) {
        Ref v = value(c);
        if (!v) {
            return Ref();
        }
        l.append(v);
        const Cursor::Step step = c.after_item(']');
        if (step == Cursor::Step::Closed) {
            return l;
        }
        if (step == Cursor::Step::Bad) {
            return Ref();
        }
    }
}

Ref PyJson::parse(std::string_view text) {
    bad_utf8_ = false;
    seq_pos_ = 0;
    Cursor c{text.data(), text.data() + text.size()};
    c.ws();
    Ref v = value(c);
    if (!v) {
        return v;
    }
    c.ws();
    return c.p == c.e ? v : Ref();
}

}  // namespace lorsa::history
