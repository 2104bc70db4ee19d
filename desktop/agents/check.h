// The harness self-test as the interface asks for it. The test itself
// belongs to the desk of the meeting-service link, which installs it here.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace agents {

struct CheckResult {
    bool ok = false;
    std::string message;                // the result in words
    std::optional<std::string> detail;  // more about a failure
    std::optional<std::string> part;    // the step that failed
    std::vector<std::string> tools;     // meeting-service tools the harness saw
    std::optional<std::string> answer;  // the harness's own answer
};

nlohmann::ordered_json to_json(const CheckResult & result);

void set_self_test(std::function<CheckResult(harness::Harness)> test);
// The installed self-test, or nothing while none is.
std::function<CheckResult(harness::Harness)> self_test();

}  // namespace agents
