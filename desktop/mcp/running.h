// Whether the local agent endpoint runs in this process: the port it bound,
// set once when it started (it has no stop). mcp_status reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace mcp {

class RunningPort {
public:
    // Records the bound port; only the first call counts.
    void set(std::uint16_t port) {
        std::uint32_t none = 0;
        port_.compare_exchange_strong(none, 0x10000u | port);
    }
    std::optional<std::uint16_t> get() const {
        const std::uint32_t v = port_.load();
        if (!v) return std::nullopt;
        return static_cast<std::uint16_t>(v & 0xFFFFu);
    }

private:
    std::atomic<std::uint32_t> port_{0};
};

inline RunningPort RUNNING;

}  // namespace mcp
