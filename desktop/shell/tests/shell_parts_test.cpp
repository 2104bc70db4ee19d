// The hook registry, the page's command envelope and the markdown export.
#include <gtest/gtest.h>

#include <future>

#include "../../platform/tests/temp_dir.h"
#include "../../tray/tests/fakes.h"
#include "platform/atomic_file.h"
#include "shell/export.h"
#include "shell/hooks.h"
#include "shell/page_bridge.h"

namespace {

// The step decides the order, not the time of adding, and two hooks of one step keep the order
// they were added in. The lambdas hold `ran` by reference, so they must not run after the test
// returns.
TEST(ShellHooks, ExitStepsRunInTheirOrderOnce) {
    std::vector<std::string> ran;
    // Added out of order, as modules would add them.
    shell::on_exit(shell::ExitStep::Engine, "engine", [&] { ran.push_back("engine"); });
    shell::on_exit(shell::ExitStep::Rooms, "rooms", [&] { ran.push_back("rooms"); });
    shell::on_exit(shell::ExitStep::Plugins, "plugins", [&] { ran.push_back("plugins"); });
    // This hook throws and shares its step with the next one, so summaries-2 turning up in `ran`
    // shows that a throw skips neither the rest of the same step nor the later steps.
    shell::on_exit(shell::ExitStep::Summaries, "summaries", [&] { throw std::runtime_error("stuck"); });
    shell::on_exit(shell::ExitStep::Summaries, "summaries-2", [&] { ran.push_back("summaries-2"); });
    shell::on_exit(shell::ExitStep::AgentRuns, "agent runs", [&] { ran.push_back("agent runs"); });
    shell::on_exit(shell::ExitStep::AgentRegistry, "registry", [&] { ran.push_back("registry"); });
    shell::on_exit(shell::ExitStep::Desk, "desk", [&] { ran.push_back("desk"); });
    // Read before the run: eight names are listed, the throwing hook among them, while `ran` ends
    // with seven.
    EXPECT_EQ(shell::exit_hook_order(), (std::vector<std::string>{"plugins", "registry", "summaries", "summaries-2", "desk", "rooms",
                                                                  "agent runs", "engine"}));
    shell::run_exit_hooks();
    // A failing hook is reported and the rest still run.
    EXPECT_EQ(ran, (std::vector<std::string>{"plugins", "registry", "summaries-2", "desk", "rooms", "agent runs", "engine"}));
    // A second run must add nothing. Were the hooks still registered, the seven that succeed would
    // push again and the size would be 14.
    shell::run_exit_hooks();
    EXPECT_EQ(ran.size(), 7u);
}

// Each hook pushes the position it should run at: added as 3, 1, 2, they must leave 1, 2, 3, so
// Services comes before Desk and Desk before Deployment.
TEST(ShellHooks, SetupStepsRunInTheirOrder) {
    std::vector<int> ran;
    shell::on_setup(shell::SetupStep::Deployment, "deployment", [&] { ran.push_back(3); });
    shell::on_setup(shell::SetupStep::Services, "services", [&] { ran.push_back(1); });
    shell::on_setup(shell::SetupStep::Desk, "desk", [&] { ran.push_back(2); });
    shell::run_setup_hooks();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(PageBridge, OwnPages) {
    const struct {
        const char * uri;
        bool own;
    } cases[] = {{"ossler://app/", true},      {"ossler://app", true},          {"ossler://app/index.html?x#y", true},
                 {"ossler://app?x", true},     {"ossler://apple/", false},      {"ossler://app.evil/", false},
                 {"https://ossler://app/", false}, {"http://ossler.localhost/", false}, {"", false}};
    for (const auto & c : cases) EXPECT_EQ(shell::own_page(c.uri), c.own) << c.uri;
}

// Turns the callback into a return value. The promise is shared because std::function needs a
// copyable callable, and because a reply arriving after the ten seconds still needs a live
// promise. A second reply would make set_value throw. The text "no answer" equals no expected
// envelope, so a missing reply fails the case.
std::string answer(std::string_view message, std::string_view uri, const commands::AppHandle & app = nullptr) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::handle_page_message(commands::main_dispatcher(), app, message, uri, [promise](std::string e) { promise->set_value(e); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    return future.get();
}

TEST(PageBridge, CallsAreCheckedAndAnsweredOnce) {
    auto app = std::make_shared<ossler_test::FakeApp>();
    // Case 6 reads this back through is_fullscreen as true.
    app->window->fullscreen = true;
    // A foreign page and a refused command get the same `not found` text as a command that does
    // not exist, so the answer does not tell them apart. A null envelope, used in case 2 where
    // args is left out, means that only the successful start of the answer is checked.
    const struct {
        const char * message;
        const char * uri;
        const char * envelope;
    } cases[] = {
        {R"({"id":1,"cmd":"launch_settings","args":{}})", "ossler://app/",
         R"({"ok":true,"value":{"accountUrl":null,"serviceUrl":null,"vaultDir":null,"dataDir":null}})"},
        {R"({"id":2,"cmd":"launch_settings"})", "ossler://app/index.html", nullptr},
        {R"({"id":3,"cmd":"launch_settings","args":{}})", "https://evil.example/", R"({"ok":false,"error":"Command launch_settings not found"})"},
        {R"({"id":4,"cmd":"no_such_command","args":{}})", "ossler://app/", R"({"ok":false,"error":"Command no_such_command not found"})"},
        {R"({"id":5,"cmd":"session_hold","args":{"active":1}})", "ossler://app/",
         R"({"ok":false,"error":"invalid args `active` for command `session_hold`: invalid type: integer `1`, expected a boolean"})"},
        {R"({"id":6,"cmd":"plugin:window|is_fullscreen","args":{"label":"main"}})", "ossler://app/", R"({"ok":true,"value":true})"},
        {R"({"id":7,"cmd":"plugin:window|set_fullscreen","args":{}})", "ossler://app/",
         R"({"ok":false,"error":"Command plugin:window|set_fullscreen not found"})"},
        {R"({"id":8})", "ossler://app/", R"({"ok":false,"error":"The message is not a command call."})"},
        {R"("text")", "ossler://app/", R"({"ok":false,"error":"The message is not a command call."})"},
        // A key given twice: in the envelope no call at all; inside the
        // arguments the argument it lies in is refused.
        {R"({"id":9,"cmd":"no_such_command","cmd":"launch_settings","args":{}})", "ossler://app/",
         R"({"ok":false,"error":"The message is not a command call."})"},
        {R"({"id":10,"cmd":"launch_settings","id":11})", "ossler://app/", R"({"ok":false,"error":"The message is not a command call."})"},
        {R"({"id":12,"cmd":"menubar_set","args":{"snapshot":{"page":"p","title":"a","title":"b"}}})", "ossler://app/",
         R"({"ok":false,"error":"invalid args `snapshot` for command `menubar_set`: duplicate field `title`"})"},
        {R"({"id":13,"cmd":"session_hold","args":{"active":true,"active":false}})", "ossler://app/",
         R"({"ok":false,"error":"invalid args `active` for command `session_hold`: duplicate field `active`"})"},
    };
    for (const auto & c : cases) {
        const std::string got = answer(c.message, c.uri, app);
        if (c.envelope) EXPECT_EQ(got, c.envelope) << c.message;
        else EXPECT_TRUE(got.starts_with(R"({"ok":true,)")) << c.message << " -> " << got;
    }
}

// Cancelling the dialog counts as success with no path, while a dialog error, an unusable address
// or a failed write is an error; none of these may leave a file.
TEST(MarkdownExport, WritesWhereTheDialogSays) {
    ossler_test::TempDir dir;
    auto app = std::make_shared<ossler_test::FakeApp>();
    const auto target = dir / "notes.md";
    const struct {
        const char * what;
        std::optional<commands::SaveLocation> chosen;
        std::string error;
        std::optional<std::string> saved;
        std::string failure;
    } cases[] = {
        {"cancelled", std::nullopt, "", std::nullopt, ""},
        {"a path", commands::SaveLocation{target.string(), false}, "", target.string(), ""},
        {"a file address", commands::SaveLocation{"file://" + target.string(), true}, "", target.string(), ""},
        {"a localhost file address", commands::SaveLocation{"file://localhost" + target.string(), true}, "", target.string(), ""},
        {"another host", commands::SaveLocation{"file://server" + target.string(), true}, "", std::nullopt, "URL is not a valid path"},
        {"not a file address", commands::SaveLocation{"https://example.com/notes.md", true}, "", std::nullopt,
         "URL is not a valid path"},
        {"a folder that does not exist", commands::SaveLocation{(dir / "no/such/notes.md").string(), false}, "", std::nullopt,
         "No such file or directory (os error 2)"},
        {"the dialog fails", std::nullopt, "the save dialog could not be shown", std::nullopt, "the save dialog could not be shown"},
    };
    for (const auto & c : cases) {
        // The cases share one target, so a file left by an earlier case would break the checks
        // that nothing was written.
        std::filesystem::remove(target);
        app->save_answer = c.chosen;
        app->save_error = c.error;
        const auto r = shell::save_markdown(app, "Standup.md", "# Standup\n\u00e4\n");
        EXPECT_EQ(app->save_asked.suggested_name, "Standup.md");
        EXPECT_EQ(app->save_asked.filter_name, "Markdown");
        EXPECT_EQ(app->save_asked.extension, "md");
        // The error text must match exactly, and `continue` skips the checks below, which read a
        // result that a failed case does not hold.
        if (!c.failure.empty()) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.failure) << c.what;
            EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(*r, c.saved) << c.what;
        if (c.saved) EXPECT_EQ(platform::read_file(target), "# Standup\n\u00e4\n") << c.what;
        else EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
    }
}

}  // namespace
