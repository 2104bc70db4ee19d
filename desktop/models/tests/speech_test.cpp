// The speech model's download table, download thread, status and removal,
// against the loopback model host and a fresh data folder per test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host_fixture.h"
#include "i18n/i18n.h"
#include "models/speech.h"
#include "settings/settings.h"
#include "settings/stt.h"

namespace {

namespace fs = std::filesystem;
using ossler_test::body_of;
using ossler_test::Pin;

std::string read(const fs::path & p) { return platform::read_file(p).value_or("<none>"); }

// Each test gets its own pinned file of 120000 bytes on the loopback host, and steers a download
// by changing what the host answers for that file. The download itself runs on another thread, so
// the tests look at it through locked copies of its table entry and wait by polling.
class Speech : public ossler_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // The tests compare whole error sentences, so the language has to be fixed to English.
        i18n::set_active("en");
        static std::atomic<int> n{0};
        // Each test its own file name: the download table lives as long as the program.
        name_ = "speech-" + std::to_string(++n) + ".gguf";
        // A whole GGUF header (no tensors, no keys) and then noise: a file the
        // model choice takes.
        body_ = std::string("GGUF\x03\0\0\0", 8) + std::string(16, '\0') + body_of(120000 - 24, static_cast<unsigned>(n));
        // This serves the whole body and records its digest and length. Tests that later call
        // serve on the same URL path change only the answer; the pin still describes the full
        // 120000 bytes.
        pin_ = pin(name_, body_);
        entry_ = models::ModelEntry{pin_.file(), "native.models.speechUnreachable", "native.models.speechDamaged"};
    }
    // The order matters: release lets a stalled transfer end, the wait sees the download thread
    // finish with it, and only then does the base class destroy the host that thread talks to.
    void TearDown() override {
        host_->release();
        wait_idle();
        HostTest::TearDown();
    }

    // Returns a copy taken under the table's lock, so a test can look at it while the download
    // thread goes on. A name without an entry gives a default state, which looks just like an idle
    // download; has_entry tells the two apart.
    models::downloads::State state() {
        auto & d = models::downloads::D();
        std::lock_guard lock(d.m);
        auto it = d.entries.find(name_);
        return it == d.entries.end() ? models::downloads::State{} : it->second;
    }
    bool has_entry() {
        auto & d = models::downloads::D();
        std::lock_guard lock(d.m);
        return d.entries.count(name_) > 0;
    }
    // Polls for about ten seconds at most (1000 times 10 ms). Tests call this straight after
    // start_download, so they count on running being set before that call returns.
    void wait_idle() {
        for (int i = 0; i < 1000 && state().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(state().running);
    }
    // The condition is evaluated once more after the loop, so it must be one that stays true once
    // reached, such as a byte count that a stalled transfer has got to.
    template <class F>
    void wait_for(F ready) {
        for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(ready());
    }
    fs::path model_path() const { return models::models_dir() / name_; }

    std::string name_, body_;
    Pin pin_;
    models::ModelEntry entry_;
};

// The host stalls after 70000 of 120000 bytes, which holds the download still in its middle while
// the status is checked.
TEST_F(Speech, DownloadInstallsPicksAndReportsProgress) {
    host_->serve(url_path(pin_), ossler_test::ModelHost::File::cut_after(body_, 70000, /*stall=*/true));
    models::start_download(entry_);
    wait_for([&] { return state().received >= 70000; });
    auto s = models::status(entry_).to_json();
    EXPECT_EQ(s["download"]["running"], true);
    EXPECT_EQ(s["download"]["phase"], "fetching");
    EXPECT_EQ(s["download"]["total"], 120000);
    EXPECT_EQ(s["installed"], nullptr);
    models::start_download(entry_);  // a second request while one runs changes nothing
    // The whole body is put in place before the release. The request under way still ends as a cut
    // one, and the next start finds a host that can serve the rest.
    host_->serve(url_path(pin_), body_);
    host_->release();
    wait_idle();
    // The cut transfer failed; the next start resumes it.
    EXPECT_TRUE(state().error.has_value());
    models::start_download(entry_);
    wait_idle();
    // Two requests in all: the cut one and the resume. The extra start made during the first
    // transfer would show here as a third.
    EXPECT_EQ(host_->seen(url_path(pin_)).size(), 2u);
    EXPECT_EQ(host_->seen(url_path(pin_)).back().range, "bytes=70000-");
    s = models::status(entry_).to_json();
    EXPECT_EQ(s["installed"], model_path().string());
    // The count covers the whole file, the 70000 bytes kept from the first try and the 50000
    // fetched by the second.
    EXPECT_EQ(s["download"].dump(), R"({"running":false,"received":120000,"total":120000,"error":null,"phase":null})");
    EXPECT_EQ(read(model_path()), body_);
    // Nothing chose a model in this test, so the finished download itself made the choice.
    EXPECT_EQ(settings::selected(), model_path().string());
    EXPECT_EQ(models::missing_bytes(entry_), 0u);
}

TEST_F(Speech, StartWithTheModelInstalledDoesNothing) {
    platform::create_dirs(models::models_dir());
    platform::write_file_atomic(model_path(), body_);
    models::start_download(entry_);
    // Checks for the entry and not for the state, because a missing entry and an idle one give the
    // same state.
    EXPECT_FALSE(has_entry());
    EXPECT_TRUE(host_->seen().empty());
}

TEST_F(Speech, FailureIsShownByStatusAndClearedByTheNextStart) {
    host_->serve(url_path(pin_), ossler_test::ModelHost::File("", 404));
    models::start_download(entry_);
    wait_idle();
    auto s = models::status(entry_).to_json();
    EXPECT_EQ(s["download"]["running"], false);
    EXPECT_EQ(s["download"]["error"], "The speech model could not be downloaded: http status: 404");
    EXPECT_EQ(s["installed"], nullptr);
    EXPECT_EQ(settings::selected(), "");

    // The stall keeps this second download from finishing, so the error checked next can only have
    // been cleared by the start itself.
    host_->serve(url_path(pin_), ossler_test::ModelHost::File::cut_after(body_, 1000, /*stall=*/true));
    models::start_download(entry_);
    EXPECT_EQ(models::status(entry_).to_json()["download"]["error"], nullptr);
    host_->release();
}

TEST_F(Speech, MissingBytesCountOnlyWhatThePartFileLacks) {
    EXPECT_EQ(models::missing_bytes(entry_), 120000u);
    platform::create_dirs(models::models_dir());
    platform::write_file_atomic(models::part_path(model_path()), body_.substr(0, 30000));
    EXPECT_EQ(models::missing_bytes(entry_), 90000u);
    // The part file is now 120004 bytes, longer than the pinned size. The answer has to stop at 0,
    // since an unsigned difference would wrap to a huge number.
    platform::write_file_atomic(models::part_path(model_path()), body_ + "more");
    EXPECT_EQ(models::missing_bytes(entry_), 0u);
}

TEST_F(Speech, RemoveRefusesWhileDownloadingOrInUse) {
    platform::create_dirs(models::models_dir());
    platform::write_file_atomic(model_path(), body_);
    settings::stt_pick_model(model_path().string());
    // The callback tells remove whether the model is in use. A refusal has to come before anything
    // is touched, so both the file and the choice are still there afterwards.
    auto in_use = models::remove(entry_, [] { return true; });
    ASSERT_FALSE(in_use.ok());
    EXPECT_EQ(in_use.error(), "A meeting uses the speech model now. End the meeting or pause Listen, then remove the model.");
    EXPECT_TRUE(fs::exists(model_path()));
    EXPECT_EQ(settings::selected(), model_path().string());

    // With the model still installed, start_download would return without doing anything.
    fs::remove(model_path());
    host_->serve(url_path(pin_), ossler_test::ModelHost::File::cut_after(body_, 1000, /*stall=*/true));
    models::start_download(entry_);
    // The download thread makes the part file some time after the start, so the test waits for it
    // before checking that the refusal leaves it alone.
    wait_for([&] { return fs::exists(models::part_path(model_path())); });
    // The callback says the model is not in use, which leaves the running download as the only
    // ground for refusing.
    auto downloading = models::remove(entry_, [] { return false; });
    ASSERT_FALSE(downloading.ok());
    EXPECT_EQ(downloading.error(),
              "The speech model downloads now. Cancel the download or wait until it ends, then remove the model.");
    EXPECT_TRUE(fs::exists(models::part_path(model_path())));
    host_->release();
}

TEST_F(Speech, RemoveDeletesModelAndPartAndClearsTheChoice) {
    struct Case {
        const char * name;
        bool model, part;
    } cases[] = {{"model and part", true, true}, {"only a part file", false, true}, {"nothing", false, false}};
    // Each round must leave no model, part file or choice behind, so the next starts clean. The
    // last round shows that removing nothing counts as success.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        platform::create_dirs(models::models_dir());
        if (c.model) platform::write_file_atomic(model_path(), body_);
        if (c.part) platform::write_file_atomic(models::part_path(model_path()), "xx");
        if (c.model) settings::stt_pick_model(model_path().string());
        auto s = models::remove(entry_, [] { return false; });
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->to_json()["installed"], nullptr);
        EXPECT_FALSE(fs::exists(model_path()));
        EXPECT_FALSE(fs::exists(models::part_path(model_path())));
        EXPECT_EQ(settings::selected(), "");
    }
    // A finished download's progress is reset by the removal.
    models::start_download(entry_);
    wait_idle();
    ASSERT_EQ(state().received, 120000u);
    ASSERT_TRUE(models::remove(entry_, [] { return false; }).ok());
    EXPECT_EQ(models::status(entry_).to_json()["download"].dump(), R"({"running":false,"received":0,"total":0,"error":null,"phase":null})");
}

// A download started while a removal is still at work keeps its part file
// and its shown state: the removal is over for the download table before
// anything else can start. The choice file is a pipe here, so the removal
// waits in the middle, where it reads the choice, until the test lets it go.
TEST_F(Speech, ADownloadStartedWhileARemovalFinishesKeepsItsState) {
    platform::create_dirs(models::models_dir());
    platform::write_file_atomic(model_path(), body_);
    const fs::path choice = settings::stt_path();
    platform::create_dirs(choice.parent_path());
    // mkfifo fails with EEXIST if anything already has that name.
    fs::remove(choice);
    ASSERT_EQ(::mkfifo(choice.c_str(), 0600), 0);
    // Opening the pipe's writing end without waiting succeeds only while a
    // reader holds it open or waits for a writer; closing it again without
    // writing lets that reader go with an empty file, which reads as no choice.
    auto open_writer = [&] { return ::open(choice.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); };
    std::atomic<bool> done{false};
    // Written by the remover thread and read here only after join, so it needs no lock. The flag
    // done is atomic because this thread polls it meanwhile.
    platform::Result<models::ModelStatus> removed = platform::fail("not run");
    std::thread remover([&] {
        removed = models::remove(entry_, [] { return false; });
        done = true;
    });
    int writer = -1;
    // Getting a writing end proves that the removal has reached its read of the choice. The loop
    // also stops when the removal ends without reading it.
    for (int i = 0; i < 3000 && writer < 0 && !done; ++i) {
        writer = open_writer();
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (writer < 0) {
        // The thread must be joined before FAIL returns from the test, because destroying a
        // joinable std::thread ends the program.
        remover.join();
        FAIL() << "the removal never read the choice";
    }

    host_->serve(url_path(pin_), ossler_test::ModelHost::File::cut_after(body_, 70000, /*stall=*/true));
    // The open writing end still holds the removal at its read, so this download starts while
    // remove has not returned.
    models::start_download(entry_);
    wait_for([&] { return state().received >= 70000; });
    ::close(writer);
    // The removal may open the choice more than once, and each open waits for a writer. So the
    // pipe is opened and closed again until the removal is done.
    while (!done) {
        const int fd = open_writer();
        if (fd >= 0) {
            ::close(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    remover.join();
    // The resumed download below finishes and picks its model, and must not meet a pipe that has
    // no other end.
    fs::remove(choice);
    ASSERT_TRUE(removed.ok()) << removed.error();

    // Had the removal cleared the table or deleted the part file after its read, running would be
    // false, the count 0 or the part gone.
    EXPECT_TRUE(state().running);
    EXPECT_EQ(state().received, 70000u);
    EXPECT_EQ(models::file_length(models::part_path(model_path())), 70000u);
    // The cut transfer ends; the next start resumes it from the kept part.
    host_->serve(url_path(pin_), body_);
    host_->release();
    wait_idle();
    models::start_download(entry_);
    wait_idle();
    EXPECT_EQ(host_->seen(url_path(pin_)).back().range, "bytes=70000-");
    // A plain comparison keeps a mismatch from printing two bodies of 120000 bytes.
    EXPECT_TRUE(read(model_path()) == body_);
}

TEST_F(Speech, RemoveReportsAFileItCannotDelete) {
    platform::create_dirs(models::models_dir());
    platform::write_file_atomic(model_path(), body_);
    // Deleting a file needs write permission on its folder, not on the file. Read and execute
    // stay, so the file can still be found.
    fs::permissions(models::models_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto s = models::remove(entry_, [] { return false; });
    // Permissions come back before any check can leave the test, so the folder can be cleaned up
    // afterwards.
    fs::permissions(models::models_dir(), fs::perms::owner_all);
    if (::geteuid() == 0) GTEST_SKIP() << "root deletes regardless of folder permissions";
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "The Ossler could not remove the speech model: Permission denied (os error 13)");
    EXPECT_TRUE(fs::exists(model_path()));
}

TEST_F(Speech, SameFileElsewhereNeedsTheExactNameAndSize) {
    // The fixture makes home_ the home folder, so this is where a Hugging Face cache would keep a
    // snapshot.
    const fs::path snapshot = home_ / ".cache/huggingface/hub/models--acme--speech/snapshots/abc";
    platform::create_dirs(snapshot);
    // The right name with 100 bytes instead of 120000 must not count as the same file.
    platform::write_file_atomic(snapshot / name_, body_.substr(0, 100));
    EXPECT_EQ(models::status(entry_).to_json()["sameFileAt"], nullptr);
    platform::write_file_atomic(snapshot / name_, body_);
    EXPECT_EQ(models::status(entry_).to_json()["sameFileAt"], (snapshot / name_).string());
    // The downloaded copy itself is never "elsewhere".
    EXPECT_EQ(models::same_file_elsewhere(entry_, snapshot.parent_path()), std::nullopt);
}

TEST_F(Speech, AModelWithoutRealPinsIsNeverFetchedAndSaysWhy) {
    entry_.file.sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
    const std::string why = "The speech model cannot be downloaded yet: this copy of the Ossler does not know a checked version of its file.";
    EXPECT_EQ(models::status(entry_).unavailable.value_or(""), why);
    // Capturing has to begin before the start, which prints its reason to stderr as well as
    // keeping it as the entry's error.
    testing::internal::CaptureStderr();
    models::start_download(entry_);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[models] " + name_ + " not started: " + why), std::string::npos);
    const auto s = state();
    EXPECT_FALSE(s.running);  // no thread was started
    EXPECT_EQ(s.error.value_or(""), why);
    // Gives a wrongly started thread time to reach the host; without the pause the next check
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(host_->seen().empty());
    EXPECT_FALSE(fs::exists(models::part_path(model_path())));
    // The built-in entry has no real pins yet.
    EXPECT_FALSE(models::pinned(models::SPEECH.file));
    EXPECT_TRUE(models::status(models::SPEECH).unavailable.has_value());
    // The repository the interface names as the model's source.
    EXPECT_EQ(models::status(models::SPEECH).to_json()["source"], "https://huggingface.co/tavelle/nemotron-3.5-asr-streaming-0.6b-gguf");
}

// Phase is null unless running, whatever the other fields say. While running it is "checking" if
// the flag is set or all bytes are in (10 of 10), but 0 of 0 is still "fetching", as a total of 0
// means no size is known yet.
TEST(SpeechRules, DownloadPhaseAndStatusShape) {
    struct Case {
        models::downloads::State s;
        const char * phase;  // nullptr: null
    } cases[] = {
        {{false, 5, 10, std::nullopt, true}, nullptr},
        {{true, 5, 10, std::nullopt, false}, "fetching"},
        {{true, 0, 0, std::nullopt, false}, "fetching"},
        {{true, 5, 10, std::nullopt, true}, "checking"},
        {{true, 10, 10, std::nullopt, false}, "checking"},
    };
    for (const auto & c : cases) {
        const auto j = models::Download{c.s}.to_json();
        // Both branches build a Json, so a null pointer is never turned into a string.
        EXPECT_EQ(j["phase"], c.phase ? commands::Json(c.phase) : commands::Json(nullptr));
    }
    models::ModelStatus st;
    st.name = "m.gguf";
    st.bytes = 751094240;
    st.installed = "/d/models/m.gguf";
    st.source = "https://h.example/acme/m";
    // Comparing the dumped text also fixes the order of the keys, and shows that absent values
    // appear as null and are not left out.
    EXPECT_EQ(st.to_json().dump(),
              R"({"installed":"/d/models/m.gguf","name":"m.gguf","bytes":751094240,"download":{"running":false,"received":0,)"
              R"("total":0,"error":null,"phase":null},"engineModel":null,"sameFileAt":null,"unavailable":null,)"
              R"("source":"https://h.example/acme/m"})");
    EXPECT_EQ(models::SPEECH.file.path, "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf");
    EXPECT_EQ(models::SPEECH.file.bytes, 751094240u);
}

}  // namespace
