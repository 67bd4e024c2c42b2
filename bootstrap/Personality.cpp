/*
 * Holds at most one factory and one personality for the whole process, and lets the first request
 * that succeeds fill the second slot from the first. The factory and both indexes must be in place
 * before that request, because later changes to them leave a kept personality as it is until
 * ReleasePersonality empties both slots.
 */
#include "bootstrap/Personality.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/debug/Debug.h"
#include "base/string/Printf.h"

namespace Bootstrapper {

std::atomic<int32_t> ProductIndex{kNoProductIndex};
std::atomic<int32_t> EditionIndex{kNoEditionIndex};

namespace {

// The slot's mutex guards creation and teardown; readers of a made personality only load the
// pointer, so the common call takes no lock.
std::mutex& SlotMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unique_ptr<PersonalityFactory> g_factory;
std::atomic<Personality*> g_personality{nullptr};

}  // namespace

void InstallPersonalityFactory(std::unique_ptr<PersonalityFactory> factory) {
    // Receives the displaced factory, so that its destructor runs after the lock is gone.
    std::unique_ptr<PersonalityFactory> previous;
    {
        std::lock_guard<std::mutex> lock(SlotMutex());
        previous = std::exchange(g_factory, std::move(factory));
    }
}

Personality* TryPersonalityOf() {
    if (Personality* made = g_personality.load(std::memory_order_acquire)) return made;
    std::lock_guard<std::mutex> lock(SlotMutex());
    // A thread that waited for the lock may find the personality already made; without this second
    // look it would make another and leak the first.
    if (Personality* made = g_personality.load(std::memory_order_acquire)) return made;
    if (!g_factory) return nullptr;
    // Create runs with the mutex held, so a factory must not call back into this slot. A refusal
    // stores null again.
    Personality* made = g_factory->Create().release();
    g_personality.store(made, std::memory_order_release);
    return made;
}

Personality& PersonalityOf() {
    if (Personality* personality = TryPersonalityOf()) return *personality;
    char message[160];
    Quillmar::String::Printf(message, sizeof message,
                             "No product personality: product index %d, edition index %d\n",
                             int(ProductIndex.load()), int(EditionIndex.load()));
    Quillmar::Debug::PrintToStderr(message);
    std::abort();
}

void ReleasePersonality() {
    std::unique_ptr<Personality> personality;
    std::unique_ptr<PersonalityFactory> factory;
    {
        std::lock_guard<std::mutex> lock(SlotMutex());
        // Both objects are taken out under the lock and deleted after it.
        personality.reset(g_personality.exchange(nullptr, std::memory_order_acq_rel));
        factory = std::move(g_factory);
    }
}

}  // namespace Bootstrapper
