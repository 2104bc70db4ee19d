// A fault that a test arms in product code, through a function in a
// `testing` namespace beside the code it breaks. Unarmed, a check costs one
// atomic load, so the checks may stay on paths that run every step.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace transcribe {

class TestFault {
public:
    // Arms the fault with `text`, which the place that checks it matches
    // against; null or empty disarms it.
    void arm(const char * text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = text ? text : "";
        armed_.store(!text_.empty(), std::memory_order_release);
    }

    // True when armed and `matches(text)` holds.
    template <typename Match>
    bool hits(Match && matches) const {
        if (!armed_.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return !text_.empty() && matches(text_);
    }

    // True when armed, whatever the text.
    bool armed() const {
        return hits([](const std::string &) { return true; });
    }

private:
    std::atomic<bool> armed_{false};
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace transcribe
