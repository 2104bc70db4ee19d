/*
 * Holds one self-test callback behind a mutex and turns its result into JSON, leaving out the
 * optional parts that are unset and an empty tool list.
 */
#include "agents/check.h"

#include <mutex>

namespace agents {

namespace {

std::mutex test_mutex;
std::function<CheckResult(harness::Harness)> & installed() {
    static auto * f = new std::function<CheckResult(harness::Harness)>;
    return *f;
}

}  // namespace

nlohmann::ordered_json to_json(const CheckResult & r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ok"] = r.ok;
    j["message"] = r.message;
    if (r.detail) j["detail"] = *r.detail;
    if (r.part) j["part"] = *r.part;
    if (!r.tools.empty()) j["tools"] = r.tools;
    if (r.answer) j["answer"] = *r.answer;
    return j;
}

void set_self_test(std::function<CheckResult(harness::Harness)> test) {
    std::lock_guard lock(test_mutex);
    installed() = std::move(test);
}

// Hands out a copy, so the caller runs the test without the lock and a later set_self_test does
// not disturb it.
std::function<CheckResult(harness::Harness)> self_test() {
    std::lock_guard lock(test_mutex);
    return installed();
}

}  // namespace agents
