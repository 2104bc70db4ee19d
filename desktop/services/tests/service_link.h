// A run against tests/fakes/service: a fresh home and data folder fixed by
// the launch (so keychain items and settings files are this test's own), the
// launch variables pointing the account web app and the meeting service at
// the fake, and a shortcut to read the fake's log. ctest runs every case in
// a process of its own, which is what the process-wide launch record and
// caches need. Pairing is the agent endpoint's (mcp/tests/link_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "../../../tests/fakes/service/fake_service.h"
#include "../../platform/tests/temp_dir.h"
#include "i18n/i18n.h"
#include "launch/launch.h"
#include "platform/atomic_file.h"

namespace ossler_test {

class ServiceLink : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        i18n::set_active("en");
    }

    // Fixes the launch for this process: the data folder always; the account
    // and service addresses when given ("" leaves a variable unset).
    void launch(std::optional<std::string> account, std::optional<std::string> service) {
        std::map<std::string, std::string> env{{launch::kDataDirVar, data().string()}};
        if (account) env[launch::kAccountUrlVar] = *account;
        if (service) env[launch::kServiceUrlVar] = *service;
        auto ok = launch::check([env](const char * name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        ASSERT_TRUE(ok) << ok.error();
    }
    // The usual run: both addresses at the fake.
    void launch_at_fake() { launch(fake_.base(), fake_.base()); }

    std::filesystem::path data() const { return home_ / "data"; }
    std::string file(const char * name) const { return platform::read_file(data() / name).value_or("<missing>"); }
    std::size_t count(const std::string & method, const std::string & path) { return fake_.seen(method, path).size(); }

    TempDir home_;
    FakeService fake_;
};

}  // namespace ossler_test
