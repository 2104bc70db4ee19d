/*
 * Checks how the services a harness has configured are listed, told apart from the system's own
 * entries and cached. The first tests feed fixed texts to the two list parsers and to is_tavelle,
 * without starting a program. The AgentServices tests run the fake harness program instead: they
 * prepare what it prints and how it exits, call agents::services, and count its runs in the call
 * log. The listing cache and the Tavelle source are shared by the whole process, so the fixture
 * resets both around each test.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agents/services.h"
#include "fixture.h"

namespace {

using agents::Service;
using agents_test::write;
using harness::Harness;
using Services = std::vector<Service>;

// An entry has the form "name: target - state". The name ends at the first colon and the target at
// the last " - ", so "npx notes-server --mode a - b - ✗ Failed" keeps its inner dash. Indented
// lines, lines without a state, and entries with an empty name or target are left out. A carriage
// return or a missing final newline does no harm.
TEST(AgentServiceLists, ClaudeLines) {
    const std::string output =
        "Checking MCP server health...\n"
        "\n"
        "files: http://127.0.0.1:9000/mcp (HTTP) - \xE2\x9C\x93 Connected\r\n"
        "  detail: indented - skipped\n"
        "notes: npx notes-server --mode a - b - \xE2\x9C\x97 Failed\n"
        "headline without the form\n"
        ": nameless - x\n"
        "blank:  - Connected\n"
        "sheets: uvx sheets   \t\n"
        "db: sqlite db.sqlite - ok   ";
    EXPECT_EQ(agents::parse_claude_list(output), (Services{{"files", "http://127.0.0.1:9000/mcp (HTTP)"},
                                                            {"notes", "npx notes-server --mode a - b"},
                                                            {"db", "sqlite db.sqlite"}}));
}

// An entry needs a name that is a text; the others are skipped without spoiling the rest. A
// command is joined with those arguments that are texts, so ["--port", 3, "serve"] gives "tool
// --port serve". A missing transport leaves the target empty but keeps the entry.
TEST(AgentServiceLists, CodexJson) {
    const std::string output = R"(
    [{"transport": {"url": "x"}},
     {"name": "tool", "transport": {"type": "stdio", "command": "tool", "args": ["--port", 3, "serve"]}},
     {"name": "web", "transport": {"type": "streamable_http", "url": "https://mcp.example.com/x"}},
     {"name": "bare"},
     {"name": 5},
     {"name": "cmd-only", "transport": {"command": "run"}}]  )";
    EXPECT_EQ(agents::parse_codex_list(output), (Services{{"tool", "tool --port serve"},
                                                           {"web", "https://mcp.example.com/x"},
                                                           {"bare", ""},
                                                           {"cmd-only", "run"}}));
    // Text that is not JSON, or JSON that is not an array, gives an empty list instead of an
    // exception.
    EXPECT_TRUE(agents::parse_codex_list("not json").empty());
    EXPECT_TRUE(agents::parse_codex_list(R"({"name":"x"})").empty());
}

TEST(AgentServiceLists, RecognisingOwnEntries) {
    // "not an address" stands among the addresses to show that an unusable one does not stop the
    // others from being recognised.
    const auto service = agents::Tavelle::with({"https://meet.tavelle.example", "not an address", "http://localhost:8080"}, 4545);
    struct Case {
        std::string name, target;
        std::uint16_t port;
        bool own;
    };
    const Case cases[] = {
        {"Tavelle-Ossler-Run", "anything", 4545, true},
        {"TAVELLE.OSSLER.RUN", "", 4545, true},
        {"tavelle\xC3\xA4run", "", 4545, true},
        {"tavelle ossler", "", 4545, false},
        {"x", "http://127.0.0.1:4545/mcp", 4545, true},
        {"x", "http://127.0.0.1:4545/mcp", 4546, false},
        {"x", "http://[::1]:4545/mcp", 4545, true},
        {"x", "http://[::ffff:127.0.0.2]:4545/", 4545, true},
        {"x", "http://[::ffff:10.0.0.1]:4545/", 4545, false},
        {"x", "http://[::127.0.0.1]:4545/", 4545, false},  // IPv4-compatible: routed to the network
        {"x", "http://0.0.0.0:4545", 4545, true},
        {"x", "http://app.localhost.:4545", 4545, true},
        {"x", "http://localhost", 80, true},
        {"x", "https://MEET.tavelle.example:9443/mcp", 4545, true},
        {"x", "https://other.example/mcp", 4545, false},
        {"x", "npx mcp-remote \"https://meet.tavelle.example/mcp\"", 4545, true},
        {"x", "wrapper (url=https://meet.tavelle.example/mcp),", 4545, true},
        {"x", "--url='x+https://meet.tavelle.example'", 4545, false},
        {"x", "http://127.0.0.1:8080/", 4545, true},   // the meeting service on this computer, same port
        {"x", "http://127.0.0.1:8081/", 4545, false},  // ... another port
        {"x", "custom://127.0.0.1", 4545, false},
        {"x", "no address here", 4545, false},
    };
    for (const auto & c : cases) {
        // A copy per case, so that one case's port does not carry over to the next.
        auto t = service;
        t.mcp_port = c.port;
        EXPECT_EQ(agents::is_tavelle({c.name, c.target}, t), c.own) << c.name << " " << c.target << " " << c.port;
    }
}

// A running endpoint keeps the port it was bound to when services.json
// moves it: entries at either port are the system's own.
TEST(AgentServiceLists, RecognisingBothPortsOfTheEndpoint) {
    struct Case {
        std::string target;
        std::optional<std::uint16_t> running;
        bool own;
    };
    // The configured port is 4545 throughout. With an endpoint running at 4600 both ports are own;
    // with none running, 4600 is a stranger's. Port 4601, or 4600 on another computer, is not own
    // in either case.
    const Case cases[] = {
        {"http://127.0.0.1:4600/mcp", 4600, true},
        {"http://localhost:4600/", 4600, true},
        {"http://127.0.0.1:4545/mcp", 4600, true},
        {"http://127.0.0.1:4600/mcp", std::nullopt, false},
        {"http://127.0.0.1:4601/mcp", 4600, false},
        {"http://192.0.2.7:4600/mcp", 4600, false},
    };
    for (const auto & c : cases)
        EXPECT_EQ(agents::is_tavelle({"x", c.target}, agents::Tavelle::with({}, 4545, c.running)), c.own)
            << c.target << " " << (c.running ? std::to_string(*c.running) : "not running");
}

// The source is replaced by fixed values, so that the classification does not depend on real
// settings. TearDown takes it out again before the base class restores the environment.
class AgentServices : public agents_test::AgentWorld {
protected:
    void SetUp() override {
        AgentWorld::SetUp();
        agents::forget_listings();
        agents::set_tavelle_source([] { return agents::Tavelle::with({"https://meet.tavelle.example"}, 4545); });
    }
    void TearDown() override {
        agents::set_tavelle_source({});
        agents::forget_listings();
        AgentWorld::TearDown();
    }
};

TEST_F(AgentServices, ListsClassifiesAndCaches) {
    install("claude");
    // One foreign service and two own ones, the first recognised by its name and local port, the
    // second by the meeting service's host.
    write(dir_ / "mcp.txt", "github: npx gh-mcp - ok\n"
                            "tavelle_ossler_run: http://127.0.0.1:4545/mcp/run/1 (HTTP) - ok\n"
                            "meeting: https://meet.tavelle.example/mcp (HTTP) - ok\n");
    set("FAKE_AGENT_MCP", (dir_ / "mcp.txt").string());
    auto got = agents::services(Harness::ClaudeCode, 30);
    ASSERT_TRUE(std::holds_alternative<agents::ServiceList>(got)) << std::get<std::string>(got);
    const auto & list = std::get<agents::ServiceList>(got);
    // Own entries are kept out of the services offered for choice, but all_names still holds them
    // in the order they were printed.
    EXPECT_EQ(list.services, (Services{{"github", "npx gh-mcp"}}));
    EXPECT_EQ(list.all_names(), (std::vector<std::string>{"github", "tavelle_ossler_run", "meeting"}));

    // Counts real starts of the listing program from the log, which is how a cached answer is told
    // from a new one.
    const auto listings = [&] {
        const auto c = calls();
        return std::count(c.begin(), c.end(), "claude mcp list");
    };
    // With a limit of 30 the list read a moment ago is good enough. With 0 it is too old, so the
    // program runs again.
    agents::services(Harness::ClaudeCode, 30);
    EXPECT_EQ(listings(), 1);
    agents::services(Harness::ClaudeCode, 0);
    EXPECT_EQ(listings(), 2);
    // Saving drops the cached list even when the settings are just the defaults, so the next call
    // runs the program a third time.
    ASSERT_TRUE(agents::save({}));
    agents::services(Harness::ClaudeCode, 30);
    EXPECT_EQ(listings(), 3);
}

// No fake codex was installed, so the result holds the message alternative of the variant instead
// of a list.
TEST_F(AgentServices, MessagesWhenThereIsNoList) {
    auto missing = agents::services(Harness::Codex, 30);
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_EQ(std::get<std::string>(missing), "Codex is not installed on this computer.");
}

// A listing program that fails (a broken configuration, a crash) has not
// said that the harness has no services: a chosen service must not silently
// drop out of a run. What it printed before it failed still counts.
TEST_F(AgentServices, AFailedListingIsNoEmptyList) {
    install("claude");
    struct Case {
        std::string printed;
        std::string exit_code;
        std::optional<Services> listed;  // nothing: the message
    };
    // The exit status matters only when no service was printed: status 1 with nothing gives the
    // message, status 0 with nothing gives a true empty list. A usable line counts even with
    // status 1.
    const std::vector<Case> cases{
        {"", "1", std::nullopt},
        {"Error: the configuration cannot be read\n", "2", std::nullopt},
        {"github: npx gh-mcp - failed\n", "1", Services{{"github", "npx gh-mcp"}}},
        {"", "0", Services{}},
    };
    for (const auto & c : cases) {
        // Without this a list kept from an earlier case would answer, and the program would not
        // run.
        agents::forget_listings();
        write(dir_ / "mcp.txt", c.printed);
        set("FAKE_AGENT_MCP", (dir_ / "mcp.txt").string());
        set("FAKE_AGENT_MCP_EXIT", c.exit_code);
        const auto got = agents::services(Harness::ClaudeCode, 30);
        if (!c.listed) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.printed << " exit " << c.exit_code;
            EXPECT_EQ(std::get<std::string>(got), "Claude Code could not list its services. Try again.");
            // Nothing is kept: the next caller asks the program again.
            set("FAKE_AGENT_MCP_EXIT", "0");
            write(dir_ / "mcp.txt", "github: npx gh-mcp - ok\n");
            const auto again = agents::services(Harness::ClaudeCode, 30);
            ASSERT_TRUE(std::holds_alternative<agents::ServiceList>(again));
            EXPECT_EQ(std::get<agents::ServiceList>(again).services, (Services{{"github", "npx gh-mcp"}}));
        } else {
            ASSERT_TRUE(std::holds_alternative<agents::ServiceList>(got)) << std::get<std::string>(got);
            EXPECT_EQ(std::get<agents::ServiceList>(got).services, *c.listed) << c.printed << " exit " << c.exit_code;
        }
    }
}

TEST_F(AgentServices, AListingThatOutlivesASaveIsNotKept) {
    // The settings saved while a listing runs may name another program or
    // settings folder: what that listing found must not be taken for the
    // list of the new settings.
    install("claude");
    write(dir_ / "mcp.txt", "github: npx gh-mcp - ok\n");
    set("FAKE_AGENT_MCP", (dir_ / "mcp.txt").string());
    const auto hold = dir_ / "hold";
    set("FAKE_AGENT_MCP_HOLD", hold.string());
    // The listing runs on its own thread because it has to be still in progress when the settings
    // are saved.
    std::thread listing([] { agents::services(Harness::ClaudeCode, 30); });
    // Waits up to 3,000 × 10 ms = 30 seconds for the sign that the fake has started. Saving
    // earlier would test a listing that begins after the save.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir_ / "hold.asked"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(dir_ / "hold.asked"));
    ASSERT_TRUE(agents::save({}));
    // Creating the hold file lets the waiting program finish, now that the save has happened.
    write(hold, "");
    listing.join();

    agents::services(Harness::ClaudeCode, 30);
    // One run is the held listing, the other the call after it. A count of 1 would mean that the
    // late result had been put in the cache.
    const auto c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "claude mcp list"), 2) << "the list of the old settings was kept";
}

}  // namespace
