// Room agents against the fake meeting service and the fake agent programs:
// the owner's question gets an answer whisper, others are dropped, a sixth
// waiting question gets the queue-full whisper, an ejection ends the runner
// without a goodbye, changed settings make it join again, and the exit
// waits only so long for runners whose service does not answer.
#include <gtest/gtest.h>

#include "../../desk/tests/world.h"
#include "runner/commands.h"
#include "runner/registry.h"

namespace {

using commands::Json;
using harness::Harness;

// The program's host with a fast tick.
class FastHost : public runner::LiveHost {
public:
    using LiveHost::LiveHost;
    // Runners look for changes once a tick, so at 50 ms the polling waits below end soon after a
    // change. The fixed 200 ms pause in ChangedSettingsEndOrJoinAgain spans about four ticks.
    std::chrono::milliseconds tick() override { return std::chrono::milliseconds(50); }
    std::chrono::milliseconds timeout() override { return std::chrono::seconds(20); }
};

// Every test starts paired, with one installed and configured agent program whose answer is fixed,
// and with three meetings that differ only in their session id. Tests change a meeting by patching
// its record or posting events, then poll until the runner has reacted on its own thread.
class Room : public agent_world::World {
protected:
    void SetUp() override {
        World::SetUp();
        pair("pairing-1");
        install(Harness::ClaudeCode);
        settings(Harness::ClaudeCode);
        // The blanks around the answer are deliberate: tests compare whispers with "The plan is
        // fine.", so they also show that the answer is trimmed before it is sent.
        stream({}, "  The plan is fine.  ");
        for (const char * s : {"s-1", "s-2", "s-3"}) fake_.room(s, room_record());
    }
    void TearDown() override {
        // The runners must end before the world goes down, because their hosts point at the fake
        // service that belongs to it. The two seconds bound the wait when a test left that service
        // slow.
        runner::end_all(runner::EndReason::of(runner::EndReason::Kind::AppExit), std::chrono::seconds(2));
        World::TearDown();
    }
    // "agent-1" and "owner" share the subrole "u1", which makes Ada the agent's owner. The host is
    // the guest with "u2", so the owner here is an ordinary participant and the two roles can't be
    // mixed up unnoticed.
    static Json room_record() {
        return Json::parse(R"({
          "identity": "agent-1", "joinStatus": "admitted", "status": "admitted", "phase": "live", "title": "Weekly",
          "participants": {
            "agent-1": {"kind": "agent", "userSubrole": "u1", "name": "Claude Code"},
            "owner": {"kind": "human", "userSubrole": "u1", "role": "participant", "name": "Ada"},
            "guest": {"kind": "human", "userSubrole": "u2", "role": "host", "name": "Bo"}
          }})");
    }
    // Gives nullptr after recording a failure when the join is refused, so callers check the
    // pointer with ASSERT_TRUE before they use it.
    std::shared_ptr<runner::RoomRunner> join(const std::string & session = "s-1") {
        auto joined = runner::join(runner::RUNNERS(), std::make_shared<FastHost>(fake_.base()),
                                   {session, {}, {"runtime.propose"}, fake_.base(), Harness::ClaudeCode});
        // A string in the result is the reason for the refusal; otherwise it holds the runner.
        if (auto * m = std::get_if<std::string>(&joined)) ADD_FAILURE() << *m;
        auto * r = std::get_if<std::shared_ptr<runner::RoomRunner>>(&joined);
        return r ? *r : nullptr;
    }
    // The question is always addressed to "agent-1", the identity in room_record(). The prompt id
    // matters: posting the same id twice stands for one question delivered twice.
    static Json prompt_event(const std::string & id, const std::string & from, const std::string & text) {
        return {{"type", "prompt.posted"}, {"actor", {{"id", from}}}, {"payload", {{"to", "agent-1"}, {"promptId", id}, {"text", text}}}};
    }
    // An empty patch changes nothing, so this call only reads the record back.
    Json room_now(const std::string & session = "s-1") { return fake_.room(session, Json::object()); }
    // Reads meeting s-1 only; a test that uses another session has to search its whispers itself.
    // A record without whispers yet gives an empty list.
    std::vector<Json> whispers_to(const std::string & who) {
        std::vector<Json> out;
        for (const auto & w : room_now().value("whispers", Json::array()))
            if (w["to"] == who) out.push_back(w);
        return out;
    }
};

TEST_F(Room, TheOwnersQuestionGetsAnAnswerOthersAreDropped) {
    auto r = join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return r->view().stage == runner::Stage::Admitted; }));
    // Three events, one answer expected: p0 comes from someone who is not the owner, and the
    // second p1 repeats an id already seen.
    fake_.events("s-1", Json::array({prompt_event("p0", "guest", "Can I ask?"), prompt_event("p1", "owner", "Is the plan fine?"),
                                     prompt_event("p1", "owner", "Is the plan fine?")}));
    ASSERT_TRUE(eventually([&] { return !whispers_to("owner").empty(); }));
    EXPECT_EQ(whispers_to("owner")[0]["text"], "The plan is fine.");
    // The absence of other whispers means little while a run is still going, so wait for its end
    // before the checks below.
    ASSERT_TRUE(eventually([&] { return !r->view().running; }));
    EXPECT_TRUE(whispers_to("guest").empty());
    EXPECT_EQ(room_now()["commands"].size(), 1u) << "one question, one whisper";
    // The name and the question appear as quoted literals on lines of their own, which is how
    // room_prompt writes them.
    EXPECT_NE(prompt().find("The person who asks is \"Ada\", your owner.\n"), std::string::npos) << prompt();
    EXPECT_NE(prompt().find("The question: \"Is the plan fine?\"\n"), std::string::npos);
    EXPECT_EQ(runner::to_json(r->view())["title"], "Weekly");

    runner::leave("s-1");
    EXPECT_TRUE(r->ended());
    EXPECT_EQ(room_now().value("leaves", 0), 1);
    runner::leave("s-1");  // no live runner: nothing happens
    EXPECT_EQ(room_now().value("leaves", 0), 1);
}

TEST_F(Room, ASixthWaitingQuestionGetsTheQueueFullWhisper) {
    auto r = join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return r->view().stage == runner::Stage::Admitted; }));
    // With two events a page, six questions fill three pages. Reading them in one cycle lets all
    // six pile up, so the sixth meets a queue that already holds five.
    fake_.room("s-1", {{"pageSize", 2}});  // three pages, all read in one cycle
    Json six = Json::array();
    for (int i = 1; i <= 6; ++i) six.push_back(prompt_event("q" + std::to_string(i), "owner", "Question " + std::to_string(i)));
    fake_.events("s-1", six);
    const std::string full = "This agent has five questions waiting. Ask again later.";
    // Searches all whispers, since the refusal may arrive before or between the answers.
    ASSERT_TRUE(eventually([&] {
        for (const auto & w : whispers_to("owner"))
            if (w["text"] == full) return true;
        return false;
    }));
    // Six whispers are five answers and one refusal. The longer limit leaves time for five agent
    // runs.
    ASSERT_TRUE(eventually([&] { return whispers_to("owner").size() == 6; }, std::chrono::seconds(30)));
    std::size_t answers = 0;
    // The comparison adds 1 for an answer and 0 for the refusal.
    for (const auto & w : whispers_to("owner")) answers += w["text"] == "The plan is fine.";
    EXPECT_EQ(answers, 5u);
}

// Reading a question moves the runner past it in the event list. If a later call of the same cycle
// then fails, the question must still be kept, or no later read would bring it back.
TEST_F(Room, AQuestionReadWhileTheRoomFailsToAnswerIsAnsweredLater) {
    struct Case {
        const char * why;
        const char * session;
        Json patch;  // the question arrives together with the failures
    };
    const Json question = prompt_event("p1", "owner", "Is the plan fine?");
    // A harmless second event, so that with a page size of 1 there is a page after the question.
    // That page is the one asked for with since 1, and it is made to fail.
    const Json other = {{"type", "chat.posted"}, {"actor", {{"id", "guest"}}}, {"payload", Json::object()}};
    const std::vector<Case> cases{
        {"the room state fails twice", "s-1",
         {{"events", Json::array({question})}, {"failures", Json::array({{{"tool", "room_state"}, {"times", 2}}})}}},
        {"the page after the question fails once", "s-2",
         {{"pageSize", 1},
          {"events", Json::array({question, other})},
          {"failures", Json::array({{{"tool", "room_events"}, {"since", 1}, {"times", 1}}})}}},
    };
    // Each case has its own session, so whispers and failure counts left by one can't satisfy the
    // other.
    for (const auto & c : cases) {
        auto r = join(c.session);
        ASSERT_TRUE(r) << c.why;
        ASSERT_TRUE(eventually([&] { return r->view().stage == runner::Stage::Admitted; })) << c.why;
        // Patched only after admission, so that the failures hit the reading of the room and not
        // the join.
        fake_.room(c.session, c.patch);
        const auto answered = [&] {
            for (const auto & w : room_now(c.session).value("whispers", Json::array()))
                if (w["to"] == "owner") return true;
            return false;
        };
        EXPECT_TRUE(eventually(answered)) << c.why << ": the question was never answered";
        EXPECT_EQ(room_now(c.session)["whispers"][0]["text"], "The plan is fine.") << c.why;
        // The service counts "times" down as it fails calls. Zero proves that the failure really
        // happened and the answer did not simply avoid it.
        EXPECT_TRUE(room_now(c.session)["failures"][0]["times"] == 0) << c.why << ": the failure was not met";
        runner::leave(c.session);
    }
}

TEST_F(Room, AnEjectionEndsTheRunnerWithoutLeaving) {
    auto r = join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return r->view().stage == runner::Stage::Admitted; }));
    // The first ejection names another agent and the second this one, so the runner has to compare
    // the identity and not just the event type.
    fake_.events("s-1", Json::array({{{"type", "agent.ejected"}, {"payload", {{"identity", "agent-2"}}}},
                                     {{"type", "agent.ejected"}, {"payload", {{"identity", "agent-1"}}}}}));
    ASSERT_TRUE(eventually([&] { return r->ended(); }));
    EXPECT_EQ(r->view().last_error, "The host or a moderator removed the agent.");
    // An agent that was removed has nothing left to leave, so no leave call may reach the service.
    EXPECT_EQ(room_now().value("leaves", 0), 0);
}

TEST_F(Room, AClosedMeetingEndsTheRunnerWithAGoodbye) {
    auto r = join();
    ASSERT_TRUE(r);
    fake_.room("s-1", {{"phase", "adjourned"}});
    // The event is a hint that the phase changed; its payload is empty, so the new phase can only
    // be read from the record patched above.
    fake_.events("s-1", Json{{"type", "session.phase"}, {"payload", Json::object()}});
    ASSERT_TRUE(eventually([&] { return r->ended(); }));
    EXPECT_EQ(r->view().last_error, "The meeting ended, or it stopped to continue later.");
    EXPECT_TRUE(eventually([&] { return room_now().value("leaves", 0) == 1; }));  // sent after the end began
}

// The agent sleeps for a second before it answers, which gives the test time to change the room
// while the run is under way.
TEST_F(Room, AnAnswerIsDroppedWhenTheOwnerLeftMeanwhile) {
    set("FAKE_AGENT_SLEEP", "1");
    auto r = join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return r->view().stage == runner::Stage::Admitted; }));
    fake_.events("s-1", prompt_event("p1", "owner", "Still there?"));
    ASSERT_TRUE(eventually([&] { return !prompt().empty(); }));  // the agent is at work
    // The patch carries the full participant list with only the owner's connection changed, so the
    // agent and the guest stay as they were.
    Json participants = room_record()["participants"];
    participants["owner"]["connected"] = false;
    fake_.room("s-1", {{"participants", participants}});
    // Wait for the end of the run: before it, a missing whisper would only mean that the answer is
    // not ready.
    ASSERT_TRUE(eventually([&] { return !r->view().running; }));
    EXPECT_TRUE(whispers_to("owner").empty());
}

TEST_F(Room, ChangedSettingsEndOrJoinAgain) {
    // Saved the way the agents pane saves them.
    runner::add_lifecycle_steps();
    const auto save = [](const std::function<void(agents::HarnessSettings &)> & change) {
        agents::AgentsSettings s = agents::load();
        change(s.of(Harness::ClaudeCode));
        // A fatal check inside a lambda returns from the lambda only, so after a failed save the
        // test goes on to its next wait.
        ASSERT_TRUE(agents::save(s));
    };
    auto r = join();
    ASSERT_TRUE(r);
    save([](agents::HarnessSettings & s) { s.web = true; });
    // The second join is the sign that the change was noticed. By then the old runner must have
    // ended and left exactly once, as the next checks require.
    ASSERT_TRUE(eventually([&] { return room_now()["joins"].size() == 2; }));
    EXPECT_TRUE(r->ended());
    EXPECT_EQ(room_now().value("leaves", 0), 1);
    EXPECT_EQ(room_now()["joins"][1]["owner_tools"].dump(), R"([{"kind":"web"}])");
    // The service can see the join before the registry holds the new runner as live, so this needs
    // a wait of its own.
    ASSERT_TRUE(eventually([&] { return runner::RUNNERS().live("s-1") != nullptr; }));
    auto again = runner::RUNNERS().live("s-1");
    EXPECT_TRUE(again->snapshot().settings.web);
    // The runner that was replaced is not listed beside its successor: one meeting, one row.
    EXPECT_EQ(runner::runs().size(), 1u);

    // A room switch cannot be absorbed by a new join: the owner must invite again.
    save([](agents::HarnessSettings & s) { s.room.notes = false; });
    ASSERT_TRUE(eventually([&] { return again->ended(); }));
    EXPECT_EQ(again->view().last_error, "The room settings changed. Invite the agent again.");
    // Nothing signals that a join did not happen, so give a mistaken third join a few ticks to
    // show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(room_now()["joins"].size(), 2u);
}

// The device is paired again while a room agent's end has not come yet
// (the unpairing waits only so long for it, a whisper to a slow service
// holds it up): until it comes the agent neither reads the room nor answers
// under the account of the next pairing.
TEST_F(Room, ARoomAgentNeverWorksUnderTheNextPairing) {
    auto r = join();
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return r->view().stage == runner::Stage::Admitted; }));
    pair("pairing-2");  // no end reaches this runner
    // Drops the calls made under the first pairing; whatever is logged from here on was made after
    // the device was paired again.
    fake_.clear_log();
    fake_.events("s-1", prompt_event("p1", "owner", "Is the plan fine?"));
    // Either its calls fail, or it answers under the next pairing.
    ASSERT_TRUE(eventually([&] { return r->state().silent_since.has_value() || !whispers_to("owner").empty(); }));
    EXPECT_TRUE(whispers_to("owner").empty());
    EXPECT_TRUE(service_tool_calls().empty()) << "the room heard the runner with the next pairing's grant";
    runner::leave("s-1");
}

TEST_F(Room, ExitWaitsOnlySoLongForSilentServices) {
    std::vector<std::shared_ptr<runner::RoomRunner>> live;
    // join() may give nullptr here; the final loop checks for that along with the end of each
    // runner.
    for (const char * s : {"s-1", "s-2", "s-3"}) live.push_back(join(s));
    // From now on the service holds every tool call for 3 s.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"json", Json::object()}, {"delayMs", 3000}, {"times", 0}});
    const auto begun = std::chrono::steady_clock::now();
    runner::end_all(runner::EndReason::of(runner::EndReason::Kind::AppExit), std::chrono::milliseconds(400));
    const auto took = std::chrono::steady_clock::now() - begun;
    // One held call takes 3 s, so waiting for even one of them would break this bound. The 400 ms
    // limit leaves more than a second for slow machines.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    for (const auto & r : live) EXPECT_TRUE(r && r->ended());
}

TEST_F(Room, TheInterfacesJoinListsAndLogsItsFailures) {
    // The capital letter is enough for a refusal: agent names must match exactly, as "claude-code"
    // does below.
    EXPECT_EQ(runner::join_live(nullptr, "s-1", "Claude-code", {}, {}, "").error(), "Choose Claude Code or Codex.");
    EXPECT_EQ(runner::join_live(nullptr, "  ", "codex", {}, {}, "").error(), "The request names no meeting.");
    EXPECT_TRUE(runner::runs().empty()) << "refusals before the request are not listed";

    // This refusal comes later than the two above, so it is listed as a failed run, with the same
    // words the caller gets, and written to the log.
    const auto untrusted = runner::join_live(nullptr, "s-9", "claude-code", {}, {}, "https://meetings.example.org");
    ASSERT_FALSE(untrusted);
    auto rows = runner::runs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].stage, runner::Stage::Failed);
    EXPECT_EQ(rows[0].last_error, untrusted.error());
    EXPECT_NE(run_log().find(" join claude-code s-9: "), std::string::npos) << run_log();

    const auto joined = runner::join_live(nullptr, "s-1", "claude-code", {"agenda"}, {}, "");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->dump(), R"({"ok":true})");
    // The failed run for s-9 stays in the list next to the new one.
    EXPECT_EQ(runner::runs().size(), 2u);
}

}  // namespace
