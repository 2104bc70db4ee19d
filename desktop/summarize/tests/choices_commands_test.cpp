// The summary choices and the commands that carry summaries.
#include <gtest/gtest.h>

#include "../../platform/tests/keyring_fixture.h"
#include "../../platform/tests/temp_dir.h"
#include "fake_openai.h"
#include "outside_address.h"
#include "platform/atomic_file.h"
#include "settings/llm.h"
#include "commands/routes.h"
#include "i18n/i18n.h"
#include "launch/launch.h"
#include "summarize/choices.h"
#include "summarize/cli_program.h"
#include "summarize/commands.h"
#include "summarize/pipeline.h"

using commands::Json;
using summarize::AgentSeen;
using summarize::LlmConfig;

namespace {

// Returns a pointer into picker, which has to outlive it, or null when no choice has the id. Tests
// dereference it unchecked, so ask only for an id the picker is known to offer.
const Json * choice(const Json & picker, const std::string & id) {
    for (const auto & c : picker["choices"])
        if (c["id"] == id) return &c;
    return nullptr;
}

}  // namespace

TEST(SummaryChoices, NothingSetAndAgentsMissing) {
    // One agent is installed but not signed in and has a version; the other is not installed and
    // has none. The states expected below follow from these two flags.
    i18n::set_active("en");
    const std::vector<AgentSeen> agents = {{"claude-code", "Claude Code", true, false, std::string("2.1.0")},
                                           {"codex", "Codex", false, false, std::nullopt}};
    // The on-device model is unavailable here but gives no reason. It is still offered, with an
    // empty note; the reasons that take it off the list are tested further down.
    const auto picker = summarize::to_json(summarize::choices_from({false, std::nullopt, std::nullopt}, agents, LlmConfig{}));
    EXPECT_EQ(picker["chosen"], "auto");
    std::vector<std::string> ids;
    for (const auto & c : picker["choices"]) ids.push_back(c["id"]);
    // The order is part of the check, not just the set of ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"auto", "apple", "claude-code", "codex", "endpoint", "extract", "cli"}));

    // Comparing the whole dump also fixes the order of the keys and shows which are left out: this
    // entry has no version and no modelAliases.
    EXPECT_EQ(choice(picker, "auto")->dump(),
              R"({"id":"auto","state":"ready","note":"Now: a model server on this computer or the plain extract.",)"
              R"("statement":"Apple Intelligence writes the summary on this computer when it is available. If it is not, a model )"
              R"(server on this computer or the plain extract writes it. The Ossler does not send the text to another computer.",)"
              R"("sendsTo":[]})");
    EXPECT_EQ((*choice(picker, "apple"))["state"], "unavailable");
    EXPECT_EQ((*choice(picker, "apple"))["note"], "");
    EXPECT_EQ(choice(picker, "claude-code")->dump(),
              R"({"id":"claude-code","state":"notSignedIn","version":"2.1.0","note":"Claude Code is not signed in. Sign in to )"
              R"(Claude Code in a terminal, then try again.","statement":"The Ossler sends the text of the transcript to Claude )"
              R"(Code, and Claude Code sends it to its provider. Claude Code gets no tools and no MCP servers.",)"
              R"("sendsTo":["Claude Code"],"modelAliases":["fable","opus","sonnet","haiku"]})");
    const Json & codex = *choice(picker, "codex");
    EXPECT_EQ(codex["state"], "notInstalled");
    // An unknown version leaves the key out instead of writing null.
    EXPECT_FALSE(codex.contains("version"));
    // An agent without aliases still has the key, with an empty array. The endpoint, checked at
    // the end, does not have the key at all.
    EXPECT_EQ(codex["modelAliases"], Json::array());
    EXPECT_EQ((*choice(picker, "cli"))["state"], "notSet");
    EXPECT_EQ((*choice(picker, "cli"))["note"], "Enter a command below.");
    EXPECT_EQ((*choice(picker, "cli"))["statement"], "No command is set, so the Ossler writes no summary.");
    // The configuration is empty, so the address named here is the default one.
    EXPECT_EQ((*choice(picker, "endpoint"))["statement"],
              "The model server at http://localhost:1234/v1 on this computer writes the summary. The Ossler does not send the "
              "text to another computer.");
    EXPECT_FALSE(choice(picker, "endpoint")->contains("modelAliases"));
}

TEST(SummaryChoices, RemoteEndpointAndChosenMode) {
    i18n::set_active("en");
    LlmConfig c;
    // The spaces are on purpose: the chosen mode has to come out trimmed.
    c.mode = " endpoint ";
    // The user and password in the address must not show up in the statement or in sendsTo, which
    // both name the address without them.
    c.base = "https://u:p@api.example.com/v1";
    c.cli = "/usr/bin/llm -m x";
    // The on-device model is available, and no agent has a status entry.
    const auto picker = summarize::to_json(summarize::choices_from({true, 4096, std::nullopt}, {}, c));
    EXPECT_EQ(picker["chosen"], "endpoint");
    EXPECT_EQ((*choice(picker, "auto"))["note"], "Now: Apple Intelligence.");
    // Automatic sends to nobody even though a remote endpoint is configured.
    EXPECT_EQ((*choice(picker, "auto"))["sendsTo"], Json::array());
    EXPECT_EQ((*choice(picker, "endpoint"))["statement"], "The Ossler sends the text of the transcript to https://api.example.com/v1.");
    EXPECT_EQ((*choice(picker, "endpoint"))["sendsTo"], Json::array({"https://api.example.com/v1"}));
    EXPECT_EQ((*choice(picker, "cli"))["state"], "ready");
    // The statement names the program by the last part of its path, without arguments:
    // "/usr/bin/llm -m x" becomes "llm".
    EXPECT_EQ((*choice(picker, "cli"))["statement"],
              "The command llm gets the text of the transcript. It can send the text to its provider.");
    EXPECT_EQ((*choice(picker, "claude-code"))["state"], "ready");  // no status entry
}

TEST(SummaryChoices, AnEndpointWithoutAnAnswerIsNotReadyButStaysChoosable) {
    i18n::set_active("en");
    // A ProbeSilence carries the message to show. It changes the state and the note of the
    // endpoint, while the statement still says what would happen if the endpoint were used.
    const auto silent = summarize::to_json(summarize::choices_from({false, std::nullopt, std::nullopt}, {}, LlmConfig{},
                                                                   summarize::ProbeSilence{"No OpenAI-compatible service answered at X."}));
    EXPECT_EQ((*choice(silent, "endpoint"))["state"], "notAnswering");
    EXPECT_EQ((*choice(silent, "endpoint"))["note"], "No OpenAI-compatible service answered at X.");
    EXPECT_EQ((*choice(silent, "endpoint"))["statement"],
              "The model server at http://localhost:1234/v1 on this computer writes the summary. The Ossler does not send the "
              "text to another computer.");
    // An empty optional in this place means that the server answered.
    const auto answered = summarize::to_json(summarize::choices_from({false, std::nullopt, std::nullopt}, {}, LlmConfig{}, std::nullopt));
    EXPECT_EQ((*choice(answered, "endpoint"))["state"], "ready");
}

// "Automatic" says what may write the summary now (a model server on this computer or the plain
// extract; only the extract for a server on another computer, which automatic mode never asks),
// and the endpoint what its probe heard: a local server that answered, one that is silent, one
// that refused.
TEST(SummaryChoices, AutomaticSaysWhatWritesNowAndTheEndpointWhatItsServerSaid) {
    i18n::set_active("en");
    // "notBuilt" takes the on-device model out of the picture, so the notes and statements below
    // speak only of a model server and the extract.
    const intelligence::Availability linux_copy{false, std::nullopt, std::string("notBuilt")};
    LlmConfig remote;
    remote.base = "https://api.example.com/v1";
    LlmConfig local;
    local.base = "http://127.0.0.1:8080/v1";
    const std::string silent = "No OpenAI-compatible service answered at http://127.0.0.1:8080/v1.";
    const std::string refusal = "The endpoint at http://127.0.0.1:8080/v1 refused the request (HTTP 401).";
    // Used for the remote server: the statement gives the reason why Automatic passes it over, and
    // not just that it does.
    const std::string extract_only =
        "The Ossler copies the first sentences of the transcript (the plain extract). The model server at "
        "https://api.example.com/v1 is on another computer, so Automatic does not use it. The Ossler does not send the "
        "text to another computer.";
    const std::string local_first =
        "A model server on this computer writes the summary. If none answers, the plain extract writes it. The Ossler "
        "does not send the text to another computer.";
    // A copy without the on-device model says nothing of it, not even why it is missing.
    const std::string local_now = "Now: a model server on this computer or the plain extract.";
    // The three local rows expect the same note and statement for Automatic and differ only in the
    // endpoint's own entry. A silent or refusing server therefore does not change what Automatic
    // says.
    const struct {
        const char * what;
        LlmConfig config;
        // Empty for a server that answered. The second member, set in the row that refuses, turns
        // the state from "notAnswering" into "refused".
        summarize::EndpointSilence probe;
        std::string auto_note, auto_statement, endpoint_state, endpoint_note;
    } cases[] = {
        {"a local server that answers", local, std::nullopt, local_now, local_first, "ready", ""},
        {"a local server that is silent", local, summarize::ProbeSilence{silent}, local_now, local_first, "notAnswering",
         silent},
        {"a local server that refuses", local, summarize::ProbeSilence{refusal, true}, local_now, local_first, "refused",
         refusal},
        {"a server on another computer that answers", remote, std::nullopt, "Now: the plain extract.", extract_only, "ready", ""},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        const auto picker = summarize::to_json(summarize::choices_from(linux_copy, {}, k.config, k.probe));
        EXPECT_EQ((*choice(picker, "auto"))["note"], k.auto_note);
        EXPECT_EQ((*choice(picker, "auto"))["statement"], k.auto_statement);
        EXPECT_EQ((*choice(picker, "endpoint"))["state"], k.endpoint_state);
        EXPECT_EQ((*choice(picker, "endpoint"))["note"], k.endpoint_note);
    }
    // The same cases in German, which shows that both sentences are taken from the catalogue of
    // the active locale when the choices are made.
    i18n::set_active("de");
    const auto german = summarize::to_json(summarize::choices_from(linux_copy, {}, remote, std::nullopt));
    EXPECT_EQ((*choice(german, "auto"))["note"], "Jetzt: der einfache Auszug.");
    EXPECT_EQ((*choice(german, "auto"))["statement"],
              "Der Ossler kopiert die ersten Sätze des Transkripts (der einfache Auszug). Der Modellserver unter "
              "https://api.example.com/v1 ist auf einem anderen Computer, daher nutzt Automatisch ihn nicht. Der Ossler "
              "sendet den Text an keinen anderen Computer.");
    const auto answered = summarize::to_json(summarize::choices_from(linux_copy, {}, local, std::nullopt));
    EXPECT_EQ((*choice(answered, "auto"))["note"], "Jetzt: ein Modellserver auf diesem Computer oder der einfache Auszug.");
    // The expectation that follows is in English again, and the active locale stays as it was last
    // set.
    i18n::set_active("en");
    // A copy that has the on-device model, not ready now, says why after the note.
    const intelligence::Availability not_ready{false, std::nullopt, std::string("modelNotReady")};
    // The reason is added behind the usual note after one space, so the user still reads first
    // what writes the summary now.
    const auto waiting = summarize::to_json(summarize::choices_from(not_ready, {}, local, std::nullopt));
    EXPECT_EQ((*choice(waiting, "auto"))["note"],
              "Now: a model server on this computer or the plain extract. " + intelligence::reason_text("modelNotReady"));
}

TEST(SummaryCommands, ArgumentsAndReplies) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    i18n::set_active("en");
    // XDG_DATA_HOME is pointed at this folder before a command runs, so that what lies in the
    // user's own XDG data folder does not steer the test.
    ossler_test::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    commands::Routes routes;
    summarize::install_commands(routes);
    // Calls a command by name as a route would be called. The route found is dereferenced
    // unchecked, so the name has to be an installed one.
    auto run = [&](const char * name, Json args) {
        commands::Request rq(name, commands::Payload::object(std::move(args)), nullptr);
        return (*routes.find(name))(rq);
    };

    // EXPECT_THROW would not show the text, so the exception is caught by hand, and ADD_FAILURE
    // covers the path where nothing is thrown.
    try {
        // Four elements are one more than line_from_json takes. Its message comes back as an
        // argument error with the argument and the command named in front.
        run("summarize", Json{{"title", "T"}, {"lines", Json::array({Json::array({"A", "x", "1:00", "extra"})})}});
        ADD_FAILURE() << "accepted";
    } catch (const commands::ArgError & e) {
        EXPECT_EQ(std::string(e.what()), "invalid args `lines` for command `summarize`: invalid length 4, expected 2 or 3 "
                                          "elements in a line");
    }
    // The title is missing here, and the job in the next line; both are required.
    EXPECT_THROW(run("summarize", Json{{"lines", Json::array()}}), commands::ArgError);
    EXPECT_THROW(run("summarize_cancel", Json::object()), commands::ArgError);

    // Null for an optional argument counts as not given. With no lines there is nothing to ask a
    // model, so the answer is an empty success with the engine "none".
    auto out = run("summarize", Json{{"title", "T"}, {"lines", Json::array()}, {"prompt", nullptr}, {"job", nullptr}});
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value.dump(), R"({"summary":"","actions":[],"engine":"none"})");

    // A failure is the fault record itself.
    run("summarize_cancel", Json{{"job", "j-1"}});
    // The cancel arrived before the summary with the same job was started, and it still counts.
    // The line holds text, so this is not the empty case above.
    out = run("summarize", Json{{"title", "T"}, {"lines", Json::array({Json{{"speaker", ""}, {"text", "x"}}})}, {"job", "j-1"}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value.dump(), R"({"code":"cancelled","error":"The summary was cancelled."})");

    out = run("llm_config_get", Json::object());
    ASSERT_TRUE(out.ok);
    std::vector<std::string> keys;
    for (const auto & [k, v] : out.value.items()) keys.push_back(k);
    // The settings tell only whether a key is stored, through hasKey; the key itself is not among
    // the fields.
    EXPECT_EQ(keys, (std::vector<std::string>{"base", "model", "hasKey", "cli", "prompt", "mode", "agentModels", "sendsTo", "plan"}));
    // The plan is a text of 16 characters, which the next test hands back with its request.
    EXPECT_EQ(out.value["plan"].get<std::string>().size(), 16u);
    EXPECT_EQ(out.value["sendsTo"], Json::array());
}

TEST(SummaryCommands, TheSettingsAndTheSummarySayWhyTheKeyIsNotSentOverHttp) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    // The server has to listen on an address outside 127/8, or it would count as a service on this
    // computer, to which the key may be sent. A machine without such an address skips the test.
    const auto outside = ossler_test::outside_address();
    if (!outside) GTEST_SKIP() << "this machine has no address outside 127/8";
    i18n::set_active("en");
    ossler_test::TempDir tmp;
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // A data folder of this run's own, so that its key item is its own too.
    ASSERT_TRUE(launch::check([&](const char * name) -> std::optional<std::string> {
        // The lookup answers for this one variable and says that others are unset, so the real
        // environment does not get into the check.
        if (std::string_view(name) == "TAVELLE_OSSLER_DATA_DIR") return (tmp / "com.tavelle.ossler").string();
        return std::nullopt;
    }));
    // The name of the key item contains the data folder. This stops the test before a key is
    // written if the item is not the test's own, so a key the user has stored is not overwritten.
    ASSERT_EQ(settings::summary_key_item().account, "llm-api-key@" + (tmp / "com.tavelle.ossler").string());
    ossler_test::FakeOpenAi there(*outside);
    // The server is ready to answer both the model list and the chat. A failure below can then
    // only come from the decision not to send.
    there.set({200, R"({"data":[{"id":"m"}]})"}, {200, ossler_test::FakeOpenAi::chat_body(R"({"summary":"S"})")});
    settings::LlmRequest rq;
    rq.base = there.base();
    rq.key = "sk-SECRET";
    rq.mode = "endpoint";
    ASSERT_TRUE(settings::llm_config_set(rq));

    commands::Routes routes;
    summarize::install_commands(routes);
    auto run = [&](const char * name, Json args) {
        commands::Request r(name, commands::Payload::object(std::move(args)), nullptr);
        return (*routes.find(name))(r);
    };
    // One text is expected in two places: as the note in the picker and as the error of the
    // summary.
    const std::string why = "The Ossler does not send your API key over plain http to " + there.origin() +
                            ". Use an https address, or a service on this computer.";
    const auto picker = run("summary_choices", Json::object());
    ASSERT_TRUE(picker.ok);
    // No request went out, so the state is "notAnswering" and not "refused", which is for a server
    // that turned a request down.
    EXPECT_EQ((*choice(picker.value, "endpoint"))["state"], "notAnswering");
    EXPECT_EQ((*choice(picker.value, "endpoint"))["note"], why);

    // The current plan goes back with the request, so that the failure is about the key and not
    // about a changed plan.
    const auto plan = run("llm_config_get", Json::object()).value["plan"];
    const auto out = run("summarize", Json{{"title", "T"}, {"plan", plan}, {"lines", Json::array({Json::array({"A", "hello there"})})}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value["error"], why);
    // Neither the probe of the picker nor the summary may have reached the server, not even
    // without the key.
    EXPECT_TRUE(there.seen().empty());
    // The key item is not in the temporary folder, so it does not go away with it and has to be
    // removed here.
    EXPECT_TRUE(platform::keychain::remove(settings::summary_key_item()));
}

TEST(SummaryChoices, ACopyWithoutTheOnDeviceModelDoesNotOfferIt) {
    i18n::set_active("en");
    // Built without it, or without the worker that would say whether it is there.
    for (const char * reason : {"notBuilt", "helperMissing"}) {
        // Both reasons take "apple" off the list, unlike the missing reason in the first test,
        // which keeps it there as unavailable.
        const auto picker =
            summarize::to_json(summarize::choices_from({false, std::nullopt, std::string(reason)}, {}, LlmConfig{}));
        std::vector<std::string> ids;
        for (const auto & c : picker["choices"]) ids.push_back(c["id"]);
        EXPECT_EQ(ids, (std::vector<std::string>{"auto", "claude-code", "codex", "endpoint", "extract", "cli"})) << reason;
        // Searching the whole dump covers the notes and statements of the other choices too, not
        // only the list of ids.
        EXPECT_EQ(picker.dump().find("Apple"), std::string::npos) << picker.dump();
        // "Automatic" names only what such a copy can use.
        EXPECT_EQ((*choice(picker, "auto"))["statement"],
                  "A model server on this computer writes the summary. If none answers, the plain extract writes it. The Ossler "
                  "does not send the text to another computer.")
            << reason;
    }
    i18n::set_active("de");
    const auto german = summarize::to_json(summarize::choices_from({false, std::nullopt, std::string("notBuilt")}, {}, LlmConfig{}));
    EXPECT_EQ((*choice(german, "auto"))["statement"],
              "Ein Modellserver auf diesem Computer schreibt die Zusammenfassung. Antwortet keiner, schreibt sie der einfache "
              "Auszug. Der Ossler sendet den Text an keinen anderen Computer.");
}

TEST(SummaryChoices, ACommandWhoseProgramIsMissingIsNotReady) {
    i18n::set_active("en");
    LlmConfig c;
    // The program's name is handed to choices_from below as its last argument, in the form
    // missing_program returns it.
    c.cli = "summarize-here --json";
    const auto missing = summarize::to_json(
        summarize::choices_from({false, std::nullopt, std::nullopt}, {}, c, std::nullopt, std::string("summarize-here")));
    // A command is set, but the missing program outweighs that, so the state is neither "ready"
    // nor "notSet".
    EXPECT_EQ((*choice(missing, "cli"))["state"], "notInstalled");
    EXPECT_EQ((*choice(missing, "cli"))["note"], "The command summarize-here is not on this computer.");
    i18n::set_active("de");
    const auto german = summarize::to_json(
        summarize::choices_from({false, std::nullopt, std::nullopt}, {}, c, std::nullopt, std::string("summarize-here")));
    EXPECT_EQ((*choice(german, "cli"))["note"], "Der Befehl summarize-here ist nicht auf diesem Computer.");
    i18n::set_active("en");
    // The same command without a reported program is ready: choices_from goes by its argument and
    // does not search for the program itself.
    const auto found = summarize::to_json(summarize::choices_from({false, std::nullopt, std::nullopt}, {}, c));
    EXPECT_EQ((*choice(found, "cli"))["state"], "ready");
    EXPECT_EQ((*choice(found, "cli"))["note"], "");
}

// The program of the command is looked up as the command runs: the login
// shell with the summary search path ($HOME/.local/bin is on it).
TEST(SummaryChoices, TheCommandsProgramIsLookedUpAsItRuns) {
    ossler_test::TempDir home;
    // Copied into a string before HOME changes, because the pointer from getenv need not stay
    // valid after that. The old value is put back at the end, since the temporary home goes away
    // while the process may run more tests.
    const std::string was_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ossler_test::use_as_home(home);
    std::filesystem::create_directories(home / ".local/bin");
    // This file can be run and lies on the search path, so its bare name is enough. The next one
    // exists but has no execute bit, and so it has to be reported as missing.
    ASSERT_TRUE(platform::write_file_atomic(home / ".local/bin/my-summarizer", "#!/bin/sh\n", 0755));
    ASSERT_TRUE(platform::write_file_atomic(home / "not-runnable", "#!/bin/sh\n", 0644));
    const std::string not_runnable = (home / "not-runnable").string();
    // missing holds the first word of the command when no such program can be run. It is empty
    // when the program is found, and also when the first word cannot be judged without running the
    // shell.
    const struct {
        std::string command;
        std::optional<std::string> missing;
    } cases[] = {
        {"my-summarizer --json", std::nullopt},
        {"  sh -c 'cat'", std::nullopt},
        {"echo '{}'", std::nullopt},  // a shell built-in runs too
        {"/bin/sh -c true", std::nullopt},
        {"no-such-summarizer --json", "no-such-summarizer"},
        {"/opt/none/llm -m x", "/opt/none/llm"},
        {not_runnable + " --json", not_runnable},
        {"bin/llm", "bin/llm"},  // relative to the command workspace
        // Shell syntax in the first word: not told without running the command.
        {"'no such' --json", std::nullopt},
        {"LLM_KEY=1 no-such-summarizer", std::nullopt},
        {"$(no-such-summarizer)", std::nullopt},
        {"no-such-summarizer;true", std::nullopt},
        {"", std::nullopt},
    };
    // The command is printed with a failure, since the rows have no names.
    for (const auto & c : cases) EXPECT_EQ(summarize::missing_program(c.command), c.missing) << c.command;
    ::setenv("HOME", was_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
}
