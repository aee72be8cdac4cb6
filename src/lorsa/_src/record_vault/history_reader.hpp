// Reading a history file backwards, and parsing its lines straight into Python objects.
//
// The record store holds its lock while it reads, and the server's request threads read
// while the engine's threads append; so the blocks are read without the GIL, and each line
// is parsed in one pass into the dicts and lists a caller gets, sharing the short strings
// that repeat from line to line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lorsa/_native/support.hpp"
#include "lorsa/_native/text_caster.hpp"

namespace lorsa::history {

// Yields a file's non-blank lines, last line first, reading blocks from the end.
// Lines are raw bytes with ASCII white space stripped from both ends.
class ReverseReader {
public:
    ReverseReader(std::string path, long long block);
    ~ReverseReader();
    ReverseReader(const ReverseReader&) = delete;
    ReverseReader& operator=(const ReverseReader&) = delete;

    // Opens the file; false with errno set when it cannot.
    bool open();
    // Takes over a descriptor already open for reading; false with errno set on failure.
    bool adopt(int fd);
    // The next line; false at the start of the file. The view stays valid until the next
    // call. Throws std::system_error when a read fails.
    bool next(std::string_view& out);
    // The next line when it is already in memory; false when the file must be read
    // (call next() then, without the GIL).
    bool next_buffered(std::string_view& out);
    void close();
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    bool fill();  // reads the next block back; false when nothing is left

    std::string path_;
    long long block_;
    int fd_ = -1;
    long long pos_ = 0;
    bool done_ = false;
    std::string buf_;                 // the block last read
    std::vector<std::string> carry_;  // pieces of the line under construction, latest read last
    std::string joined_;              // the block's last line joined with the carried pieces
    bool joined_pending_ = false;     // joined_ still to be handed out
    // Lines of the block not yet handed out lie in buf_[first_nl_ + 1, cur_); each is
    // found from the back when asked for, so a short reading splits no more than it uses.
    size_t first_nl_ = 0;
    size_t cur_ = 0;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as Python's
// bytes.decode("utf-8", "replace") does (one replacement per maximal invalid subpart).
// Answers false (and leaves `out` alone) when the text is valid already.
bool repair_utf8(std::string_view in, std::string& out);

// Parses one line into Python objects as Python's json.loads would (NaN and Infinity
// accepted, control characters inside strings refused, repeated keys: the last value
// wins). Short strings (keys, verdicts, module names) are made once per parser and shared.
// Needs the GIL.
class PyJson {
public:
    PyJson() { seq_.reserve(64); }
    PyJson(const PyJson&) = delete;
    PyJson& operator=(const PyJson&) = delete;

    // The parsed value, or a null object when the text is not valid JSON.
    Ref parse(std::string_view text);
    // After a failed parse: whether it failed on invalid UTF-8 (repair the text first).
    bool bad_utf8() const { return bad_utf8_; }

private:
    struct Cursor;
    Ref value(Cursor& c);
    Ref object(Cursor& c);
    Ref array(Cursor& c);
    Ref string(Cursor& c);
    Ref number(Cursor& c);
    Ref shared_str(const char* p, size_t n);
    Ref shared_lookup(const char* p, size_t n, uint64_t a, uint64_t b);
    Ref decode(const char* p, size_t n, const char* errors);

    bool bad_utf8_ = false;

    static constexpr size_t kShortStr = 16;
    static constexpr size_t kSharedSlots = 61;
    struct Slot {
        uint64_t a = 0;  // the text's bytes, zero-padded to 16
        uint64_t b = 0;
        size_t len = 0;
        Ref obj;
    };
    std::vector<Slot> shared_ = std::vector<Slot>(kSharedSlots);
    // The short strings and numbers of the previous line, by their order in it.
    static constexpr size_t kSeqMax = 256;
    struct Seen {
        bool is_str = false;  // a string and a number token may have the same bytes
        size_t len = 0;
        uint64_t a = 0;  // the text's bytes, zero-padded to 16
        uint64_t b = 0;
        Ref obj;
    };
    Seen* seen_at(size_t pos);
    std::vector<Seen> seq_;
    size_t seq_pos_ = 0;
};

}  // namespace lorsa::history
