// The async runtime through a dispatcher with test handlers bound to real
// command names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "../../platform/tests/no_thread_room.h"
#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Gates that the test opens one by one.
class Gates {
public:
    void wait(const std::string & name) {
        std::unique_lock lock(mu_);
        // The predicate is checked under mu_ before sleeping, so a gate opened before its handler
        // arrives lets it straight through. No gate closes again.
        cv_.wait(lock, [&] { return open_.count(name) > 0; });
    }
    void open(const std::string & name) {
        std::lock_guard lock(mu_);
        // Opening a gate twice changes nothing. All waiters share one condition variable whatever
        // name they wait for, so every one is woken; waking just one could pick a thread whose
        // gate is still shut.
        open_.insert({name, true});
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, bool> open_;
};

struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;

    // The returned function keeps a pointer to this object, so the object has to be there for as
    // long as replies can come in.
    commands::ReplyFn collector() {
        return [this](commands::Answer a) {
            std::lock_guard lock(mu);
            order.push_back(a.json);
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        // True as soon as n or more answers are in, false after 10 s, so a lost reply fails the
        // test instead of hanging it.
        return cv.wait_for(lock, 10s, [&] { return order.size() >= n; });
    }
};

TEST(Runtime, RepliesArriveInCompletionOrder) {
    Gates gates;
    commands::Routes routes;
    const auto gated = [&gates](commands::Request & rq) {
        const std::string id = rq.string("id");
        gates.wait(id);
        return commands::Outcome::success(id);
    };
    routes.add("vault_load", gated);        // core pool
    routes.add("transcribe_chunk", gated);  // blocking pool
    commands::Runtime rt(4);
    commands::Dispatcher d(std::move(routes), rt);
    // Opens every gate on the way out, so a failed check cannot leave a
    // worker waiting while the runtime is torn down.
    struct OpenAll {
        // Locals are destroyed in reverse order, so being declared after rt and d makes this open
        // the gates before either of them goes.
        Gates & g;
        ~OpenAll() {
            for (const char * id : {"a", "b", "c", "d"}) g.open(id);
        }
    } open_all{gates};
    Replies replies;
    for (const char * id : {"a", "b", "c", "d"}) {
        const std::string name = (id[0] == 'a' || id[0] == 'c') ? "transcribe_chunk" : "vault_load";
        ASSERT_TRUE(d.dispatch(name, commands::Payload::object({{"id", id}}), nullptr, replies.collector()));
    }
    std::size_t answered = 0;
    // b and d are both held in the core pool and d is released first, so the test also needs that
    // pool to run two handlers at once.
    for (const char * id : {"c", "a", "d", "b"}) {
        gates.open(id);
        // Waiting for each answer before opening the next gate fixes the order; two gates opened
        // together would let their handlers race.
        ASSERT_TRUE(replies.wait_for(++answered)) << id;
    }
    EXPECT_EQ(replies.order, (std::vector<std::string>{"\"c\"", "\"a\"", "\"d\"", "\"b\""}));
}

TEST(Runtime, BlockingWorkDoesNotHoldUpOtherCommands) {
    Gates gates;
    commands::Routes routes;
    routes.add("transcribe_chunk", [&gates](commands::Request &) {
        gates.wait("never before the end");
        return commands::Outcome::success();
    });
    routes.add("vault_path", [](commands::Request &) { return commands::Outcome::success("quick"); });
    commands::Runtime rt(2);
    {
        commands::Dispatcher d(std::move(routes), rt);
        Replies slow;
        for (int i = 0; i < 40; ++i) d.dispatch("transcribe_chunk", {}, nullptr, slow.collector());
        const auto start = std::chrono::steady_clock::now();
        // If the held calls did block this one, call() would give up after 30 s with a failure
        // text, so the check fails and the gate below is still opened.
        EXPECT_EQ(ossler_test::call(d, "vault_path").json, "\"quick\"");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        gates.open("never before the end");
        EXPECT_TRUE(slow.wait_for(40));
    }
}

TEST(Runtime, EveryCallAnswersExactlyOnceEvenWhenItsWorkFails) {
    commands::Routes routes;
    routes.add("vault_load", [](commands::Request &) -> commands::Outcome { throw std::runtime_error("disk on fire"); });
    // An int is no std::exception, so this reaches the answer only if the runtime catches other
    // thrown types too.
    routes.add("vault_save", [](commands::Request &) -> commands::Outcome { throw 42; });
    routes.add("twin_port", [](commands::Request &) -> commands::Outcome { throw std::logic_error("bad"); });
    routes.add("vault_path", [](commands::Request &) {
        // The handler itself succeeds here; the failure comes later, when its result is written as
        // JSON, and must still become an answer.
        return commands::Outcome::success(std::string("\xFF"));  // no valid JSON text
    });
    commands::Runtime rt(2);
    commands::Dispatcher d(std::move(routes), rt);
    std::atomic<int> count{0};
    std::mutex mu;
    std::vector<commands::Answer> answers;
    for (const char * name : {"vault_load", "vault_save", "twin_port", "vault_path"}) {
        d.invoke(name, {}, nullptr, [&](commands::Answer a) {
            std::lock_guard lock(mu);
            answers.push_back(a);
            // Atomic because the polling loop below reads it without taking mu.
            ++count;
        });
    }
    for (int i = 0; i < 500 && count < 4; ++i) std::this_thread::sleep_for(10ms);
    // Time for a surplus answer to show up: a call answered twice would bring the count to 5 and
    // fail the next check.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(count.load(), 4);
    std::set<std::string> texts;
    for (const auto & a : answers) {
        EXPECT_FALSE(a.ok);
        texts.insert(a.json);
    }
    // The expected text includes the JSON quotes and names the command, but not the exception's
    // own message.
    EXPECT_TRUE(texts.count(R"("The command vault_load stopped unexpectedly.")"));
    EXPECT_TRUE(texts.count(R"("The command vault_save stopped unexpectedly.")"));
    EXPECT_TRUE(texts.count(R"("The command twin_port stopped unexpectedly.")"));
    bool writer = false;
    for (const auto & t : texts) writer = writer || t.find("invalid UTF-8") != std::string::npos;
    EXPECT_TRUE(writer);
}

TEST(Runtime, InlineCommandsAnswerBeforeDispatchReturns) {
    commands::Routes routes;
    routes.add("launch_settings", [](commands::Request &) { return commands::Outcome::success(1); });
    commands::Runtime rt(1);
    commands::Dispatcher d(std::move(routes), rt);
    bool answered = false;
    EXPECT_TRUE(d.dispatch("launch_settings", {}, nullptr, [&](commands::Answer) { answered = true; }));
    // A plain bool without a lock or a wait is enough only because the reply has already run when
    // dispatch returns.
    EXPECT_TRUE(answered);
    // An unknown name, here one letter short, is refused through the return value, and the reply
    // is not called.
    EXPECT_FALSE(d.dispatch("launch_setting", {}, nullptr, [&](commands::Answer) { FAIL(); }));
}

// One call while no thread can start any more (the address space is used
// up): 0 when it is answered with a failure naming the command.
int answer_without_room_for_a_thread() {
    commands::Routes routes;
    routes.add("transcribe_chunk", [](commands::Request &) { return commands::Outcome::success(); });
    commands::Runtime rt(1);
    commands::Dispatcher d(std::move(routes), rt);
    // A thread's stack no longer fits; what is mapped already stays usable.
    if (const int failed = ossler_test::leave_no_room_for_a_thread()) return failed;
    // Shared with the reply, so an answer that comes after the 20 s wait still finds a live
    // promise.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto got = answered->get_future();
    d.invoke("transcribe_chunk", {}, nullptr, [answered](commands::Answer a) { answered->set_value(a.json); });
    if (got.wait_for(20s) != std::future_status::ready) return 1;
    // The handler's success carries no text, so finding the command's name means the call was
    // answered with a failure. 1 stands for no answer, 2 for an answer without the name.
    return got.get().find("transcribe_chunk") != std::string::npos ? 0 : 2;
}

// A call whose pool has no worker to run it, and none can start, is still
// answered instead of waiting forever.
TEST(RuntimeDeathTest, ACallIsAnsweredWhenNoWorkerCanStart) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    // This style runs the statement in a freshly started copy of the test program, so the used-up
    // address space stays in that child and the other tests keep theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(answer_without_room_for_a_thread()), ::testing::ExitedWithCode(0), "");
}

TEST(Routes, OnlyTableNamesOnce) {
    commands::Routes routes;
    EXPECT_THROW(routes.add("no_such_command", nullptr), std::logic_error);
    // A null handler is accepted, so the throw on the next line can only come from the name being
    // added twice.
    routes.add("open_url", nullptr);
    EXPECT_THROW(routes.add("open_url", nullptr), std::logic_error);
}

}  // namespace
