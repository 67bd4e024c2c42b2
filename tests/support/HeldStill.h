#pragma once
#include <optional>
#include <utility>

namespace tests {

// For checks against what other programs on the machine change at any moment (the free space
// of a shared volume, the processes of our user): runs measure between two readings of world
// and keeps the first try in which both readings agree, so that the measure saw that same
// world. Returns {world, measure}; nothing when the world never held still in the attempts.
template <typename World, typename Measure>
auto MeasureWhileStill(World world, Measure measure, int attempts = 1000)
    -> std::optional<std::pair<decltype(world()), decltype(measure())>> {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto before = world();
        auto measured = measure();
        if (world() == before) return std::make_pair(std::move(before), std::move(measured));
    }
    return std::nullopt;
}

}  // namespace tests
