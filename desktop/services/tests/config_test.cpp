/*
 * Checks the service settings from three sides: the parser on bare text, the commands through the
 * main dispatcher together with the file they leave, and direct calls for a failed write and for
 * the endpoint's start. Most expectations compare whole strings, so key order, indentation and
 * error wording are all fixed by these tests.
 */
#include <gtest/gtest.h>

#include "../../commands/tests/harness.h"
#include "service_link.h"
#include "services/config.h"
#include "services/endpoint.h"

namespace {

using services::ServicesConfig;

TEST(ServicesFile, ReadsLenientlyAndAllOrNothing) {
    const ServicesConfig defaults;
    // nullopt means the whole text was refused; falling back to defaults is left to load, which is
    // why {} and a broken text expect different results. A short array fills fields from the
    // front, so [true] leaves the port at 4545. Ports 0 and 65535 are the accepted bounds, and one
    // bad value discards its valid neighbours, as with 5000 beside a null switch.
    const std::vector<std::pair<std::string, std::optional<ServicesConfig>>> cases{
        {R"({"mcpPort": 5000})", ServicesConfig{false, false, 5000}},
        {R"({"twinServer": true, "other": [1, 2]})", ServicesConfig{true, false, 4545}},
        {R"({"mcpServer": true, "mcpPort": 0})", ServicesConfig{false, true, 0}},
        {R"([true])", ServicesConfig{true, false, 4545}},
        {R"([false, true, 65535])", ServicesConfig{false, true, 65535}},
        {R"({})", defaults},
        {R"({"mcpPort": 70000})", std::nullopt},
        {R"({"mcpPort": -1})", std::nullopt},
        {R"({"mcpPort": 4545.5})", std::nullopt},
        {R"({"twinServer": "yes"})", std::nullopt},
        {R"({"twinServer": true, "twinServer": true})", std::nullopt},
        {R"({"mcpPort": 5000, "mcpServer": null})", std::nullopt},
        {R"([true, false, 1, 2])", std::nullopt},
        {R"("twinServer")", std::nullopt},
        {R"({"twinServer": true)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto & [text, want] : cases) EXPECT_EQ(services::parse(text), want) << text;
}

class Services : public ossler_test::ServiceLink {
protected:
    void SetUp() override {
        ServiceLink::SetUp();
        launch(std::nullopt, std::nullopt);
    }
};

TEST_F(Services, TheCommandsWriteAndReadTheFile) {
    auto & d = commands::main_dispatcher();
    using ossler_test::call;
    EXPECT_EQ(call(d, "services_config_get").json, R"({"twinServer":false,"mcpServer":false,"mcpPort":4545})");
    EXPECT_EQ(call(d, "mcp_status").json, R"({"running":false,"port":4545})");
    EXPECT_EQ(call(d, "services_config_set", R"({"cfg": {"twinServer": true, "mcpPort": 5000, "other": 1}})").json, "null");
    // The unknown key "other" is accepted but not written back, and the switch left out of the
    // argument is saved with its default.
    EXPECT_EQ(file("services.json"), "{\n  \"twinServer\": true,\n  \"mcpServer\": false,\n  \"mcpPort\": 5000\n}");
    EXPECT_EQ(call(d, "services_config_get").json, R"({"twinServer":true,"mcpServer":false,"mcpPort":5000})");
    // With the endpoint not running, the reported port follows the saved record.
    EXPECT_EQ(call(d, "mcp_status").json, R"({"running":false,"port":5000})");
    // A set replaces the record and does not merge: this array has no port, so the 5000 saved
    // before goes back to 4545.
    EXPECT_EQ(call(d, "services_config_set", R"({"cfg": [false, true]})").json, "null");
    EXPECT_EQ(call(d, "services_config_get").json, R"({"twinServer":false,"mcpServer":true,"mcpPort":4545})");
    // A damaged file is the defaults and stays as it is until the next write.
    ASSERT_TRUE(platform::write_file_atomic(data() / "services.json", R"({"twinServer": true, "mcpPort": 99999})"));
    // The port 99999 is out of range, so the valid twinServer beside it is ignored too.
    EXPECT_EQ(call(d, "services_config_get").json, R"({"twinServer":false,"mcpServer":false,"mcpPort":4545})");
    EXPECT_EQ(file("services.json"), R"({"twinServer": true, "mcpPort": 99999})");
}

TEST_F(Services, AnArgumentThatIsNotTheRecordIsRefusedAndNothingIsWritten) {
    auto & d = commands::main_dispatcher();
    const std::string head = "invalid args `cfg` for command `services_config_set`: ";
    // The answers are compared as raw JSON text, so quotes inside a message appear with their
    // backslash. The port given as a string shows that numbers are not converted from text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"cfg": "on"})", R"(invalid type: string \"on\", expected struct ServicesConfig)"},
        {R"({"cfg": {"twinServer": 1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"cfg": {"mcpPort": 70000}})", "invalid value: integer `70000`, expected u16"},
        {R"({"cfg": {"mcpPort": "4545"}})", R"(invalid type: string \"4545\", expected u16)"},
        {R"({"cfg": [true, true, 1, 1]})", "invalid length 4, expected struct ServicesConfig with 3 elements"},
        {R"({"cfg": {"mcpPort": 4000, "mcpPort": 4001}})", "duplicate field `mcpPort`"},
        {R"({})", "command services_config_set missing required key cfg"},
    };
    for (const auto & [args, reason] : cases) {
        const auto a = ossler_test::call(d, "services_config_set", args);
        EXPECT_FALSE(a.ok) << args;
        EXPECT_EQ(a.json, "\"" + head + reason + "\"") << args;
    }
    // The argument is converted before the handler saves anything, so a refusal leaves no file
    // behind.
    EXPECT_EQ(file("services.json"), "<missing>");
}

TEST_F(Services, AFileThatCannotBeWrittenGivesTheSystemsText) {
    // A directory under the file's name makes the replacement fail even for root, whom permission
    // bits would not stop.
    std::filesystem::create_directories(data() / "services.json");
    auto s = services::services_config_set({true, true, 1});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("(os error"), std::string::npos) << s.error();
}

TEST_F(Services, WithoutTheEndpointItsStartSaysSo) {
    // This check has to precede set_endpoint_start, since a registered start would answer in place
    // of the not-available message. The handle can be null because the start registered below
    // ignores it.
    auto s = services::start_endpoint(nullptr, 4545);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "This part of the Ossler is not available yet (mcp_start).");
    services::set_endpoint_start([](const commands::AppHandle &, std::uint16_t port) -> platform::Status {
        // Port 1 merely selects the failing branch, to show that the registered start's error text
        // comes back unchanged.
        if (port == 1) return platform::fail("taken");
        return {};
    });
    EXPECT_TRUE(services::start_endpoint(nullptr, 4545));
    EXPECT_EQ(services::start_endpoint(nullptr, 1).error(), "taken");
}

}  // namespace
