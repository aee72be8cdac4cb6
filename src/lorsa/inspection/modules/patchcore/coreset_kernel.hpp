// Row-distance kernels of the greedy k-center selection, shared with the patch library's
// finiteness check. Every kernel is plain float32 arithmetic in NumPy's element order
// (difference, square, sum, square root); only the summation order differs, spread over
// 16 lanes so the compiler can keep the sums in vector registers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

namespace lorsa::coreset {

typedef float v8f __attribute__((vector_size(32)));

__attribute__((always_inline)) static inline float sq_dist(const float* __restrict x, const float* __restrict p, std::size_t c) {
    v8f a0 = {0, 0, 0, 0, 0, 0, 0, 0};
    v8f a1 = a0;
    std::size_t j = 0;
    for (; j + 16 <= c; j += 16) {
        v8f x0, x1, p0, p1;
        std::memcpy(&x0, x + j, sizeof(v8f));
        std::memcpy(&x1, x + j + 8, sizeof(v8f));
        std::memcpy(&p0, p + j, sizeof(v8f));
        std::memcpy(&p1, p + j + 8, sizeof(v8f));
        const v8f d0 = x0 - p0;
        const v8f d1 = x1 - p1;
        a0 += d0 * d0;
        a1 += d1 * d1;
    }
    const v8f a = a0 + a1;
    float s = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    for (; j < c; ++j) {
        const float d = x[j] - p[j];
        s += d * d;
    }
    return s;
}

// True when every value of the row is finite (x - x is 0 exactly then, NaN otherwise).
__attribute__((always_inline)) static inline bool row_finite(const float* __restrict x, std::size_t c) {
    v8f a = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t j = 0;
    for (; j + 8 <= c; j += 8) {
        v8f x0;
        std::memcpy(&x0, x + j, sizeof(v8f));
        a += x0 - x0;
    }
    float s = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    for (; j < c; ++j) {
        s += x[j] - x[j];
    }
    return s == 0.0f;
}

// One pass of a step over rows [r0, r1): the distance of every row to `p` replaces
// (first pass) or lowers `md`; answers the largest new `md` value and its lowest index
// through best/best_idx. With `check`, also answers whether all rows are finite.
__attribute__((target_clones("avx2", "default"), unused))
static bool step_rows(const float* __restrict X, std::size_t r0, std::size_t r1, std::size_t c,
                      const float* __restrict p, float* __restrict md, bool first, bool check,
                      float& best, std::size_t& best_idx) {
    bool finite = true;
    float bv = -1.0f;
    std::size_t bi = r0;
    for (std::size_t i = r0; i < r1; ++i) {
        const float* x = X + i * c;
        if (check && !row_finite(x, c)) {
            finite = false;
        }
        const float d = std::sqrt(sq_dist(x, p, c));
        const float m = first ? d : (d < md[i] ? d : md[i]);
        md[i] = m;
        if (m > bv) {
            bv = m;
            bi = i;
        }
    }
    best = bv;
    best_idx = bi;
    return finite;
}

}  // namespace lorsa::coreset
