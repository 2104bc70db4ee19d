// The repetition guard during a decode and at a budget stop.
#include <gtest/gtest.h>

#include <numeric>

#include "engine_test_support.h"
#include "runtime/repetition.h"

namespace {

using engine_test::LogCapture;

// The ids ascend, so no id occurs twice within a block: block(100, 48) is 100 to 147. Any
// repetition in the test inputs therefore comes from copying whole blocks. `len` must not be
// negative, since it is cast to an unsigned size.
std::vector<int32_t> block(int32_t first, int32_t len) {
    std::vector<int32_t> b(static_cast<size_t>(len));
    std::iota(b.begin(), b.end(), first);
    return b;
}

// The result has head + copies * block tokens, so repeat({9}, {5}, 64) is 65 tokens: one 9, then
// 64 fives.
std::vector<int32_t> repeat(const std::vector<int32_t> & head, const std::vector<int32_t> & b, int copies) {
    std::vector<int32_t> v = head;
    for (int i = 0; i < copies; ++i) v.insert(v.end(), b.begin(), b.end());
    return v;
}

// Pairs of rows sit on either side of a limit. For one token, 63 copies go on and 64 stop. For a
// block of 48, three copies go on although they already make 144 tokens, and the fourth stops.
TEST(RepetitionGuard, StopsWhenEnoughCopiesOfOneBlockEndTheOutput) {
    const struct {
        const char * label;
        std::vector<int32_t> tokens;
        bool stops;
        // After a stop this is the head plus one copy: 1 + 48 = 49 for the period-48 row, out of
        // 193 tokens. Otherwise it is the full length.
        size_t kept;
    } cases[] = {
        {"64 copies of one token", repeat({9}, {5}, 64), true, 2},
        {"63 copies of one token", repeat({9}, {5}, 63), false, 64},
        {"period 48 needs 4 copies", repeat({1000}, block(100, 48), 4), true, 49},
        {"period 48 with 3 copies", repeat({1000}, block(100, 48), 3), false, 145},
        {"period 100 needs 4 copies", repeat({}, block(100, 100), 4), true, 100},
        {"period 100 with 3 copies", repeat({}, block(100, 100), 3), false, 300},
        {"period 2 over 64 tokens", repeat({7, 8}, {1, 2}, 32), true, 4},
        {"no repetition", block(0, 300), false, 300},
        {"empty", {}, false, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        // The guard shortens the vector it is given, so it works on a copy and `c.tokens` stays
        // whole for the comparisons below.
        std::vector<int32_t> t = c.tokens;
        EXPECT_EQ(transcribe::stop_on_repetition(t, "decode", TRANSCRIBE_LOG_WARN), c.stops);
        EXPECT_EQ(t.size(), c.kept);
        if (c.stops) {
            // The size alone would not show which tokens went, so what is left must equal the
            // start of the input.
            EXPECT_EQ(std::vector<int32_t>(t.begin(), t.end()),
                      std::vector<int32_t>(c.tokens.begin(), c.tokens.begin() + static_cast<std::ptrdiff_t>(c.kept)));
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].first, TRANSCRIBE_LOG_WARN);
        } else {
            EXPECT_EQ(t, c.tokens);
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// The level is the caller's choice: ERROR here, WARN in the table above.
TEST(RepetitionGuard, MessageNamesPeriodAndKeptTokens) {
    LogCapture log;
    std::vector<int32_t> t = repeat({9}, {5}, 64);
    ASSERT_TRUE(transcribe::stop_on_repetition(t, "decode", TRANSCRIBE_LOG_ERROR));
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "decode: output began repeating a 1-token block; decode stopped with the repeats dropped "
                             "(2 tokens kept). The transcript may be incomplete."));
}

// The limits are lower here than during a decode: 32 copies of one token are trimmed, while 63 do
// not stop a running decode.
TEST(RepetitionGuard, TrimsAtBudgetStop) {
    const struct {
        const char * label;
        std::vector<int32_t> tokens;
        size_t kept;
    } cases[] = {
        {"three copies of a 20-token block", repeat({1, 2}, block(100, 20), 3), 22},
        {"two copies stay", repeat({1, 2}, block(100, 20), 2), 42},
        {"32 copies of one token", repeat({1}, {3}, 32), 2},
        {"31 copies of one token stay", repeat({1}, {3}, 31), 32},
        {"period 256 needs 3 copies", repeat({}, block(1000, 256), 3), 256},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int32_t> t = c.tokens;
        transcribe::trim_repetition_at_budget_stop(t, "decode", TRANSCRIBE_LOG_WARN);
        EXPECT_EQ(t.size(), c.kept);
    }
    // This message counts the tokens dropped, not those kept: 2 + 3 * 20 = 62 go in, 22 stay, 40
    // are dropped.
    LogCapture log;
    std::vector<int32_t> t = repeat({1, 2}, block(100, 20), 3);
    transcribe::trim_repetition_at_budget_stop(t, "decode", TRANSCRIBE_LOG_WARN);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "decode: dropped 40 tokens of a repeating 20-token block at the budget stop"));
}

// The switch is read once per process, so it is checked in a child process.
TEST(RepetitionGuardDeathTest, SwitchTurnsBothGuardsOff) {
    // GoogleTest runs suites named *DeathTest ahead of the plain ones, so a forked child does not
    // inherit a switch that the tests above have already read. The variable is set inside the
    // statement and so never reaches the parent. The child reports through its exit code: 0 needs
    // both 201-token vectors untouched, no stop, and the guard reported as off.
    EXPECT_EXIT(
        {
            setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
            std::vector<int32_t> a = repeat({9}, {5}, 200);
            std::vector<int32_t> b = a;
            const bool stopped = transcribe::stop_on_repetition(a, "d", TRANSCRIBE_LOG_WARN);
            transcribe::trim_repetition_at_budget_stop(b, "d", TRANSCRIBE_LOG_WARN);
            std::exit(!stopped && a.size() == 201 && b.size() == 201 && !transcribe::repetition_guard_enabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
