#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "keyring_fixture.h"

namespace {

namespace kc = platform::keychain;
using namespace std::chrono_literals;

// The keychain's first call when its first thread can start but its second
// cannot (the address space leaves room for one more thread's stack): 0 when
// the call fails with the system's text instead of throwing, and the first
// thread, left running, still serves the object it was started for.
// The threads of this process now.
int thread_count() {
    std::FILE * status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    int threads = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    std::fclose(status);
    return threads;
}

int first_call_with_room_for_one_thread() {
    const int before = thread_count();
    if (before < 1) return 3;
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_getstacksize(&attr, &stack) != 0) return 3;
    pthread_attr_destroy(&attr);
    long pages = 0;
    std::FILE * statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) return 3;
    std::fclose(statm);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + stack + stack / 2;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    int code = 0;
    try {
        const auto got = kc::get({"ossler-test", "one-thread"}, {200ms, 200ms});
        if (got)
            code = 10;
        else if (got.error().find("(os error") == std::string::npos)
            code = 11;
    } catch (const std::exception &) {
        code = 12;
    }
    // The case asked for: exactly one thread of the keychain started.
    if (thread_count() != before + 1) return 5;
    return code;
}

TEST(KeychainDeathTest, AFirstCallWithRoomForOnlyOneThreadFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(first_call_with_room_for_one_thread()), ::testing::ExitedWithCode(0), "");
}

TEST(Keychain, StoresReplacesAndRemovesASecret) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    const platform::keychain::Item item{"ossler-test-keychain", "roundtrip"};
    ASSERT_TRUE(platform::keychain::remove(item));
    auto none = platform::keychain::get(item);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(platform::keychain::set(item, "test", "s3cret"));
    ASSERT_TRUE(platform::keychain::set(item, "test", "newer s3cret"));
    auto got = platform::keychain::get(item);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->value_or(""), "newer s3cret");

    EXPECT_FALSE(platform::keychain::set(item, "test", std::string("a\0b", 3)));
    ASSERT_TRUE(platform::keychain::remove(item));
    EXPECT_FALSE(platform::keychain::get(item)->has_value());
}

// Holds every store and removal on the keychain thread until released, the
// way an open question of the keyring does; always lets go at the end.
class HeldWrites {
public:
    HeldWrites() {
        kc::testing::set_before_write([gate = gate_] { gate.wait(); });
    }
    ~HeldWrites() {
        release();
        kc::testing::set_before_write(nullptr);
    }
    void release() {
        if (!released_) released_ = (open_.set_value(), true);
    }

private:
    std::promise<void> open_;
    std::shared_future<void> gate_ = open_.get_future().share();
    bool released_ = false;
};

// A caller that stopped waiting was told its store or removal failed, and
// acts on that; the keyring must then not make the write once it answers.
TEST(Keychain, AWriteWhoseCallerStoppedWaitingIsNeverMade) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    const kc::Item item{"ossler-test-keychain", "held"};
    enum class Op { Store, Remove };
    struct Case {
        const char * name;
        std::optional<std::string> before;
        Op op;
        bool caller_left;  // the hold outlasts the caller's wait
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"a store over an earlier secret, caller gone", "old", Op::Store, true, "old"},
        {"a store where nothing was, caller gone", std::nullopt, Op::Store, true, std::nullopt},
        {"a removal, caller gone", "old", Op::Remove, true, "old"},
        {"a store, caller still waiting", "old", Op::Store, false, "new"},
        {"a removal, caller still waiting", "old", Op::Remove, false, std::nullopt},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.before ? kc::set(item, "test", *c.before) : kc::remove(item));
        platform::Status done;
        {
            HeldWrites hold;
            if (!c.caller_left) hold.release();
            const kc::Waits waits{c.caller_left ? 300ms : 30000ms, 60000ms};
            done = c.op == Op::Store ? kc::set(item, "test", "new", waits) : kc::remove(item, waits);
        }
        // The read runs after the held call on the one keychain thread, so
        // it sees what that call left.
        auto now = kc::get(item);
        ASSERT_TRUE(now) << now.error();
        EXPECT_EQ(*now, c.after);
        if (c.caller_left) {
            ASSERT_FALSE(done);
            EXPECT_NE(done.error().find("did not answer within 1 seconds"), std::string::npos) << done.error();
        } else {
            EXPECT_TRUE(done) << done.error();
        }
    }
    ASSERT_TRUE(kc::remove(item));
}

}  // namespace
