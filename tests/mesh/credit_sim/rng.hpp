#pragma once
// The simulation's one source of chance: every fault of a run is drawn from it, in the order the
// run asks, so a seed replays the same run exactly on any machine (no library distribution, whose
// results may differ between standard libraries).
#include <cstdint>

namespace kiv::mesh::sim {

class Rng {
public:
    explicit Rng(std::uint64_t seed) noexcept : s_(seed) {}

    std::uint64_t next() noexcept {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 for n = 0.
    std::uint64_t below(std::uint64_t n) noexcept {
        return n == 0 ? 0 : static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    // Uniform in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) noexcept { return lo + below(hi - lo + 1); }
    // True with probability p.
    bool chance(double p) noexcept { return p > 0 && static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
    // A fresh generator for one part of the run, so that what one part draws never shifts another's.
    Rng fork() noexcept { return Rng(next()); }

private:
    std::uint64_t s_;
};

}  // namespace kiv::mesh::sim
