// Greedy k-center (farthest-point) selection of patch embeddings: a small, well-spread
// subset of a large feature matrix.
//
// The selection is one pass over the N x C float32 matrix per pick and bound by memory
// bandwidth, so every pass is a single fused sweep (difference, squared sum, square root,
// running minimum and the arg-max) split over the cores with the GIL released, instead of
// NumPy's difference array plus einsum, minimum and argmax passes. Rows that the triangle
// inequality shows cannot come nearer to the new pick are not read at all (patch features
// of good parts cluster tightly, so most rows are skipped once every cluster has a pick).
#include "lorsa/_native/support.hpp"
#include "lorsa/inspection/modules/patchcore/coreset_kernel.hpp"

#include <pybind11/numpy.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace py = pybind11;
using namespace lorsa;

namespace {

// Rows below which one thread does a pass faster than waking the others.
constexpr std::size_t kRowsPerThread = 2048;
// Earlier picks per unit of work when their distances to a new pick are taken.
constexpr std::size_t kCentersPerChunk = 256;
// Skipping rows is kept while a pass skips at least 1/kPruneKeep of them, and tried again
// every kPruneProbe picks.
constexpr std::size_t kPruneKeep = 8;
constexpr long long kPruneProbe = 16;
// Time between two looks at pending signals (Ctrl+C) during a long selection: a pass over a
// very large matrix takes long enough that a count of picks would not bound it.
constexpr auto kSignalEvery = std::chrono::milliseconds(200);

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

enum class Outcome { done, non_finite, interrupted };

// The selection itself, run without the GIL. `picks` holds the start row on entry and
// receives every later pick. Each pass is cut into more chunks than threads, taken in turn
// by whichever thread is free, so one thread that the system holds back delays a pass by
// one chunk rather than by its whole share.
Outcome select(const float* X, std::size_t n, std::size_t c, long long target, std::vector<int64_t>& picks) {
    std::vector<float> md(n);
    std::vector<int32_t> owner(n);
    std::vector<float> dcp(static_cast<std::size_t>(std::max(1LL, target)));
    const unsigned T = static_cast<unsigned>(std::clamp<std::size_t>(n / kRowsPerThread, 1, usable_cores()));
    const std::size_t chunks = T == 1 ? 1 : std::min<std::size_t>(n / (kRowsPerThread / 2), 4 * T);
    std::vector<std::size_t> bounds(chunks + 1);
    for (std::size_t t = 0; t <= chunks; ++t) bounds[t] = n * t / chunks;
    std::vector<float> best(chunks);
    std::vector<std::size_t> best_idx(chunks);
    std::vector<char> finite(chunks, 1);
    std::vector<std::size_t> skipped(chunks, 0);

    std::size_t point = static_cast<std::size_t>(picks.front());
    bool first = true;
    bool prune = false;  // this step skips rows (and needs the distances between picks)
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0}, next_center{0};
    auto centers = [&] {  // distances from the earlier picks to the new point
        const std::size_t k = picks.size() - 1;
        for (std::size_t j0; (j0 = next_center.fetch_add(kCentersPerChunk, std::memory_order_relaxed)) < k;) {
            coreset::center_dists(X, picks.data(), j0, std::min(k, j0 + kCentersPerChunk), c, X + point * c,
                                  dcp.data());
        }
    };
    auto pass = [&] {
        const auto slot = static_cast<int32_t>(picks.size() - 1);
        for (std::size_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            finite[t] = coreset::step_rows(X, bounds[t], bounds[t + 1], c, X + point * c, md.data(), owner.data(),
                                           prune ? dcp.data() : nullptr, slot, first, first, best[t], best_idx[t],
                                           skipped[t]);
        }
    };

    std::barrier sync(static_cast<std::ptrdiff_t>(T));
    std::vector<std::thread> workers;
    workers.reserve(T - 1);
    for (unsigned t = 1; t < T; ++t) {
        auto body = [&] {
            for (;;) {
                sync.arrive_and_wait();  // a step is ready (or the end)
                if (stop.load(std::memory_order_acquire)) return;
                if (prune) {
                    centers();
                    sync.arrive_and_wait();  // every distance between picks is in place
                }
                pass();
                sync.arrive_and_wait();  // the pass is done
            }
        };
        try {
            workers.emplace_back(body);
        } catch (const std::system_error&) {
            // No more threads to be had: the ones running share the chunks, and the
            // barrier stops counting on the missing ones.
            for (unsigned missing = t; missing < T; ++missing) sync.arrive_and_drop();
            break;
        }
    }
    auto run_pass = [&] {
        next.store(0, std::memory_order_relaxed);
        next_center.store(0, std::memory_order_relaxed);
        if (T > 1) sync.arrive_and_wait();
        if (prune) {
            centers();
            if (T > 1) sync.arrive_and_wait();
        }
        pass();
        if (T > 1) sync.arrive_and_wait();
    };
    auto finish = [&] {
        stop.store(true, std::memory_order_release);
        if (T > 1) sync.arrive_and_wait();
        for (auto& w : workers) w.join();
    };

    Outcome out = Outcome::done;
    run_pass();  // distances to the start row, with the finiteness check
    if (std::find(finite.begin(), finite.end(), 0) != finite.end()) {
        out = Outcome::non_finite;
    }
    first = false;
    auto last_look = std::chrono::steady_clock::now();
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
        std::size_t was_skipped = 0;
        for (std::size_t s : skipped) was_skipped += s;
        prune = (prune && was_skipped * kPruneKeep >= n) || step % kPruneProbe == 0;
        run_pass();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look >= kSignalEvery) {
            last_look = now;
            GilAcquire gil;
            if (PyErr_CheckSignals() != 0) out = Outcome::interrupted;
        }
    }
    finish();
    return out;
}

// Distances of every row of a float32 (N, C) matrix to one float32 point, in C++.
py::array_t<float> dist_rows(const py::array_t<float>& feats, const py::array_t<float>& point) {
    const auto n = static_cast<std::size_t>(feats.shape(0));
    const auto c = static_cast<std::size_t>(feats.shape(1));
    py::array_t<float> out(static_cast<py::ssize_t>(n));
    const float* X = feats.data();
    const float* p = point.data();
    float* o = out.mutable_data();
    {
        GilRelease nogil;
        for (std::size_t i = 0; i < n; ++i) o[i] = std::sqrt(coreset::sq_dist(X + i * c, p, c));
    }
    return out;
}

bool exact_f32(py::handle a, int ndim) {
    if (!py::isinstance<py::array>(a)) return false;
    const auto arr = py::reinterpret_borrow<py::array>(a);
    return arr.ndim() == ndim && arr.dtype().is(py::dtype::of<float>()) &&
           (arr.flags() & py::array::c_style) != 0 && arr.dtype().attr("isnative").cast<bool>();
}

py::object _dist_to(py::object feats, py::object point) {
    if (exact_f32(feats, 2) && exact_f32(point, 1)) {
        auto f = py::reinterpret_borrow<py::array_t<float>>(feats);
        auto p = py::reinterpret_borrow<py::array_t<float>>(point);
        if (p.shape(0) == f.shape(1)) return dist_rows(f, p);
    }
    // Anything else keeps NumPy's own rules (promotion, broadcasting and their errors).
    py::module_ np = py::module_::import("numpy");
    PyObject* d = PyNumber_Subtract(feats.ptr(), point.ptr());  // feats - point
    if (d == nullptr) throw py::error_already_set();
    py::object diff = py::reinterpret_steal<py::object>(d);
    return np.attr("sqrt")(np.attr("einsum")("ij,ij->i", diff, diff));
}

py::object greedy_coreset(py::object features, py::object ratio, py::object max_size, py::object device,
                          py::object seed) {
    py::module_ np = py::module_::import("numpy");
    py::object feats = np.attr("ascontiguousarray")(features, py::arg("dtype") = np.attr("float32"));
    const long long n = py_int(feats.attr("shape")[py::int_(0)]);

    // Python integers throughout: a cap or ratio far beyond any row count just keeps all rows.
    py::object r = py_round(py::int_(n) * ratio);
    if (!(r > py::int_(1))) r = py::int_(1);
    py::object cap = py_int_exact(max_size);
    if (!(r < cap)) r = cap;
    if (!(r < py::int_(n))) return features;
    const long long target = py_int(r);

    py::object rng = np.attr("random").attr("default_rng")(seed);
    const long long start = py_int(rng.attr("integers")(0, n));

    auto arr = py::reinterpret_borrow<py::array>(feats);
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
    if (out == Outcome::interrupted) throw py::error_already_set();
    if (out == Outcome::non_finite) {
        throw py::value_error("greedy_coreset: features contain NaN or infinite values");
    }
    py::array_t<int64_t> idx(static_cast<py::ssize_t>(picks.size()));
    std::copy(picks.begin(), picks.end(), idx.mutable_data());
    return features[idx];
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
