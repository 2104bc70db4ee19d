// Who else may change what lies at a path: the folders are made with real
// owners and modes (the other user is "nobody", which needs root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/ownership.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(Ownership, OnlyThisUserAndTheSystemMayChangeThePathOrAFolderAboveIt) {
    const passwd * other = ::getpwnam("nobody");
    ASSERT_NE(other, nullptr);
    const auto mode = [](const fs::path & p, mode_t m) { return ::chmod(p.c_str(), m) == 0; };
    const auto to_other = [&](const fs::path & p) { return ::chown(p.c_str(), other->pw_uid, other->pw_gid) == 0; };
    struct Case {
        const char * what;
        // Arranges `top` (a fresh folder) and answers the path to judge.
        std::function<std::optional<fs::path>(const fs::path & top)> make;
        std::optional<std::string> why;  // with "T" for the top folder
    };
    const Case cases[] = {
        {"this user's folder", [](const fs::path & t) { return t; }, std::nullopt},
        {"this user's file in it",
         [](const fs::path & t) {
             ::close(::creat((t / "f").c_str(), 0600));
             return t / "f";
         },
         std::nullopt},
        {"not there yet", [](const fs::path & t) { return t / "a" / "b"; }, std::nullopt},
        {"writable by the user's own group", [&](const fs::path & t) { return mode(t, 0775) ? std::optional(t) : std::nullopt; },
         std::nullopt},
        {"below a sticky folder anyone may write",
         [&](const fs::path & t) {
             fs::create_directory(t / "mine");
             return mode(t, 01777) ? std::optional(t / "mine") : std::nullopt;
         },
         std::nullopt},
        {"not there yet, below a sticky folder", [&](const fs::path & t) { return mode(t, 01777) ? std::optional(t / "new") : std::nullopt; },
         std::nullopt},
        {"a folder anyone may write", [&](const fs::path & t) { return mode(t, 0777) ? std::optional(t) : std::nullopt; },
         "others may write to T"},
        {"a sticky folder anyone may write", [&](const fs::path & t) { return mode(t, 01777) ? std::optional(t) : std::nullopt; },
         "others may write to T"},
        {"below a folder anyone may write",
         [&](const fs::path & t) {
             fs::create_directory(t / "mine");
             return mode(t, 0777) ? std::optional(t / "mine") : std::nullopt;
         },
         "others may write to T"},
        {"not there yet, below a folder anyone may write",
         [&](const fs::path & t) { return mode(t, 0777) ? std::optional(t / "new" / "data") : std::nullopt; },
         "others may write to T"},
        {"a folder another group may write",
         [&](const fs::path & t) {
             return ::chown(t.c_str(), -1, other->pw_gid) == 0 && mode(t, 0770) ? std::optional(t) : std::nullopt;
         },
         "others may write to T"},
        {"a folder of another user", [&](const fs::path & t) { return to_other(t) ? std::optional(t) : std::nullopt; },
         "T belongs to another user"},
        {"a link to a folder anyone may write",
         [&](const fs::path & t) {
             fs::create_directory(t / "open");
             fs::create_directory_symlink(t / "open", t / "link");
             return mode(t / "open", 0777) ? std::optional(t / "link") : std::nullopt;
         },
         "others may write to T/open"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ossler_test::TempDir top;
        const auto path = c.make(top.path());
        if (!path) GTEST_SKIP() << "this test needs to give files to another user";
        std::optional<std::string> want = c.why;
        if (want) want->replace(want->find('T'), 1, top.path().string());
        EXPECT_EQ(platform::others_may_change(*path), want);
    }
}

// Judged by the opened descriptor: what was opened is what is judged, even
// when the name is pointed at another file right after (a link flipped
// between a check and a use).
TEST(Ownership, AnOpenFileIsJudgedByWhatWasOpened) {
    const passwd * other = ::getpwnam("nobody");
    ASSERT_NE(other, nullptr);
    ossler_test::TempDir top;
    const fs::path t = top.path();
    const auto file = [&](const fs::path & p, mode_t m) {
        ::close(::creat(p.c_str(), 0600));
        return ::chmod(p.c_str(), m) == 0;
    };
    fs::create_directory(t / "open");
    ASSERT_TRUE(file(t / "mine", 0644) && file(t / "theirs", 0644) && file(t / "writable", 0666) &&
                file(t / "open" / "inside", 0644));
    ASSERT_EQ(::chmod((t / "open").c_str(), 0777), 0);
    if (::chown((t / "theirs").c_str(), other->pw_uid, other->pw_gid) != 0)
        GTEST_SKIP() << "this test needs to give files to another user";
    fs::create_symlink(t / "theirs", t / "link");

    struct Case {
        fs::path open;
        std::optional<std::string> why;
    } cases[] = {
        {t / "mine", std::nullopt},
        {t / "theirs", (t / "theirs").string() + " belongs to another user"},
        {t / "link", (t / "theirs").string() + " belongs to another user"},  // the file the link led to
        {t / "writable", "others may write to " + (t / "writable").string()},
        {t / "open" / "inside", "others may write to " + (t / "open").string()},
    };
    for (const auto & c : cases) {
        const int fd = ::open(c.open.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.open;
        // The name now leads to this user's own file: the open one is judged.
        if (c.open == t / "link") {
            fs::remove(t / "link");
            fs::create_symlink(t / "mine", t / "link");
        }
        EXPECT_EQ(platform::others_may_change(fd), c.why) << c.open;
        ::close(fd);
    }
    // And the other way round: this user's file opened through the link,
    // which then leads to another user's file.
    const int fd = ::open((t / "link").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::remove(t / "link");
    fs::create_symlink(t / "theirs", t / "link");
    EXPECT_EQ(platform::others_may_change(fd), std::nullopt);
    EXPECT_EQ(platform::others_may_change(t / "link"), (t / "theirs").string() + " belongs to another user");
    ::close(fd);
    EXPECT_EQ(platform::others_may_change(-1), "the opened file cannot be looked at");
}

}  // namespace
