// The download and plugin commands as the dispatcher calls them: argument
// decoding, answers and refusals, against the built-in catalogues in an
// empty data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../../platform/tests/temp_dir.h"
#include "commands/routes.h"
#include "i18n/i18n.h"
#include "models/commands.h"
#include "plugins/commands.h"

namespace {

using commands::Json;

// Registers the model and plugin commands in a fresh route table for each test and calls them by
// name, so that a test covers the argument decoding as well as the operation behind it.
class Bound : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the home folder at a temporary one, so that plugins or models installed on the
        // developer's machine cannot change the answers.
        ossler_test::use_as_home(home_);
        ::unsetenv("TRANSCRIBE_MODEL");
        i18n::set_active("en");
        models::install_commands(routes_);
        plugins::install_commands(routes_);
    }
    // Exceptions from the handler pass straight through, which the test for bad arguments relies
    // on.
    commands::Outcome call(const std::string & name, Json args = Json::object()) {
        const commands::Handler * h = routes_.find(name);
        EXPECT_NE(h, nullptr) << name;
        commands::Request rq(name, commands::Payload::object(std::move(args)), nullptr);
        return (*h)(rq);
    }

    // Declared before the routes, so it is destroyed after them.
    ossler_test::TempDir home_;
    commands::Routes routes_;
};

TEST_F(Bound, AnswersAndRefusals) {
    // Cancelling or removing something that was never installed counts as success; an unknown id
    // is the one refusal here.
    struct Case {
        const char * name;
        Json args;
        bool ok;
        const char * message;  // failures
    } cases[] = {
        {"plugin_install", {{"id", "words.nope"}}, false, "Unknown plugin: words.nope."},
        {"plugin_cancel", {{"id", "diarizer.community-1"}}, true, ""},
        {"plugin_remove", {{"id", "words.transcribe-2"}}, true, ""},
        {"speech_model_remove", Json::object(), true, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto out = call(c.name, c.args);
        EXPECT_EQ(out.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.value, c.message);
        }
    }
    const auto list = call("plugin_list").value;
    EXPECT_EQ(list["plugins"].size(), 3u);
    const auto status = call("speech_model_status").value;
    EXPECT_EQ(status["name"], "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf");
    EXPECT_EQ(status["bytes"], 751094240);
    EXPECT_EQ(status["installed"], nullptr);
    EXPECT_EQ(status["download"]["running"], false);
}

TEST_F(Bound, PluginCommandsNeedAnId) {
    for (const char * name : {"plugin_install", "plugin_cancel", "plugin_remove"}) {
        SCOPED_TRACE(name);
        // A missing id and an id of the wrong type both throw ArgError instead of returning a
        // failed Outcome.
        EXPECT_THROW(call(name), commands::ArgError);
        EXPECT_THROW(call(name, {{"id", 5}}), commands::ArgError);
    }
}

}  // namespace
