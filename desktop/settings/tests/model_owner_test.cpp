// Speech models in places other users of this computer may change: the
// source roots walk up through shared folders such as /tmp, where anyone can
// make a "models" folder. The folders and files are given real owners and
// modes (the other user is "nobody", which needs root).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "../../platform/tests/temp_dir.h"
#include "data_folder.h"
#include "platform/atomic_file.h"
#include "settings/stt.h"

namespace {

namespace fs = std::filesystem;

using ModelOwners = ossler_test::DataFolder;

// Gives files to "nobody" and its group, and sets modes; every step answers
// whether it could (it cannot without root).
struct Other {
    Other() {
        const passwd * pw = ::getpwnam("nobody");
        if (pw) uid = pw->pw_uid, gid = pw->pw_gid;
    }
    bool owns(const fs::path & p) const { return uid != 0 && ::lchown(p.c_str(), uid, gid) == 0; }
    bool group_writes(const fs::path & p, mode_t m) const { return gid != 0 && ::lchown(p.c_str(), -1, gid) == 0 && mode(p, m); }
    static bool mode(const fs::path & p, mode_t m) { return ::chmod(p.c_str(), m) == 0; }
    uid_t uid = 0;
    gid_t gid = 0;
};

void make_file(const fs::path & f) {
    fs::create_directories(f.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(f, "x"));
    ASSERT_TRUE(Other::mode(f, 0644));
}

// Moves a/models aside to c and puts a link to it in its place.
bool models_link(const fs::path & t) {
    fs::rename(t / "a/models", t / "c");
    fs::create_directory_symlink(t / "c", t / "a/models");
    return true;
}

// The first source root with a models folder counts only when that folder
// and the folders above it are this user's or root's and no one else may
// write it (sticky or not); otherwise it is passed over and the next root's
// counts. Within it, a file counts only when it, and what a link leads to,
// is as safe.
TEST_F(ModelOwners, TheSourceRootsModelsFolderAndItsFilesMustBeThisUsersAlone) {
    const Other other;
    struct Case {
        const char * what;
        // Changes the fresh tree below `t` (see below); false when it cannot.
        std::function<bool(const fs::path & t)> make;
        std::vector<std::string> listed;  // paths below t
    };
    const std::vector<std::string> first = {"a/models/m.gguf", "a/models/own.gguf"};
    const std::vector<std::string> own_only = {"a/models/own.gguf"};
    const std::vector<std::string> next = {"b/models/next.gguf"};
    const Case cases[] = {
        {"this user's folder and files", [](const fs::path &) { return true; }, first},
        {"a folder the user's own group may write", [](const fs::path & t) { return Other::mode(t / "a/models", 0775); }, first},
        {"a link to this user's file elsewhere",
         [](const fs::path & t) {
             make_file(t / "c/real.gguf");
             fs::remove(t / "a/models/m.gguf");
             fs::create_symlink(t / "c/real.gguf", t / "a/models/m.gguf");
             return true;
         },
         first},
        {"a link of this user's to this user's folder", models_link, {"a/models/m.gguf", "a/models/own.gguf"}},

        {"a folder of another user", [&](const fs::path & t) { return other.owns(t / "a/models"); }, next},
        {"a folder anyone may write", [](const fs::path & t) { return Other::mode(t / "a/models", 0777); }, next},
        {"a sticky folder anyone may write", [](const fs::path & t) { return Other::mode(t / "a/models", 01777); }, next},
        {"a folder another group may write", [&](const fs::path & t) { return other.group_writes(t / "a/models", 0775); }, next},
        {"a root of another user above the folder", [&](const fs::path & t) { return other.owns(t / "a"); }, next},
        {"a root anyone may write above the folder", [](const fs::path & t) { return Other::mode(t / "a", 0777); }, next},
        {"a link of another user's to this user's folder",
         [&](const fs::path & t) { return models_link(t) && other.owns(t / "a/models"); }, next},
        {"a link of this user's to another user's folder",
         [&](const fs::path & t) { return models_link(t) && other.owns(t / "c"); }, next},

        {"a file of another user", [&](const fs::path & t) { return other.owns(t / "a/models/m.gguf"); }, own_only},
        {"a file anyone may write", [](const fs::path & t) { return Other::mode(t / "a/models/m.gguf", 0666); }, own_only},
        {"a file another group may write", [&](const fs::path & t) { return other.group_writes(t / "a/models/m.gguf", 0664); },
         own_only},
        {"a link to another user's file",
         [&](const fs::path & t) {
             make_file(t / "c/theirs.gguf");
             fs::remove(t / "a/models/m.gguf");
             fs::create_symlink(t / "c/theirs.gguf", t / "a/models/m.gguf");
             return other.owns(t / "c/theirs.gguf");
         },
         own_only},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ossler_test::TempDir top;
        const fs::path t = top.path();
        make_file(t / "a/models/m.gguf");
        make_file(t / "a/models/own.gguf");
        make_file(t / "b/models/next.gguf");
        for (const char * folder : {"a", "a/models", "b", "b/models"}) ASSERT_TRUE(Other::mode(t / folder, 0755));
        if (!c.make(t)) GTEST_SKIP() << "this test needs to give files to another user";
        settings::ScanPlaces p;
        p.roots = {t / "no-models-here", t / "a", t / "b"};
        std::vector<std::string> seen;
        for (const auto & m : settings::scan(p)) {
            EXPECT_EQ(m.source, "models/");
            seen.push_back(fs::path(m.path).lexically_relative(t).string());
        }
        EXPECT_EQ(seen, c.listed);
    }
}

// A chosen model is held to the same rule: a file that another user could
// change is not taken as the choice, and one stored before (by hand, or
// from an earlier list) is passed over. A file of this user's in a sticky
// folder such as /tmp stays: no one else can replace it there.
TEST_F(ModelOwners, AChosenModelMustBeThisUsersAlone) {
    const Other other;
    struct Case {
        const char * what;
        // Makes the model below `t`; answers its path, or nothing when it cannot.
        std::function<std::optional<fs::path>(const fs::path & t)> make;
        std::optional<std::string> why;  // with "T" for t; nothing: it may be chosen
    };
    const auto model = [](const fs::path & f) {
        make_file(f);
        return f;
    };
    const Case cases[] = {
        {"this user's file", [&](const fs::path & t) { return model(t / "m/mine.gguf"); }, std::nullopt},
        {"this user's file in a sticky folder anyone may write",
         [&](const fs::path & t) {
             const fs::path f = model(t / "m/mine.gguf");
             return Other::mode(t / "m", 01777) ? std::optional(f) : std::nullopt;
         },
         std::nullopt},
        {"this user's link to this user's file",
         [&](const fs::path & t) {
             fs::create_symlink(model(t / "m/mine.gguf"), t / "m/link.gguf");
             return std::optional(t / "m/link.gguf");
         },
         std::nullopt},
        {"a file of another user",
         [&](const fs::path & t) {
             const fs::path f = model(t / "m/theirs.gguf");
             return other.owns(f) ? std::optional(f) : std::nullopt;
         },
         "T/m/theirs.gguf belongs to another user"},
        {"a file anyone may write",
         [&](const fs::path & t) {
             const fs::path f = model(t / "m/open.gguf");
             return Other::mode(f, 0666) ? std::optional(f) : std::nullopt;
         },
         "others may write to T/m/open.gguf"},
        {"a file in a folder anyone may write",
         [&](const fs::path & t) {
             const fs::path f = model(t / "m/mine.gguf");
             return Other::mode(t / "m", 0777) ? std::optional(f) : std::nullopt;
         },
         "others may write to T/m"},
        {"a link of another user's to this user's file in a sticky folder",
         [&](const fs::path & t) {
             fs::create_symlink(model(t / "m/mine.gguf"), t / "m/link.gguf");
             return Other::mode(t / "m", 01777) && other.owns(t / "m/link.gguf") ? std::optional(t / "m/link.gguf")
                                                                                  : std::nullopt;
         },
         "T/m/link.gguf belongs to another user"},
        {"this user's link in a folder anyone may write",
         [&](const fs::path & t) {
             fs::create_directories(t / "open");
             fs::create_symlink(model(t / "m/mine.gguf"), t / "open/link.gguf");
             return Other::mode(t / "open", 0777) ? std::optional(t / "open/link.gguf") : std::nullopt;
         },
         "others may write to T/open"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ossler_test::TempDir top;
        const fs::path t = top.path();
        const auto path = c.make(t);
        if (!path) GTEST_SKIP() << "this test needs to give files to another user";
        std::optional<std::string> why = c.why;
        if (why) why->replace(why->find('T'), 1, t.string());

        put("stt.json", "{}");
        bool looked = false;
        const auto s = settings::stt_pick_model(path->string(), [&](const fs::path &) {
            looked = true;  // reading the file is for one that may be chosen
            return std::nullopt;
        });
        if (why) {
            EXPECT_FALSE(s);
            if (!s) {
                EXPECT_EQ(s.error(), "The Ossler cannot use this file as a speech model: " + *why);
            }
            EXPECT_FALSE(looked);
            EXPECT_EQ(file("stt.json"), "{}");
        } else {
            EXPECT_TRUE(s) << s.error();
            EXPECT_EQ(settings::selected(), path->string());
        }

        put("stt.json", nlohmann::json{{"model", path->string()}}.dump());
        EXPECT_EQ(settings::selected(), why ? "" : path->string());
    }
}

}  // namespace
