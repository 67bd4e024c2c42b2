#pragma once
#include <algorithm>
#include <functional>
#include <vector>

namespace Agent {

// A list of listeners that the registry does not own. Listeners are added before the thread
// that notifies them starts and removed after it has ended, so the list is never changed while
// Notify walks it and needs no lock.
template <typename Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;

    // Appends the listener (a null one is ignored) and then tells OnListenerAdded.
    void AddListener(Listener* listener) {
        if (listener == nullptr) return;
        listeners_.push_back(listener);
        OnListenerAdded(listener);
    }

    // Removes the listener once (its first entry when it was added twice).
    void RemoveListener(Listener* listener) {
        const auto found = std::find(listeners_.begin(), listeners_.end(), listener);
        if (found != listeners_.end()) listeners_.erase(found);
    }

    // Calls notify once per listener, in the order they were added, on the calling thread.
    virtual void Notify(const std::function<void(Listener*)>& notify) {
        for (Listener* listener : listeners_) notify(listener);
    }

    virtual void OnListenerAdded(Listener* /*listener*/) {}

protected:
    const std::vector<Listener*>& Listeners() const { return listeners_; }

private:
    std::vector<Listener*> listeners_;
};

}  // namespace Agent
