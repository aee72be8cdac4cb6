// Reading a history file backwards and parsing its lines without the GIL.
//
// The record store holds its lock while it reads, and the server's request threads read
// while the engine's threads append; so the reading and the JSON parsing run in plain C++
// into a small tree, and only the records that are returned become Python objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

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
    // The next line into `out`; false at the start of the file. Throws std::system_error
    // when a read fails.
    bool next(std::string& out);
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
    std::vector<std::string> ready_;  // complete lines of the block, to be handed out from the back
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as Python's
// bytes.decode("utf-8", "replace") does (one replacement per maximal invalid subpart).
// Answers false (and leaves `out` alone) when the text is valid already.
bool repair_utf8(std::string_view in, std::string& out);

// One parsed JSON value. Objects keep their members in order as alternating key and
// value nodes; strings are UTF-8, with lone surrogates in their 3-byte form (`wtf8`).
struct Node {
    enum Kind : uint8_t { Null, False, True, Int, BigInt, Float, Str, Arr, Obj };
    Kind kind = Null;
    bool wtf8 = false;
    int64_t i = 0;
    double d = 0.0;
    std::string s;  // Str text, BigInt digits
    std::vector<Node> items;

    bool is_number() const { return kind == Int || kind == BigInt || kind == Float || kind == True || kind == False; }
    long double number() const;
    // The value of member `key` of an object, or nullptr (the last one when repeated).
    const Node* member(std::string_view key) const;
};

// Parses one line as Python's json.loads would (NaN and Infinity accepted, control
// characters in strings refused). False when the text is not valid JSON.
bool parse(std::string_view text, Node& out);

// The Python object of a parsed value. Needs the GIL. `keys` caches member names.
class Converter {
public:
    pybind11::object to_py(const Node& n);

private:
    pybind11::object key(const Node& n);
    std::vector<std::pair<std::string, pybind11::object>> keys_;
};

}  // namespace lorsa::history
