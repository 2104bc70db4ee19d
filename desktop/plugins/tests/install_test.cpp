// Plugin installs end to end against the loopback model host: the staging
// folder and its swap, resume after a cancel, updates beside a usable older
// copy, failures in the status, and removal against installs and readers.
#include <gtest/gtest.h>

#include <set>

#include <filesystem>

#include "plugin_fixture.h"
#include "plugins/status.h"

namespace {

namespace fs = std::filesystem;
using ossler_test::ModelHost;

std::string read(const fs::path & p) { return platform::read_file(p).value_or("<none>"); }

// Adds two lookups to the shared fixture, which supplies the loopback host, a separator plugin and
// a words plugin, and the Place they are installed in.
class Install : public ossler_test::PluginTest {
protected:
    // The status of `p` inside a list answer.
    static commands::Json of(const commands::Json & list, const ossler_test::TestPlugin & p) {
        for (const auto & s : list["plugins"])
            if (s["id"] == p.id) return s;
        return nullptr;
    }
    // Counts the requests the host saw for one file; a resumed download counts as a further
    // request.
    std::size_t requests(const ossler_test::TestPlugin & p, std::size_t file) { return host_->seen(url_path(p.pins[file])).size(); }
};

TEST_F(Install, InstallsThroughStagingAndStampsTheCopy) {
    // The second file stops after 40000 of its 90000 bytes and then hangs, which holds the install
    // in flight while its status is examined.
    host_->serve(url_path(separator_->pins[1]), ModelHost::File::cut_after(separator_->bodies[1], 40000, /*stall=*/true));
    auto answer = plugins::install(place_, separator_->id);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(of(*answer, *separator_)["state"], "downloading");
    // 43000 is the whole first file, 3000 bytes, plus the 40000 bytes of the second that get
    // through.
    wait_for([&] { return slot(*separator_).received >= 43000; });
    auto s = status(*separator_);
    EXPECT_EQ(s["state"], "downloading");
    EXPECT_EQ(s["phase"], "fetching");
    EXPECT_EQ(s["usable"], false);
    // 3000 + 90000 + 500 bytes for the three files.
    EXPECT_EQ(s["total"], 93500);
    // Files gather in the staging folder, so the final folder must not exist before the swap.
    EXPECT_FALSE(fs::exists(final_dir(*separator_)));
    // A second install while one runs starts nothing.
    ASSERT_TRUE(plugins::install(place_, separator_->id).ok());
    // The full body is put in place before the stalled reply is let go, so that later requests get
    // the whole file while the first one still ends short.
    host_->serve(url_path(separator_->pins[1]), separator_->bodies[1]);
    host_->release();
    wait_idle(*separator_);
    // The cut file failed the first install; installing again resumes it.
    EXPECT_EQ(status(*separator_)["state"], "failed");
    ASSERT_TRUE(plugins::install(place_, separator_->id).ok());
    wait_idle(*separator_);
    // The first file was complete in staging, so the second install does not request it again.
    EXPECT_EQ(requests(*separator_, 0), 1u);
    // The range starts at the 40000 bytes already held in the part file.
    EXPECT_EQ(host_->seen(url_path(separator_->pins[1])).back().range, "bytes=40000-");

    s = status(*separator_);
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["usable"], true);
    EXPECT_EQ(s["received"], 93500);
    EXPECT_EQ(s["installedRevision"], separator_->revision);
    EXPECT_EQ(s["installedDir"], final_dir(*separator_).string());
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_FALSE(fs::exists(staging(*separator_)));
    for (std::size_t i = 0; i < separator_->pins.size(); ++i)
        EXPECT_EQ(read(final_dir(*separator_) / separator_->pins[i].path), separator_->bodies[i]);
    // Compares the stamp byte for byte: key order, indentation, file order and the missing final
    // line break.
    EXPECT_EQ(read(final_dir(*separator_) / ".installed.json"),
              "{\n  \"revision\": \"1111111111111111111111111111111111111111\",\n  \"version\": \"v-" + separator_->id +
                  "\",\n  \"files\": [\n    {\n      \"path\": \"A.mlmodelc/model.mil\",\n      \"bytes\": 3000\n    },\n"
                  "    {\n      \"path\": \"A.mlmodelc/weights/weight.bin\",\n      \"bytes\": 90000\n    },\n"
                  "    {\n      \"path\": \"params.json\",\n      \"bytes\": 500\n    }\n  ]\n}");
    auto copy = plugins::installed_in(place_.folder, separator_->manifest);
    ASSERT_TRUE(copy.has_value());
    // The first file in the stamp becomes the main file.
    EXPECT_EQ(copy->main, final_dir(*separator_) / "A.mlmodelc/model.mil");

    // Installed with the current revision: answered, nothing fetched.
    const auto before = host_->seen().size();
    ASSERT_TRUE(plugins::install(place_, separator_->id).ok());
    EXPECT_FALSE(slot(*separator_).running);
    EXPECT_EQ(host_->seen().size(), before);
}

TEST_F(Install, CancelKeepsThePartFilesAndTheNextInstallResumes) {
    // Stops at 70000 bytes, so the cancel arrives while the download is under way.
    host_->serve(url_path(words_->pins[0]), ModelHost::File::cut_after(words_->bodies[0], 70000, /*stall=*/true));
    ASSERT_TRUE(plugins::install(place_, words_->id).ok());
    wait_for([&] { return slot(*words_).received >= 70000; });
    auto cancelled = plugins::cancel(place_, words_->id);
    ASSERT_TRUE(cancelled.ok());
    auto s = of(*cancelled, *words_);
    // A cancel is not a failure: the slot carries no error, so the state falls back to
    // "not_installed".
    EXPECT_EQ(s["state"], "not_installed");
    EXPECT_EQ(s["error"], nullptr);
    // A new install starts at once; its thread waits for the first to end.
    host_->serve(url_path(words_->pins[0]), words_->bodies[0]);
    ASSERT_TRUE(plugins::install(place_, words_->id).ok());
    wait_idle(*words_);
    EXPECT_EQ(status(*words_)["state"], "ready");
    EXPECT_EQ(read(final_dir(*words_) / "model.gguf"), words_->bodies[0]);
    const auto seen = host_->seen(url_path(words_->pins[0]));
    // One request from the cancelled install and one from its successor, which asks for the bytes
    // from 70000 on.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].range, "bytes=70000-");
}

TEST_F(Install, StagingOfAnotherRevisionIsDiscarded) {
    platform::create_dirs(staging(*words_));
    // Right name and size, but from another revision: never trusted.
    platform::write_file_atomic(staging(*words_) / "model.gguf", ossler_test::body_of(150000, 999));
    // A stray file shows that the staging folder is emptied as a whole, not just the files the
    // manifest names.
    platform::write_file_atomic(staging(*words_) / "left-over.bin", "x");
    // The stamp inside staging tells which revision its files belong to; this one names another
    // revision than the manifest.
    plugins::PluginManifest old = words_->manifest;
    old.revision = "2222222222222222222222222222222222222222";
    platform::write_file_atomic(staging(*words_) / plugins::kStampName, plugins::stamp_text(old));
    ASSERT_TRUE(plugins::install(place_, words_->id).ok());
    wait_idle(*words_);
    EXPECT_EQ(status(*words_)["state"], "ready");
    // The file is fetched although one of the right name and size lay in staging, because the
    // revision did not match.
    EXPECT_EQ(requests(*words_, 0), 1u);
    EXPECT_FALSE(fs::exists(final_dir(*words_) / "left-over.bin"));
}

TEST_F(Install, BrokenInstallKeepsWhatIsStillRight) {
    // No stamp: not installed; its good files are verified and kept.
    platform::create_dirs(final_dir(*separator_) / "A.mlmodelc/weights");
    platform::write_file_atomic(final_dir(*separator_) / "A.mlmodelc/model.mil", separator_->bodies[0]);
    platform::write_file_atomic(final_dir(*separator_) / "params.json", "wrong");
    // Files without a stamp do not count as installed, whatever their content.
    EXPECT_EQ(status(*separator_)["state"], "not_installed");
    ASSERT_TRUE(plugins::install(place_, separator_->id).ok());
    wait_idle(*separator_);
    EXPECT_EQ(status(*separator_)["state"], "ready");
    // The three counts follow the three starting points: the first file is right and reused, the
    // second is missing, and the third has the wrong content.
    EXPECT_EQ(requests(*separator_, 0), 0u);
    EXPECT_EQ(requests(*separator_, 1), 1u);
    EXPECT_EQ(requests(*separator_, 2), 1u);
    EXPECT_EQ(read(final_dir(*separator_) / "params.json"), separator_->bodies[2]);
}

TEST_F(Install, UpdateKeepsTheOlderCopyUsableUntilTheSwap) {
    // The stamped revision differs from the manifest's while the files still match their stamped
    // sizes, which is what makes a copy usable but out of date.
    put_installed(*words_, "0000000000000000000000000000000000000000", "old");
    auto s = status(*words_);
    EXPECT_EQ(s["state"], "update_available");
    EXPECT_EQ(s["usable"], true);
    // The older copy's bytes do not count as progress of the update.
    EXPECT_EQ(s["received"], 0);

    // A refine step reads the old copy: the swap waits for it.
    auto use = std::make_unique<plugins::PluginUse>(words_->id);
    ASSERT_TRUE(plugins::install(place_, words_->id).ok());
    // The installing flag stays visible because the swap cannot go on while the use is held, so
    // this wait does not race with the end of the install.
    wait_for([&] { return slot(*words_).installing; });
    s = status(*words_);
    EXPECT_EQ(s["state"], "downloading");
    EXPECT_EQ(s["phase"], "installing");
    EXPECT_EQ(s["usable"], true);
    // Still the old stamp: the new files are complete but have not replaced the folder yet.
    EXPECT_EQ(plugins::installed_in(place_.folder, words_->manifest)->version, "old");
    // Ending the use lets the waiting swap proceed.
    use.reset();
    wait_idle(*words_);
    s = status(*words_);
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["installedRevision"], words_->revision);
    EXPECT_EQ(plugins::installed_in(place_.folder, words_->manifest)->version, "v-" + words_->id);
    EXPECT_FALSE(fs::exists(staging(*words_)));
}

TEST_F(Install, FailuresShowInTheStatusWithTheLabel) {
    // The cases share one data folder and run in order. The one with an older copy comes last,
    // since the copy it puts in place would make the others report "update_available".
    struct Case {
        const char * name;
        ModelHost::File file;
        bool old_copy;
        const char * state;
        std::string error;
    } cases[] = {
        {"unreachable", ModelHost::File("", 404), false, "failed", "Could not download Label of " + words_->id + ": http status: 404"},
        {"damaged", ModelHost::File(ossler_test::body_of(150000, 5)), false, "failed",
         "The downloaded files for Label of " + words_->id + " are damaged. Try again."},
        {"unreachable beside an older copy", ModelHost::File("", 500), true, "update_available",
         "Could not download Label of " + words_->id + ": http status: 500"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.old_copy) put_installed(*words_, "0000000000000000000000000000000000000000", "old");
        host_->serve(url_path(words_->pins[0]), c.file);
        ASSERT_TRUE(plugins::install(place_, words_->id).ok());
        wait_idle(*words_);
        const auto s = status(*words_);
        // Beside an older copy the error is reported too, but the state stays "update_available"
        // instead of "failed".
        EXPECT_EQ(s["state"], c.state);
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["usable"], c.old_copy);
    }
}

TEST_F(Install, RemoveRefusesWhileARefineStepUsesThePlugin) {
    put_installed(*words_, words_->revision, "v");
    // Stands in for a refine step; it is held until the test ends, so the removal has to refuse.
    plugins::PluginUse use(words_->id);
    auto r = plugins::remove(place_, words_->id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The Ossler is using Label of " + words_->id + " now. Try again when the transcript is done.");
    EXPECT_TRUE(fs::exists(final_dir(*words_) / "model.gguf"));
    // A refused removal must not leave the slot reserved.
    EXPECT_FALSE(slot(*words_).reserved);
}

TEST_F(Install, RemoveDuringAnInstallCancelsItAndDeletesBothFolders) {
    put_installed(*words_, "0000000000000000000000000000000000000000", "old");
    host_->serve(url_path(words_->pins[0]), ModelHost::File::cut_after(words_->bodies[0], 30000, /*stall=*/true));
    ASSERT_TRUE(plugins::install(place_, words_->id).ok());
    // Waits for the part file so that there is something in staging to delete when the removal
    // arrives.
    wait_for([&] { return fs::exists(staging(*words_) / "model.gguf.part"); });
    auto r = plugins::remove(place_, words_->id);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto s = of(*r, *words_);
    EXPECT_EQ(s["state"], "not_installed");
    // The install ended by the removal must not leave an error behind.
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_FALSE(fs::exists(final_dir(*words_)));
    EXPECT_FALSE(fs::exists(staging(*words_)));
    auto & all = plugins::slots::S();
    // The slot map is shared with the install threads, so it is read under its mutex.
    std::lock_guard lock(all.m);
    // Slots are keyed by plugins folder and id; after a removal the entry is gone, not just reset.
    EXPECT_EQ(all.map.count({place_.folder, words_->id}), 0u);
}

TEST_F(Install, ShutdownCancelsRunningInstalls) {
    host_->serve(url_path(words_->pins[0]), ModelHost::File::cut_after(words_->bodies[0], 30000, /*stall=*/true));
    ASSERT_TRUE(plugins::install(place_, words_->id).ok());
    wait_for([&] { return slot(*words_).received >= 30000; });
    // Asks the running installs to stop; the test then waits for the slot to become idle before it
    // reads the outcome.
    plugins::shutdown();
    wait_idle(*words_);
    EXPECT_EQ(status(*words_)["state"], "not_installed");
    EXPECT_EQ(status(*words_)["error"], nullptr);
    // Shutdown keeps the part file, as a cancel does, so the bytes received so far are not lost.
    EXPECT_TRUE(fs::exists(staging(*words_) / "model.gguf.part"));
}

TEST_F(Install, UnknownIdsAndTheVersionGate) {
    // The three operations share one signature, so one loop covers them. The trailing space in the
    // id shows that ids are compared exactly.
    for (auto op : {plugins::install, plugins::cancel, plugins::remove}) {
        auto r = op(place_, words_->id + " ");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Unknown plugin: " + words_->id + " .");
    }
    // One below the separator's minimum of 15. The refusal has to come before the first request,
    // which the empty request log confirms.
    macos_ = 14;
    auto refused = plugins::install(place_, separator_->id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Speaker separation needs macOS 15 or later.");
    EXPECT_TRUE(host_->seen().empty());
}

TEST_F(Install, WhatCannotBeInstalledHereIsUnsupportedWithItsReason) {
    std::set<std::string> workers{"worker"};
    // Captures the set by reference, so that inserting or erasing "worker" in the loop changes the
    // answer of the next call.
    place_.helper_present = [&](std::string_view name) { return workers.count(std::string(name)) > 0; };
    auto unpinned = make("unpinned", plugins::PluginKind::Words, std::nullopt, {{"model.gguf", 1000}});
    unpinned->pins[0].sha256 = std::string(64, '0');  // a pin not set yet
    // Built again after the pin was edited, so that the manifest carries the changed digest.
    unpinned->build(plugins::PluginKind::Words, std::nullopt);
    const struct {
        const char * name;
        const ossler_test::TestPlugin * plugin;
        bool worker;
        std::uint32_t macos;
        const char * reason;  // nullptr: installable
    } cases[] = {
        {"worker ships", separator_.get(), true, 15, nullptr},
        {"separator built without its worker", separator_.get(), false, 15, "This copy of the Ossler was built without speaker separation."},
        {"words built without its worker", words_.get(), false, 15, "This copy of the Ossler was built without word timings."},
        {"the system gate comes first", separator_.get(), false, 14, "Speaker separation needs macOS 15 or later."},
        {"files not pinned", unpinned.get(), true, 15,
         "Label of unpinned cannot be downloaded yet: this copy of the Ossler does not know a checked version of its files."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.worker) workers.insert("worker");
        else workers.erase("worker");
        macos_ = c.macos;
        // Puts the case's plugin in the second place of the catalogue, where the list answer below
        // is read and where install can find its id.
        catalogue_[1] = c.plugin->manifest;
        const auto why = plugins::unavailable_in(place_, c.plugin->manifest);
        // An installable plugin gives no reason, which is compared as "(none)" on both sides.
        EXPECT_EQ(why.value_or("(none)"), c.reason ? c.reason : "(none)");
        const auto listed = plugins::list_in(place_)["plugins"][1];
        if (c.reason) {
            EXPECT_EQ(listed["state"], "unsupported");
            EXPECT_EQ(listed["unsupportedReason"], c.reason);
            // The install must refuse with the same words as the list shows, and must not leave a
            // download running.
            auto refused = plugins::install(place_, c.plugin->id);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error(), c.reason);
            EXPECT_FALSE(slot(*c.plugin).running);
        } else {
            EXPECT_EQ(listed["state"], "not_installed");
        }
    }
    // Even asked directly, an unpinned install fetches nothing.
    std::atomic<bool> cancel{false};
    // install_sync takes a manifest and a folder, not a Place, so the checks of unavailable_in are
    // not what refuses here; the unset pin has to be noticed on this path too.
    auto direct = plugins::install_sync(unpinned->manifest, place_.folder, cancel, nullptr, nullptr, nullptr);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), "Label of unpinned cannot be downloaded yet: this copy of the Ossler does not know a checked version of its files.");
    EXPECT_TRUE(host_->seen().empty());
}

TEST_F(Install, ListAnswersEveryPluginAndTheMachineFacts) {
    // 15 and 16 GB sit on either side of the limit for the larger words plugin. Version 14 makes
    // the separator unsupported but does not affect the words recommendation.
    struct Case {
        std::uint64_t ram;
        std::uint32_t macos;
        const char * words;
        const char * separator_state;
    } cases[] = {{8, 15, "words.transcribe-2-nano", "not_installed"},
                 {15, 26, "words.transcribe-2-nano", "not_installed"},
                 {16, 14, "words.transcribe-2", "unsupported"},
                 {64, 15, "words.transcribe-2", "not_installed"}};
    for (const auto & c : cases) {
        ram_ = c.ram;
        macos_ = c.macos;
        const auto list = plugins::list_in(place_);
        EXPECT_EQ(list["systemRamGb"], c.ram);
        EXPECT_EQ(list["macosMajor"], c.macos);
        EXPECT_EQ(list["recommendedWordsPlugin"], c.words);
        ASSERT_EQ(list["plugins"].size(), 2u);
        EXPECT_EQ(list["plugins"][0]["state"], c.separator_state);
    }
    macos_ = 14;
    const auto s = plugins::list_in(place_)["plugins"][0];
    // Compares the whole serialised status, which fixes the key order and the explicit nulls. An
    // unsupported plugin still reports its full size, 93500, as both bytes and total, and its
    // source is the first file's URL up to "/resolve/".
    EXPECT_EQ(s.dump(),
              R"({"id":")" + separator_->id + R"(","kind":"diarizer","label":"Speaker separator","version":"v-)" + separator_->id +
                  R"(","helper":"worker","bytes":93500,"state":"unsupported","usable":false,"installedRevision":null,"received":0,)"
                  R"("total":93500,"phase":null,"error":null,"unsupportedReason":"Speaker separation needs macOS 15 or later.",)"
                  R"("installedDir":null,"source":")" + separator_->pins.front().url.substr(0, separator_->pins.front().url.find("/resolve/")) +
                  R"(","info":)" + separator_->manifest.info.to_json().dump() + "}");
}

}  // namespace
