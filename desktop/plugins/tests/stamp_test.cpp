// Reading stamps, finding installed copies, and the status a slot gives.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../platform/tests/temp_dir.h"
#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "plugins/install.h"
#include "plugins/locks.h"
#include "plugins/stamp.h"
#include "plugins/status.h"
#include "platform/helper_programs.h"

namespace {

namespace fs = std::filesystem;

// An object is read by key, in whatever order and with unknown keys ignored; an array is read by
// position as revision, version, files. The two forms can be mixed: the third row holds one file
// as an array and one as an object, and gives two files. A missing key, a wrong type or a negative
// size refuses the whole stamp.
TEST(Stamp, ReadsObjectsOrArraysAndRefusesWhatIsMissing) {
    struct Case {
        const char * text;
        bool reads;
        // The revision and file count are compared only for rows that read; the refused rows just
        // fill the places.
        const char * revision;
        std::size_t files;
    } cases[] = {
        {R"({"revision":"r","version":"v","files":[{"path":"a","bytes":1}]})", true, "r", 1},
        {R"({"files":[],"version":"v","revision":"r","extra":true})", true, "r", 0},
        {R"(["r","v",[["a",1],{"path":"b","bytes":2,"x":0}]])", true, "r", 2},
        {R"({"revision":"r","version":"v"})", false, "", 0},
        {R"({"revision":"r","files":[]})", false, "", 0},
        {R"({"revision":1,"version":"v","files":[]})", false, "", 0},
        {R"({"revision":"r","version":"v","files":[{"path":"a"}]})", false, "", 0},
        {R"({"revision":"r","version":"v","files":[{"path":"a","bytes":-1}]})", false, "", 0},
        {R"({"revision":"r","version":"v","files":[{"path":"a","bytes":"1"}]})", false, "", 0},
        {R"(["r","v"])", false, "", 0},
        {R"({"revision":"r",)", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        auto s = plugins::parse_stamp(c.text);
        // A mismatch here ends the test at that row, and the trace above names its text.
        ASSERT_EQ(s.has_value(), c.reads);
        if (s) {
            EXPECT_EQ(s->revision, c.revision);
            EXPECT_EQ(s->files.size(), c.files);
        }
    }
}

// A plugin folder p/x holding sub/a.bin of 4 bytes and b.bin of 2. Each test writes its own stamp
// over these same files.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        platform::create_dirs(dir_ / "p/x/sub");
        platform::write_file_atomic(dir_ / "p/x/sub/a.bin", "aaaa");
        platform::write_file_atomic(dir_ / "p/x/b.bin", "bb");
    }
    void stamp(const std::string & text) { platform::write_file_atomic(dir_ / "p/x/.installed.json", text); }
    // The qualified name is needed: inside this class, plain Installed means the test class
    // itself.
    std::optional<plugins::Installed> found() { return plugins::installed_in(dir_ / "p", manifest_); }

    ossler_test::TempDir dir_;
    // The id x picks the folder p/x. The manifest lists no files, so the ones checked come from
    // the stamp.
    plugins::PluginManifest manifest_{std::nullopt, {}, "x", "X", "cat-version", "r", {}, "worker", plugins::PluginKind::Words};
};

// The complete row carries revision "old" while the catalogue has "r", so an outdated copy still
// counts as installed. The size of 0 for c.bin shows that a missing file does not pass as an empty
// one. The path ../x/b.bin leads back to a real file of the right size, so only its way out of the
// folder can refuse it.
TEST_F(Installed, NeedsEveryStampedFileAtItsSize) {
    struct Case {
        const char * name;
        std::string stamp;
        bool found;
    } cases[] = {
        {"complete", R"({"revision":"old","version":"v1","files":[{"path":"sub/a.bin","bytes":4},{"path":"b.bin","bytes":2}]})", true},
        {"a file of another size", R"({"revision":"r","version":"v","files":[{"path":"sub/a.bin","bytes":5}]})", false},
        {"a missing file", R"({"revision":"r","version":"v","files":[{"path":"c.bin","bytes":0}]})", false},
        {"a folder for a file", R"({"revision":"r","version":"v","files":[{"path":"sub","bytes":4096}]})", false},
        {"no files", R"({"revision":"r","version":"v","files":[]})", false},
        {"a path outside the folder", R"({"revision":"r","version":"v","files":[{"path":"../x/b.bin","bytes":2}]})", false},
        {"unreadable", "{", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        stamp(c.stamp);
        EXPECT_EQ(found().has_value(), c.found);
    }
    // The last row left an unreadable stamp behind, so the complete one is written again before
    // its fields are checked.
    stamp(R"({"revision":"old","version":"v1","files":[{"path":"sub/a.bin","bytes":4},{"path":"b.bin","bytes":2}]})");
    auto copy = found();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->dir, dir_ / "p/x");
    EXPECT_EQ(copy->revision, "old");
    EXPECT_EQ(copy->version, "v1");
    // The main path is that of the file the stamp lists first.
    EXPECT_EQ(copy->main, dir_ / "p/x/sub/a.bin");
    // An empty version is reported as the catalogue's.
    stamp(R"({"revision":"old","version":"","files":[{"path":"b.bin","bytes":2}]})");
    EXPECT_EQ(found()->version, "cat-version");
}

// The rows walk one download through its phases. With a slot total of 0 the manifest's size is
// reported instead. At 10 of 100 bytes the phase is fetching, and at 100 of 100 it is checking
// even before a flag says so. When the flags for checking and installing are both set, installing
// wins.
TEST(PluginStatus, DownloadingPhaseFollowsTheSlot) {
    i18n::set_active("en");
    ossler_test::TempDir dir;
    const auto & m = *plugins::find_manifest(plugins::kWordsNanoId);
    struct Case {
        plugins::DownloadSlot slot;
        const char * phase;
        std::uint64_t total;
    } cases[] = {
        {{std::nullopt, 10, 0, nullptr, 1, true, false, false, false}, "fetching", m.bytes()},
        {{std::nullopt, 10, 100, nullptr, 1, true, false, false, false}, "fetching", 100},
        {{std::nullopt, 10, 100, nullptr, 1, true, true, false, false}, "checking", 100},
        {{std::nullopt, 100, 100, nullptr, 1, true, false, false, false}, "checking", 100},
        {{std::nullopt, 100, 100, nullptr, 1, true, true, true, false}, "installing", 100},
    };
    for (const auto & c : cases) {
        {
            // The inner scope gives the lock back before status_in looks at the slots.
            auto & s = plugins::slots::S();
            std::lock_guard lock(s.m);
            // Slots are keyed by folder and id together, so the temporary folder keeps this entry
            // apart from a real one.
            s.map[{dir.path(), std::string(m.id)}] = c.slot;
        }
        const auto j = plugins::status_in(m, dir.path(), 15).to_json();
        EXPECT_EQ(j["state"], "downloading");
        EXPECT_EQ(j["phase"], c.phase);
        EXPECT_EQ(j["total"], c.total);
        EXPECT_EQ(j["usable"], false);
    }
    auto & s = plugins::slots::S();
    std::lock_guard lock(s.m);
    // The slot map outlives the test, so the entry is taken out again.
    s.map.erase({dir.path(), std::string(m.id)});
}

TEST(PluginStatus, CommandsUseTheBuiltInCatalogueInTheDataFolder) {
    ossler_test::TempDir home;
    // The home is redirected before the first plugin call, because the plugins folder is found
    // beneath it.
    ossler_test::use_as_home(home);
    i18n::set_active("en");
    // Beside the program: the word-timing worker, but no separation worker.
    ossler_test::TempDir bin;
    platform::write_file_atomic(bin / "lexstamp", "#!/bin/sh\n");
    platform::testing::set_helper_folder(bin.path());
    const auto list = plugins::plugin_list();
    // Reset before the first assertion: if the size check below ended the test, the helper folder
    // would otherwise stay set for later tests.
    platform::testing::set_helper_folder(std::nullopt);
    ASSERT_EQ(list["plugins"].size(), 3u);
    EXPECT_EQ(list["plugins"][0]["id"], "diarizer.community-1");
    EXPECT_EQ(list["plugins"][1]["id"], "words.transcribe-2");
    EXPECT_EQ(list["plugins"][2]["id"], "words.transcribe-2-nano");
    EXPECT_EQ(list["plugins"][2]["bytes"], 504498240);
    // This copy ships no separation worker, and no published file is pinned
    // yet: nothing can be installed, and each says why.
    EXPECT_EQ(list["plugins"][0]["unsupportedReason"], "This copy of the Ossler was built without speaker separation.");
    EXPECT_EQ(list["plugins"][1]["unsupportedReason"],
              "Transcribe 2 (2B) cannot be downloaded yet: this copy of the Ossler does not know a checked version of its files.");
    for (const auto & p : list["plugins"]) EXPECT_EQ(p["state"], "unsupported");
    // With the word worker present again, the refusal can only come from the files that are not
    // pinned.
    platform::testing::set_helper_folder(bin.path());
    EXPECT_EQ(plugins::plugin_install("words.transcribe-2-nano").error(),
              "Transcribe 2 Nano cannot be downloaded yet: this copy of the Ossler does not know a checked version of its files.");
    platform::testing::set_helper_folder(std::nullopt);
    EXPECT_EQ(plugins::plugin_cancel("nope").error(), "Unknown plugin: nope.");
    EXPECT_EQ(plugins::place().folder, home / "data/com.tavelle.ossler/plugins");
}

}  // namespace
