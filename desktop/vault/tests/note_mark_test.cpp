// A note changed outside the Ossler (in a text editor, by a sync tool) is
// told from the vault's own by the mark each commit leaves in the sidecar,
// and is kept before the vault writes over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "format_checker.h"
#include "platform/base64.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/commit.h"
#include "vault/delete.h"
#include "vault/note_mark.h"
#include "vault/revision.h"

namespace {

namespace fs = std::filesystem;
using vtest::present;
using vtest::slurp;
using vtest::spit;

const std::string kZeros(64, '0');
const std::string kOnes(64, '1');

fs::path sidecar_of(const fs::path & v, const std::string & id) { return v / ".tavelle" / (id + ".json"); }

TEST(VaultNoteMark, ReadsOnlyTheMarkOfTheSidecarsOwnRevision) {
    struct Case {
        std::string sidecar;
        bool valid;
        bool over;
    } cases[] = {
        {R"({"a":1,"noteMark":{"rev":3,"sha256":")" + kZeros + R"("},"rev":3})", true, false},
        {R"({"noteMark":{"rev":3,"sha256":")" + kZeros + R"(","over":")" + kOnes + R"("},"rev":3})", true, true},
        // Kept by a copy that committed without writing a mark: an older revision's.
        {R"({"noteMark":{"rev":2,"sha256":")" + kZeros + R"("},"rev":3})", false, false},
        {R"({"noteMark":{"rev":3,"sha256":")" + kZeros + R"("}})", false, false},
        {R"({"noteMark":{"rev":3,"sha256":")" + kZeros + R"("},"noteMark":{"rev":3,"sha256":")" + kZeros + R"("},"rev":3})", false, false},
        {R"({"noteMark":{"rev":3,"sha256":")" + kZeros.substr(1) + R"("},"rev":3})", false, false},
        {R"({"noteMark":{"rev":3,"sha256":")" + std::string(64, 'A') + R"("},"rev":3})", false, false},
        {R"({"noteMark":{"rev":3,"sha256":")" + kZeros + R"(","over":7},"rev":3})", false, false},
        {R"({"noteMark":{"rev":"3","sha256":")" + kZeros + R"("},"rev":3})", false, false},
        {R"({"noteMark":"x","rev":3})", false, false},
        {R"({"rev":3})", false, false},
        {"not json", false, false},
    };
    for (const auto & c : cases) {
        const auto mark = vault::note_mark_of(c.sidecar);
        EXPECT_EQ(mark.has_value(), c.valid) << c.sidecar;
        if (!mark) continue;
        EXPECT_EQ(mark->rev, 3u);
        EXPECT_EQ(mark->sha256, kZeros);
        EXPECT_EQ(mark->over.has_value(), c.over) << c.sidecar;
        // Written back, the member reads the same.
        std::string again = vault::note_mark_member(*mark);
        again.insert(0, 1, '{');
        again.append(",\"rev\":3}");
        EXPECT_EQ(vault::note_mark_of(again)->over, mark->over);
    }
    EXPECT_EQ(vault::note_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(VaultNoteMark, StatesOfTheNoteFile) {
    const std::string own = "the note\n";
    const std::string marked = "{\"noteMark\":{\"rev\":1,\"sha256\":\"" + vault::note_digest(own) + "\"},\"rev\":1}";
    using S = vault::NoteState;
    struct Case {
        const char * what;
        std::optional<std::string> sidecar, note;
        S state;
    } cases[] = {
        {"the vault's own note", marked, own, S::Own},
        {"a note with a typed line", marked, own + "typed\n", S::Changed},
        {"no note at all", marked, std::nullopt, S::Own},
        {"an older copy's note without a mark", std::string("{\"rev\":4}"), std::string("anything"), S::Own},
        {"bytes that are no UTF-8 text", marked, std::string("\xFF\xFE note"), S::Unreadable},
        {"no UTF-8 without a mark either", std::string("{\"rev\":4}"), std::string("\xC3"), S::Unreadable},
        {"a note without a sidecar", std::nullopt, own, S::Alone},
        {"a sidecar that is no JSON object", std::string("[1]"), own, S::Alone},
    };
    for (const auto & c : cases) EXPECT_EQ(vault::note_state(c.sidecar, c.note), c.state) << c.what;
}

TEST(VaultNoteMark, EveryCommitMarksTheNoteItPlaced) {
    vtest::VaultEnv env("mark-commit");
    ASSERT_EQ(vault::commands::vault_save("m", "first\n", R"({"id":"m","noteMark":{"rev":1,"sha256":")" + kZeros + R"("}})", 1).value, true);
    auto mark = vault::note_mark_of(slurp(sidecar_of(env.vault, "m")));
    ASSERT_TRUE(mark);
    // The vault's own member: one sent with the document is replaced.
    EXPECT_EQ(mark->rev, 1u);
    EXPECT_EQ(mark->sha256, vault::note_digest("first\n"));
    EXPECT_FALSE(mark->over);
    ASSERT_EQ(vault::commands::vault_save("m", "second\n", R"({"id":"m"})", 2).value, true);
    mark = vault::note_mark_of(slurp(sidecar_of(env.vault, "m")));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->rev, 2u);
    EXPECT_EQ(mark->sha256, vault::note_digest("second\n"));
    EXPECT_EQ(mark->over, vault::note_digest("first\n"));
    // "rev" stays last; an unchanged note loads without a state.
    EXPECT_EQ(slurp(sidecar_of(env.vault, "m")).substr(slurp(sidecar_of(env.vault, "m")).size() - 9), ",\"rev\":2}");
    const auto loaded = vault::commands::vault_load("m");
    EXPECT_FALSE(loaded.value.contains("noteState")) << loaded.value.dump();
    EXPECT_FALSE(loaded.value.contains("keptIn"));
}

// A note changed outside is reported as such by vault_load, and the next
// save keeps the file in the Trash before it places its own note.
TEST(VaultNoteMark, ChangedNoteIsReportedAndKeptBeforeTheNextSave) {
    vtest::VaultEnv env("mark-kept");
    struct Case {
        const char * what;
        std::string sidecar;  // as on disk before the outside change ("" for none)
        std::string note;     // the note file as the user left it
        const char * state;   // vault_load's noteState, nullptr for none
    } cases[] = {
        {"a typed line", "", "## Plans\n\n**Anna** (1:06): typed in an editor\n", "changed"},
        {"bytes that are no UTF-8 text", "", std::string("## Plans\n\xFF\xFE\n"), "unreadable"},
        {"a note without a sidecar", "none", "# Found in the folder\n", "alone"},
        {"an older copy's note", R"({"id":"ID","rev":4})", "written by an older copy\n", nullptr},
    };
    int n = 0;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "kept-" + std::to_string(n++);
        if (c.sidecar.empty()) {
            ASSERT_EQ(vault::commands::vault_save(id, "## Plans\n", "{\"id\":\"" + id + "\"}", 1).value, true);
        } else if (c.sidecar != "none") {
            std::string text = c.sidecar;
            text.replace(text.find("ID"), 2, id);
            spit(sidecar_of(env.vault, id), text);
        }
        spit(env.vault / (id + ".md"), c.note);

        const auto loaded = vault::commands::vault_load(id);
        ASSERT_TRUE(loaded.ok);
        if (c.state) {
            EXPECT_EQ(loaded.value["noteState"], c.state);
            EXPECT_EQ(loaded.value["keptIn"], "trash");
        } else {
            EXPECT_FALSE(loaded.value.contains("noteState")) << loaded.value.dump();
        }
        // Loading changes nothing on disk.
        EXPECT_EQ(slurp(env.vault / (id + ".md")), c.note);

        testing::internal::CaptureStderr();
        auto saved = vault::commands::vault_save(id, "## Plans\n\nrendered again\n", "{\"id\":\"" + id + "\"}", 5);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(saved.value, true) << vtest::msg(saved);
        EXPECT_EQ(slurp(env.vault / (id + ".md")), "## Plans\n\nrendered again\n");
        EXPECT_EQ(vtest::trashed_with(c.note).size(), c.state ? 1u : 0u);
        // Kept once: the vault's own note is written over as before.
        EXPECT_FALSE(vault::commands::vault_load(id).value.contains("noteState"));
        ASSERT_EQ(vault::commands::vault_save(id, "## Plans\n\nonce more\n", "{\"id\":\"" + id + "\"}", 6).value, true);
        EXPECT_TRUE(vtest::trashed_with("## Plans\n\nrendered again\n").empty());
    }
}

// A note another program writes while a commit runs, after the commit read
// the note file: the commit's own note takes its place only once the
// program's text is kept, whichever step the commit was at.
namespace edit_during_commit {
vault::testing::CommitStep at;
fs::path note;
std::string text;
bool done = false;
void hook(vault::testing::CommitStep s) {
    if (s != at || done) return;
    done = true;
    spit(note, text);
}
}  // namespace edit_during_commit

TEST(VaultNoteMark, ANoteWrittenWhileTheCommitRunsIsKept) {
    using vault::testing::CommitStep;
    vtest::VaultEnv env("mark-race");
    namespace race = edit_during_commit;
    const CommitStep steps[] = {CommitStep::SidecarRead,  CommitStep::SidecarStaged, CommitStep::ExportFolder,
                                CommitStep::NoteExported, CommitStep::NoteKept,      CommitStep::SidecarPlaced,
                                CommitStep::FenceRaised,  CommitStep::OthersRemoved};
    struct Before {
        const char * what;
        bool own;  // the note file is the vault's own (else changed outside already)
    };
    int n = 0;
    for (const Before b : {Before{"own note", true}, Before{"note changed before", false}}) {
        for (const CommitStep step : steps) {
            const std::string id = "race-" + std::to_string(n++);
            SCOPED_TRACE(std::string(b.what) + ", step " + std::to_string(static_cast<int>(step)));
            const std::string sidecar = "{\"id\":\"" + id + "\"}";
            ASSERT_EQ(vault::commands::vault_save(id, "## Plans\n", sidecar, 1).value, true);
            const std::string earlier = "## Plans\n\nchanged before the save " + id + "\n";
            if (!b.own) spit(env.vault / (id + ".md"), earlier);
            race::at = step;
            race::note = env.vault / (id + ".md");
            race::text = "## Plans\n\ntyped while the save ran " + id + "\n";
            race::done = false;
            vault::testing::set_commit_hook(race::hook);
            testing::internal::CaptureStderr();
            const auto saved = vault::commands::vault_save(id, "## Plans\n\nrendered\n", sidecar, 2);
            testing::internal::GetCapturedStderr();
            vault::testing::set_commit_hook(nullptr);
            ASSERT_TRUE(race::done);
            ASSERT_EQ(saved.value, true) << vtest::msg(saved);
            EXPECT_EQ(slurp(env.vault / (id + ".md")), "## Plans\n\nrendered\n");
            EXPECT_EQ(vtest::trashed_with(race::text).size(), 1u) << "the text typed meanwhile is kept";
            // Kept before the commit read the note: unless the other program wrote into that very file.
            if (!b.own && step >= CommitStep::NoteKept) {
                EXPECT_EQ(vtest::trashed_with(earlier).size(), 1u);
            }
            EXPECT_FALSE(vault::commands::vault_load(id).value.contains("noteState"));
            EXPECT_TRUE(vtest::names_in(env.vault / ".tavelle" / "export").empty());
        }
    }
}

// A changed note is kept before the sidecar commits the new revision: when
// the sidecar then cannot be placed, the note goes back where it was, so
// that the failed save leaves the folder as it found it.
namespace sidecar_fails {
fs::path staging;
void hook(vault::testing::CommitStep s) {
    if (s != vault::testing::CommitStep::NoteKept) return;
    // The staged sidecar vanishes: its rename into place fails.
    for (const auto & d : fs::directory_iterator(staging))
        for (const auto & f : fs::directory_iterator(d.path()))
            if (f.path().extension() == ".json") fs::remove(f.path());
}
}  // namespace sidecar_fails

TEST(VaultNoteMark, AChangedNoteGoesBackWhenTheSidecarCannotBePlaced) {
    vtest::VaultEnv env("mark-back");
    struct Case {
        const char * what;
        bool trash;  // else .tavelle/kept
    };
    int n = 0;
    for (const Case c : {Case{"kept in the Trash", true}, Case{"kept in the session folder", false}}) {
        SCOPED_TRACE(c.what);
        const std::string id = "back-" + std::to_string(n++);
        const std::string sidecar = "{\"id\":\"" + id + "\"}";
        ASSERT_EQ(vault::commands::vault_save(id, "## Plans\n", sidecar, 1).value, true);
        const std::string typed = "## Plans\n\ntyped in an editor " + id + "\n";
        spit(env.vault / (id + ".md"), typed);
        const std::string committed = slurp(sidecar_of(env.vault, id));
        std::optional<vtest::NoTrash> no_trash;
        if (!c.trash) no_trash.emplace();
        sidecar_fails::staging = env.vault / ".tavelle" / "tmp";
        vault::testing::set_commit_hook(sidecar_fails::hook);
        testing::internal::CaptureStderr();
        const auto saved = vault::commands::vault_save(id, "## Plans\n\nrendered\n", sidecar, 2);
        testing::internal::GetCapturedStderr();
        vault::testing::set_commit_hook(nullptr);
        no_trash.reset();
        EXPECT_FALSE(saved.ok);
        EXPECT_EQ(slurp(env.vault / (id + ".md")), typed) << "the note is where it was";
        EXPECT_EQ(slurp(sidecar_of(env.vault, id)), committed);
        EXPECT_TRUE(vtest::trashed_with(typed).empty());
        EXPECT_TRUE(vtest::names_in(vault::kept_dir(env.vault)).empty());
        EXPECT_EQ(vault::commands::vault_load(id).value["noteState"], "changed");
    }
}

// Where the Trash cannot take the file, it goes to .tavelle/kept, and
// vault_load says so beforehand; where neither can, nothing is written.
TEST(VaultNoteMark, WithoutATrashTheNoteIsKeptInTheSessionFolder) {
    vtest::VaultEnv env("mark-no-trash");
    ASSERT_EQ(vault::commands::vault_save("nt", "own\n", R"({"id":"nt"})", 1).value, true);
    spit(env.vault / "nt.md", "typed\n");
    vtest::NoTrash no_trash;
    EXPECT_EQ(vault::commands::vault_load("nt").value["keptIn"], "folder");

    testing::internal::CaptureStderr();
    auto saved = vault::commands::vault_save("nt", "rendered\n", R"({"id":"nt"})", 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved.value, true) << vtest::msg(saved);
    EXPECT_NE(log.find("[vault] move " + (env.vault / "nt.md").string() + " to the Trash: "), std::string::npos) << log;
    const auto kept = vtest::names_in(vault::kept_dir(env.vault));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("nt.", 0), 0u);
    EXPECT_EQ(slurp(vault::kept_dir(env.vault) / kept[0]), "typed\n");
    EXPECT_EQ(slurp(env.vault / "nt.md"), "rendered\n");

    // A second keep does not replace the first.
    spit(env.vault / "nt.md", "typed again\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(vault::commands::vault_save("nt", "rendered\n", R"({"id":"nt"})", 3).value, true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vtest::names_in(vault::kept_dir(env.vault)).size(), 2u);

    // Neither place: the save fails and the pair stays as it was.
    spit(env.vault / "nt.md", "typed a third time\n");
    fs::remove_all(vault::kept_dir(env.vault));
    spit(vault::kept_dir(env.vault), "a file where the folder would be");
    const std::string sidecar = slurp(sidecar_of(env.vault, "nt"));
    testing::internal::CaptureStderr();
    saved = vault::commands::vault_save("nt", "rendered\n", R"({"id":"nt"})", 4);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(vtest::msg(saved).rfind("The note file of this session is not the one the Ossler saved last, and the Ossler "
                                      "cannot keep it, so it did not write over it: ",
                                      0),
              0u)
        << vtest::msg(saved);
    EXPECT_EQ(slurp(env.vault / "nt.md"), "typed a third time\n");
    EXPECT_EQ(slurp(sidecar_of(env.vault, "nt")), sidecar);
    EXPECT_TRUE(vtest::names_in(env.vault / ".tavelle" / "export").empty());
}

// The recordings' embed lines removed from a note the user changed: the
// vault's own rewrite keeps the typed text in the note, keeps no copy, and
// the note still reads as changed for the interface to take in.
TEST(VaultNoteMark, VaultsOwnRewriteOfAChangedNoteKeepsItChanged) {
    vtest::VaultEnv env("mark-derived");
    vault::del::testing::set_clock([] { return uint64_t{1714554000000}; });
    {
        vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
        ASSERT_EQ(vault::commands::vault_save_audio("dr", "s0", platform::base64_encode(vtest::wav_of("a")), 1).value, "wav");
    }
    const std::string own = "## Opening\n\n![[dr.audio/s0.wav]]\n\n**You** (0:01): Hello\n";
    ASSERT_EQ(vault::commands::vault_save("dr", own, R"({"id":"dr","audio":["s0"],"audioFormat":"wav"})", 2).value, true);
    spit(env.vault / "dr.md", own + "**Anna** (0:05): typed in an editor\n");

    ASSERT_TRUE(vault::commands::vault_delete("dr", "recording").ok);
    EXPECT_EQ(slurp(env.vault / "dr.md"), "## Opening\n\n**You** (0:01): Hello\n**Anna** (0:05): typed in an editor\n");
    EXPECT_TRUE(vtest::trashed_with(own + "**Anna** (0:05): typed in an editor\n").empty());
    EXPECT_EQ(vault::commands::vault_load("dr").value["noteState"], "changed");
    vault::del::testing::set_clock(nullptr);
}

// The vault's own rewrite is made from the note as it read it: a note that
// another program writes after that read, while the rewrite is committed,
// is kept and not written over with the rewrite of the older text.
TEST(VaultNoteMark, VaultsOwnRewriteKeepsANoteWrittenMeanwhile) {
    vtest::VaultEnv env("mark-derived-race");
    namespace race = edit_during_commit;
    vault::del::testing::set_clock([] { return uint64_t{1714554000000}; });
    {
        vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
        ASSERT_EQ(vault::commands::vault_save_audio("dm", "s0", platform::base64_encode(vtest::wav_of("a")), 1).value, "wav");
    }
    const std::string own = "## Opening\n\n![[dm.audio/s0.wav]]\n\n**You** (0:01): Hello\n";
    ASSERT_EQ(vault::commands::vault_save("dm", own, R"({"id":"dm","audio":["s0"],"audioFormat":"wav"})", 2).value, true);
    race::at = vault::testing::CommitStep::Staged;
    race::note = env.vault / "dm.md";
    race::text = own + "**Anna** (0:05): typed while the recording was deleted\n";
    race::done = false;
    vault::testing::set_commit_hook(race::hook);
    testing::internal::CaptureStderr();
    const auto deleted = vault::commands::vault_delete("dm", "recording");
    testing::internal::GetCapturedStderr();
    vault::testing::set_commit_hook(nullptr);
    vault::del::testing::set_clock(nullptr);
    ASSERT_TRUE(race::done);
    ASSERT_TRUE(deleted.ok) << vtest::msg(deleted);
    EXPECT_EQ(slurp(env.vault / "dm.md"), "## Opening\n\n**You** (0:01): Hello\n");
    EXPECT_EQ(vtest::trashed_with(race::text).size(), 1u) << "the text typed meanwhile is kept";
    EXPECT_FALSE(vault::commands::vault_load("dm").value.contains("noteState"));
}

}  // namespace
