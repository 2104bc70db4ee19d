/*
 * Checks the text that log_failure appends to the run log: one line per failure, made of seconds
 * since the epoch, a subject and a detail. The tests write through log_failure, or lay down a
 * prepared file first, and then read the whole file back. They pin the exact byte limits for one
 * line and for the file, since an off-by-one there would split a character or a line. The data
 * folder has to exist beforehand, because logging does not create it.
 */
#include <chrono>

#include "agents/run_log.h"
#include "fixture.h"

namespace {

using agents_test::read;
using agents_test::write;
namespace fs = std::filesystem;

// The ellipsis is one character but three bytes in UTF-8, and the sizes below count bytes.
const std::string kEllipsis = "\xE2\x80\xA6";

class AgentRunLog : public agents_test::AgentWorld {
protected:
    void SetUp() override {
        AgentWorld::SetUp();
        fs::create_directories(data());
    }
    // The line without its time stamp.
    static std::string after_time(const std::string & line) { return line.substr(line.find(' ') + 1); }
};

TEST_F(AgentRunLog, OneLinePerFailure) {
    // Taken before the first call and in whole seconds like the stamp, so the stamp can be equal
    // but not smaller.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Each line-break character becomes one space, so "\r\n" leaves two spaces and a lone "\n"
    // leaves one.
    agents::log_failure("test codex", "first\r\nsecond\nthird");
    agents::log_failure("room claude-code", "x");
    // A subject carries outside text too (the session id of a join).
    agents::log_failure("join codex a\r\nb\nc", "y");
    const std::string text = read(agents::run_log_file());
    const auto nl = text.find('\n');
    const auto nl2 = text.find('\n', nl + 1);
    const std::string first = text.substr(0, nl);
    // stoll stops at the space after the digits, so it reads just the stamp.
    EXPECT_GE(std::stoll(first), before);
    EXPECT_EQ(after_time(first), "test codex: first  second third");
    EXPECT_EQ(after_time(text.substr(nl + 1, nl2 - nl)), "room claude-code: x\n");
    EXPECT_EQ(after_time(text.substr(nl2 + 1)), "join codex a  b c: y\n");
}

TEST_F(AgentRunLog, LongLinesAreCutOnACharacterBoundary) {
    // The prefix is "<10-digit seconds> l: " (14 bytes) until the year 2286.
    const std::size_t prefix = 14;
    struct Case {
        std::string detail;
        std::size_t want_size;  // without "\n"
        bool cut;
    };
    // A line of 2175 bytes stays whole. One of 2176 is cut to 2172 bytes plus the 3-byte ellipsis,
    // which is 2175 again. In the last case the cut moves back to 2171 to keep the two-byte letter
    // whole, which gives 2174.
    const Case cases[] = {
        {std::string(2175 - prefix, 'a'), 2175, false},
        {std::string(2176 - prefix, 'a'), 2172 + 3, true},
        // "ä" at bytes 2171..2172 of the line would be split at 2172.
        {std::string(2171 - prefix, 'a') + "\xC3\xA4" + std::string(10, 'b'), 2171 + 3, true},
    };
    for (const auto & c : cases) {
        // Starting without a file leaves exactly one line to measure.
        fs::remove(agents::run_log_file());
        agents::log_failure("l", c.detail);
        std::string line = read(agents::run_log_file());
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(line.size(), c.want_size);
        EXPECT_EQ(line.ends_with(kEllipsis), c.cut);
    }
}

TEST_F(AgentRunLog, TheFileIsShortenedToItsNewestWholeLines) {
    const auto file = agents::run_log_file();
    // 262,000 bytes of 100-byte lines; a 200-byte line would pass 256 KiB.
    std::string old;
    for (int i = 0; i < 2620; ++i) {
        std::string n = std::to_string(i);
        old += n + std::string(99 - n.size(), '.') + "\n";
    }
    ASSERT_EQ(old.size(), 262000u);
    write(file, old);
    // 14 bytes of prefix, 185 of detail and the newline make 200. 262,000 + 200 = 262,200 is more
    // than 262,144, so the file must be shortened.
    const std::string detail(200 - 14 - 1, 'd');
    agents::log_failure("l", detail);
    const std::string text = read(file);
    // The last 131,072 bytes are 1,310 whole lines and the 72-byte end of another. Dropping
    // everything up to the first newline removes that remnant and leaves 131,000 bytes.
    const std::string tail = old.substr(old.size() - 131072);
    const std::string kept = tail.substr(tail.find('\n') + 1);
    ASSERT_GT(text.size(), kept.size());
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    EXPECT_EQ(after_time(text.substr(kept.size())), "l: " + detail + "\n");

    // With 261,000 bytes the line fits and is simply appended.
    write(file, old.substr(0, 261000));
    // 261,000 + 200 = 261,200 stays below 262,144, so no old line is lost.
    agents::log_failure("l", detail);
    EXPECT_EQ(read(file).size(), 261000u + 200u);
}

TEST_F(AgentRunLog, AMissingDataFolderLosesTheLineQuietly) {
    fs::remove_all(data());
    agents::log_failure("l", "x");
    EXPECT_FALSE(fs::exists(agents::run_log_file()));
}

}  // namespace
