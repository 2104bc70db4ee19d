#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "format_checker.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/delete.h"
#include "vault/recordings.h"
#include "vault/revision.h"

namespace {

namespace fs = std::filesystem;
using vtest::names_in;
using vtest::present;
using vtest::slurp;
using vtest::spit;

fs::path trash_files() { return fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files"; }

// A session with two recorded sections, a refine record and a note that
// embeds the recordings.
vtest::ojson recorded_session(const std::string & id) {
    auto doc = vtest::session_doc(id, "Weekly sync", "2024-05-01T09:00:00.000Z");
    vtest::add_section(doc, "s0", "Opening", {{"you", "Welcome everyone", 1.0, "mic"}, {"", "Hi", 3.5, "room"}});
    vtest::add_section(doc, "s1", "Plans", {{"you", "Ship it", 65.0, "mic"}});
    doc["audio"] = vtest::ojson::array({"s0", "s1"});
    doc["audioFormat"] = "wav";
    doc["audioRanges"] = {{"s0", {{{"from", 0}, {"to", 60}}}}, {"s1", {{{"from", 60}, {"to", 125}}}}};
    return doc;
}

void store_recorded_session(const std::string & id, uint64_t generation) {
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    for (const char * sec : {"s0", "s1"}) {
        auto r = vault::commands::vault_save_audio(id, sec, platform::base64_encode(vtest::wav_of("audio")), generation);
        ASSERT_EQ(r.value, "wav");
    }
    vtest::save_doc(recorded_session(id), generation);
    ASSERT_TRUE(vault::commands::vault_save_refine(id, R"({"results":"r1","turns":[{"start":1,"end":2,"voice":"A"}]})").ok);
}

struct DeleteTest : ::testing::Test {
    void SetUp() override { vault::del::testing::set_clock([] { return uint64_t{1714554000000}; }); }
    void TearDown() override {
        vault::del::testing::set_clock(nullptr);
        vault::del::set_busy_check(nullptr);
    }
};

TEST_F(DeleteTest, SessionGoesToTheTrashFromEveryReadFolder) {
    vtest::VaultEnv env("del-session", false);
    const fs::path docs = env.base / "Documents" / "Tavelle Ossler";
    spit(env.data / "vault.json", "{\"dir\":\"" + env.vault.string() + "\"}");
    store_recorded_session("abc", 100);
    spit(env.vault / ".tavelle" / "export" / "abc.r9.md", "a pending copy");
    spit(docs / "abc.md", "older note");
    spit(docs / ".tavelle" / "abc.json", "{\"id\":\"abc\",\"rev\":1}");
    spit(docs / ".tavelle" / "other.json", "{\"id\":\"other\",\"rev\":1}");
    const size_t before = names_in(trash_files()).size();

    auto r = vault::commands::vault_delete("abc", "session");
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    EXPECT_EQ(r.value.dump(), "{\"id\":\"abc\",\"what\":\"session\",\"trashed\":7}");
    // audio folder, refine record, export, note and sidecar of the vault;
    // note and sidecar of the Documents default.
    EXPECT_EQ(names_in(trash_files()).size(), before + 7);
    for (const fs::path & p : {env.vault / "abc.md", env.vault / ".tavelle" / "abc.json", env.vault / "abc.audio",
                               env.vault / ".tavelle" / "abc.refine.json", docs / "abc.md", docs / ".tavelle" / "abc.json"}) {
        EXPECT_FALSE(present(p)) << p;
    }
    EXPECT_TRUE(present(docs / ".tavelle" / "other.json"));
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "export").empty());
    // Nothing erased: the trash holds the note's text.
    bool found = false;
    for (const auto & n : names_in(trash_files())) found = found || slurp(trash_files() / n) == "older note";
    EXPECT_TRUE(found);

    // Late writes stamped before the deletion stay out.
    EXPECT_EQ(vault::commands::vault_save("abc", "late", "{}", 150).value, false);
    EXPECT_TRUE(vault::commands::vault_save_audio("abc", "s0", platform::base64_encode(vtest::wav_of("x")), 150).value.is_null());
    EXPECT_TRUE(vault::commands::vault_save_audio("abc", "s7", platform::base64_encode(vtest::wav_of("x")), 150).value.is_null());
    EXPECT_FALSE(present(env.vault / "abc.md"));
    EXPECT_FALSE(present(env.vault / "abc.audio"));
    // Deleting again: not found.
    EXPECT_EQ(vtest::msg(vault::commands::vault_delete("abc", "session")),
              "The session was not found. It is possible that it was deleted.");
    // A write after the deletion is admitted.
    EXPECT_EQ(vault::commands::vault_save("abc", "new life", "{}", 1714554000002).value, true);
}

TEST_F(DeleteTest, RecordingDeletionRewritesNoteAndSidecar) {
    vtest::VaultEnv env("del-recording");
    store_recorded_session("rec", 100);
    ASSERT_TRUE(vaultcheck::check_session(env.vault, "rec").ok()) << vaultcheck::check_session(env.vault, "rec").text();
    const std::string old_note = slurp(env.vault / "rec.md");
    ASSERT_NE(old_note.find("![[rec.audio/s0.wav]]"), std::string::npos);

    auto r = vault::commands::vault_delete("rec", "recording");
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    EXPECT_EQ(r.value.dump(), "{\"id\":\"rec\",\"what\":\"recording\",\"trashed\":2}");
    EXPECT_FALSE(present(env.vault / "rec.audio"));
    EXPECT_FALSE(present(env.vault / ".tavelle" / "rec.refine.json"));

    // The note is what the interface would render for the rewritten document.
    auto expected_doc = recorded_session("rec");
    expected_doc.erase("audio");
    expected_doc.erase("audioFormat");
    expected_doc["recordingDeleted"] = "2024-05-01T09:00:00Z";
    EXPECT_EQ(slurp(env.vault / "rec.md"), vtest::note_of(expected_doc));
    expected_doc["rev"] = 2;
    EXPECT_EQ(vtest::unmarked(slurp(env.vault / ".tavelle" / "rec.json")), expected_doc.dump());
    auto report = vaultcheck::check_session(env.vault, "rec");
    EXPECT_TRUE(report.ok()) << report.text();

    // Writes from before the deletion are refused, later ones admitted.
    EXPECT_EQ(vault::commands::vault_save("rec", "late", "{}", 200).value, false);
    EXPECT_TRUE(vault::commands::vault_save_audio("rec", "s0", platform::base64_encode(vtest::wav_of("x")), 200).value.is_null());
    EXPECT_TRUE(vault::commands::vault_save_audio("rec", "s9", platform::base64_encode(vtest::wav_of("x")), 200).value.is_null());
    EXPECT_FALSE(present(env.vault / "rec.audio"));
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    EXPECT_EQ(vault::commands::vault_save_audio("rec", "s0", platform::base64_encode(vtest::wav_of("x")), 1714554000001).value, "wav");
}

TEST_F(DeleteTest, RecordingDeletionCases) {
    {
        // Sidecar without a note: an empty note is written.
        vtest::VaultEnv env("del-no-note");
        spit(env.vault / ".tavelle" / "nn.json", "{\"id\":\"nn\",\"audio\":[\"s0\"],\"audioFormat\":\"m4a\",\"rev\":4}");
        spit(env.vault / "nn.audio" / "s0.m4a", "x");
        auto r = vault::commands::vault_delete("nn", "recording");
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        EXPECT_EQ(slurp(env.vault / "nn.md"), "");
        EXPECT_EQ(vtest::unmarked(slurp(env.vault / ".tavelle" / "nn.json")),
                  "{\"id\":\"nn\",\"recordingDeleted\":\"2024-05-01T09:00:00Z\",\"rev\":5}");
    }
    {
        // Per-section formats go with the recordings they describe.
        vtest::VaultEnv env("del-mixed-formats");
        spit(env.vault / ".tavelle" / "mf.json",
             "{\"id\":\"mf\",\"audio\":[\"s0\",\"s1\"],\"audioFormat\":\"m4a\",\"audioFormats\":{\"s1\":\"wav\"},\"rev\":1}");
        spit(env.vault / "mf.audio" / "s0.m4a", "x");
        spit(env.vault / "mf.audio" / "s1.wav", "x");
        auto r = vault::commands::vault_delete("mf", "recording");
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        EXPECT_EQ(vtest::unmarked(slurp(env.vault / ".tavelle" / "mf.json")),
                  "{\"id\":\"mf\",\"recordingDeleted\":\"2024-05-01T09:00:00Z\",\"rev\":2}");
    }
    {
        // Note only: recordings go, nothing is rewritten.
        vtest::VaultEnv env("del-note-only");
        spit(env.vault / "no.md", "![[no.audio/s0.m4a]]\n");
        spit(env.vault / "no.audio" / "s0.m4a", "x");
        auto r = vault::commands::vault_delete("no", "recording");
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        EXPECT_EQ(r.value["trashed"], 1);
        EXPECT_EQ(slurp(env.vault / "no.md"), "![[no.audio/s0.m4a]]\n");
    }
    {
        // A sidecar that is not a JSON object stops after the recordings moved.
        vtest::VaultEnv env("del-bad-sidecar");
        spit(env.vault / ".tavelle" / "bs.json", "[1,2]");
        spit(env.vault / "bs.audio" / "s0.wav", "x");
        auto r = vault::commands::vault_delete("bs", "recording");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The session document is invalid.");
        EXPECT_FALSE(present(env.vault / "bs.audio"));
        EXPECT_EQ(slurp(env.vault / ".tavelle" / "bs.json"), "[1,2]");
    }
}

TEST_F(DeleteTest, Refusals) {
    vtest::VaultEnv env("del-refuse");
    spit(env.vault / "busy.md", "n");
    spit(env.vault / "only.audio" / "s0.wav", "x");
    vault::del::set_busy_check([](const std::string & id) { return id == "busy"; });
    struct Case {
        const char * id;
        const char * what;
        const char * message;
    } cases[] = {
        {"a/b", "session", "The session id is invalid."},
        {"..", "recording", "The session id is invalid."},
        {"busy", "session", "The Ossler works on this session now. Wait until it stops, then delete it."},
        {"only", "session", "The session was not found. It is possible that it was deleted."},
        {"ghost", "recording", "The session was not found. It is possible that it was deleted."},
        {"busy", "everything", "The value of what must be \"session\" or \"recording\"."},
    };
    for (const auto & c : cases) {
        auto r = vault::commands::vault_delete(c.id, c.what);
        EXPECT_FALSE(r.ok) << c.id;
        EXPECT_EQ(vtest::msg(r), c.message) << c.id;
    }
    EXPECT_TRUE(present(env.vault / "busy.md"));
    EXPECT_TRUE(present(env.vault / "only.audio" / "s0.wav"));
    // A pending note copy alone counts as a session.
    spit(env.vault / ".tavelle" / "export" / "pend.r1.md", "x");
    auto r = vault::commands::vault_delete("pend", "session");
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    EXPECT_EQ(r.value["trashed"], 1);
}

TEST_F(DeleteTest, TrashFailureStopsBeforeNoteAndSidecar) {
    vtest::VaultEnv env("del-trash-fails");
    store_recorded_session("tf", 100);
    // The Trash cannot be made: its place is taken by a file.
    const fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
    fs::remove_all(trash);
    spit(trash, "not a folder");
    testing::internal::CaptureStderr();
    auto r = vault::commands::vault_delete("tf", "session");
    const std::string log = testing::internal::GetCapturedStderr();
    fs::remove(trash);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(vtest::msg(r), "The Ossler cannot move the session files to the Trash. It did not delete the session.");
    EXPECT_EQ(log.rfind("[vault] move " + (env.vault / "tf.audio").string() + " to the Trash: ", 0), 0u) << log;
    EXPECT_TRUE(present(env.vault / "tf.md"));
    EXPECT_TRUE(present(env.vault / ".tavelle" / "tf.json"));
    EXPECT_TRUE(present(env.vault / "tf.audio" / "s0.wav"));
    // The section fences were raised all the same; the session itself stays
    // and takes further saves.
    EXPECT_TRUE(vault::commands::vault_save_audio("tf", "s0", platform::base64_encode(vtest::wav_of("x")), 150).value.is_null());
    EXPECT_EQ(vault::commands::vault_save("tf", "later", "{}", 150).value, true);
}

// A deletion is taken back for a while after it: every file comes back to
// its place, and recordings that come back are linked in the note and the
// sidecar again.
TEST_F(DeleteTest, UndoTakesTheDeletionBackFromTheTrash) {
    vtest::VaultEnv env("del-undo");
    store_recorded_session("un", 100);
    const std::string note = slurp(env.vault / "un.md"), sidecar = slurp(env.vault / ".tavelle" / "un.json"),
                      refine = slurp(env.vault / ".tavelle" / "un.refine.json");

    // A whole session: every file as it was.
    ASSERT_TRUE(vault::commands::vault_delete("un", "session").ok);
    ASSERT_FALSE(present(env.vault / "un.md"));
    auto back = vault::commands::vault_undelete("un");
    ASSERT_TRUE(back.ok) << vtest::msg(back);
    EXPECT_EQ(back.value.dump(), R"({"id":"un","what":"session","restored":4})");
    EXPECT_EQ(slurp(env.vault / "un.md"), note);
    EXPECT_EQ(slurp(env.vault / ".tavelle" / "un.json"), sidecar);
    EXPECT_EQ(slurp(env.vault / ".tavelle" / "un.refine.json"), refine);
    EXPECT_EQ(names_in(env.vault / "un.audio"), (std::vector<std::string>{"s0.wav", "s1.wav"}));
    // Only once.
    EXPECT_EQ(vtest::msg(vault::commands::vault_undelete("un")), "The deletion can no longer be undone here. The files are in the Trash.");

    // Only the recordings: they come back, and the session links them again.
    ASSERT_TRUE(vault::commands::vault_delete("un", "recording").ok);
    back = vault::commands::vault_undelete("un");
    ASSERT_TRUE(back.ok) << vtest::msg(back);
    EXPECT_EQ(back.value["restored"], 2);
    EXPECT_EQ(slurp(env.vault / "un.md"), vtest::note_of(recorded_session("un")));
    auto doc = vtest::ojson::parse(slurp(env.vault / ".tavelle" / "un.json"));
    EXPECT_FALSE(doc.contains("recordingDeleted"));
    EXPECT_EQ(doc["audio"], vtest::ojson::array({"s0", "s1"}));
    EXPECT_EQ(doc["audioFormat"], "wav");
    auto report = vaultcheck::check_session(env.vault, "un");
    EXPECT_TRUE(report.ok()) << report.text();
}

TEST_F(DeleteTest, UndoRefusals) {
    vtest::VaultEnv env("del-undo-refused");
    store_recorded_session("ur", 100);
    EXPECT_EQ(vtest::msg(vault::commands::vault_undelete("ur")), "The deletion can no longer be undone here. The files are in the Trash.");
    EXPECT_EQ(vtest::msg(vault::commands::vault_undelete("../x")), "The session id is invalid.");

    // Too late: the files stay in the Trash.
    ASSERT_TRUE(vault::commands::vault_delete("ur", "session").ok);
    vault::del::testing::set_clock([] { return uint64_t{1714554000001} + 121'000; });
    EXPECT_EQ(vtest::msg(vault::commands::vault_undelete("ur")), "The deletion can no longer be undone here. The files are in the Trash.");
    EXPECT_FALSE(present(env.vault / "ur.md"));

    // Something new at a file's place stays; the other files come back.
    store_recorded_session("uw", 1714554200000);
    ASSERT_TRUE(vault::commands::vault_delete("uw", "session").ok);
    spit(env.vault / "uw.md", "a new note");
    testing::internal::CaptureStderr();
    auto r = vault::commands::vault_undelete("uw");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vtest::msg(r), "The Ossler could not take every file back from the Trash: something is at the original place again");
    EXPECT_NE(log.find("[vault] take " + (env.vault / "uw.md").string() + " back from the Trash"), std::string::npos) << log;
    EXPECT_EQ(slurp(env.vault / "uw.md"), "a new note");
    EXPECT_TRUE(present(env.vault / ".tavelle" / "uw.json"));
    EXPECT_TRUE(present(env.vault / "uw.audio" / "s0.wav"));
}

// An entry put into a Trash folder by someone else: a file and a record that
// says it came from `recorded_path`, stamped later than any deletion, owned
// by another user when the test may give it away (root); with `folders`,
// the Trash folder is theirs too.
void plant(const fs::path & trash, const std::string & name, const std::string & recorded_path,
           const std::string & bytes, bool folders) {
    spit(trash / "files" / name, bytes);
    spit(trash / "info" / (name + ".trashinfo"),
         "[Trash Info]\nPath=" + recorded_path + "\nDeletionDate=2999-12-31T23:59:59\n");
    if (::geteuid() != 0) return;
    std::vector<fs::path> theirs{trash / "files" / name, trash / "info" / (name + ".trashinfo")};
    if (folders) theirs.insert(theirs.end(), {trash, trash / "files", trash / "info"});
    for (const fs::path & p : theirs) ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
}

uid_t owner_of(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST_F(DeleteTest, UndoTakesBackOnlyWhatTheOsslerMovedNeverAnEntryPlantedInTheTrash) {
    vtest::VaultEnv env("del-planted");
    store_recorded_session("pl", 100);
    const std::string note = slurp(env.vault / "pl.md");
    const fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    fs::permissions(trash, fs::perms::owner_all);
    plant(trash, "pl.md", (env.vault / "pl.md").string(), "a planted note", false);

    ASSERT_TRUE(vault::commands::vault_delete("pl", "session").ok);
    auto back = vault::commands::vault_undelete("pl");
    ASSERT_TRUE(back.ok) << vtest::msg(back);
    EXPECT_EQ(back.value["restored"], 4);
    EXPECT_EQ(slurp(env.vault / "pl.md"), note);
    EXPECT_EQ(owner_of(env.vault / "pl.md"), ::geteuid());
    EXPECT_EQ(slurp(trash / "files" / "pl.md"), "a planted note");
    EXPECT_TRUE(vtest::trashed_with(note).empty()) << "the user's note stayed in the Trash";
}

// A volume of its own (ext4 in a file, mounted through a loop device: GIO
// keeps no Trash on tmpfs), whose top folder everyone may write.
struct SharedVolume {
    fs::path image, dir;
    std::string problem;
    SharedVolume() {
        const fs::path base = vtest::fresh_dir("shared-volume");
        image = base / "volume.img";
        dir = base / "mnt";
        fs::create_directories(dir);
        vtest::spit(image, "");
        fs::resize_file(image, 16u << 20);
        const auto run = [&](const std::string & program, std::vector<std::string> args) {
            auto r = ::platform::run_captured(::platform::Command{program, std::move(args), {}, {}}, std::chrono::seconds(60));
            if (!r || !r->exited || r->code != 0)
                problem = program + " failed: " + (r ? r->err : r.error());
        };
        run("mkfs.ext4", {"-q", "-F", "-m", "0", image.string()});
        if (problem.empty()) run("mount", {"-o", "loop", image.string(), dir.string()});
        if (problem.empty()) fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    }
    ~SharedVolume() {
        if (::umount2(dir.c_str(), 0) != 0) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

TEST_F(DeleteTest, OnAVolumeOthersCanWriteTheirTrashEntriesAreNeverTakenBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the shared volume needs root (CI runs the tests as root)";
    const SharedVolume volume;
    ASSERT_TRUE(volume.problem.empty()) << volume.problem;
    vtest::VaultEnv env("del-shared");
    const fs::path vault = volume.dir / "vault";
    vault::Environment shared;
    shared.launch_vault = vault;
    shared.data_dir = env.data;
    vault::testing::set_environment(shared);
    store_recorded_session("sv", 100);
    const std::string note = slurp(vault / "sv.md");
    // Another user makes a Trash folder for this user on the volume, with an
    // entry whose record names the session's note.
    const fs::path theirs = volume.dir / ".Trash" / std::to_string(::geteuid());
    plant(theirs, "sv.md", "vault/sv.md", "another user's note", true);
    ASSERT_EQ(::lchown((volume.dir / ".Trash").c_str(), 65534, 65534), 0);

    ASSERT_TRUE(vault::commands::vault_delete("sv", "session").ok);
    ASSERT_FALSE(present(vault / "sv.md"));
    auto back = vault::commands::vault_undelete("sv");
    ASSERT_TRUE(back.ok) << vtest::msg(back);
    EXPECT_EQ(back.value["restored"], 4);
    EXPECT_EQ(slurp(vault / "sv.md"), note);
    EXPECT_EQ(owner_of(vault / "sv.md"), 0u);
    EXPECT_EQ(slurp(theirs / "files" / "sv.md"), "another user's note");
    EXPECT_EQ(names_in(volume.dir / (".Trash-" + std::to_string(::geteuid())) / "files"), std::vector<std::string>{})
        << "the user's own items all came back";
    vault::testing::set_environment(std::nullopt);
}

// Recordings the user takes back out of the Trash by hand are noticed when
// the session is loaded.
TEST_F(DeleteTest, RecordingsBackFromTheTrashAreLinkedOnLoad) {
    vtest::VaultEnv env("del-back-by-hand");
    store_recorded_session("bh", 100);
    ASSERT_TRUE(vault::commands::vault_delete("bh", "recording").ok);
    auto loaded = vault::commands::vault_load("bh");
    EXPECT_NE(loaded.value["sidecar"].get<std::string>().find("recordingDeleted"), std::string::npos);

    // Only the folder comes back, and it holds only the second section's recording.
    const auto entry = vault::del::platform::find_trashed(env.vault / "bh.audio");
    ASSERT_TRUE(entry);
    fs::rename(entry->file, env.vault / "bh.audio");
    fs::remove(env.vault / "bh.audio" / "s0.wav");
    loaded = vault::commands::vault_load("bh");
    ASSERT_TRUE(loaded.ok);
    auto doc = vtest::ojson::parse(loaded.value["sidecar"].get<std::string>());
    EXPECT_FALSE(doc.contains("recordingDeleted"));
    EXPECT_EQ(doc["audio"], vtest::ojson::array({"s1"}));
    const std::string note = loaded.value["md"].get<std::string>();
    EXPECT_NE(note.find("## Plans\n\n![[bh.audio/s1.wav]]\n\n"), std::string::npos) << note;
    EXPECT_EQ(note.find("bh.audio/s0"), std::string::npos) << note;
    EXPECT_EQ(slurp(env.vault / "bh.md"), note);
    // Loading again changes nothing.
    const std::string stored = slurp(env.vault / ".tavelle" / "bh.json");
    ASSERT_TRUE(vault::commands::vault_load("bh").ok);
    EXPECT_EQ(slurp(env.vault / ".tavelle" / "bh.json"), stored);
}

TEST(VaultDelete, EmbedLinesComeBackUnderTheirHeadings) {
    const std::vector<vault::del::Embed> embeds = {{"s0", "Opening", "m4a"}, {"s1", "Plans", "wav"}, {"s2", "Two\nlines", "m4a"}, {"s3", "![[pic.png]]", "wav"}};
    struct Case {
        const char * note;
        const char * out;
    } cases[] = {
        {"# T\n\n## Opening\n\ntext\n## Plans\n\nmore", "# T\n\n## Opening\n\n![[a.audio/s0.m4a]]\n\ntext\n## Plans\n\n![[a.audio/s1.wav]]\n\nmore"},
        // After the prompt lines; a heading of another title is passed by.
        {"## Other\n## Opening\n> Why we meet\n\nx", "## Other\n## Opening\n> Why we meet\n\n![[a.audio/s0.m4a]]\n\nx"},
        // An embed already there stays alone; a section whose heading is missing gets none.
        {"## Opening\n\n![[a.audio/s0.m4a]]\n\nx", "## Opening\n\n![[a.audio/s0.m4a]]\n\nx"},
        {"## Plans\n\nx", "## Plans\n\n![[a.audio/s1.wav]]\n\nx"},
        {"## Opening", "## Opening\n![[a.audio/s0.m4a]]\n"},
        // As the note writes a title: on one line, escaped where it would read as an embed.
        {"## Two lines\n\nx\n## \\![[pic.png]]\n\ny", "## Two lines\n\n![[a.audio/s2.m4a]]\n\nx\n## \\![[pic.png]]\n\n![[a.audio/s3.wav]]\n\ny"},
        // A heading another app re-cased, re-spaced or closed with "#" is the section's.
        {"## OPENING\n\nx\n##   Plans  ##\n\ny", "## OPENING\n\n![[a.audio/s0.m4a]]\n\nx\n##   Plans  ##\n\n![[a.audio/s1.wav]]\n\ny"},
        {"##  two   LINES \n\nx", "##  two   LINES \n\n![[a.audio/s2.m4a]]\n\nx"},
        // The exact heading wins over an earlier one that only reads alike.
        {"## opening\n\nx\n## Opening\n\ny", "## opening\n\nx\n## Opening\n\n![[a.audio/s0.m4a]]\n\ny"},
    };
    for (const auto & c : cases) EXPECT_EQ(vault::del::with_recording_embeds(c.note, "a", embeds), c.out) << c.note;
}

TEST(VaultDelete, EmbedLinesOfTheSessionOnly) {
    struct Case {
        const char * note;
        const char * out;
    } cases[] = {
        {"![[abc.audio/s0.m4a]]\n\ntext\n", "text\n"},
        {"# T\n\n![[abc.audio/s0.m4a]]  \t\n\n**A** (0:01): hi\n", "# T\n\n**A** (0:01): hi\n"},
        {" ![[abc.audio/s0.m4a]]\n\nx", " ![[abc.audio/s0.m4a]]\n\nx"},
        {"![[abd.audio/s0.m4a]]\n\nx", "![[abd.audio/s0.m4a]]\n\nx"},
        {"![[abc.audio/s0.m4a]] trailing\n\nx", "![[abc.audio/s0.m4a]] trailing\n\nx"},
        {"![[abc.audio/s0.m4a]]\n![[abc.audio/s1.m4a]]\n\n\nx", "\nx"},
        {"a\n![[abc.audio/s0.wav]]\nb", "a\nb"},
        {"![[abc.audio/s0.wav]]", ""},
        {"", ""},
    };
    for (const auto & c : cases) EXPECT_EQ(vault::del::without_recording_embeds(c.note, "abc"), c.out) << c.note;
}

TEST(VaultDelete, IsoUtc) {
    struct Case {
        uint64_t s;
        const char * text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1714554000, "2024-05-01T09:00:00Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto & c : cases) EXPECT_EQ(vault::del::iso_utc(c.s), c.text);
}

}  // namespace

namespace {

using vtest::kComposed;
using vtest::kDecomposed;

// A page opened the session before a sync client gave its files the
// decomposed form of the name: deleting it from that page takes the renamed
// files to the Trash, late saves of the page stay out, and the undo brings
// the files back.
TEST(VaultDelete, ThePageFormOfARenamedNameDeletesTheRenamedFiles) {
    vtest::VaultEnv env("delete-renamed-form");
    const fs::path V = env.vault;
    vtest::put_renamed_session(V, vtest::wav_of("said"));
    ASSERT_EQ(vault::commands::vault_save(kComposed, "# R\xC3\xA9union\n", R"({"id":")" + kComposed + R"("})", 100).value, true);

    testing::internal::CaptureStderr();
    auto r = vault::commands::vault_delete(kComposed, "session");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    for (const fs::path & p : {V / (kDecomposed + ".md"), V / ".tavelle" / (kDecomposed + ".json"), V / (kDecomposed + ".audio")})
        EXPECT_FALSE(present(p)) << p;
    EXPECT_EQ(vault::commands::vault_save(kComposed, "late", R"({"id":")" + kComposed + R"("})", 150).value, false);
    EXPECT_TRUE(vault::commands::vault_save_audio(kComposed, "s1", platform::base64_encode(vtest::wav_of("x")), 150).value.is_null());
    EXPECT_FALSE(present(V / (kComposed + ".md")));
    EXPECT_FALSE(present(V / (kComposed + ".audio")));

    auto back = vault::commands::vault_undelete(kComposed);
    ASSERT_TRUE(back.ok) << vtest::msg(back);
    EXPECT_EQ(slurp(V / (kDecomposed + ".md")), "# R\xC3\xA9union\n");
    EXPECT_TRUE(present(V / (kDecomposed + ".audio") / "s0.wav"));
}

// Deleting the recordings of such a session takes their links out of its
// note, whichever form of the name the deletion is asked under (the page's,
// or the files' from the listing) and whichever form the links name.
TEST(VaultDelete, DeletingTheRecordingsOfARenamedNameTakesOutTheirLinks) {
    const struct {
        const char * why;
        std::string asked;
        bool links_of_the_page = false;  // the note links them under the page's form, as written before
    } cases[] = {
        {"asked under the page's form", kComposed},
        {"asked under the files' form", kDecomposed},
        {"links under the page's form", kDecomposed, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vtest::VaultEnv env("delete-renamed-links");
        const fs::path V = env.vault;
        vtest::put_renamed_session(V, vtest::wav_of("said"));
        const auto note = [](const std::string & form) {
            return "# R\xC3\xA9union\n\n## One\n\n![[" + form + ".audio/s0.wav]]\n\n**Anna** (0:01): Hi.\n";
        };
        const std::string sidecar = R"({"id":")" + kComposed + R"(","audio":["s0"],"audioFormat":"wav"})";
        ASSERT_EQ(vault::commands::vault_save(kComposed, note(kComposed), sidecar, 100).value, true);
        if (c.links_of_the_page) spit(V / (kDecomposed + ".md"), note(kComposed));

        testing::internal::CaptureStderr();
        auto r = vault::commands::vault_delete(c.asked, "recording");
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        EXPECT_FALSE(present(V / (kDecomposed + ".audio")));
        EXPECT_EQ(slurp(V / (kDecomposed + ".md")), "# R\xC3\xA9union\n\n## One\n\n**Anna** (0:01): Hi.\n");
    }
}

}  // namespace
