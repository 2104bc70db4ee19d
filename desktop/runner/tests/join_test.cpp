// Joining and ending, with a scripted host: what the join sends and refuses,
// what an end says and sends, and when failed service calls end a runner.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "i18n/i18n.h"
#include "platform/tests/no_thread_room.h"
#include "runner/registry.h"

namespace {

using runner::Json;
using harness::Harness;
using Kind = runner::EndReason::Kind;

// A host that answers from its fields and records the calls.
class ScriptedHost : public runner::Host {
public:
    runner::CallResult call(std::string_view tool, const Json & arguments) override {
        std::lock_guard lock(m);
        calls.push_back({std::string(tool), arguments});
        if (tool == "join_room") return join_answer;
        if (tool == "room_state") return Json{{"status", "waiting"}, {"state", Json::object()}};
        return Json{{"ok", true}};
    }
    agents::HarnessSettings settings(Harness) override { return current; }
    runner::Listing services(Harness) override { return listing; }
    std::optional<std::string> program(Harness) override { return installed ? std::optional<std::string>("/bin/true") : std::nullopt; }
    std::optional<std::string> run_url(const std::string &) override { return std::nullopt; }
    std::filesystem::path workspace() override { return "/tmp"; }
    harness::EnvPairs env(Harness) override { return {}; }
    std::chrono::milliseconds tick() override { return std::chrono::milliseconds(10); }
    void before_join(bool) override {}

    std::size_t count(const std::string & tool) {
        std::lock_guard lock(m);
        return std::count_if(calls.begin(), calls.end(), [&](const auto & c) { return c.first == tool; });
    }
    Json last(const std::string & tool) {
        std::lock_guard lock(m);
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->first == tool) return it->second;
        return nullptr;
    }

    std::mutex m;
    std::vector<std::pair<std::string, Json>> calls;
    runner::CallResult join_answer = Json{{"agent", {{"identity", "agent-1"}}}, {"status", "waiting"}};
    agents::HarnessSettings current = [] {
        agents::HarnessSettings s;
        s.enabled = true;
        return s;
    }();
    runner::Listing listing = agents::ServiceList{};
    bool installed = true;
};

runner::JoinRequest request(const std::string & session = "s-1", Harness h = Harness::ClaudeCode) {
    return {session, {"agenda"}, {"runtime.propose"}, "http://127.0.0.1:1", h};
}

class Join : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_active("en"); }
    void TearDown() override {
        for (const auto & r : registry.all_live()) r->end(runner::EndReason::of(Kind::AppExit));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // poll threads see the end
    }
    std::string refusal(runner::Joined j) {
        auto * m = std::get_if<std::string>(&j);
        return m ? *m : "<joined>";
    }
    // A runner as a join makes it, without its poll thread.
    std::shared_ptr<runner::RoomRunner> unpolled(std::shared_ptr<ScriptedHost> h, const std::string & session) {
        return std::make_shared<runner::RoomRunner>(request(session), runner::Snapshot{}, registry, h, "agent-1");
    }
    runner::Runners registry;
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
};

TEST_F(Join, SendsTheRequestAndTheOwnersTools) {
    host->current.services = {"notes", "gone"};
    host->current.web = host->current.vault = true;
    host->current.folder = "/tmp/docs";
    agents::ServiceList list;
    list.services = {{"search", "http://s"}, {"notes", "http://n"}};
    list.own_names = {"tavelle"};
    host->listing = list;
    auto joined = runner::join(registry, host, request());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<runner::RoomRunner>>(joined)) << refusal(joined);
    EXPECT_EQ(host->last("join_room").dump(),
              R"({"session_id":"s-1","agent_name":"Claude Code","model_vendor":"anthropic.com","topics":["agenda"],)"
              R"("commands":["runtime.propose"],"owner_tools":[{"kind":"service","name":"notes"},{"kind":"web"},)"
              R"({"kind":"files"},{"kind":"vault"}]})");
    const auto & runner = std::get<std::shared_ptr<runner::RoomRunner>>(joined);
    EXPECT_EQ(runner->snapshot().deny, (std::vector<std::string>{"search", "tavelle"}));
    EXPECT_EQ(runner->snapshot().other_names, std::vector<std::string>{"tavelle"});
    EXPECT_EQ(runner->view().stage, runner::Stage::Waiting);

    // Codex counts no folder and sends no files entry.
    auto codex = std::make_shared<ScriptedHost>();
    codex->current.folder = "/tmp/docs";
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<runner::RoomRunner>>(
        runner::join(registry, codex, request("s-2", Harness::Codex))));
    EXPECT_EQ(codex->last("join_room")["owner_tools"].dump(), "[]");
    EXPECT_EQ(codex->last("join_room")["model_vendor"], "openai.com");
}

TEST_F(Join, RefusesWhatTheRoomCannotTake) {
    const auto services = [](std::vector<std::string> names) {
        agents::ServiceList l;
        for (auto & n : names) l.services.push_back({n, "http://" + n});
        return l;
    };
    std::vector<std::string> seven, six;
    for (int i = 0; i < 7; ++i) seven.push_back("s" + std::to_string(i));
    six.assign(seven.begin(), seven.begin() + 6);
    const std::string forty(40, 'a');
    struct Row {
        const char * name;
        std::function<void(ScriptedHost &)> arrange;
        std::string refusal;  // empty: joins
    };
    const Row rows[] = {
        {"turned off", [](ScriptedHost & h) { h.current.enabled = false; },
         "Claude Code is off. Turn on Use in Tavelle under Settings > Agents on this computer."},
        {"not installed", [](ScriptedHost & h) { h.installed = false; }, "Claude Code is not installed on this computer."},
        {"listing failed", [](ScriptedHost & h) { h.current.services = {"x"}; h.listing = std::string("no list"); }, "no list"},
        {"nine own tools",
         [&](ScriptedHost & h) {
             h.current.services = seven;
             h.current.web = h.current.vault = true;
             h.listing = services(seven);
         },
         "Turn on at most 8 of your own tools for Claude Code. Now 9 are on."},
        {"eight own tools",
         [&](ScriptedHost & h) {
             h.current.services = six;
             h.current.web = h.current.vault = true;
             h.listing = services(six);
         },
         ""},
        {"a name of 40", [&](ScriptedHost & h) { h.current.services = {forty}; h.listing = services({forty}); }, ""},
        {"a name of 41",
         [&](ScriptedHost & h) { h.current.services = {forty + "a"}; h.listing = services({forty + "a"}); },
         "Tavelle cannot show the service name " + forty + "a to the host or a moderator. Rename it in Claude Code. Use "
         "at most 40 letters, digits, spaces, dots, underscores or hyphens, and start with a letter or a digit."},
        {"leading underscore", [&](ScriptedHost & h) { h.current.services = {"_x"}; h.listing = services({"_x"}); },
         "Tavelle cannot show the service name _x"},
        {"exclamation mark", [&](ScriptedHost & h) { h.current.services = {"hey!"}; h.listing = services({"hey!"}); },
         "Tavelle cannot show the service name hey!"},
        {"letters, digits, blanks, dots, hyphens",
         [&](ScriptedHost & h) { h.current.services = {"My notes-2.0 x"}; h.listing = services({"My notes-2.0 x"}); }, ""},
        {"join_room fails",
         [](ScriptedHost & h) { h.join_answer = mcp::DoorError{mcp::DoorError::Kind::Tool, "Room is full.", {}, {}}; },
         "Room is full."},
        {"no identity", [](ScriptedHost & h) { h.join_answer = Json{{"agent", Json::object()}}; },
         "The meeting service did not name the agent. Try again."},
    };
    int n = 0;
    for (const auto & r : rows) {
        auto h = std::make_shared<ScriptedHost>();
        r.arrange(*h);
        const auto j = runner::join(registry, h, request("row-" + std::to_string(++n)));
        if (r.refusal.empty()) {
            EXPECT_TRUE(std::holds_alternative<std::shared_ptr<runner::RoomRunner>>(j)) << r.name << ": " << refusal(j);
        } else {
            EXPECT_TRUE(refusal(j).starts_with(r.refusal)) << r.name << ": " << refusal(j);
        }
    }
}

TEST_F(Join, ASecondJoinReplacesTheFirstAfterItsLeave) {
    auto first = std::get<std::shared_ptr<runner::RoomRunner>>(runner::join(registry, host, request()));
    auto second = std::get<std::shared_ptr<runner::RoomRunner>>(runner::join(registry, host, request()));
    EXPECT_TRUE(first->ended());
    EXPECT_FALSE(second->ended());
    std::vector<std::pair<std::string, Json>> calls;
    {
        std::lock_guard lock(host->m);
        calls = host->calls;
    }
    std::vector<std::string> order;
    for (const auto & c : calls)
        if (c.first == "join_room" || c.first == "leave_room") order.push_back(c.first);
    EXPECT_EQ(order, (std::vector<std::string>{"join_room", "leave_room", "join_room"}));
    const auto rows = registry.runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(runner::to_json(rows[0]).dump(),
              R"({"sessionId":"s-1","harness":"claude-code","stage":"waiting","running":false,"queued":0})");
}

TEST_F(Join, EndsOnceWithTheReasonsTextAndGoodbye) {
    struct Row {
        runner::EndReason reason;
        std::string log_name;
        std::optional<std::string> last_error;
        bool leave;
    };
    const Row rows[] = {
        {runner::EndReason::of(Kind::Ejected), "ejected", "The host or a moderator removed the agent.", false},
        {runner::EndReason::of(Kind::MeetingClosed), "meeting-closed", "The meeting ended, or it stopped to continue later.", true},
        {runner::EndReason::of(Kind::Left), "left", std::nullopt, true},
        {runner::EndReason::refused("No."), "refused", "No.", false},
        {runner::EndReason::changed("native.runner.turnedOff"), "changed", "The owner turned the agent off in the Ossler.", true},
        {runner::EndReason::of(Kind::Unpaired), "unpaired", "The Ossler is not paired any more.", true},
        {runner::EndReason::of(Kind::AppExit), "app-exit", std::nullopt, true},
        {runner::EndReason::of(Kind::Replaced), "replaced", std::nullopt, true},
    };
    int n = 0;
    for (const auto & r : rows) {
        auto h = std::make_shared<ScriptedHost>();
        auto runner = unpolled(h, "e-" + std::to_string(++n));
        runner->end(r.reason);
        runner->end(runner::EndReason::of(Kind::Left));
        EXPECT_EQ(r.reason.name(), r.log_name);
        EXPECT_EQ(runner->view().stage, runner::Stage::Ended) << r.log_name;
        EXPECT_EQ(runner->view().last_error, r.last_error) << r.log_name;
        EXPECT_EQ(h->count("leave_room"), r.leave ? 1u : 0u) << r.log_name;
    }
}

TEST_F(Join, FailedCallsEndTheRunnerByTheirKind) {
    using E = mcp::DoorError;
    struct Row {
        const char * name;
        E error;
        bool ends;
    };
    const Row rows[] = {
        {"status removed", {E::Kind::Tool, "You were removed.", {}, "removed"}, true},
        {"code auth", {E::Kind::Tool, "Grant ended.", "auth", {}}, true},
        {"another tool error", {E::Kind::Tool, "Busy.", "busy", "later"}, false},
        {"denied", {E::Kind::Denied, "Access revoked.", {}, {}}, true},
    };
    int n = 0;
    for (const auto & r : rows) {
        auto runner = unpolled(host, "f-" + std::to_string(++n));
        runner->door_failed(r.error);
        EXPECT_EQ(runner->ended(), r.ends) << r.name;
        if (r.ends) {
            EXPECT_EQ(runner->view().last_error, r.error.message) << r.name;
        }
    }
    // Unreachable: only an unbroken 300 s of silence ends it; a success in between starts again.
    auto runner = unpolled(host, "silent");
    const E down{E::Kind::Unreachable, "unreachable", {}, {}};
    const auto t0 = runner::Clock::now();
    runner->door_failed(down, t0);
    runner->door_failed(down, t0 + std::chrono::seconds(299));
    EXPECT_FALSE(runner->ended());
    runner->call("room_state", Json::object());  // answered
    runner->door_failed(down, t0 + std::chrono::seconds(301));
    EXPECT_FALSE(runner->ended()) << "the silence started again at 301 s";
    runner->door_failed(down, t0 + std::chrono::seconds(602));
    EXPECT_TRUE(runner->ended());
    EXPECT_EQ(runner->view().last_error, "The meeting service did not answer for five minutes.");
    EXPECT_EQ(host->count("leave_room"), 0u);
}

// An admitted room whose pages of events never run out: every answer names a
// next page, either the same one again or one further on.
class EndlessPages : public ScriptedHost {
public:
    runner::CallResult call(std::string_view tool, const Json & arguments) override {
        if (tool == "room_state") return Json{{"status", "admitted"}, {"cursor", std::uint64_t{5}}, {"state", Json::object()}};
        if (tool != "room_events") return ScriptedHost::call(tool, arguments);
        std::size_t n = 0;
        {
            std::lock_guard lock(m);
            calls.push_back({std::string(tool), arguments});
            n = std::count_if(calls.begin(), calls.end(), [](const auto & c) { return c.first == "room_events"; });
        }
        // Past this many pages the service stops answering, so that a reader
        // that never stops by itself still comes back to the test.
        if (n > 1000) return mcp::DoorError{mcp::DoorError::Kind::Unreachable, "gone", {}, {}};
        if (n == end_at)
            if (auto r = runner.lock()) r->end(runner::EndReason::of(Kind::Left));
        const std::uint64_t since = arguments.value("since", std::uint64_t{0});
        return Json{{"events", Json::array()}, {"cursor", since}, {"nextSince", advance ? since + 1 : since}};
    }
    bool advance = false;
    std::size_t end_at = 0;  // the page during which the runner ends; 0: never
    std::weak_ptr<runner::RoomRunner> runner;
};

TEST_F(Join, ReadingEventsStopsAtAPageThatLeadsNowhereAndAtTheEnd) {
    struct Row {
        const char * name;
        bool advance;
        std::size_t end_at;
        std::size_t pages;  // room_events calls of the cycle
        bool goes_on;       // what the cycle answers
    };
    const Row rows[] = {
        {"a next page that is the page just read ends the reading", false, 0, 1, true},
        {"an end while the pages are read stops the reading", true, 3, 3, false},
    };
    int n = 0;
    for (const auto & r : rows) {
        auto h = std::make_shared<EndlessPages>();
        h->advance = r.advance;
        h->end_at = r.end_at;
        runner::Snapshot snapshot;
        snapshot.settings = h->current;
        auto runner = std::make_shared<runner::RoomRunner>(request("p-" + std::to_string(++n)), snapshot, registry, h,
                                                           "agent-1");
        h->runner = runner;
        runner->check_admission();
        ASSERT_EQ(runner->view().stage, runner::Stage::Admitted) << r.name;
        EXPECT_EQ(runner->cycle(), r.goes_on) << r.name;
        EXPECT_EQ(h->count("room_events"), r.pages) << r.name;
        if (r.goes_on) {
            EXPECT_EQ(runner->state().cursor, 5u) << r.name << ": the cursor is kept for the next cycle";
        }
    }
}

// A call held until it is let go: hold() notes that it was asked and waits
// for release(); wait_asked() waits until a call was asked.
class Hold {
public:
    void hold() {
        std::unique_lock lock(held_m);
        asked = true;
        held_cv.notify_all();
        held_cv.wait(lock, [&] { return let_go; });
    }
    void wait_asked() {
        std::unique_lock lock(held_m);
        held_cv.wait(lock, [&] { return asked; });
    }
    void release() {
        std::lock_guard lock(held_m);
        let_go = true;
        held_cv.notify_all();
    }

private:
    std::mutex held_m;
    std::condition_variable held_cv;
    bool asked = false, let_go = false;
};

// A host whose join_room answers only once it is let go.
class HeldJoin : public ScriptedHost, public Hold {
public:
    runner::CallResult call(std::string_view tool, const Json & arguments) override {
        if (tool == "join_room") hold();
        return ScriptedHost::call(tool, arguments);
    }
};

TEST_F(Join, AJoinInFlightWhenAllRunnersEndEndsToo) {
    // Unpairing or quitting while the service is still answering a join: the
    // runner the join then makes must not go on as the account.
    for (const Kind kind : {Kind::Unpaired, Kind::AppExit}) {
        auto h = std::make_shared<HeldJoin>();
        runner::Joined joined;
        std::thread joining([&] { joined = runner::join(registry, h, request("f-1")); });
        h->wait_asked();
        registry.end_all(runner::EndReason::of(kind), std::chrono::seconds(5));
        h->release();
        joining.join();
        const runner::EndReason reason = runner::EndReason::of(kind);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<runner::RoomRunner>>(joined)) << reason.name();
        const auto & runner = std::get<std::shared_ptr<runner::RoomRunner>>(joined);
        EXPECT_TRUE(runner->ended()) << reason.name();
        EXPECT_EQ(runner->view().last_error, reason.last_error()) << reason.name();
        EXPECT_EQ(h->count("leave_room"), 1u) << reason.name() << ": the room hears the goodbye";
        EXPECT_TRUE(registry.all_live().empty()) << reason.name();
    }
    // A join that starts after the end is a join of its own.
    auto later = runner::join(registry, host, request("f-2"));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<runner::RoomRunner>>(later));
    EXPECT_FALSE(std::get<std::shared_ptr<runner::RoomRunner>>(later)->ended());
}

}  // namespace

namespace {

// A host that holds the calls of one tool until it is let go, and notes
// when each call of that tool returned.
class HeldTool : public ScriptedHost, public Hold {
public:
    explicit HeldTool(std::string tool) : held(std::move(tool)) {}
    runner::CallResult call(std::string_view tool, const Json & arguments) override {
        auto result = ScriptedHost::call(tool, arguments);
        if (tool != held) return result;
        hold();
        std::lock_guard lock(m);
        calls.push_back({std::string(tool) + " returned", arguments});
        return result;
    }
    std::vector<std::string> order() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto & c : calls)
            if (c.first.starts_with("join_room") || c.first.starts_with("leave_room")) out.push_back(c.first);
        return out;
    }
    const std::string held;
};

// Waits up to `limit` for the condition.
bool eventually(const std::function<bool()> & condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

namespace {

TEST_F(Join, ANewJoinWaitsForTheGoodbyeOfAnEndUnderWay) {
    // The owner leaves, and invites the agent again while the goodbye is
    // still on its way: the room must hear the goodbye before the new join.
    auto h = std::make_shared<HeldTool>("leave_room");
    auto first = std::get<std::shared_ptr<runner::RoomRunner>>(runner::join(registry, h, request()));
    std::thread leaving([&] { first->end(runner::EndReason::of(Kind::Left)); });
    h->wait_asked();
    runner::Joined again;
    std::thread joining([&] { again = runner::join(registry, h, request()); });
    // The new join has every chance to overtake the goodbye before it lands.
    eventually([&] { return h->count("join_room") == 2; }, std::chrono::milliseconds(500));
    h->release();
    leaving.join();
    joining.join();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<runner::RoomRunner>>(again)) << refusal(again);
    EXPECT_EQ(h->order(), (std::vector<std::string>{"join_room", "leave_room", "leave_room returned", "join_room"}));
    EXPECT_FALSE(std::get<std::shared_ptr<runner::RoomRunner>>(again)->ended());
}

TEST_F(Join, ARejoinAfterASettingsChangeDoesNotOutliveAnUnpairing) {
    // The owner turns web search on (the runner leaves to join again), and
    // unpairs while the goodbye is on its way: no join under no pairing, or
    // the next one, follows.
    auto h = std::make_shared<HeldTool>("leave_room");
    auto first = std::make_shared<runner::RoomRunner>(request(), runner::Snapshot{}, registry, h, "agent-1");
    registry.insert(first);
    std::thread ending([&] { first->end(runner::EndReason::changed(std::nullopt)); });
    h->wait_asked();
    registry.end_all(runner::EndReason::of(Kind::Unpaired), std::chrono::seconds(5));
    h->release();
    ending.join();
    const std::string unpaired = "The Ossler is not paired any more.";
    ASSERT_TRUE(eventually([&] { return h->count("join_room") > 0 || registry.runs().at(0).last_error == unpaired; }));
    EXPECT_EQ(h->count("join_room"), 0u);
    EXPECT_TRUE(registry.all_live().empty());
    const auto rows = registry.runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].last_error, unpaired);
}

// A host that notes when a join has begun (it asks for the program first).
class NotedJoin : public ScriptedHost {
public:
    std::optional<std::string> program(Harness h) override {
        {
            std::lock_guard lock(noted_m);
            begun = true;
        }
        noted_cv.notify_all();
        return ScriptedHost::program(h);
    }
    void wait_begun() {
        std::unique_lock lock(noted_m);
        noted_cv.wait(lock, [&] { return begun; });
    }
    std::mutex noted_m;
    std::condition_variable noted_cv;
    bool begun = false;
};

TEST_F(Join, AJoinWaitingBehindAnotherWhenAllRunnersEndDoesNotGoOn) {
    // A join asked for while another one is still under way waits for it;
    // the device is unpaired meanwhile: the waiting join belongs to the old
    // pairing and must not join under none, or under the next one.
    auto first = std::make_shared<HeldTool>("join_room");
    runner::Joined first_joined;
    std::thread one([&] { first_joined = runner::join(registry, first, request("w-1")); });
    first->wait_asked();
    auto second = std::make_shared<NotedJoin>();
    runner::Joined second_joined;
    std::thread two([&] { second_joined = runner::join(registry, second, request("w-2")); });
    second->wait_begun();
    registry.end_all(runner::EndReason::of(Kind::Unpaired), std::chrono::seconds(5));
    first->release();
    one.join();
    two.join();
    EXPECT_EQ(second->count("join_room"), 0u);
    EXPECT_EQ(refusal(second_joined), "The Ossler is not paired any more.");
    EXPECT_TRUE(registry.all_live().empty());
}

// A room whose state cannot be read a few times, then names the owner.
class RoomOnceSilent : public ScriptedHost {
public:
    runner::CallResult call(std::string_view tool, const Json & arguments) override {
        if (tool == "room_state") {
            std::lock_guard lock(m);
            calls.push_back({std::string(tool), arguments});
            if (failures > 0) {
                --failures;
                return mcp::DoorError{mcp::DoorError::Kind::Unreachable, "unreachable", {}, {}};
            }
            return Json{{"status", "admitted"},
                        {"state",
                         {{"phase", "live"},
                          {"participants",
                           {{"agent-1", {{"kind", "agent"}, {"userSubrole", "u1"}}},
                            {"owner", {{"kind", "human"}, {"userSubrole", "u1"}}}}}}}};
        }
        return ScriptedHost::call(tool, arguments);
    }
    int failures = 0;
};

TEST_F(Join, AQuestionAndItsAnswerWaitForTheRoomToAnswerAgain) {
    // Reads of the room that fail for a while neither drop the question
    // taken from the queue nor the answer ready to go.
    struct Row {
        const char * name;
        bool question;  // the run of a question; otherwise the delivery of its answer
        int failures;
        std::string whispered;
    };
    const std::string answer = "The plan is fine.";
    const std::string no_start = "The Ossler could not start Claude Code. Try again.";
    const Row rows[] = {
        {"an answer, the room answers", false, 0, answer},
        {"an answer, one failed read", false, 1, answer},
        {"an answer, three failed reads", false, 3, answer},
        {"a question, one failed read", true, 1, no_start},  // the run then cannot start: no run door here
    };
    int n = 0;
    for (const auto & r : rows) {
        auto h = std::make_shared<RoomOnceSilent>();
        h->failures = r.failures;
        runner::Snapshot snapshot;
        snapshot.settings = h->current;
        auto runner = std::make_shared<runner::RoomRunner>(request("d-" + std::to_string(++n)), snapshot, registry, h,
                                                           "agent-1");
        if (r.question)
            runner->run_one({"p1", "owner", "Is the plan fine?", false});
        else
            runner->deliver("agent-1", "owner", answer);
        EXPECT_EQ(h->count("command"), 1u) << r.name << ": nothing reached the owner";
        if (h->count("command") == 1u) {
            EXPECT_EQ(h->last("command")["payload"], (Json{{"to", "owner"}, {"text", r.whispered}})) << r.name;
        }
    }
    // An ended runner sends nothing, however long the room stays silent.
    auto h = std::make_shared<RoomOnceSilent>();
    h->failures = 1000000;
    auto r = unpolled(h, "d-ended");
    std::thread delivering([&] { r->deliver("agent-1", "owner", "Late."); });
    ASSERT_TRUE(eventually([&] { return h->count("room_state") >= 2; }));
    r->end(runner::EndReason::of(Kind::Left));
    delivering.join();
    EXPECT_EQ(h->count("command"), 0u);
}

// With no room left for another thread (a task limit, the address space
// used up), ending all runners and a settings change that ends one still end
// them, one after the other, instead of ending the program; a join whose
// runner cannot get a thread to read the room leaves again and says why.
enum class NoThreadWay { EndAll, SettingsChanged, Join };

int without_room_for_a_thread(runner::Runners & registry, std::shared_ptr<ScriptedHost> h, NoThreadWay way) {
    if (way != NoThreadWay::Join) {
        runner::Snapshot joined_with;
        joined_with.settings = h->current;
        for (const char * session : {"n-1", "n-2"})
            registry.insert(std::make_shared<runner::RoomRunner>(request(session), joined_with, registry, h, "agent-1"));
    }
    if (const int failed = ossler_test::leave_no_room_for_a_thread()) return failed;
    std::size_t leaves = 2;
    switch (way) {
    case NoThreadWay::EndAll:
        registry.end_all(runner::EndReason::of(Kind::Unpaired), std::chrono::seconds(5));
        break;
    case NoThreadWay::SettingsChanged:
        h->current.enabled = false;
        registry.settings_changed();
        break;
    case NoThreadWay::Join: {
        const auto joined = runner::join(registry, h, request("n-3"));
        const auto * message = std::get_if<std::string>(&joined);
        if (!message || message->empty()) return 12;
        leaves = 1;
        break;
    }
    }
    if (!registry.all_live().empty()) return 10;
    return h->count("leave_room") == leaves ? 0 : 11;
}

using JoinDeathTest = Join;

TEST_F(JoinDeathTest, NoRoomForAThreadStillEndsTheRunners) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char *, NoThreadWay> ways[] = {
        {"end_all", NoThreadWay::EndAll},
        {"settings_changed", NoThreadWay::SettingsChanged},
        {"join", NoThreadWay::Join},
    };
    for (const auto & [name, way] : ways) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(std::_Exit(without_room_for_a_thread(registry, host, way)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
