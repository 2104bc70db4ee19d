#include "summarize/call.h"

namespace summarize {

std::chrono::milliseconds Call::time_left() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::shared_ptr<platform::HttpClient> Call::agent() const {
    auto client = std::make_shared<platform::HttpClient>();
    // on_close runs the closer at once when the control is already closed.
    control->on_close([client] { client->shutdown(); });
    return client;
}

}  // namespace summarize
