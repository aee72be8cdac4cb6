// Pixel-format conversion of GenTL image components to 8-bit BGR.
//
// Format names are parsed with Python's `re` (the module's live `_PACK_RE`), the pixel
// work runs in C++ with the GIL released: packed payloads are unpacked, shifted and
// narrowed in one pass (straight into the BGR result for mono), 8-bit payloads are
// converted in place, and every result is a fresh numpy array.
#include "lorsa/_src/gentl_grabber/pixels.hpp"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "lorsa/_native/bases.hpp"
#include "lorsa/_native/crew.hpp"
#include "lorsa/_native/ndarray.hpp"

namespace lorsa {

namespace {

constexpr const char* kModule = "lorsa.io.camera.gentl_grabber";

// ---------------------------------------------------------------------------
// Format names
// ---------------------------------------------------------------------------

struct Packing {
    std::string mode;  // "none", "lsb" or "gvsp"
    long long bits = 0;  // held to 64 bits: only 10 and 12 unpack, and a shift stops at 8
    std::string bits_text = "0";  // the exact depth, however many digits the name has
};

constexpr const char* kPackPattern = R"((\d+)(p|Packed)$)";

Ref module_attr(const char* name) { return attr_of(self_module(kModule), name); }

std::string head_of(const std::string& fmt) {
    const auto us = fmt.find('_');
    return us == std::string::npos ? fmt : fmt.substr(0, us);
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The readings of a format name: packing, and the family (base name).
struct Names {
    Packing pk;
    std::string family;
};

// Names parsed with the live `_PACK_RE`. Plain ASCII names under the stock pattern are
// parsed here directly (the same match: Python's \d is [0-9] on ASCII), which keeps
// the per-frame cost small; anything else goes through the pattern itself.
Names parse_names(const std::string& fmt, const Ref& pack_re) {
    const std::string head = head_of(fmt);
    const bool stock = is_ascii(head) && head.find('\n') == std::string::npos && str_of(pack_re.getattr("pattern")).to<std::string>() == kPackPattern &&
                       py_int(pack_re.getattr("flags")) == 32;  // re.UNICODE, nothing else
    if (stock) {
        size_t stem_end = head.size();
        std::string mode;
        if (head.size() >= 6 && head.compare(head.size() - 6, 6, "Packed") == 0) {
            stem_end -= 6;
            mode = "gvsp";
        } else if (!head.empty() && head.back() == 'p') {
            stem_end -= 1;
            mode = "lsb";
        }
        size_t digits_begin = stem_end;
        while (digits_begin > 0 && is_digit(head[digits_begin - 1])) --digits_begin;
        const size_t ndigits = stem_end - digits_begin;
        if (mode.empty() || ndigits == 0) {
            mode.clear();
            stem_end = head.size();
        }
        if (ndigits <= 18) {
            Names n;
            if (mode.empty()) {
                n.pk = {"none", 0, "0"};
                n.family = head;
            } else {
                const long long bits = std::stoll(head.substr(digits_begin, ndigits));
                n.pk = {mode, bits, std::to_string(bits)};
                n.family = head.substr(0, digits_begin);
            }
            while (!n.family.empty() && is_digit(n.family.back())) n.family.pop_back();
            return n;
        }
    }
    Names n;
    Ref m = pack_re.method("search", head);
    if (m.is_none()) {
        n.pk = {"none", 0, "0"};
    } else {
        const std::string suffix = str_of(m.method("group", 2)).utf8();
        const Int bits = py_int_exact(m.method("group", 1));
        n.pk = {suffix == "p" ? "lsb" : "gvsp", py_int_clamped(bits, LLONG_MIN, LLONG_MAX), py_str(bits)};
    }
    Ref stem = pack_re.method("sub", "", new_str(head), py::arg("count") = 1);
    n.family = str_of(stem.method("rstrip", "0123456789")).utf8();
    return n;
}

// A Python int of `v`.
Ref num(long long v) { return to_python(v); }

Packing packing_of(const std::string& fmt) { return parse_names(fmt, module_attr("_PACK_RE")).pk; }

long long bit_shift(const std::string& fmt) {
    if (is_ascii(fmt)) {
        // The last run of digits in the whole name ("YCbCr422_8" is 8 bits).
        size_t end = fmt.size();
        while (end > 0 && !is_digit(fmt[end - 1])) --end;
        if (end == 0) return 0;
        size_t begin = end;
        while (begin > 0 && is_digit(fmt[begin - 1])) --begin;
        while (begin + 1 < end && fmt[begin] == '0') ++begin;
        if (end - begin > 4) return 8;
        // The clamp keeps a misread name from shifting the image to black.
        return std::clamp(std::stoll(fmt.substr(begin, end - begin)) - 8, 0LL, 8LL);
    }
    List runs = list_of(pycall_method(self_module("re"), "findall", R"(\d+)", fmt));
    if (runs.size() == 0) {
        return 0;
    }
    Ref v = py_sub(py_int_exact(runs.item(static_cast<long long>(runs.len()) - 1)), num(8));
    if (py_compare(v, Py_LT, num(0))) return 0;
    if (py_compare(v, Py_GT, num(8))) return 8;
    return v.to<long long>();
}

// OpenCV's Bayer conversions by constant name. OpenCV names a Bayer code after the
// second row of the 2x2 cell, so "BayerBG" there is an RGGB mosaic.
const std::unordered_map<std::string, int>& bayer_codes() {
    static const auto& codes = *new std::unordered_map<std::string, int>([] {  // never destroyed
        std::unordered_map<std::string, int> t;
        struct Pat { const char* cv; const char* cell; int bgr, rgb, gray, vng, rgb_vng, ea, rgb_ea, bgra, rgba; };
        const Pat pats[] = {
            {"BG", "RGGB", cv::COLOR_BayerBG2BGR, cv::COLOR_BayerBG2RGB, cv::COLOR_BayerBG2GRAY,
             cv::COLOR_BayerBG2BGR_VNG, cv::COLOR_BayerBG2RGB_VNG, cv::COLOR_BayerBG2BGR_EA,
             cv::COLOR_BayerBG2RGB_EA, cv::COLOR_BayerBG2BGRA, cv::COLOR_BayerBG2RGBA},
            {"GB", "GRBG", cv::COLOR_BayerGB2BGR, cv::COLOR_BayerGB2RGB, cv::COLOR_BayerGB2GRAY,
             cv::COLOR_BayerGB2BGR_VNG, cv::COLOR_BayerGB2RGB_VNG, cv::COLOR_BayerGB2BGR_EA,
             cv::COLOR_BayerGB2RGB_EA, cv::COLOR_BayerGB2BGRA, cv::COLOR_BayerGB2RGBA},
            {"RG", "BGGR", cv::COLOR_BayerRG2BGR, cv::COLOR_BayerRG2RGB, cv::COLOR_BayerRG2GRAY,
             cv::COLOR_BayerRG2BGR_VNG, cv::COLOR_BayerRG2RGB_VNG, cv::COLOR_BayerRG2BGR_EA,
             cv::COLOR_BayerRG2RGB_EA, cv::COLOR_BayerRG2BGRA, cv::COLOR_BayerRG2RGBA},
            {"GR", "GBRG", cv::COLOR_BayerGR2BGR, cv::COLOR_BayerGR2RGB, cv::COLOR_BayerGR2GRAY,
             cv::COLOR_BayerGR2BGR_VNG, cv::COLOR_BayerGR2RGB_VNG, cv::COLOR_BayerGR2BGR_EA,
             cv::COLOR_BayerGR2RGB_EA, cv::COLOR_BayerGR2BGRA, cv::COLOR_BayerGR2RGBA},
        };
        for (const Pat& p : pats) {
            for (const char* pre : {p.cv, p.cell}) {
                const std::string b = std::string("COLOR_Bayer") + pre + "2";
                t[b + "BGR"] = p.bgr;
                t[b + "RGB"] = p.rgb;
                t[b + "GRAY"] = p.gray;
                t[b + "BGR_VNG"] = p.vng;
                t[b + "RGB_VNG"] = p.rgb_vng;
                t[b + "BGR_EA"] = p.ea;
                t[b + "RGB_EA"] = p.rgb_ea;
                t[b + "BGRA"] = p.bgra;
                t[b + "RGBA"] = p.rgba;
            }
        }
        return t;
    }());
    return codes;
}

// ---------------------------------------------------------------------------
// Payload access
// ---------------------------------------------------------------------------

// The payload as a flat C-contiguous array in the machine's byte order, which the
// kernels read; a view whenever the input allows one. The conversion runs on the run's
// acquire thread and numpy gives the GIL up in large copies: its calls are exit-safe.
Array flat_array(const Ref& data) {
    const bool ndarray = is_ndarray(data);
    if (ndarray) {
        Array arr(data);
        if (arr.ndim() == 1 && arr.c_contiguous() && arr.dtype().getattr("isnative").to<bool>()) {
            return arr;
        }
    }
    Ref np = self_module("numpy");
    Ref a;
    if (ndarray) {
        a = data;
    } else if (data.is_bytes() || is_instance(data, attr_of(self_module("builtins"), "bytearray"))) {
        a = np.method("frombuffer", data, "uint8");
    } else {
        a = np.method("asarray", data);
    }
    Array arr(a);
    if (!arr.dtype().getattr("isnative").to<bool>()) {
        arr = Array(arr.method("astype", arr.dtype().method("newbyteorder", "=")));
    }
    if (arr.ndim() != 1 || !arr.c_contiguous()) {
        arr = Array(np.method("ascontiguousarray", arr).method("reshape", -1));
    }
    return arr;
}

// The array's element kind as numpy letters it ('u', 'i', 'f', ...).
char kind_of(const Array& a) {
    const std::string k = a.dtype().getattr("kind").str();
    return k.empty() ? '\0' : k[0];
}

bool is_u8(const Array& a) { return kind_of(a) == 'u' && a.itemsize() == 1; }
bool is_u16(const Array& a) { return kind_of(a) == 'u' && a.itemsize() == 2; }

// Values widened to 16 bits the way numpy's astype(uint16) does.
Array as_u16(const Array& a) { return Array(a.method("astype", "uint16")); }

// ---------------------------------------------------------------------------
// Kernels (GIL released)
// ---------------------------------------------------------------------------
//
// Every kernel fills samples [s0, s1) of the unpacked run into d[0 .. s1-s0), with s0 a
// multiple of 4 so that it starts a whole 12-bit (2 samples) and 10-bit (4 samples)
// group. Out is uint16_t (plain unpack) or uint8_t (shifted and narrowed on the way).

template <class Out>
inline Out store(uint32_t v, int sh) {
    if constexpr (sizeof(Out) == 1) return static_cast<Out>(static_cast<uint16_t>(v) >> sh);
    else return static_cast<Out>(v);
}

// 12-bit: three bytes carry two samples. Lsb: GenICam "p"; otherwise GigE Vision "Packed".
template <bool Lsb, class In, class Out>
void unpack12(const In* __restrict s, Out* __restrict d, size_t s0, size_t s1, int sh) {
    const In* q = s + s0 / 2 * 3;
    const size_t n = s1 - s0;
    size_t i = 0;
    for (; i + 1 < n; i += 2, q += 3) {
        const uint32_t b0 = q[0], b1 = q[1], b2 = q[2];
        uint32_t p0, p1;
        if constexpr (Lsb) {
            p0 = b0 | ((b1 & 15u) << 8);
            p1 = (b1 >> 4) | (b2 << 4);
        } else {
            p0 = (b0 << 4) | (b1 & 15u);
            p1 = (b2 << 4) | (b1 >> 4);
        }
        d[i] = store<Out>(p0, sh);
        d[i + 1] = store<Out>(p1, sh);
    }
    if (i < n) {  // odd count: the first sample of the last group
        const uint32_t b0 = q[0], b1 = q[1];
        d[i] = store<Out>(Lsb ? (b0 | ((b1 & 15u) << 8)) : ((b0 << 4) | (b1 & 15u)), sh);
    }
}

// 10-bit GenICam "p": five bytes carry four samples, least significant bits first.
template <class In, class Out>
void unpack10(const In* __restrict s, Out* __restrict d, size_t s0, size_t s1, int sh) {
    const In* q = s + s0 / 4 * 5;
    const size_t n = s1 - s0;
    size_t i = 0;
    for (; i + 3 < n; i += 4, q += 5) {
        const uint32_t b0 = q[0], b1 = q[1], b2 = q[2], b3 = q[3], b4 = q[4];
        d[i] = store<Out>(b0 | ((b1 & 3u) << 8), sh);
        d[i + 1] = store<Out>((b1 >> 2) | ((b2 & 15u) << 6), sh);
        d[i + 2] = store<Out>((b2 >> 4) | ((b3 & 63u) << 4), sh);
        d[i + 3] = store<Out>((b3 >> 6) | (b4 << 2), sh);
    }
    if (i < n) {
        const uint32_t b[5] = {q[0], q[1], q[2], q[3], q[4]};
        const uint32_t p[4] = {b[0] | ((b[1] & 3u) << 8), (b[1] >> 2) | ((b[2] & 15u) << 6),
                               (b[2] >> 4) | ((b[3] & 63u) << 4), (b[3] >> 6) | (b[4] << 2)};
        for (size_t j = 0; i + j < n; ++j) d[i + j] = store<Out>(p[j], sh);
    }
}

// Whole samples shifted and cut to their low 8 bits (numpy's >> then astype(uint8)).
template <class T>
void narrow(const T* __restrict s, uint8_t* __restrict d, size_t s0, size_t s1, int sh) {
    const T* q = s + s0;
    const size_t n = s1 - s0;
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(q[i] >> sh);
}

bool narrowable(const Array& a) {
    const char kind = kind_of(a);
    const auto size = a.itemsize();
    return (kind == 'u' || kind == 'i') && (size == 1 || size == 2 || size == 4 || size == 8);
}

// Fills samples [s0, s1) of an 8-bit run from one source, as a plain function pointer
// plus its arguments so that the parallel loops stay simple.
struct Producer {
    const void* src = nullptr;
    int sh = 0;
    void (*fn)(const void*, uint8_t*, size_t, size_t, int) = nullptr;
    void operator()(uint8_t* d, size_t s0, size_t s1) const { fn(src, d, s0, s1, sh); }
};

template <class In, bool Lsb>
void p12(const void* s, uint8_t* d, size_t a, size_t b, int sh) { unpack12<Lsb>(static_cast<const In*>(s), d, a, b, sh); }
template <class In>
void p10(const void* s, uint8_t* d, size_t a, size_t b, int sh) { unpack10(static_cast<const In*>(s), d, a, b, sh); }
template <class T>
void pn(const void* s, uint8_t* d, size_t a, size_t b, int sh) { narrow(static_cast<const T*>(s), d, a, b, sh); }

using ProduceFn = void (*)(const void*, uint8_t*, size_t, size_t, int);

template <class In>
ProduceFn unpacker(long long bits, const std::string& mode) {
    if (bits == 12) return mode == "lsb" ? &p12<In, true> : &p12<In, false>;
    return &p10<In>;
}

ProduceFn narrower(const Array& a) {
    const char kind = kind_of(a);
    switch (a.itemsize()) {
        case 1: return kind == 'u' ? &pn<uint8_t> : &pn<int8_t>;
        case 2: return kind == 'u' ? &pn<uint16_t> : &pn<int16_t>;
        case 4: return kind == 'u' ? &pn<uint32_t> : &pn<int32_t>;
        default: return kind == 'u' ? &pn<uint64_t> : &pn<int64_t>;
    }
}

// ---------------------------------------------------------------------------
// 8-bit colour kernels: RGB to BGR and grey to BGR
// ---------------------------------------------------------------------------
//
// The same bytes as OpenCV's COLOR_RGB2BGR and COLOR_GRAY2BGR, written as a plain byte
// shuffle so that the conversion is one pass fused into the striped loop over the
// cores. 16 pixels at a time with SSSE3 where the processor has it.

// Output byte j of a run of pixels comes from input byte src(j).
constexpr int swap_src(int j) { return 3 * (j / 3) + 2 - j % 3; }
constexpr int grey_src(int j) { return j / 3; }

// pshufb masks for a block of 16 pixels: output register k (bytes 16k..16k+15) takes
// from input register r the bytes named in masks[3k + r]; 0x80 takes none.
using ShuffleMasks = std::array<std::array<uint8_t, 16>, 9>;
template <int (*Src)(int)>
constexpr ShuffleMasks shuffle_masks() {
    ShuffleMasks t{};
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; i < 16; ++i) {
                const int from = Src(16 * k + i) - 16 * r;
                t[3 * k + r][i] = (from >= 0 && from < 16) ? static_cast<uint8_t>(from) : 0x80;
            }
        }
    }
    return t;
}

void rgb_swap_scalar(const uint8_t* __restrict s, uint8_t* __restrict d, size_t npix) {
    for (size_t i = 0; i < npix; ++i, s += 3, d += 3) {
        const uint8_t r = s[0], g = s[1], b = s[2];
        d[0] = b;
        d[1] = g;
        d[2] = r;
    }
}

void grey_bgr_scalar(const uint8_t* __restrict s, uint8_t* __restrict d, size_t npix) {
    for (size_t i = 0; i < npix; ++i, d += 3) {
        d[0] = d[1] = d[2] = s[i];
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define LORSA_SSSE3_KERNELS 1

// What this processor offers the kernels below, asked once.
struct Isa {
    bool ssse3 = __builtin_cpu_supports("ssse3");
    bool avx2 = __builtin_cpu_supports("avx2");
    bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
};
const Isa& isa() {
    static const Isa i;
    return i;
}

__attribute__((target("ssse3"))) void rgb_swap_ssse3(const uint8_t* __restrict s, uint8_t* __restrict d,
                                                     size_t npix) {
    static constexpr ShuffleMasks kM = shuffle_masks<swap_src>();
    auto mask = [](int n) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kM[n].data())); };
    const __m128i m00 = mask(0), m01 = mask(1), m10 = mask(3), m11 = mask(4), m12 = mask(5), m21 = mask(7),
                  m22 = mask(8);
    size_t i = 0;
    for (; i + 16 <= npix; i += 16) {
        const __m128i* in = reinterpret_cast<const __m128i*>(s + 3 * i);
        const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2);
        const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01));
        const __m128i o1 =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)), _mm_shuffle_epi8(c, m12));
        const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22));
        __m128i* out = reinterpret_cast<__m128i*>(d + 3 * i);
        _mm_storeu_si128(out, o0);
        _mm_storeu_si128(out + 1, o1);
        _mm_storeu_si128(out + 2, o2);
    }
    rgb_swap_scalar(s + 3 * i, d + 3 * i, npix - i);
}

__attribute__((target("ssse3"))) void grey_bgr_ssse3(const uint8_t* __restrict s, uint8_t* __restrict d,
                                                     size_t npix) {
    static constexpr ShuffleMasks kM = shuffle_masks<grey_src>();
    auto mask = [](int n) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kM[n].data())); };
    const __m128i g0 = mask(0), g1 = mask(3), g2 = mask(6);
    size_t i = 0;
    for (; i + 16 <= npix; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i* out = reinterpret_cast<__m128i*>(d + 3 * i);
        _mm_storeu_si128(out, _mm_shuffle_epi8(a, g0));
        _mm_storeu_si128(out + 1, _mm_shuffle_epi8(a, g1));
        _mm_storeu_si128(out + 2, _mm_shuffle_epi8(a, g2));
    }
    grey_bgr_scalar(s + i, d + 3 * i, npix - i);
}

// 64 pixels at a time with AVX-512 VBMI: each 64-byte output register is one byte
// permute of a 128-byte window of the input (RGB) or of one 64-byte load (grey), so a
// block costs a handful of instructions and the pass runs at the memory's pace.
struct WideMasks {
    std::array<std::array<uint8_t, 64>, 3> idx{};
    std::array<int, 3> at{};  // where each output register's input window starts
};

// Output register k of a block reads the input window that starts at at(k).
template <int (*Src)(int), int (*At)(int)>
constexpr WideMasks wide_masks() {
    WideMasks t{};
    for (int k = 0; k < 3; ++k) {
        t.at[k] = At(k);
        for (int i = 0; i < 64; ++i) t.idx[k][i] = static_cast<uint8_t>(Src(64 * k + i) - At(k));
    }
    return t;
}
// An RGB block is 192 bytes; output register k takes bytes 64k - 2 to 64k + 65, which the
// 128 bytes from 64k - 32 (kept within the block) hold. A grey block is 64 bytes, all of
// them one window.
constexpr int swap_at(int k) { return std::clamp(64 * k - 32, 0, 64); }
constexpr int grey_at(int) { return 0; }

// Pixels to convert one by one before d + 3 * p starts a cache line (3 is odd, so one
// p below 64 does): a 64-byte store that straddles two lines costs nearly two.
inline size_t to_line(const uint8_t* d, size_t npix) {
    size_t p = 0;
    while (p < npix && p < 64 && (reinterpret_cast<uintptr_t>(d + 3 * p) & 63) != 0) ++p;
    return p;
}

// One cache line of output at `at` (which starts one when streamed).
template <bool Stream>
__attribute__((target("avx512f"))) inline void put_line(uint8_t* at, __m512i v) {
    if constexpr (Stream) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(at), v);
    } else {
        _mm512_storeu_si512(at, v);
    }
}

// Stream (here and in grey_bgr_vbmi): the whole lines go straight to memory (a frame far
// larger than the caches is written without reading each line in first, which halves the
// traffic of a copy this bound by memory).
template <bool Stream>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void rgb_swap_vbmi(const uint8_t* __restrict s,
                                                                          uint8_t* __restrict d, size_t npix) {
    static constexpr WideMasks kM = wide_masks<swap_src, swap_at>();
    static_assert([] {
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 64; ++i)
                if (swap_src(64 * k + i) < kM.at[k] || swap_src(64 * k + i) >= kM.at[k] + 128) return false;
        return true;
    }());
    const __m512i i0 = _mm512_loadu_si512(kM.idx[0].data()), i1 = _mm512_loadu_si512(kM.idx[1].data()),
                  i2 = _mm512_loadu_si512(kM.idx[2].data());
    size_t i = to_line(d, npix);
    rgb_swap_ssse3(s, d, i);
    for (; i + 64 <= npix; i += 64) {
        const uint8_t* in = s + 3 * i;
        uint8_t* out = d + 3 * i;
        put_line<Stream>(out, _mm512_permutex2var_epi8(_mm512_loadu_si512(in + kM.at[0]), i0, _mm512_loadu_si512(in + kM.at[0] + 64)));
        put_line<Stream>(out + 64,
            _mm512_permutex2var_epi8(_mm512_loadu_si512(in + kM.at[1]), i1, _mm512_loadu_si512(in + kM.at[1] + 64)));
        put_line<Stream>(out + 128,
            _mm512_permutex2var_epi8(_mm512_loadu_si512(in + kM.at[2]), i2, _mm512_loadu_si512(in + kM.at[2] + 64)));
    }
    if constexpr (Stream) _mm_sfence();  // the streamed lines are in memory before the stripe counts as done
    rgb_swap_ssse3(s + 3 * i, d + 3 * i, npix - i);
}

template <bool Stream>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void grey_bgr_vbmi(const uint8_t* __restrict s,
                                                                          uint8_t* __restrict d, size_t npix) {
    static constexpr WideMasks kM = wide_masks<grey_src, grey_at>();
    static_assert(grey_src(191) < 64);
    const __m512i i0 = _mm512_loadu_si512(kM.idx[0].data()), i1 = _mm512_loadu_si512(kM.idx[1].data()),
                  i2 = _mm512_loadu_si512(kM.idx[2].data());
    size_t i = to_line(d, npix);
    grey_bgr_ssse3(s, d, i);
    for (; i + 64 <= npix; i += 64) {
        const uint8_t* in = s + i;
        uint8_t* out = d + 3 * i;
        put_line<Stream>(out, _mm512_permutexvar_epi8(i0, _mm512_loadu_si512(in + kM.at[0])));
        put_line<Stream>(out + 64, _mm512_permutexvar_epi8(i1, _mm512_loadu_si512(in + kM.at[1])));
        put_line<Stream>(out + 128, _mm512_permutexvar_epi8(i2, _mm512_loadu_si512(in + kM.at[2])));
    }
    if constexpr (Stream) _mm_sfence();
    grey_bgr_ssse3(s + i, d + 3 * i, npix - i);
}

// 32 pixels at a time with AVX2: the 16-pixel shuffles above in both 128-bit halves at once
// (the low half holds the first 16 pixels, the high half the next 16), then the six 16-byte
// results put in order. Written through the caches: on the processors without AVX-512 seen
// so far, a frame's result stays in their large last-level cache, and streamed stores that
// go past it made the pass half again as slow.
//
// o0, o1, o2 hold output chunks 0, 1, 2 of the first 16 pixels in their low halves and of
// the next 16 in their high halves: 96 bytes in order at `out`.
__attribute__((target("avx2"))) inline void put_halves(uint8_t* out, __m256i o0, __m256i o1, __m256i o2) {
    auto* at = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(at, _mm256_permute2x128_si256(o0, o1, 0x20));
    _mm256_storeu_si256(at + 1, _mm256_permute2x128_si256(o2, o0, 0x30));
    _mm256_storeu_si256(at + 2, _mm256_permute2x128_si256(o1, o2, 0x31));
}

__attribute__((target("avx2"))) inline __m256i both_halves(const uint8_t* mask) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
}

__attribute__((target("avx2"))) inline __m256i two_loads(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

__attribute__((target("avx2"))) inline __m256i load_32(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) void rgb_swap_avx2(const uint8_t* __restrict s, uint8_t* __restrict d, size_t npix) {
    static constexpr ShuffleMasks kM = shuffle_masks<swap_src>();
    const __m256i m00 = both_halves(kM[0].data()), m01 = both_halves(kM[1].data()), m10 = both_halves(kM[3].data()),
                  m11 = both_halves(kM[4].data()), m12 = both_halves(kM[5].data()), m21 = both_halves(kM[7].data()),
                  m22 = both_halves(kM[8].data());
    size_t i = 0;
    for (; i + 32 <= npix; i += 32) {
        const uint8_t* in = s + 3 * i;
        const __m256i a = two_loads(in, in + 48), b = two_loads(in + 16, in + 64), c = two_loads(in + 32, in + 80);
        const __m256i o0 = _mm256_or_si256(_mm256_shuffle_epi8(a, m00), _mm256_shuffle_epi8(b, m01));
        const __m256i o1 = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, m10), _mm256_shuffle_epi8(b, m11)),
                                           _mm256_shuffle_epi8(c, m12));
        const __m256i o2 = _mm256_or_si256(_mm256_shuffle_epi8(b, m21), _mm256_shuffle_epi8(c, m22));
        put_halves(d + 3 * i, o0, o1, o2);
    }
    rgb_swap_ssse3(s + 3 * i, d + 3 * i, npix - i);
}

__attribute__((target("avx2"))) void grey_bgr_avx2(const uint8_t* __restrict s, uint8_t* __restrict d, size_t npix) {
    static constexpr ShuffleMasks kM = shuffle_masks<grey_src>();
    const __m256i g0 = both_halves(kM[0].data()), g1 = both_halves(kM[3].data()), g2 = both_halves(kM[6].data());
    size_t i = 0;
    for (; i + 32 <= npix; i += 32) {
        const __m256i a = load_32(s + i);
        put_halves(d + 3 * i, _mm256_shuffle_epi8(a, g0), _mm256_shuffle_epi8(a, g1), _mm256_shuffle_epi8(a, g2));
    }
    grey_bgr_ssse3(s + i, d + 3 * i, npix - i);
}
#endif

using ColourKernel = void (*)(const uint8_t*, uint8_t*, size_t);

// Frames whose result is at least this large are written past the caches (see rgb_swap_vbmi).
constexpr size_t kStreamBytes = size_t{8} << 20;

// The kernel for an OpenCV code on `ch` channels, or nullptr when OpenCV does it; `out_bytes`
// is the size of the whole result.
ColourKernel colour_kernel(int code, int ch, size_t out_bytes) {
#ifdef LORSA_SSSE3_KERNELS
    const auto [ssse3, avx2, vbmi] = isa();
    const bool stream = out_bytes >= kStreamBytes;
#endif
    if (code == cv::COLOR_RGB2BGR && ch == 3) {
#ifdef LORSA_SSSE3_KERNELS
        if (vbmi) return stream ? &rgb_swap_vbmi<true> : &rgb_swap_vbmi<false>;
        if (avx2) return &rgb_swap_avx2;
        if (ssse3) return &rgb_swap_ssse3;
#endif
        return &rgb_swap_scalar;
    }
    if (code == cv::COLOR_GRAY2BGR && ch == 1) {
#ifdef LORSA_SSSE3_KERNELS
        if (vbmi) return stream ? &grey_bgr_vbmi<true> : &grey_bgr_vbmi<false>;
        if (avx2) return &grey_bgr_avx2;
        if (ssse3) return &grey_bgr_ssse3;
#endif
        return &grey_bgr_scalar;
    }
    (void)out_bytes;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The frame crew
// ---------------------------------------------------------------------------
//
// Helper threads of our own for the striped loops. A frame is a few hundred microseconds of
// work on all cores, and OpenCV's pool took a good share of that again to wake its workers
// and hand out the stripes. Frames often come back to back: an idle helper stays awake a
// little while.
Crew* frame_crew() { return kept_crew(0, usable_cores() - 1, std::chrono::microseconds(200)); }

// Runs body(begin, end) over [0, n) in stripes of `grain` (a multiple of 4 for samples);
// in parallel only for frames large enough to pay for waking the worker threads. Each
// of the n units stands for `unit` samples.
template <class Body>
void stripes(size_t n, size_t grain, const Body& body, size_t unit = 1) {
    constexpr size_t kParallelFrom = size_t{1} << 18;
    if (n <= grain) {
        body(size_t{0}, n);
        return;
    }
    if (n * unit < kParallelFrom) {
        for (size_t b = 0; b < n; b += grain) body(b, std::min(n, b + grain));
        return;
    }
    const size_t count = (n + grain - 1) / grain;
    const auto stripe = [&](size_t k) {
        const size_t b = k * grain;
        body(b, std::min(n, b + grain));
    };
    if (Crew* crew = cv::getNumThreads() > 1 ? frame_crew() : nullptr) {
        if (crew->run(count, stripe)) return;
    }
    // OpenCV's pool while another frame has the crew (or no crew could be had).
    cv::parallel_for_(cv::Range(0, static_cast<int>(count)), [&](const cv::Range& r) {
        for (int k = r.start; k < r.end; ++k) stripe(static_cast<size_t>(k));
    });
}

// ---------------------------------------------------------------------------
// 8-bit demosaicing: OpenCV's bilinear Bayer to BGR
// ---------------------------------------------------------------------------
//
// The same bytes as cv::cvtColor's COLOR_Bayer{BG,GB,RG,GR}2BGR on 8-bit mosaics, borders
// included: an inner pixel takes its own colour from itself, a missing colour from the
// rounded mean of the nearest samples of it (two in a line, four across or diagonal);
// the outer columns repeat their inner neighbours, then the outer rows theirs; a mosaic
// under 3 x 3 gives black. Run here in row stripes, 64 pixels at a time with AVX-512 (32 with
// AVX2), so that it is one pass over the cores instead of OpenCV's 16-byte loop.

constexpr uint8_t kBlue = 0, kGreen = 1, kRed = 2;  // channel index in BGR

// The colour at (y & 1, x & 1) of the mosaic an OpenCV Bayer-to-BGR code reads.
struct BayerCell {
    uint8_t at[2][2];
};

bool bayer_cell(int code, BayerCell& cell) {
    switch (code) {
        case cv::COLOR_BayerBG2BGR: cell = {{{kRed, kGreen}, {kGreen, kBlue}}}; return true;   // RGGB
        case cv::COLOR_BayerGB2BGR: cell = {{{kGreen, kRed}, {kBlue, kGreen}}}; return true;   // GRBG
        case cv::COLOR_BayerRG2BGR: cell = {{{kBlue, kGreen}, {kGreen, kRed}}}; return true;   // BGGR
        case cv::COLOR_BayerGR2BGR: cell = {{{kGreen, kBlue}, {kRed, kGreen}}}; return true;   // GBRG
        default: return false;
    }
}

inline uint8_t mean2(unsigned a, unsigned b) { return static_cast<uint8_t>((a + b + 1) >> 1); }
inline uint8_t mean4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return static_cast<uint8_t>((a + b + c + d + 2) >> 2);
}

// Output pixels [x0, x1) of the row centred on r1 (r0 above, r2 below); 1 <= x0, x1 <= w - 1.
void demosaic_span_scalar(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, uint8_t* d, int x0, int x1,
                          const uint8_t* colour) {
    for (int x = x0; x < x1; ++x) {
        uint8_t* p = d + 3 * x;
        const uint8_t c = colour[x & 1];
        if (c == kGreen) {
            const uint8_t side = colour[(x + 1) & 1];  // the colour beside a green, left and right
            p[side] = mean2(r1[x - 1], r1[x + 1]);
            p[2 - side] = mean2(r0[x], r2[x]);
            p[kGreen] = r1[x];
        } else {
            p[c] = r1[x];
            p[kGreen] = mean4(r0[x], r2[x], r1[x - 1], r1[x + 1]);
            p[2 - c] = mean4(r0[x - 1], r0[x + 1], r2[x - 1], r2[x + 1]);
        }
    }
}

using DemosaicSpan = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int, int, const uint8_t*);

#ifdef LORSA_SSSE3_KERNELS
// (a + b + c + d + 2) >> 2 in bytes: the mean of the two rounded pair means, less the
// one its second rounding added when a pair's sum was odd and the pair means differ in
// parity (then the sum of all four is 2 mod 4 short of what the means round it to).
__attribute__((target("avx512f,avx512bw"))) inline __m512i mean4_epu8(__m512i a, __m512i b, __m512i c, __m512i d) {
    const __m512i p = _mm512_avg_epu8(a, b), q = _mm512_avg_epu8(c, d);
    const __m512i odd = _mm512_or_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d));
    const __m512i fix = _mm512_and_si512(_mm512_and_si512(_mm512_xor_si512(p, q), odd), _mm512_set1_epi8(1));
    return _mm512_sub_epi8(_mm512_avg_epu8(p, q), fix);
}

// Byte permutes that interleave three 64-byte planes (B, G, R) into 192 bytes of BGR:
// output register k takes B and G bytes by a two-table permute, then R bytes by a masked
// one-table permute.
struct InterleaveMasks {
    std::array<std::array<uint8_t, 64>, 3> bg{}, r{};
    std::array<uint64_t, 3> rbytes{};
};
constexpr InterleaveMasks interleave_masks() {
    InterleaveMasks t{};
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 64; ++i) {
            const int j = 64 * k + i, px = j / 3, ch = j % 3;
            t.bg[k][i] = static_cast<uint8_t>(ch == 1 ? 64 + px : px);
            t.r[k][i] = static_cast<uint8_t>(px);
            if (ch == 2) t.rbytes[k] |= uint64_t{1} << i;
        }
    }
    return t;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void demosaic_span_vbmi(const uint8_t* r0, const uint8_t* r1,
                                                                               const uint8_t* r2, uint8_t* d, int x0,
                                                                               int x1, const uint8_t* colour) {
    if (x1 - x0 < 64) {
        demosaic_span_scalar(r0, r1, r2, d, x0, x1, colour);
        return;
    }
    static constexpr InterleaveMasks kM = interleave_masks();
    const __m512i bg0 = _mm512_loadu_si512(kM.bg[0].data()), bg1 = _mm512_loadu_si512(kM.bg[1].data()),
                  bg2 = _mm512_loadu_si512(kM.bg[2].data()), rr0 = _mm512_loadu_si512(kM.r[0].data()),
                  rr1 = _mm512_loadu_si512(kM.r[1].data()), rr2 = _mm512_loadu_si512(kM.r[2].data());
    const int ngx = colour[0] == kGreen ? 1 : 0;  // the parity of x whose samples are not green
    const uint8_t other = colour[ngx];            // that colour; green's side neighbours carry it
    for (int x = x0;; x += 64) {
        // The last block ends at x1 and overlaps the one before: the same bytes again.
        if (x + 64 > x1) x = x1 - 64;
        const __m512i a0 = _mm512_loadu_si512(r0 + x - 1), a1 = _mm512_loadu_si512(r0 + x),
                      a2 = _mm512_loadu_si512(r0 + x + 1);
        const __m512i b0 = _mm512_loadu_si512(r1 + x - 1), b1 = _mm512_loadu_si512(r1 + x),
                      b2 = _mm512_loadu_si512(r1 + x + 1);
        const __m512i c0 = _mm512_loadu_si512(r2 + x - 1), c1 = _mm512_loadu_si512(r2 + x),
                      c2 = _mm512_loadu_si512(r2 + x + 1);
        const __m512i vert = _mm512_avg_epu8(a1, c1), side = _mm512_avg_epu8(b0, b2);
        const __m512i diag = mean4_epu8(a0, a2, c0, c2), cross = mean4_epu8(a1, c1, b0, b2);
        // Lanes whose sample is not green.
        const __mmask64 ng = (x & 1) == ngx ? 0x5555555555555555ULL : 0xAAAAAAAAAAAAAAAAULL;
        const __m512i own = _mm512_mask_blend_epi8(ng, side, b1);   // the row's non-green colour
        const __m512i g = _mm512_mask_blend_epi8(ng, b1, cross);
        const __m512i far = _mm512_mask_blend_epi8(ng, vert, diag);  // the other non-green colour
        const __m512i blue = other == kBlue ? own : far, red = other == kBlue ? far : own;
        uint8_t* out = d + 3 * x;
        _mm512_storeu_si512(out, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(blue, bg0, g), kM.rbytes[0],
                                                              rr0, red));
        _mm512_storeu_si512(out + 64, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(blue, bg1, g),
                                                                   kM.rbytes[1], rr1, red));
        _mm512_storeu_si512(out + 128, _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(blue, bg2, g),
                                                                    kM.rbytes[2], rr2, red));
        if (x + 64 >= x1) break;
    }
}

__attribute__((target("avx2"))) inline __m256i mean4_epu8(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i p = _mm256_avg_epu8(a, b), q = _mm256_avg_epu8(c, d);
    const __m256i odd = _mm256_or_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    const __m256i fix = _mm256_and_si256(_mm256_and_si256(_mm256_xor_si256(p, q), odd), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(p, q), fix);
}

// pshufb masks that interleave 16 bytes of each plane (B, G, R) into 48 bytes of BGR:
// output chunk k (bytes 16k..16k+15) takes from plane c the bytes named in masks[3k + c].
constexpr ShuffleMasks plane_masks() {
    ShuffleMasks t{};
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) {
            for (int i = 0; i < 16; ++i) {
                const int j = 16 * k + i;
                t[3 * k + c][i] = j % 3 == c ? static_cast<uint8_t>(j / 3) : 0x80;
            }
        }
    }
    return t;
}

// Output chunk k of 16 pixels of each plane, in both halves, by the masks m[0..2] of
// plane_masks()[3k..3k+2].
__attribute__((target("avx2"))) inline __m256i planes_chunk(__m256i blue, __m256i green, __m256i red,
                                                            const __m256i* m) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(blue, m[0]), _mm256_shuffle_epi8(green, m[1])),
                           _mm256_shuffle_epi8(red, m[2]));
}

// The same span 32 pixels at a time with AVX2, for processors without AVX-512 VBMI: the
// planes interleaved by in-half shuffles (put_halves puts the halves in order).
__attribute__((target("avx2"))) void demosaic_span_avx2(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2,
                                                        uint8_t* d, int x0, int x1, const uint8_t* colour) {
    if (x1 - x0 < 32) {
        demosaic_span_scalar(r0, r1, r2, d, x0, x1, colour);
        return;
    }
    static constexpr ShuffleMasks kM = plane_masks();
    __m256i m[9];
    for (int n = 0; n < 9; ++n) m[n] = both_halves(kM[n].data());
    const int ngx = colour[0] == kGreen ? 1 : 0;  // the parity of x whose samples are not green
    const uint8_t other = colour[ngx];            // that colour; green's side neighbours carry it
    const __m256i even = _mm256_set1_epi16(0x00FF);  // the lanes of even offset
    for (int x = x0;; x += 32) {
        // The last block ends at x1 and overlaps the one before: the same bytes again.
        if (x + 32 > x1) x = x1 - 32;
        const __m256i a0 = load_32(r0 + x - 1), a1 = load_32(r0 + x), a2 = load_32(r0 + x + 1);
        const __m256i b0 = load_32(r1 + x - 1), b1 = load_32(r1 + x), b2 = load_32(r1 + x + 1);
        const __m256i c0 = load_32(r2 + x - 1), c1 = load_32(r2 + x), c2 = load_32(r2 + x + 1);
        const __m256i vert = _mm256_avg_epu8(a1, c1), side = _mm256_avg_epu8(b0, b2);
        const __m256i diag = mean4_epu8(a0, a2, c0, c2), cross = mean4_epu8(a1, c1, b0, b2);
        // Lanes whose sample is not green.
        const __m256i ng = (x & 1) == ngx ? even : _mm256_xor_si256(even, _mm256_set1_epi8(-1));
        const __m256i own = _mm256_blendv_epi8(side, b1, ng);  // the row's non-green colour
        const __m256i g = _mm256_blendv_epi8(b1, cross, ng);
        const __m256i far = _mm256_blendv_epi8(vert, diag, ng);  // the other non-green colour
        const __m256i blue = other == kBlue ? own : far, red = other == kBlue ? far : own;
        put_halves(d + 3 * x, planes_chunk(blue, g, red, m), planes_chunk(blue, g, red, m + 3),
                   planes_chunk(blue, g, red, m + 6));
        if (x + 32 >= x1) break;
    }
}
#endif

// The span kernel for this processor, or nullptr where OpenCV's own loop is the faster.
DemosaicSpan demosaic_kernel() {
#ifdef LORSA_SSSE3_KERNELS
    if (isa().vbmi) return &demosaic_span_vbmi;
    if (isa().avx2) return &demosaic_span_avx2;
#endif
    return nullptr;
}

// Output rows [y0, y1) of a rows x cols mosaic (both at least 3), each row with its outer
// pixels; the first and last rows are copied by the stripe that holds their neighbour.
void demosaic_rows(DemosaicSpan span, const uint8_t* src, uint8_t* dst, int rows, int cols, const BayerCell& cell,
                   int y0, int y1) {
    const size_t w = static_cast<size_t>(cols), stride = 3 * w;
    for (int y = std::max(y0, 1); y < std::min(y1, rows - 1); ++y) {
        const uint8_t* r1 = src + static_cast<size_t>(y) * w;
        uint8_t* d = dst + static_cast<size_t>(y) * stride;
        span(r1 - w, r1, r1 + w, d, 1, cols - 1, cell.at[y & 1]);
        std::memcpy(d, d + 3, 3);
        std::memcpy(d + stride - 3, d + stride - 6, 3);
    }
    if (y0 <= 1 && 1 < y1) std::memcpy(dst, dst + stride, stride);
    if (y0 <= rows - 2 && rows - 2 < y1) {
        std::memcpy(dst + (rows - 1) * stride, dst + (rows - 2) * stride, stride);
    }
}

// The whole frame, in row stripes over the cores when it is large enough to pay.
void demosaic(DemosaicSpan span, const uint8_t* src, uint8_t* dst, int rows, int cols, const BayerCell& cell) {
    if (rows < 3 || cols < 3) {
        std::memset(dst, 0, static_cast<size_t>(rows) * static_cast<size_t>(cols) * 3);
        return;
    }
    const size_t band = std::max<size_t>(1, (size_t{1} << 16) / static_cast<size_t>(cols));  // rows per stripe
    stripes(static_cast<size_t>(rows), band, [&](size_t y0, size_t y1) {
        demosaic_rows(span, src, dst, rows, cols, cell, static_cast<int>(y0), static_cast<int>(y1));
    }, static_cast<size_t>(cols));
}

// ---------------------------------------------------------------------------
// Unpacker checks
// ---------------------------------------------------------------------------

// Sizes are Python integers, exact however large a component claims its frame to be; a
// size is taken into C++ only after a payload was found to hold it.
size_t as_size(const Ref& v) { return v.to<size_t>(); }

// Bytes needed for `count` samples, or the operator's error for an unsupported packing.
Ref packed_need(long long bits, const std::string& bits_text, const std::string& mode, Ref count) {
    if (py_compare(count, Py_LT, num(0))) count = num(0);
    if (bits == 12) return py_mul(py_floordiv(py_add(count, num(1)), num(2)), num(3));
    if (bits == 10 && mode == "lsb") return py_mul(py_floordiv(py_add(count, num(3)), num(4)), num(5));
    camera_error("지원하지 않는 팩 포맷: " + bits_text + "비트 " + mode +
                 ". 카메라 PixelFormat 을 Mono8/BayerXX8 또는 Mono12p 계열로 바꾸세요 (params.pixel_format 으로 지정 가능).");
}

void check_packed_size(long long bits, size_t have, const Ref& need) {
    if (py_compare(to_python(have), Py_LT, need)) {
        camera_error(std::to_string(bits) + "-bit packed payload too small: " + std::to_string(have) + " < " +
                     py_str(need));
    }
}

Array unpack(const Ref& data, const Ref& bits_obj, const std::string& mode, Ref count) {
    // Compared as Python compares: a depth of any size is simply not 10 or 12.
    const Int exact = py_int_exact(bits_obj);
    const long long bits = py_int_clamped(exact, LLONG_MIN, LLONG_MAX);
    Array a = flat_array(data);
    check_packed_size(bits, static_cast<size_t>(a.size()), packed_need(bits, py_str(exact), mode, count));
    const size_t n = py_compare(count, Py_LT, num(0)) ? 0 : as_size(count);
    if (!is_u8(a) && !is_u16(a)) a = as_u16(a);
    auto out = new_array<uint16_t>({static_cast<py::ssize_t>(n)});
    uint16_t* d = out.mutable_data();
    const bool u8 = is_u8(a);
    const void* src = a.data();
    {
        GilRelease nogil;
        stripes(n, size_t{1} << 16, [&](size_t s0, size_t s1) {
            if (bits == 12) {
                if (mode == "lsb") {
                    if (u8) unpack12<true>(static_cast<const uint8_t*>(src), d + s0, s0, s1, 0);
                    else unpack12<true>(static_cast<const uint16_t*>(src), d + s0, s0, s1, 0);
                } else {
                    if (u8) unpack12<false>(static_cast<const uint8_t*>(src), d + s0, s0, s1, 0);
                    else unpack12<false>(static_cast<const uint16_t*>(src), d + s0, s0, s1, 0);
                }
            } else {
                if (u8) unpack10(static_cast<const uint8_t*>(src), d + s0, s0, s1, 0);
                else unpack10(static_cast<const uint16_t*>(src), d + s0, s0, s1, 0);
            }
        });
    }
    return out;
}

// getattr(obj, name, dflt): only a missing attribute gives the default; any other
// failure to read the component propagates.
Ref attr_or_default(const Ref& obj, const char* name, const Ref& dflt) {
    Ref got;
    // a property of the consumer's component may be Python code
    if (auto e = caught<PyError>([&] { got = obj.getattr(name); })) {
        if (e->matches(PyExc_AttributeError)) return dflt;
        throw *e;
    }
    return got;
}

[[noreturn]] void payload_too_large(size_t have, const Ref& need, const std::string& fmt) {
    camera_error("페이로드가 예상보다 큽니다: " + std::to_string(have) + " vs " + py_str(need) + " (" + fmt +
                 "). 알려지지 않은 팩 포맷일 수 있습니다 — 카메라 PixelFormat 을 Mono8/BayerXX8 로 바꾸거나 "
                 "params.pixel_format 으로 지정하세요.");
}


}  // namespace

// ---------------------------------------------------------------------------
// The conversion
// ---------------------------------------------------------------------------

Ref to_bgr(const Ref& params, const Ref& comp, const Ref& node_fmt) {
    Ref data = attr_or_default(comp, "data", none());
    if (data.is_none()) {
        camera_error("empty payload (unsupported payload type?)");
    }
    // Sizes stay Python integers, exact however large a component claims its frame to
    // be, until a payload was found to hold the frame.
    const Int h_exact = py_int_exact(comp.getattr("height"));
    const Int w_exact = py_int_exact(comp.getattr("width"));
    std::string fmt;
    if (truthy(node_fmt)) {
        fmt = py_str(node_fmt);
    } else {
        fmt = py_str(attr_or_default(comp, "data_format", new_str("Mono8")));
    }
    Ref nc_exact = num(1);
    {
        Ref nc = attr_or_default(comp, "num_components_per_pixel", none());
        if (truthy(nc)) {
            nc_exact = py_int_exact(nc);
            if (py_equal(nc_exact, num(0))) nc_exact = num(1);
        }
    }
    const Ref zero = num(0);
    if (py_compare(h_exact, Py_LT, zero) || py_compare(w_exact, Py_LT, zero) || py_compare(nc_exact, Py_LT, zero)) {
        throw py::value_error("GentlGrabber._to_bgr: negative image size " + py_str(h_exact) + " x " +
                              py_str(w_exact) + " x " + py_str(nc_exact));
    }
    const Ref need_exact = py_mul(py_mul(h_exact, w_exact), nc_exact);
    Ref mod = self_module(kModule);
    const Names names = parse_names(fmt, mod.getattr("_PACK_RE"));
    const Packing& pk = names.pk;

    Array a = flat_array(data);
    const size_t have = static_cast<size_t>(a.size());

    enum class Path { InPlace, Unpack, Narrow } path = Path::InPlace;
    int shift = 0;
    if (pk.mode != "none" && a.itemsize() == 1) {
        // A byte payload under a packed name still holds the packed layout.
        check_packed_size(pk.bits, have, packed_need(pk.bits, pk.bits_text, pk.mode, need_exact));
        // A frame without pixels is refused here too, never handed on as an empty image.
        if (py_equal(need_exact, num(0))) payload_too_large(have, need_exact, fmt);
        if (!is_u8(a)) a = as_u16(a);
        path = Path::Unpack;
        shift = static_cast<int>(std::max(pk.bits - 8, 0LL));
    } else {
        if (pk.mode != "none") {
            // The consumer library already expanded the packed samples into 16-bit
            // words: narrow them by the format's depth instead of unpacking bytes.
            shift = static_cast<int>(std::clamp(pk.bits - 8, 0LL, 8LL));
            path = Path::Narrow;
        } else if (!is_u8(a)) {
            shift = static_cast<int>(bit_shift(fmt));
            path = Path::Narrow;
        }
        if (path == Path::Narrow && !narrowable(a)) {
            // Rare element types (float, bool): numpy's own shift and cast.
            Ref d = a;
            if (shift) d = d.method("__rshift__", shift);
            a = Array(d.method("astype", "uint8"));
            path = Path::InPlace;
        }
        if (py_compare(to_python(have), Py_LT, need_exact)) {
            camera_error("payload size mismatch: " + std::to_string(have) + " < " + py_str(need_exact) + " (" +
                         fmt + ")");
        }
        if (static_cast<double>(have) >= static_cast<double>(as_size(need_exact)) * 1.4) {
            payload_too_large(have, need_exact, fmt);
        }
    }

    // Which conversion: decided before any pixel is touched.
    const std::string& base = names.family;
    auto starts = [&](const char* p) { return base.rfind(p, 0) == 0; };
    int code = -1;  // -1: BGR, copied as it is
    if (starts("Bayer")) {
        Ref name = param(params, "bayer_cv_code");
        if (!truthy(name)) {
            name = mod.getattr("_BAYER_MAP").method("get", base);
            if (name.is_none()) {
                camera_error("unsupported Bayer format: " + fmt);
            }
        }
        const std::string text = py_str(name);
        const auto& codes = bayer_codes();
        const auto it = codes.find(text);
        if (it == codes.end()) {
            camera_error("unknown OpenCV conversion code: " + text);
        }
        code = it->second;
    } else if (starts("Mono")) {
        code = cv::COLOR_GRAY2BGR;
    } else if (starts("RGBa") || starts("RGBA")) {
        code = cv::COLOR_RGBA2BGR;
    } else if (starts("BGRa") || starts("BGRA")) {
        code = cv::COLOR_BGRA2BGR;
    } else if (starts("RGB")) {
        code = cv::COLOR_RGB2BGR;
    } else if (starts("BGR")) {
        code = -1;
    } else {
        camera_error("지원하지 않는 PixelFormat: " + fmt + " (채널 " + py_str(nc_exact) +
                     "개). 카메라에서 Mono8/BayerXX8/RGB8/BGR8 중 하나로 설정하거나 params.pixel_format 를 지정하세요.");
    }

    // The payload holds the frame, so its size fits; OpenCV's own limits still apply.
    const size_t need = as_size(need_exact);
    // Every factor of a frame with pixels is at most its sample count.
    const long long h = py_int(h_exact), w = py_int(w_exact), ncomp = py_int(nc_exact);
    if (h > INT_MAX || w > INT_MAX || ncomp > (code == -1 ? INT_MAX : CV_CN_MAX)) {
        raise_cv_error(cv::Exception(cv::Error::StsOutOfRange, "frame size beyond OpenCV's limits", "to_bgr",
                                     __FILE__, __LINE__));
    }
    const int rows = static_cast<int>(h), cols = static_cast<int>(w), ch = static_cast<int>(ncomp);
    Producer produce;
    if (path == Path::Unpack) {
        produce = {a.data(), shift, is_u8(a) ? unpacker<uint8_t>(pk.bits, pk.mode) : unpacker<uint16_t>(pk.bits, pk.mode)};
    } else if (path == Path::Narrow) {
        produce = {a.data(), shift, narrower(a)};
    }
    const uint8_t* const in_place = static_cast<const uint8_t*>(a.data());
    // Pixel-wise conversions whose channel count fits; anything else (demosaicing, or
    // a count OpenCV will refuse with its own error) goes through one whole-frame call.
    const bool pixelwise = !starts("Bayer") &&
                           (code == -1 || (code == cv::COLOR_GRAY2BGR && ch == 1) ||
                            (code == cv::COLOR_RGB2BGR && (ch == 3 || ch == 4)) ||
                            ((code == cv::COLOR_RGBA2BGR || code == cv::COLOR_BGRA2BGR) && ch == 4));
    cv::Mat out;
    Array result = new_image(rows, cols, code == -1 ? ch : 3, CV_8U, out);
    uint8_t* const out_data = out.data;
    run_cv([&] {
        const ColourKernel kernel = pixelwise ? colour_kernel(code, ch, out.total() * out.elemSize()) : nullptr;
        if (!pixelwise || (!produce.fn && code != -1 && !kernel)) {
            // Demosaicing looks at neighbouring rows: one whole 8-bit mosaic first.
            // 8-bit payloads go to OpenCV as they are, in one call over the frame.
            const uint8_t* pixels = in_place;
            static thread_local std::vector<uint8_t> mosaic;
            if (produce.fn) {
                if (mosaic.size() < need) mosaic.resize(need);
                uint8_t* m = mosaic.data();
                stripes(need, size_t{1} << 16, [&](size_t s0, size_t s1) { produce(m + s0, s0, s1); });
                pixels = m;
            }
            BayerCell cell;
            const DemosaicSpan span = ch == 1 && bayer_cell(code, cell) ? demosaic_kernel() : nullptr;
            if (span) {
                demosaic(span, pixels, out_data, rows, cols, cell);
            } else {
                cv::cvtColor(cv::Mat(rows, cols, CV_8UC(ch), const_cast<uint8_t*>(pixels)), out, code);
            }
        } else {
            // Pixel-wise conversions run in stripes of whole pixels, each produced into a
            // small buffer that stays in cache and converted straight into the result.
            const size_t npix = static_cast<size_t>(rows) * static_cast<size_t>(cols);
            const size_t och = code == -1 ? static_cast<size_t>(ch) : 3;
            // Pixels, a multiple of 4; payloads read in place need no band in cache.
            const size_t grain = produce.fn ? size_t{1} << 14 : size_t{1} << 16;
            stripes(npix, grain, [&](size_t p0, size_t p1) {
                const size_t s0 = p0 * ch, s1 = p1 * ch;
                const uint8_t* src = in_place + s0;
                if (produce.fn) {
                    static thread_local std::vector<uint8_t> band;
                    if (band.size() < s1 - s0) band.resize(s1 - s0);
                    produce(band.data(), s0, s1);
                    src = band.data();
                }
                uint8_t* dst = out_data + p0 * och;
                if (code == -1) {
                    std::memcpy(dst, src, s1 - s0);
                } else if (kernel) {
                    kernel(src, dst, p1 - p0);
                } else {
                    const int n = static_cast<int>(p1 - p0);
                    cv::Mat dm(1, n, CV_8UC3, dst);
                    cv::cvtColor(cv::Mat(1, n, CV_8UC(ch), const_cast<uint8_t*>(src)), dm, code);
                }
            });
        }
    });
    // A code that yields another channel count made OpenCV allocate its own result.
    if (out.data != out_data) {
        return to_array(out);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Module functions and constants
// ---------------------------------------------------------------------------

void bind_pixel_functions(Module& m) {
    set_attr(m, "_PACK_RE", import_module("re").method("compile", kPackPattern));
    Dict bayer = new_dict();
    // GenICam names the first row of the 2x2 cell, OpenCV the second.
    bayer.set_item("BayerRG", new_str("COLOR_BayerBG2BGR"));
    bayer.set_item("BayerBG", new_str("COLOR_BayerRG2BGR"));
    bayer.set_item("BayerGR", new_str("COLOR_BayerGB2BGR"));
    bayer.set_item("BayerGB", new_str("COLOR_BayerGR2BGR"));
    set_attr(m, "_BAYER_MAP", bayer);

    m.def(
        "_packing_of",
        [](const std::string& fmt) {
            const Packing p = packing_of(fmt);
            return tuple_of(p.mode, py_int_exact(new_str(p.bits_text)));
        },
        py::arg("fmt"));
    m.def(
        "_unpack",
        [](const Ref& data, const Ref& bits, const std::string& mode, const Ref& count) {
            return unpack(data, bits, mode, py_int_exact(count));
        },
        py::arg("data"), py::arg("bits"), py::arg("mode"), py::arg("count"));
    m.def("_bit_shift", [](const std::string& fmt) { return bit_shift(fmt); }, py::arg("fmt"));
}

}  // namespace lorsa
