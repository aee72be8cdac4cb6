// Row-distance kernels of the greedy k-center selection, shared with the patch library's
// finiteness check. Every kernel is plain float32 arithmetic in NumPy's element order
// (difference, square, sum, square root); only the summation order differs, spread over
// 16 lanes so the compiler can keep the sums in vector registers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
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

// A row whose nearest chosen row lies at least this many times its distance away from the
// new point cannot come nearer to the new point than to that row (triangle inequality):
// d(x, p) >= d(c, p) - d(x, c) >= 2 d(x, c). The factor is above 2 by far more than the
// float32 rounding of the distances, so such a row's computed distance would never be below
// its current one and skipping it changes nothing.
constexpr float kPruneFactor = 2.0f * (1.0f + 1e-4f);
// Only distances far from overflow are bounded this way.
constexpr float kPruneCap = 1e30f;

// One pass of a step over rows [r0, r1): the distance of every row to `p` replaces (first
// pass) or lowers `md`, `owner` keeping for each row the slot of its nearest chosen row
// (`slot` being the new point's) and `dcp` holding the distance from each earlier chosen
// row to `p` (nullptr: no row is skipped). Answers the largest new `md` value and its
// lowest index through best/best_idx, the number of rows skipped through `skipped`, and
// with `check` whether all rows are finite.
__attribute__((target_clones("avx2", "default"), unused))
static bool step_rows(const float* __restrict X, std::size_t r0, std::size_t r1, std::size_t c,
                      const float* __restrict p, float* __restrict md, int32_t* __restrict owner,
                      const float* __restrict dcp, int32_t slot, bool first, bool check, float& best,
                      std::size_t& best_idx, std::size_t& skipped) {
    bool finite = true;
    std::size_t skip = 0;
    float bv = -1.0f;
    std::size_t bi = r0;
    for (std::size_t i = r0; i < r1; ++i) {
        const float* x = X + i * c;
        float m;
        if (first) {
            if (check && !row_finite(x, c)) finite = false;
            m = std::sqrt(sq_dist(x, p, c));
            md[i] = m;
            owner[i] = slot;
        } else {
            m = md[i];
            if (dcp != nullptr && m < kPruneCap && dcp[owner[i]] >= kPruneFactor * m) {
                ++skip;
            } else {
                const float d = std::sqrt(sq_dist(x, p, c));
                if (d < m) {
                    m = d;
                    md[i] = d;
                    owner[i] = slot;
                }
            }
        }
        if (m > bv) {
            bv = m;
            bi = i;
        }
    }
    best = bv;
    best_idx = bi;
    skipped = skip;
    return finite;
}

// Distances from the chosen rows [j0, j1) to `p`, into dcp.
__attribute__((target_clones("avx2", "default"), unused))
static void center_dists(const float* __restrict X, const int64_t* __restrict picks, std::size_t j0, std::size_t j1,
                         std::size_t c, const float* __restrict p, float* __restrict dcp) {
    for (std::size_t j = j0; j < j1; ++j) dcp[j] = std::sqrt(sq_dist(X + static_cast<std::size_t>(picks[j]) * c, p, c));
}

}  // namespace lorsa::coreset
