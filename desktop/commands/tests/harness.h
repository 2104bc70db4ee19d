// Drives a dispatcher by (name, JSON arguments) and waits for the answer,
// as the page's pending call would.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "commands/dispatcher.h"

namespace ossler_test {

inline commands::Answer call(commands::Dispatcher & d, const std::string & name, commands::Payload args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    d.invoke(name, std::move(args), nullptr, [promise](commands::Answer a) { promise->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "\"no answer within 30 s\""};
    return future.get();
}

inline commands::Answer call(commands::Dispatcher & d, const std::string & name, const std::string & json_args = "{}") {
    return call(d, name, commands::Payload::from_text(json_args));
}

}  // namespace ossler_test
