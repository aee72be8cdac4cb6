/*
 * Reads a text file of one record per line from its end to its start, mends broken UTF-8, parses
 * JSON into a Node tree and turns such trees into Python objects. These stages do not call one
 * another here; they share only strings and Node, so a caller joins them in that order.
 * ReverseReader needs open() before next(), which hands out complete lines from a small stack and
 * refills it one block at a time. The parser sets a flag on strings that hold lone surrogates, and
 * the conversion relies on that flag to decode them.
 */
#include "lorsa/management/history_reader.hpp"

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

namespace py = pybind11;

namespace lorsa::history {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the bytes of `s`, so it must be copied before those bytes change or go
// away.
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

ReverseReader::ReverseReader(std::string path, long long block) : path_(std::move(path)), block_(block) {}

ReverseReader::~ReverseReader() { close(); }

// Answers false with errno set when the file cannot be opened or its size cannot be found. The
// size is taken once: lines appended later are not seen by this reader.
bool ReverseReader::open() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
        // close() may overwrite errno, so the cause of the failed seek is kept across it.
        const int err = errno;
        close();
        errno = err;
        return false;
    }
    pos_ = end;
    return true;
}

// May be called repeatedly, since fd_ is set to -1. Lines already in ready_ can still be taken
// with next() afterwards.
void ReverseReader::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Reads the block before pos_ and sorts its lines into ready_; false once the start of the file is
// reached. With a block of 4 and the text "ab\ncd\nef", the first call reads "d\nef", makes "ef"
// ready and carries "d". The second reads "ab\nc", joins "c" and "d" to "cd" and carries "ab",
// which next() delivers at the end.
bool ReverseReader::fill() {
    if (pos_ <= 0) {
        return false;
    }
    // The block at the start of the file may be shorter than the others: 10 bytes with a block of
    // 4 are read as 4, 4 and 2.
    const long long step = std::min(block_, pos_);
    pos_ -= step;
    buf_.resize(static_cast<size_t>(step));
    size_t got = 0;
    while (got < buf_.size()) {
        // pread takes its own offset, so pos_ alone says where the reader stands, and a short read
        // goes on at pos_ + got.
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

    const char* data = buf_.data();
    const void* first_nl = std::memchr(data, '\n', buf_.size());
    if (first_nl == nullptr) {
        // Carried parts are stored in the order they were read, the latest part of the line first.
        // Appending them here and joining once keeps a line that spans many blocks from being
        // copied again for each block.
        carry_.push_back(buf_);  // still inside one line
        return true;
    }
    const size_t first = static_cast<const char*>(first_nl) - data;
    // Pieces after the first line break are complete lines; the last one continues
    // with what was carried from the blocks read before.
    std::vector<std::string_view> pieces;
    size_t start = first + 1;
    while (true) {
        const void* nl = std::memchr(data + start, '\n', buf_.size() - start);
        if (nl == nullptr) {
            break;
        }
        const size_t at = static_cast<const char*>(nl) - data;
        pieces.emplace_back(data + start, at - start);
        start = at + 1;
    }
    // The text after the last line break begins the line whose remainder was carried. Walking
    // carry_ backwards puts its parts into file order. When the file ends in a line break, this
    // piece is empty in the first block and is dropped below.
    std::string last(data + start, buf_.size() - start);
    for (auto it = carry_.rbegin(); it != carry_.rend(); ++it) {
        last += *it;
    }
    carry_.clear();
    // Lines go in by file order, and `last` follows them, because next() takes from the back and
    // must give the newest first. The views point into buf_, so they are copied before the next
    // fill() reuses it.
    for (std::string_view p : pieces) {
        std::string_view s = strip(p);
        if (!s.empty()) {
            ready_.emplace_back(s);
        }
    }
    std::string_view s = strip(last);
    if (!s.empty()) {
        ready_.emplace_back(s);
    }
    // What stands before the first line break is the end of a line that starts in an earlier
    // block. It may be empty, when the block begins with a line break.
    carry_.emplace_back(data, first);
    return true;
}

// Gives the next non-blank line, stripped, going towards the start of the file. False means the
// start was reached or the file is not open; a failed read throws std::system_error instead.
bool ReverseReader::next(std::string& out) {
    while (ready_.empty()) {
        if (done_ || fd_ < 0) {
            return false;
        }
        if (!fill()) {
            // No line break precedes the first line of the file, so it is still in carry_ when
            // fill() runs out. done_ makes the following call answer false.
            done_ = true;
            std::string line;
            for (auto it = carry_.rbegin(); it != carry_.rend(); ++it) {
                line += *it;
            }
            carry_.clear();
            std::string_view s = strip(line);
            if (s.empty()) {
                return false;
            }
            out.assign(s);
            return true;
        }
    }
    out = std::move(ready_.back());
    ready_.pop_back();
    return true;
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
    // Only the second byte has narrower bounds than 80 to BF. They shut out overlong forms (after
    // E0 and F0), surrogates (after ED) and code points above 10FFFF (after F4). C0, C1 and F5
    // upwards can never lead and fall to the last branch.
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
    // k counts the lead byte and the continuation bytes accepted so far. For E2 82 41 the loop
    // stops at k = 2, so two bytes are bad and 41 is looked at afresh as a character.
    bad = k;
    return 0;
}

}  // namespace

// Answers false and leaves `out` untouched when `in` is already valid, so the caller goes on with
// `in`. Otherwise `out` gets the mended copy. `in` must not point into `out`, which is rewritten
// while `in` is still being read.
bool repair_utf8(std::string_view in, std::string& out) {
    size_t i = 0;
    size_t bad = 0;
    while (i < in.size()) {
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
            // One U+FFFD stands for each maximal invalid subpart: a cut-off E2 82 gives one, while
            // the encoded surrogate ED A0 80 gives three, since ED does not accept A0 after it.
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
// JSON
// ---------------------------------------------------------------------------

long double Node::number() const {
    // Numeric value with True as 1; False and the kinds that are not numbers give 0, so a caller
    // that must tell these apart has to look at kind. A BigInt is rounded to what long double can
    // hold.
    switch (kind) {
        case Int:
            return static_cast<long double>(i);
        case BigInt:
            return std::strtold(s.c_str(), nullptr);
        case Float:
            return d;
        case True:
            return 1;
        default:
            return 0;
    }
}

// Keys and values alternate in items. The search runs to the end so that the last of several equal
// keys wins, as in a Python dict: {"a":1,"a":2} gives 2. The pointer refers into this node; null
// means no such key or no object.
const Node* Node::member(std::string_view key) const {
    if (kind != Obj) {
        return nullptr;
    }
    const Node* found = nullptr;
    for (size_t k = 0; k + 1 < items.size(); k += 2) {
        if (items[k].s == key) {
            found = &items[k + 1];
        }
    }
    return found;
}

namespace {

// Objects and arrays nested deeper than this are refused, which bounds the recursion of value(),
// object() and array().
constexpr int kMaxDepth = 10000;

// Recursive descent over the bytes from p to e, where p is the next unread one. A method that
// answers false leaves p, depth and its node half done, so the whole parse has to be given up.
struct Parser {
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
    static int hexval(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Reads four hex digits without moving p, so a caller can look ahead and still decline them.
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
    static void put_utf8(std::string& s, unsigned cp) {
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

    // Expects p on the opening quote. Unescaped bytes are copied in runs as they stand; their
    // UTF-8 is not checked here.
    bool string(Node& n) {
        ++p;  // opening quote
        n.kind = Node::Str;
        std::string& s = n.s;
        while (true) {
            const char* run = p;
            while (p < e && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
                ++p;
            }
            s.append(run, p - run);
            if (p >= e || static_cast<unsigned char>(*p) < 0x20) {
                return false;  // unterminated, or a raw control character
            }
            if (*p == '"') {
                ++p;
                return true;
            }
            ++p;  // backslash
            if (p >= e) {
                return false;
            }
            const char c = *p++;
            switch (c) {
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
                    if (!hex4(p, cp)) {
                        return false;
                    }
                    p += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF && e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        unsigned lo = 0;
                        if (hex4(p + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            p += 6;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) {
                        n.wtf8 = true;  // a lone surrogate, kept as Python keeps it
                    }
                    put_utf8(s, cp);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Takes the longest valid number and leaves the rest unread. "012" stops after 0 and "1."
    // after 1; the caller then finds a character it does not expect and refuses the text.
    bool number(Node& n) {
        const char* start = p;
        if (*p == '-') {
            ++p;
        }
        if (p < e && *p == '0') {
            ++p;
        } else if (p < e && *p >= '1' && *p <= '9') {
            while (p < e && digit(*p)) ++p;
        } else {
            return false;
        }
        bool is_float = false;
        if (p + 1 < e && *p == '.' && digit(p[1])) {
            p += 2;
            while (p < e && digit(*p)) ++p;
            is_float = true;
        }
        if (p < e && (*p == 'e' || *p == 'E')) {
            // q looks ahead so that p moves only when the exponent has a digit.
            const char* q = p + 1;
            if (q < e && (*q == '+' || *q == '-')) ++q;
            if (q < e && digit(*q)) {
                p = q;
                while (p < e && digit(*p)) ++p;
                is_float = true;
            }
        }
        if (is_float) {
            n.kind = Node::Float;
            auto r = std::from_chars(start, p, n.d);
            if (r.ec != std::errc()) {
                // Out of range: strtod gives the infinity or zero that float() gives.
                std::string text(start, p);
                n.d = std::strtod(text.c_str(), nullptr);
            }
            return true;
        }
        // Any 18 digits fit a signed 64-bit integer, so from_chars cannot overflow. Longer numbers
        // keep their text as BigInt, even the 19-digit ones that would fit.
        const size_t digits = static_cast<size_t>(p - start) - (*start == '-' ? 1 : 0);
        if (digits <= 18) {
            n.kind = Node::Int;
            std::from_chars(start, p, n.i);
        } else {
            n.kind = Node::BigInt;
            n.s.assign(start, p);
        }
        return true;
    }

    // Chooses by the first byte, so white space must be skipped beforehand. NaN, Infinity and
    // -Infinity are accepted, as Python's json module does.
    bool value(Node& n) {
        if (p >= e) {
            return false;
        }
        switch (*p) {
            case '{': return object(n);
            case '[': return array(n);
            case '"': return string(n);
            case 'n':
                n.kind = Node::Null;
                return lit("null", 4);
            case 't':
                n.kind = Node::True;
                return lit("true", 4);
            case 'f':
                n.kind = Node::False;
                return lit("false", 5);
            case 'N':
                n.kind = Node::Float;
                n.d = std::numeric_limits<double>::quiet_NaN();
                return lit("NaN", 3);
            case 'I':
                n.kind = Node::Float;
                n.d = std::numeric_limits<double>::infinity();
                return lit("Infinity", 8);
            case '-':
                if (p + 1 < e && p[1] == 'I') {
                    n.kind = Node::Float;
                    n.d = -std::numeric_limits<double>::infinity();
                    return lit("-Infinity", 9);
                }
                return number(n);
            default:
                if (digit(*p)) {
                    return number(n);
                }
                return false;
        }
    }

    bool object(Node& n) {
        if (++depth > kMaxDepth) {
            return false;
        }
        ++p;
        n.kind = Node::Obj;
        ws();
        if (p < e && *p == '}') {
            ++p;
            --depth;
            return true;
        }
        while (true) {
            if (p >= e || *p != '"') {
                return false;
            }
            // Each key is followed by its value in items. Adding an element may move the earlier
            // ones, so back() is asked for anew each time and no reference is held across an
            // addition.
            n.items.emplace_back();
            if (!string(n.items.back())) {
                return false;
            }
            ws();
            if (p >= e || *p != ':') {
                return false;
            }
            ++p;
            ws();
            n.items.emplace_back();
            if (!value(n.items.back())) {
                return false;
            }
            ws();
            if (p < e && *p == ',') {
                ++p;
                // The loop then demands a quote, so a comma before the closing brace is refused.
                ws();
                continue;
            }
            if (p < e && *p == '}') {
                ++p;
                --depth;
                return true;
            }
            return false;
        }
    }

    bool array(Node& n) {
        if (++depth > kMaxDepth) {
            return false;
        }
        ++p;
        n.kind = Node::Arr;
        ws();
        if (p < e && *p == ']') {
            ++p;
            --depth;
            return true;
        }
        while (true) {
            n.items.emplace_back();
            if (!value(n.items.back())) {
                return false;
            }
            ws();
            if (p < e && *p == ',') {
                ++p;
                ws();
                continue;
            }
            if (p < e && *p == ']') {
                ++p;
                --depth;
                return true;
            }
            return false;
        }
    }
};

}  // namespace

// True only if the text is exactly one value with optional white space around it; empty text is
// refused. `out` should be a new Node, because strings and items are appended to what it holds.
bool parse(std::string_view text, Node& out) {
    Parser ps{text.data(), text.data() + text.size()};
    ps.ws();
    if (!ps.value(out)) {
        return false;
    }
    ps.ws();
    return ps.p == ps.e;
}

// ---------------------------------------------------------------------------
// Conversion to Python objects
// ---------------------------------------------------------------------------

py::object Converter::key(const Node& n) {
    // Records tend to repeat their keys, so up to 64 are kept as ready Python strings and found by
    // a linear search. Keys with a lone surrogate bypass the store, and once it is full further
    // new keys are converted each time.
    if (!n.wtf8) {
        for (auto& [k, v] : keys_) {
            if (k == n.s) {
                return v;
            }
        }
    }
    py::object v = to_py(n);
    if (!n.wtf8 && keys_.size() < 64) {
        keys_.emplace_back(n.s, v);
    }
    return v;
}

// The GIL must be held. A failing Python call is thrown as error_already_set, and nested values
// recurse as deep as the tree.
py::object Converter::to_py(const Node& n) {
    switch (n.kind) {
        case Node::Null:
            return py::none();
        case Node::True:
            return py::bool_(true);
        case Node::False:
            return py::bool_(false);
        case Node::Int:
            return py::reinterpret_steal<py::object>(PyLong_FromLongLong(n.i));
        case Node::BigInt: {
            // Python may refuse a very long digit string with ValueError.
            PyObject* o = PyLong_FromString(n.s.c_str(), nullptr, 10);
            if (o == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(o);
        }
        case Node::Float:
            return py::reinterpret_steal<py::object>(PyFloat_FromDouble(n.d));
        case Node::Str: {
            // Plain strings are decoded strictly, so bytes that are not valid UTF-8 raise
            // UnicodeDecodeError; repair_utf8() on the text before parsing prevents that. Only
            // strings flagged by the parser let surrogates through.
            PyObject* o = PyUnicode_DecodeUTF8(n.s.data(), static_cast<Py_ssize_t>(n.s.size()),
                                               n.wtf8 ? "surrogatepass" : nullptr);
            if (o == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(o);
        }
        case Node::Arr: {
            py::list l(n.items.size());
            for (size_t k = 0; k < n.items.size(); ++k) {
                l[k] = to_py(n.items[k]);
            }
            return l;
        }
        case Node::Obj: {
            py::dict d;
            for (size_t k = 0; k + 1 < n.items.size(); k += 2) {
                py::object kk = key(n.items[k]);
                py::object vv = to_py(n.items[k + 1]);
                // A repeated key replaces the earlier value, in agreement with Node::member().
                if (PyDict_SetItem(d.ptr(), kk.ptr(), vv.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
            return d;
        }
    }
    return py::none();
}

}  // namespace lorsa::history
