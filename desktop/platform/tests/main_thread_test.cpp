// Work posted from another thread runs on the main thread only, also while
// the main thread does not hold the event loop's context (before its loop
// runs, or between two iterations), when another thread could take it.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/main_thread.h"

namespace {

TEST(MainThread, PostsFromOtherThreadsRunOnTheMainThreadInOrder) {
    platform::attach_main_loop();
    const auto main_id = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on;
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(platform::post_main([&, i] {
                ran_on.push_back(std::this_thread::get_id());
                order.push_back(i);
            }));
        }
        EXPECT_FALSE(platform::on_main_thread());
    });
    poster.join();
    // Nothing ran on the posting thread: the work waits for the main loop.
    EXPECT_TRUE(order.empty());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto & id : ran_on) EXPECT_EQ(id, main_id);

    // A caller that waits gets its answer from the main thread too.
    std::atomic<bool> answered{false};
    std::thread asker([&] {
        const auto where = platform::call_main<std::thread::id>([] { return std::this_thread::get_id(); });
        EXPECT_EQ(where, main_id);
        answered = true;
    });
    while (!answered) g_main_context_iteration(nullptr, FALSE);
    asker.join();

    // Once the loop has ended, posts fail instead of running anywhere.
    platform::detach_main_loop();
    EXPECT_FALSE(platform::post_main([] { ADD_FAILURE() << "ran after the loop ended"; }));
}

}  // namespace
