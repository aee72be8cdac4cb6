// Helper threads that share out the units of one native job at a time (run without the GIL;
// no Python in the units).
//
// The ticket holds the job's generation, its number of units and the next unclaimed unit, so a
// claim is one compare-and-swap and a helper that comes late finds nothing left to wait for: the
// job is over when every claimed unit is done, not when every helper has shown up. The caller
// takes units too. Idle helpers spin a short while (jobs often come back to back), then sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LORSA_CREW_PAUSE() _mm_pause()
#else
#define LORSA_CREW_PAUSE() std::this_thread::yield()
#endif

namespace lorsa {

class Crew {
public:
    using Unit = void (*)(const void* ctx, std::size_t k);
    static constexpr std::size_t kMaxUnits = (std::size_t{1} << 20) - 1;

    // `helpers` threads (fewer when the system gives no more). A joined crew stops and joins
    // them when destroyed; a detached one lets them go and must never be destroyed (a crew
    // kept for the whole process: its threads then hold nothing at exit). An idle helper
    // stays awake for `awake` before it sleeps until the next job.
    Crew(unsigned helpers, bool joined, std::chrono::microseconds awake) : joined_(joined), awake_(awake) {
        for (unsigned t = 0; t < helpers; ++t) {
            try {
                std::thread th([this] { help(); });
                if (joined_) {
                    threads_.push_back(std::move(th));
                } else {
                    th.detach();
                }
                ++helpers_;
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones running take all units
            }
        }
    }
    ~Crew() {
        stop_.store(true, std::memory_order_release);
        ticket_.fetch_add(kGenOne, std::memory_order_acq_rel);
        ticket_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    unsigned helpers() const { return helpers_; }

    // Runs units [0, n) of fn(ctx, k) with the helpers. The first std::exception a unit
    // throws is thrown here once every unit has ended. False, with nothing run, when
    // another caller has the crew or n is more than a ticket counts.
    bool run(std::size_t n, Unit fn, const void* ctx) {
        if (n > kMaxUnits || in_use_.exchange(true, std::memory_order_acquire)) return false;
        fn_ = fn;
        ctx_ = ctx;
        error_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        const std::uint64_t gen = ((ticket_.load(std::memory_order_relaxed) >> kGenShift) + 1) & kGenMask;
        ticket_.store((gen << kGenShift) | (std::uint64_t{n} << kUnitsShift), std::memory_order_release);
        ticket_.notify_all();
        claim(gen);
        for (int spin = 0; done_.load(std::memory_order_acquire) < n; ++spin) {
            if (spin < kWaitSpins) {
                LORSA_CREW_PAUSE();
            } else {
                std::this_thread::yield();  // a helper in the middle of a unit may share this core
            }
        }
        const std::exception_ptr error = error_;
        in_use_.store(false, std::memory_order_release);
        if (error) std::rethrow_exception(error);
        return true;
    }
    // The same with f(k) for any callable f.
    template <class F>
    bool run(std::size_t n, const F& f) {
        return run(n, [](const void* ctx, std::size_t k) { (*static_cast<const F*>(ctx))(k); }, &f);
    }

private:
    static constexpr int kGenShift = 40, kUnitsShift = 20;
    static constexpr std::uint64_t kField = (std::uint64_t{1} << 20) - 1, kGenMask = (std::uint64_t{1} << 24) - 1;
    static constexpr std::uint64_t kGenOne = std::uint64_t{1} << kGenShift;
    static constexpr int kWaitSpins = 4000;

    // Claims and runs units of generation `gen` until none is left.
    void claim(std::uint64_t gen) {
        std::uint64_t t = ticket_.load(std::memory_order_acquire);
        while ((t >> kGenShift) == gen && (t & kField) < ((t >> kUnitsShift) & kField)) {
            if (ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                try {
                    fn_(ctx_, static_cast<std::size_t>(t & kField));
                } catch (const std::exception&) {  // OpenCV's own errors, a failed allocation
                    if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::current_exception();
                }
                done_.fetch_add(1, std::memory_order_release);
                t = ticket_.load(std::memory_order_acquire);
            }
        }
    }

    void help() {
        std::uint64_t seen = ticket_.load(std::memory_order_acquire) >> kGenShift;
        for (;;) {
            std::uint64_t t = ticket_.load(std::memory_order_acquire);
            const auto idle = std::chrono::steady_clock::now();
            bool spinning = true;
            for (int spin = 1; (t >> kGenShift) == seen && !stop_.load(std::memory_order_acquire); ++spin) {
                if (spinning) {
                    LORSA_CREW_PAUSE();
                    if (spin % 64 == 0 && std::chrono::steady_clock::now() - idle > awake_) spinning = false;
                } else {
                    ticket_.wait(t, std::memory_order_acquire);
                }
                t = ticket_.load(std::memory_order_acquire);
            }
            if (stop_.load(std::memory_order_acquire)) return;
            seen = t >> kGenShift;
            claim(seen);
        }
    }

    const bool joined_;
    const std::chrono::microseconds awake_;
    unsigned helpers_ = 0;
    std::atomic<std::uint64_t> ticket_{0};  // generation | units | next unit
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> in_use_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stop_{false};
    Unit fn_ = nullptr;  // fn_, ctx_: written before a generation is published
    const void* ctx_ = nullptr;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;  // a joined crew's
};

// Crews kept for the whole process, one per slot (below kKeptCrews) of the module that asks:
// never destroyed, so that their threads hold nothing at exit. A forked child, which has none
// of their threads, makes new ones when it first needs them. A slot's crew has the `helpers`
// and the `awake` time of its idle helpers asked for when it was made; nullptr when no helper
// thread could be had.
constexpr unsigned kKeptCrews = 2;

inline Crew* kept_crew(unsigned slot, unsigned helpers, std::chrono::microseconds awake) {
    static std::atomic<Crew*> current[kKeptCrews] = {};
    static std::atomic<bool> making{false};
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            for (auto& c : current) c.store(nullptr, std::memory_order_relaxed);
            making.store(false, std::memory_order_relaxed);
        });
        return true;
    }();
    (void)registered;
    if (slot >= kKeptCrews || helpers == 0) return nullptr;
    Crew* c = current[slot].load(std::memory_order_acquire);
    if (c == nullptr) {
        while (making.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        c = current[slot].load(std::memory_order_acquire);
        if (c == nullptr) {
            c = new Crew(helpers, false, awake);  // never deleted
            current[slot].store(c, std::memory_order_release);
        }
        making.store(false, std::memory_order_release);
    }
    return c->helpers() > 0 ? c : nullptr;
}

}  // namespace lorsa
