// Greedy k-center (farthest-point) selection of patch embeddings: a small, well-spread
// subset of a large feature matrix.
//
// The selection is one pass over the N x C float32 matrix per pick and bound by memory
// bandwidth, so every pass is a single fused sweep (difference, squared sum, square root,
// running minimum and the arg-max) with the GIL released, instead of NumPy's difference
// array plus einsum, minimum and argmax passes. Rows that the triangle inequality shows
// cannot come nearer to the new pick are not read at all (patch features of good parts
// cluster tightly, so most rows are skipped once every cluster has a pick).
//
// A pass is cut into small chunks that any thread claims in turn, so a thread the system
// holds back delays a pass by one chunk at most, never by a share of its own; the others
// do its part. Whether other threads help at all is decided pass by pass: only where the
// pass has enough work to pay for waking them, and only while passes with them measure
// faster than passes without them (on a busy machine they may not be), so the selection
// never runs slower than on one core.
#include "lorsa/_native/crew.hpp"
#include "lorsa/_native/ndarray.hpp"
#include "lorsa/_native/support.hpp"
#include "lorsa/inspection/modules/patchcore/coreset_kernel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>


using namespace lorsa;

namespace {

// Floats a chunk of a pass reads (rows x columns): small enough that a late thread holds a
// pass up only briefly, large enough that claiming it costs nothing next to reading it.
constexpr std::size_t kChunkFloats = 1 << 16;
// Rows per thread below which more threads cannot pay, and the work of a pass (floats read)
// below which one thread does it faster than waking others.
constexpr std::size_t kRowsPerThread = 2048;
constexpr double kMinThreadedWork = 1 << 17;
// A look at a row that is then skipped (its distance, nearest pick and that pick's distance
// to the new one, at scattered places) costs about as much as reading this many floats.
constexpr double kLookCost = 8.0;
// Every kProbeEvery passes worth threads, one runs the way currently measured slower, so a
// change in the machine's load turns the choice back.
constexpr int kProbeEvery = 13;
// How long an idle helper stays awake for the next pass before it sleeps.
constexpr std::chrono::microseconds kAwake{200};
// Earlier picks per unit of work when their distances to a new pick are taken.
constexpr std::size_t kCentersPerChunk = 256;
// Skipping rows is kept while a pass skips at least 1/kPruneKeep of them, and tried again
// every kPruneProbe picks.
constexpr std::size_t kPruneKeep = 8;
constexpr long long kPruneProbe = 16;

enum class Outcome { done, non_finite, interrupted };

// The selection's helper threads, shared out the units of each phase of a pass (see
// crew.hpp), joined when the selection ends; native work the drain at exit waits for,
// entered before they start.
class PassCrew {
public:
    explicit PassCrew(unsigned helpers) : crew_(helpers, true, kAwake) {}

    bool has_helpers() const { return crew_.helpers() > 0; }

    // Runs units [0, units) of `unit`, with the helpers when `together`, else on this thread.
    template <class F>
    void run(std::uint32_t units, const F& unit, bool together) {
        if (together && units >= 2 && has_helpers() && crew_.run(units, unit)) return;
        for (std::uint32_t u = 0; u < units; ++u) unit(u);
    }

private:
    NativeWork work_;
    Crew crew_;
};

// Chooses, pass by pass, whether the helpers join: by the time per unit of work measured
// each way, trying the way that lost now and then.
class Pacer {
public:
    explicit Pacer(bool can) : can_(can) {}

    bool together(double work) {
        if (!can_ || work < kMinThreadedWork) return false;
        if (cost_[1] < 0) return true;  // measure the helpers first, then one core alone
        if (cost_[0] < 0) return false;
        const bool best = cost_[1] <= cost_[0];
        if (++since_probe_ >= kProbeEvery) {
            since_probe_ = 0;
            return !best;
        }
        return best;
    }

    void record(bool together, double work, double seconds) {
        if (work < kMinThreadedWork) return;
        double& c = cost_[together ? 1 : 0];
        const double per = seconds / work;
        c = c < 0 ? per : 0.75 * c + 0.25 * per;
    }

private:
    bool can_;
    double cost_[2] = {-1.0, -1.0};  // seconds per unit of work: alone, with the helpers
    int since_probe_ = 0;
};

// The selection itself, run without the GIL. `picks` holds the start row on entry and
// receives every later pick.
Outcome select(const float* X, std::size_t n, std::size_t c, long long target, std::vector<int64_t>& picks) {
    std::vector<float> md(n);
    std::vector<int32_t> owner(n);
    std::vector<float> dcp(static_cast<std::size_t>(std::max(1LL, target)));
    // (no more chunks than a ticket can count, however many rows)
    const std::size_t rows_per_chunk = std::max<std::size_t>(
        {64, kChunkFloats / std::max<std::size_t>(c, 1), n / Crew::kMaxUnits + 1});
    const std::size_t chunks = std::max<std::size_t>(1, (n + rows_per_chunk - 1) / rows_per_chunk);
    std::vector<float> best(chunks);
    std::vector<std::size_t> best_idx(chunks);
    std::vector<char> finite(chunks, 1);
    std::vector<std::size_t> skipped(chunks, 0);

    const unsigned cores = static_cast<unsigned>(std::clamp<std::size_t>(n / kRowsPerThread, 1, usable_cores()));
    PassCrew crew(cores - 1);
    Pacer pacer(crew.has_helpers());

    std::size_t point = static_cast<std::size_t>(picks.front());
    bool first = true;
    bool prune = false;  // this step skips rows (and needs the distances between picks)
    const auto rows_unit = [&](std::uint32_t t) {
        const std::size_t r0 = t * rows_per_chunk, r1 = std::min(n, r0 + rows_per_chunk);
        finite[t] = coreset::step_rows(X, r0, r1, c, X + point * c, md.data(), owner.data(), prune ? dcp.data() : nullptr,
                                       static_cast<int32_t>(picks.size() - 1), first, first, best[t], best_idx[t],
                                       skipped[t]);
    };
    const auto centers_unit = [&](std::uint32_t u) {
        const std::size_t k = picks.size() - 1, j0 = u * kCentersPerChunk;
        coreset::center_dists(X, picks.data(), j0, std::min(k, j0 + kCentersPerChunk), c, X + point * c, dcp.data());
    };
    std::size_t was_skipped = 0;
    auto run_pass = [&] {
        const std::size_t k = picks.size() - 1;
        // floats read: the rows not skipped last time, a look at every row, the earlier picks
        const double work = static_cast<double>(n - (prune ? std::min(n, was_skipped) : 0)) * static_cast<double>(c) +
                            (prune ? kLookCost * static_cast<double>(n) + static_cast<double>(k * c) : 0.0);
        const bool together = pacer.together(work);
        const auto t0 = std::chrono::steady_clock::now();
        if (prune) {
            const auto units = static_cast<std::uint32_t>((k + kCentersPerChunk - 1) / kCentersPerChunk);
            crew.run(units, centers_unit, together && static_cast<double>(k * c) >= kMinThreadedWork);
        }
        crew.run(static_cast<std::uint32_t>(chunks), rows_unit, together);
        pacer.record(together, work, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        was_skipped = 0;
        for (std::size_t v : skipped) was_skipped += v;
    };

    Outcome out = Outcome::done;
    run_pass();  // distances to the start row, with the finiteness check
    if (std::find(finite.begin(), finite.end(), 0) != finite.end()) {
        out = Outcome::non_finite;
    }
    first = false;
    SignalPoll poll;  // by time: a pass over a very large matrix may take long
    for (long long step = 1; out == Outcome::done && step < target; ++step) {
        // argmax over the chunks in row order: a strict comparison keeps the lowest index
        float bv = best[0];
        std::size_t bi = best_idx[0];
        for (std::size_t t = 1; t < chunks; ++t) {
            if (best[t] > bv) {
                bv = best[t];
                bi = best_idx[t];
            }
        }
        picks.push_back(static_cast<int64_t>(bi));
        if (step + 1 == target) break;  // the last pick needs no distances
        point = bi;
        // Skipping pays once the picks cover the data's clusters; on spread-out data it
        // never does, so it is tried now and then and kept only while it skips enough.
        prune = (prune && was_skipped * kPruneKeep >= n) || step % kPruneProbe == 0;
        run_pass();
        if (poll()) out = Outcome::interrupted;
    }
    return out;
}

// Distances of every row of a float32 (N, C) matrix to one float32 point, in C++.
Array dist_rows(const ArrayOf<float>& feats, const ArrayOf<float>& point) {
    const auto n = static_cast<std::size_t>(feats.shape(0));
    const auto c = static_cast<std::size_t>(feats.shape(1));
    auto out = new_array<float>({static_cast<py::ssize_t>(n)});
    const float* X = feats.data();
    const float* p = point.data();
    float* o = out.mutable_data();
    {
        GilRelease nogil;
        for (std::size_t i = 0; i < n; ++i) o[i] = std::sqrt(coreset::sq_dist(X + i * c, p, c));
    }
    return out;
}

bool exact_f32(const Ref& a, int ndim) {
    if (!is_ndarray(a)) return false;
    const Array arr(a);
    return arr.ndim() == ndim && arr.holds<float>() && arr.c_contiguous() &&
           arr.dtype().getattr("isnative").to<bool>();
}

Ref _dist_to(const Ref& feats, const Ref& point) {
    if (exact_f32(feats, 2) && exact_f32(point, 1)) {
        const ArrayOf<float> f(feats);
        const ArrayOf<float> p(point);
        if (p.shape(0) == f.shape(1)) return dist_rows(f, p);
    }
    // Anything else keeps NumPy's own rules (promotion, broadcasting and their errors).
    Ref np = self_module("numpy");
    Ref diff = py_sub(feats, point);  // feats - point
    return np.method("sqrt", np.method("einsum", "ij,ij->i", diff, diff));
}

Ref greedy_coreset(const Ref& features, const Ref& ratio, const Ref& max_size, const Ref& device, const Ref& seed) {
    Ref np = self_module("numpy");
    Ref feats = np.method("ascontiguousarray", features, py::arg("dtype") = np.getattr("float32"));
    const long long n = feats.getattr("shape").item(0LL).as_int();

    // Python integers throughout: a cap or ratio far beyond any row count just keeps all rows.
    Ref r = py_round(py_mul(to_python(n), ratio));
    Ref cap = py_int_exact(max_size);
    if (!r.compare(Py_LT, cap)) r = cap;
    if (!r.compare(Py_GT, to_python(1))) r = to_python(1);  // a cap of 0 or below keeps the start row, however far below
    if (!r.compare(Py_LT, to_python(n))) return features;
    const long long target = r.as_int();

    Ref rng = np.getattr("random").method("default_rng", seed);
    const long long start = rng.method("integers", 0, n).as_int();

    const Array arr(feats);
    if (arr.ndim() != 2) {
        throw py::value_error("greedy_coreset: features must be a two-dimensional array (N, C), got ndim=" +
                              std::to_string(arr.ndim()));
    }
    const auto c = static_cast<std::size_t>(arr.shape(1));
    std::vector<int64_t> picks{start};
    picks.reserve(static_cast<std::size_t>(std::max(1LL, target)));
    Outcome out;
    {
        GilRelease nogil;
        out = select(static_cast<const float*>(arr.data()), static_cast<std::size_t>(n), c, target, picks);
    }
    if (out == Outcome::interrupted) throw PyError();
    if (out == Outcome::non_finite) {
        throw py::value_error("greedy_coreset: features contain NaN or infinite values");
    }
    auto idx = new_array<int64_t>({static_cast<py::ssize_t>(picks.size())});
    std::copy(picks.begin(), picks.end(), idx.mutable_data());
    return features.item(idx);
}

}  // namespace

PYBIND11_MODULE(coreset, m) {
    m.doc() = "Greedy k-center coreset sampling of patch embeddings";
    m.def("greedy_coreset", &greedy_coreset, py::arg("features"), py::arg("ratio") = 0.25,
          py::arg("max_size") = 8000, py::arg("device") = "cpu", py::arg("seed") = 0,
          "Pick a well-spread subset of the rows of features (N, C) by greedy farthest-point selection.\n\n"
          "Keeps round(N * ratio) rows (at least 1, at most max_size), starting from a row drawn with\n"
          "numpy.random.default_rng(seed); returns features itself when nothing would be dropped.\n"
          "device is accepted for compatibility; the work always runs on the CPU.");
    m.def("_dist_to", &_dist_to, py::arg("feats"), py::arg("point"),
          "Euclidean distance of every row of feats (N, C) to point (C,), as float32 (N,).");
}
