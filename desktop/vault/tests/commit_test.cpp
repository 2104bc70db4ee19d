#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "support.h"
#include "vault/commands.h"
#include "vault/commit.h"
#include "vault/note_mark.h"
#include "vault/revision.h"
#include "vault/staged.h"

namespace {

using vtest::present;
namespace fs = std::filesystem;
using vtest::in_child;
using vtest::names_in;
using vtest::slurp;
using vtest::spit;

std::string sidecar_path(const fs::path & v, const std::string & id) { return (v / ".tavelle" / (id + ".json")).string(); }

TEST(VaultCommit, GenerationFence) {
    vtest::VaultEnv env("fence");
    EXPECT_EQ(vault::commands::vault_save("s1", "ten", "{\"n\":10}", 10).value, true);
    EXPECT_EQ(vault::commands::vault_save("s1", "nine", "{\"n\":9}", 9).value, false);
    EXPECT_EQ(slurp(env.vault / "s1.md"), "ten");
    EXPECT_EQ(vtest::unmarked(slurp(sidecar_path(env.vault, "s1"))), "{\"n\":10,\"rev\":1}");
    // Equal is admitted; no generation is admitted and leaves the fence.
    EXPECT_EQ(vault::commands::vault_save("s1", "ten again", "{}", 10).value, true);
    EXPECT_EQ(vault::commands::vault_save("s1", "none", "{}", std::nullopt).value, true);
    EXPECT_EQ(vault::commands::vault_save("s1", "eleven", "{}", 11).value, true);
    EXPECT_EQ(vault::commands::vault_save("s1", "ten late", "{}", 10).value, false);
    EXPECT_EQ(slurp(env.vault / "s1.md"), "eleven");
    EXPECT_EQ(vault::revision_of(slurp(sidecar_path(env.vault, "s1"))), 4u);
    // Fences are per session.
    EXPECT_EQ(vault::commands::vault_save("s2", "other", "{}", 1).value, true);
}

TEST(VaultCommit, RevisionIsTheVaultsOwnAndLast) {
    vtest::VaultEnv env("rev");
    ASSERT_TRUE(vault::commands::vault_save("r", "n", "{\"id\":\"r\",\"rev\":7,\"title\":\"T\"}", 1).ok);
    EXPECT_EQ(vtest::unmarked(slurp(sidecar_path(env.vault, "r"))), "{\"id\":\"r\",\"title\":\"T\",\"rev\":1}");
    ASSERT_TRUE(vault::commands::vault_save("r", "n", "{\"id\":\"r\"}", 2).ok);
    EXPECT_EQ(vtest::unmarked(slurp(sidecar_path(env.vault, "r"))), "{\"id\":\"r\",\"rev\":2}");
}

TEST(VaultCommit, WithRevisionCopiesValuesAsSent) {
    struct Case {
        const char * in;
        uint64_t rev;
        const char * out;
    } cases[] = {
        {"{}", 1, "{\"rev\":1}"},
        {" { \"a\" : [1, 2.50, {\"b\" : null}] , \"c\":1e3 } \n", 4, "{\"a\":[1, 2.50, {\"b\" : null}],\"c\":1e3,\"rev\":4}"},
        {"{\"rev\":1,\"x\":true,\"rev\":2}", 3, "{\"x\":true,\"rev\":3}"},
        {"{\"a\\u0041\":1}", 1, "{\"aA\":1,\"rev\":1}"},
        {"{\"q\\\"\\\\\\n\\u0001\":\"v\"}", 1, "{\"q\\\"\\\\\\n\\u0001\":\"v\",\"rev\":1}"},
        {"{\"\\u00e4\\/\":\"\\u00e4\"}", 1, "{\"\xC3\xA4/\":\"\\u00e4\",\"rev\":1}"},
        {"{\"d\":1,\"d\":2}", 1, "{\"d\":1,\"d\":2,\"rev\":1}"},
    };
    for (const auto & c : cases) {
        auto r = vault::with_revision(c.in, c.rev);
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(*r, c.out) << c.in;
    }
    const char * invalid[] = {"[1,2]", "{}{}", "{\"a\":1", "", "null", "{\"a\":01}", "{\"a\":1,}", "{a:1}",
                              "{\"a\":\"\\ud800\"}", "{\"a\":\"tab\there\"}", "{\"a\":-}", "{\"a\":1.}", "{\"a\":tru}"};
    for (const char * text : invalid) {
        auto r = vault::with_revision(text, 1);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), "The session document is invalid.");
    }
}

TEST(VaultCommit, RevisionOfReadsOnlyAPlainCounter) {
    struct Case {
        const char * text;
        uint64_t rev;
    } cases[] = {
        {"{\"rev\":3}", 3},
        {"{\"a\":{\"rev\":9},\"rev\":18446744073709551615}", UINT64_MAX},
        {"{\"rev\":18446744073709551616}", 0},
        {"{\"rev\":-1}", 0},
        {"{\"rev\":2.0}", 0},
        {"{\"rev\":2e1}", 0},
        {"{\"rev\":\"2\"}", 0},
        {"{\"rev\":null}", 0},
        {"{\"rev\":1,\"rev\":1}", 0},
        {"{\"a\":1}", 0},
        {"[{\"rev\":1}]", 0},
        {"garbage", 0},
        {"\xFF", 0},
    };
    for (const auto & c : cases) EXPECT_EQ(vault::revision_of(c.text), c.rev) << c.text;
}

TEST(VaultCommit, InvalidDocumentOrIdChangesNothing) {
    vtest::VaultEnv env("invalid-doc");
    ASSERT_TRUE(vault::commands::vault_save("d", "old", "{\"v\":1}", 1).ok);
    for (const char * bad : {"[1,2]", "{\"a\":1}{\"b\":2}"}) {
        auto r = vault::commands::vault_save("d", "new", bad, 2);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The session document is invalid.");
    }
    EXPECT_EQ(slurp(env.vault / "d.md"), "old");
    EXPECT_EQ(vtest::unmarked(slurp(sidecar_path(env.vault, "d"))), "{\"v\":1,\"rev\":1}");
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "tmp").empty());
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "export").empty());

    for (const char * id : {"../evil", "a/b", "", "..", "x y"}) {
        auto r = vault::commands::vault_save(id, "n", "{}", 1);
        EXPECT_EQ(vtest::msg(r), "The session id is invalid.") << id;
        EXPECT_EQ(vtest::msg(vault::commands::vault_load(id)), "The session id is invalid.") << id;
    }
    EXPECT_FALSE(present(env.base / "evil.md"));
}

TEST(VaultCommit, ASidecarMustNameTheIdItIsSavedAs) {
    vtest::VaultEnv env("other-id");
    ASSERT_TRUE(vault::commands::vault_save("real-b", "B", R"({"id":"real-b","title":"B"})", 1).ok);
    struct Case {
        const char * sidecar;
        bool stored;
    };
    const Case cases[] = {
        {R"({"id":"real-a","title":"A"})", true},
        {R"({"title":"A"})", true},  // no id: names no other session
        {R"({"id":"real-b","title":"A"})", false},
        {R"({"id":"real-a","id":"real-b"})", false},  // a repeat that a reader may take instead
        {R"({"id":"real-a"})", true},             // the same id, escaped
        {R"({"id":5})", false},
        {R"({"id":null})", false},
        {R"({"nested":{"id":"real-b"},"id":"real-a"})", true},
    };
    for (const auto & c : cases) {
        const auto before = present(env.vault / ".tavelle" / "real-a.json") ? slurp(sidecar_path(env.vault, "real-a")) : "";
        const auto r = vault::commands::vault_save("real-a", "A", c.sidecar, std::nullopt);
        EXPECT_EQ(r.ok, c.stored) << c.sidecar;
        if (c.stored) continue;
        EXPECT_EQ(vtest::msg(r), vault::kOtherId) << c.sidecar;
        EXPECT_EQ(present(env.vault / ".tavelle" / "real-a.json") ? slurp(sidecar_path(env.vault, "real-a")) : "", before);
    }
    // The other session stays as it was.
    EXPECT_EQ(vtest::unmarked(slurp(sidecar_path(env.vault, "real-b"))), R"({"id":"real-b","title":"B","rev":1})");
    EXPECT_EQ(slurp(env.vault / "real-b.md"), "B");
}

TEST(VaultCommit, ExportNames) {
    struct Case {
        const char * name;
        const char * id;
        uint64_t rev;
    } cases[] = {
        {"abc.r2.md", "abc", 2},
        {"a.r.b.r10.md", "a.r.b", 10},
        {"abc.md", nullptr, 0},
        {"a b.r1.md", nullptr, 0},
        {"abc.rx.md", nullptr, 0},
        {"abc.r.md", nullptr, 0},
        {"abc.r99999999999999999999.md", nullptr, 0},
        {"abc.r-1.md", nullptr, 0},
        {"abc.r1.txt", nullptr, 0},
        {"a..b.r1.md", nullptr, 0},
        {"..r1.md", ".", 1},
    };
    for (const auto & c : cases) {
        auto got = vault::export_of(fs::path("/v/.tavelle/export") / c.name);
        if (c.id == nullptr) {
            EXPECT_FALSE(got) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->first, c.id);
            EXPECT_EQ(got->second, c.rev);
        }
    }
}

TEST(VaultCommit, ReaderPlacesTheCurrentExportAndRemovesOthers) {
    vtest::VaultEnv env("reader");
    const fs::path ex = env.vault / ".tavelle" / "export";
    spit(env.vault / "abc.md", "rev 2 note");
    spit(env.vault / ".tavelle" / "abc.json", "{\"rev\":3}");
    spit(ex / "abc.r2.md", "stale copy");
    spit(ex / "abc.r3.md", "rev 3 note");
    for (const char * other : {"abc.md", "a b.r1.md", "abc.rx.md", "abc.r99999999999999999999.md", "zzz.r1.md"}) {
        spit(ex / other, "keep");
    }
    auto loaded = vault::commands::vault_load("abc");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value["md"], "rev 3 note");
    EXPECT_EQ(loaded.value["sidecar"], "{\"rev\":3}");
    EXPECT_EQ(names_in(ex), (std::vector<std::string>{"a b.r1.md", "abc.md", "abc.r99999999999999999999.md",
                                                      "abc.rx.md", "zzz.r1.md"}));

    // Without a sidecar every export of the id is removed.
    spit(ex / "lone.r1.md", "orphan");
    loaded = vault::commands::vault_load("lone");
    EXPECT_TRUE(loaded.value["md"].is_null());
    EXPECT_TRUE(loaded.value["sidecar"].is_null());
    EXPECT_FALSE(present(ex / "lone.r1.md"));
}

TEST(VaultCommit, UnreadableSidecarStillGivesTheNote) {
    vtest::VaultEnv env("unreadable");
    spit(env.vault / "u.md", "the note");
    fs::create_directories(env.vault / ".tavelle" / "u.json");  // reading it fails with EISDIR
    testing::internal::CaptureStderr();
    auto loaded = vault::commands::vault_load("u");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.value["md"], "the note");
    EXPECT_TRUE(loaded.value["sidecar"].is_null());
    EXPECT_NE(log.find("[vault] read " + sidecar_path(env.vault, "u") + ": "), std::string::npos) << log;
    // A commit cannot go on without knowing the revision.
    testing::internal::CaptureStderr();
    auto saved = vault::commands::vault_save("u", "new", "{}", 1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(slurp(env.vault / "u.md"), "the note");
}

TEST(VaultCommit, DamagedSidecarDoesNotBlockSaving) {
    vtest::VaultEnv env("damaged");
    spit(env.vault / ".tavelle" / "d.json", "\xFF\xFE not json");
    EXPECT_EQ(vault::commands::vault_save("d", "n", "{}", 1).value, true);
    EXPECT_EQ(vtest::unmarked(slurp(sidecar_path(env.vault, "d"))), "{\"rev\":1}");
}

TEST(VaultCommit, FailuresLeaveTheCommittedPair) {
    vtest::VaultEnv env("failures");
    ASSERT_TRUE(vault::commands::vault_save("f", "old", "{\"v\":\"old\"}", 1).ok);
    {
        // The export folder cannot be made.
        fs::remove_all(env.vault / ".tavelle" / "export");
        spit(env.vault / ".tavelle" / "export", "a file");
        testing::internal::CaptureStderr();
        auto r = vault::commands::vault_save("f", "new", "{\"v\":\"new\"}", 2);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The session folder is missing.");
        EXPECT_NE(log.find("[vault] make " + (env.vault / ".tavelle" / "export").string()), std::string::npos) << log;
        fs::remove(env.vault / ".tavelle" / "export");
    }
    EXPECT_EQ(slurp(env.vault / "f.md"), "old");
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "export").empty());
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "tmp").empty());
    // The fence did not move: generation 2 is still admitted.
    EXPECT_EQ(vault::commands::vault_save("f", "new", "{\"v\":\"new\"}", 2).value, true);
}

TEST(VaultCommit, NotePendingWhenTheNoteCannotBePlaced) {
    vtest::VaultEnv env("pending");
    ASSERT_TRUE(vault::commands::vault_save("p", "old", "{}", 1).ok);
    fs::remove(env.vault / "p.md");
    fs::create_directories(env.vault / "p.md" / "occupied");  // rename over a non-empty folder fails
    testing::internal::CaptureStderr();
    auto r = vault::commands::vault_save("p", "new", "{}", 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(log.find("[vault] place " + (env.vault / "p.md").string()), std::string::npos) << log;
    EXPECT_EQ(slurp(env.vault / ".tavelle" / "export" / "p.r2.md"), "new");
    // The sidecar and the fence are committed.
    EXPECT_EQ(vault::revision_of(slurp(sidecar_path(env.vault, "p"))), 2u);
    EXPECT_EQ(vault::commands::vault_save("p", "older", "{}", 1).value, false);
    // A reader that still cannot place it answers the copy's text.
    testing::internal::CaptureStderr();
    auto loaded = vault::commands::vault_load("p");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.value["md"], "new");
    // Once the way is free the next reader finishes the commit.
    fs::remove_all(env.vault / "p.md");
    loaded = vault::commands::vault_load("p");
    EXPECT_EQ(loaded.value["md"], "new");
    EXPECT_EQ(slurp(env.vault / "p.md"), "new");
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "export").empty());
}

// A commit whose note could not take its place (a file system that needs
// room for a rename, a full disk) leaves in place the note it was to
// replace: the vault's own note, not one changed outside. The next save,
// the same one again or a later one, replaces it without keeping it.
namespace blocked_place {
fs::path note;
void hook(vault::testing::CommitStep s) {
    if (s != vault::testing::CommitStep::OthersRemoved) return;
    fs::rename(note, note.string() + ".aside");
    fs::create_directories(note / "occupied");  // the rename over it fails
}
}  // namespace blocked_place

TEST(VaultCommit, TheNoteAFailedPlacingLeftIsReplacedAsTheVaultsOwn) {
    for (const uint64_t again : {2u, 3u}) {
        SCOPED_TRACE(again == 2 ? "the same save again" : "the next save");
        vtest::VaultEnv env("left-in-place-" + std::to_string(again));
        const std::string id = "lp";
        const std::string old_note = "the note before the failed placing, " + std::to_string(again);
        ASSERT_TRUE(vault::commands::vault_save(id, old_note, "{}", 1).ok);
        blocked_place::note = env.vault / (id + ".md");
        vault::testing::set_commit_hook(blocked_place::hook);
        testing::internal::CaptureStderr();
        auto pending = vault::commands::vault_save(id, "the note that stayed pending", "{}", 2);
        testing::internal::GetCapturedStderr();
        vault::testing::set_commit_hook(nullptr);
        ASSERT_FALSE(pending.ok);
        fs::remove_all(blocked_place::note);
        fs::rename(blocked_place::note.string() + ".aside", blocked_place::note);

        testing::internal::CaptureStderr();
        auto r = vault::commands::vault_save(id, "the next note", "{}", again);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.value, true) << vtest::msg(r);
        EXPECT_EQ(slurp(blocked_place::note), "the next note");
        EXPECT_TRUE(vtest::trashed_with(old_note).empty());
        EXPECT_TRUE(names_in(vault::kept_dir(env.vault)).empty());
        EXPECT_EQ(log.find("keep"), std::string::npos) << log;
        EXPECT_TRUE(vault::pending_exports(env.vault, id).empty());
        EXPECT_EQ(vault::note_state(vault::read_session(env.vault, id).sidecar, std::string("the next note")), vault::NoteState::Own);
    }
}

TEST(VaultCommit, ConcurrentSavesOfOneSessionStayPaired) {
    vtest::VaultEnv env("concurrent");
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 15; ++i) {
                uint64_t g = rng() % 50;
                std::string label = std::to_string(g) + "-" + std::to_string(t) + "-" + std::to_string(i);
                auto r = vault::commands::vault_save("c", "note " + label, "{\"label\":\"" + label + "\"}", g);
                ASSERT_TRUE(r.ok) << vtest::msg(r);
                if (r.value.get<bool>()) ++written;
            }
        });
    }
    for (auto & th : threads) th.join();
    auto loaded = vault::commands::vault_load("c");
    const std::string sidecar = loaded.value["sidecar"];
    const auto doc = nlohmann::json::parse(sidecar);
    EXPECT_EQ(loaded.value["md"], "note " + doc["label"].get<std::string>());
    EXPECT_EQ(doc["rev"].get<int>(), written.load());
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "export").empty());
}

// A session's sidecar and another session's refine record share the hidden
// folder: the id "a.refine" would name the file "a.refine.json", which is
// the refine record of session "a". Such an id is no session's: saving,
// loading and deleting it are refused, and the record stays as it was.
TEST(VaultCommit, NoSessionIdNamesAnotherSessionsRefineRecord) {
    vtest::VaultEnv env("refine-clash");
    ASSERT_TRUE(vault::commands::vault_save("a", "A", R"({"id":"a"})", 1).ok);
    ASSERT_TRUE(vault::commands::vault_save_refine("a", R"({"results":"kept"})").ok);
    const fs::path record = env.vault / ".tavelle" / "a.refine.json";
    const std::string before = slurp(record);

    const auto saved = vault::commands::vault_save("a.refine", "other", R"({"id":"a.refine"})", 1);
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(vtest::msg(saved), vault::kInvalidId);
    const auto loaded = vault::commands::vault_load("a.refine");
    EXPECT_FALSE(loaded.ok) << loaded.value.dump();
    EXPECT_EQ(vtest::msg(loaded), vault::kInvalidId);
    for (const char * what : {"session", "recording"}) {
        const auto deleted = vault::commands::vault_delete("a.refine", what);
        EXPECT_FALSE(deleted.ok) << what << ": " << deleted.value.dump();
        EXPECT_EQ(vtest::msg(deleted), vault::kInvalidId) << what;
    }
    EXPECT_EQ(slurp(record), before);
    EXPECT_FALSE(present(env.vault / "a.refine.md"));
    EXPECT_TRUE(vtest::trashed_with(before).empty());
    // Ids that only hold the word elsewhere are sessions like any other.
    for (const char * id : {"a.refine-2", "refine", "a.refined", "a_refine"}) {
        EXPECT_EQ(vault::commands::vault_save(id, "n", std::string(R"({"id":")") + id + "\"}", 1).value, true) << id;
    }
}

// ---------------------------------------------------------------- crashes

vault::testing::CommitStep crash_at;
void crash_hook(vault::testing::CommitStep s) {
    if (s == crash_at) ::_exit(0);
}

// Commits a note in a process of its own, which ends normally: 0 when the
// commit wrote it.
int commit_in_child(const fs::path & v, const std::string & id, const std::string & note,
                    const std::string & sidecar = "{}", uint64_t generation = 1) {
    return in_child([&] {
        auto c = vault::commit_doc(v, id, note, sidecar, generation);
        ::_exit(c.kind == vault::CommitOutcome::Written ? 0 : 1);
    });
}

// Commits a note in a process of its own that dies at `step`: 0 when it
// died there.
int commit_dying_at(vault::testing::CommitStep step, const fs::path & v, const std::string & id,
                    const std::string & note, const std::string & sidecar = "{}", uint64_t generation = 2) {
    return in_child([&] {
        crash_at = step;
        vault::testing::set_commit_hook(crash_hook);
        vault::commit_doc(v, id, note, sidecar, generation);
        ::_exit(1);  // the hook did not fire
    });
}

// A crash at any step leaves the old pair or the new one, each with the
// mark of its own note; a note changed outside before the commit is either
// still in place (and still reads as changed) or kept in the Trash.
TEST(VaultCommit, CrashAtEveryStepRecoversOldOrNewPair) {
    using vault::testing::CommitStep;
    struct Variant {
        const char * name;
        bool had_old;
        bool changed;  // the note of revision 1 changed outside before the crashing commit
    } variants[] = {{"replacing revision 1", true, false}, {"first commit", false, false}, {"over a changed note", true, true}};
    for (const auto & variant : variants) {
        for (CommitStep step : vault::testing::kCommitSteps) {
            const int n = static_cast<int>(step);
            SCOPED_TRACE(std::string(variant.name) + ", step " + std::to_string(n));
            const fs::path V = vtest::fresh_dir("crash");
            const std::string id = "crash-" + std::to_string(n);
            const std::string typed = "typed outside before step " + std::to_string(n) + " of " + variant.name;
            // Revision 1 written by one process, which ends normally.
            if (variant.had_old) {
                ASSERT_EQ(commit_in_child(V, id, "note old", "{\"label\":\"old\"}", 100), 0);
            }
            if (variant.changed) spit(V / (id + ".md"), typed);
            // A second process dies at the step.
            ASSERT_EQ(commit_dying_at(step, V, id, "note new", "{\"label\":\"new\"}", 200), 0);
            // A fresh reader (this process never touched V) repairs.
            vault::Session s = vault::read_session(V, id);
            const bool committed = step >= CommitStep::SidecarPlaced;
            const bool kept = variant.changed && step >= CommitStep::NoteKept;
            if (committed) {
                ASSERT_TRUE(s.note && s.sidecar);
                EXPECT_EQ(*s.note, "note new");
                EXPECT_EQ(vtest::unmarked(*s.sidecar), "{\"label\":\"new\",\"rev\":" + std::string(variant.had_old ? "2" : "1") + "}");
            } else if (variant.had_old) {
                ASSERT_TRUE(s.sidecar);
                EXPECT_EQ(vtest::unmarked(*s.sidecar), "{\"label\":\"old\",\"rev\":1}");
                if (kept) {
                    EXPECT_FALSE(s.note);
                } else {
                    ASSERT_TRUE(s.note);
                    EXPECT_EQ(*s.note, variant.changed ? typed : "note old");
                }
            } else {
                EXPECT_FALSE(s.note);
                EXPECT_FALSE(s.sidecar);
            }
            // The mark is that of the pair's own note: a changed note left in place still reads as changed.
            if (s.sidecar) {
                const auto mark = vault::note_mark_of(*s.sidecar);
                ASSERT_TRUE(mark);
                EXPECT_EQ(mark->sha256, vault::note_digest(committed ? "note new" : "note old"));
                EXPECT_EQ(vault::note_state(s.sidecar, s.note), variant.changed && !kept ? vault::NoteState::Changed : vault::NoteState::Own);
            }
            EXPECT_EQ(vtest::trashed_with(typed).size(), kept ? 1u : 0u);
            EXPECT_TRUE(vtest::trashed_with("note old").empty());
            EXPECT_TRUE(vault::pending_exports(V, id).empty());
            // The next commit in this process sweeps the crashed run's
            // staging files, continues the revision count and keeps a
            // changed note that is still in place.
            auto next = vault::commit_doc(V, id, "note next", "{\"label\":\"next\"}", 300);
            ASSERT_EQ(next.kind, vault::CommitOutcome::Written);
            const uint64_t before = committed ? (variant.had_old ? 2 : 1) : (variant.had_old ? 1 : 0);
            EXPECT_EQ(next.rev, before + 1);
            EXPECT_TRUE(names_in(vault::staging_dir(V)).empty());
            EXPECT_EQ(vtest::slurp(V / (id + ".md")), "note next");
            EXPECT_EQ(vtest::trashed_with(typed).size(), variant.changed ? 1u : 0u);
        }
    }
}

// A commit stopped after its sidecar, and the note then changed by hand
// before the Ossler ran again: the reader keeps the changed file before it
// places the pending note; the note the commit replaced is placed over as is.
TEST(VaultCommit, ReaderKeepsANoteChangedAfterAnInterruptedCommit) {
    using vault::testing::CommitStep;
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "changed after the crash" : "left as it was");
        const fs::path V = vtest::fresh_dir("crash-then-edit");
        const std::string typed = std::string("typed after the crash, ") + (edited ? "edited" : "not edited");
        ASSERT_EQ(commit_in_child(V, "ce", "the old note"), 0);
        ASSERT_EQ(commit_dying_at(CommitStep::SidecarPlaced, V, "ce", "the new note"), 0);
        if (edited) spit(V / "ce.md", typed);
        vault::Session s = vault::read_session(V, "ce");
        ASSERT_TRUE(s.note);
        EXPECT_EQ(*s.note, "the new note");
        EXPECT_EQ(vtest::trashed_with(typed).size(), edited ? 1u : 0u);
        EXPECT_TRUE(vtest::trashed_with("the old note").empty());
    }
}

// Another program saving the note while the vault places a pending note:
// by a rename over it (an editor's safe save, a sync client) or into the
// file as it lies, at the points of the placing given.
namespace outside_save {
fs::path note;
bool by_rename = true;
std::map<vault::testing::PlaceStep, std::string> at;  // each lands once
std::optional<std::string> after_others_removed;      // lands once, in a commit
void save(const std::string & text) {
    if (!by_rename) return spit(note, text);
    spit(note.parent_path() / ".editor.tmp", text);
    fs::rename(note.parent_path() / ".editor.tmp", note);
}
void place_hook(vault::testing::PlaceStep s) {
    if (auto it = at.find(s); it != at.end()) {
        const std::string text = it->second;
        at.erase(it);
        save(text);
    }
}
void commit_hook(vault::testing::CommitStep s) {
    if (s != vault::testing::CommitStep::OthersRemoved || !after_others_removed) return;
    const std::string text = *after_others_removed;
    after_others_removed.reset();
    save(text);
}

// Revision 1 of note `id` is in place, and its revision 2 is about to go in:
// left pending by a commit stopped after its sidecar, for a reader to place,
// or else written by the commit this process makes next. The other program
// saves `first` before the vault puts back what it found there, and
// `second` while it does; the hooks that save them are set.
void race_the_put_back(const fs::path & v, const std::string & id, bool reader, const std::string & first,
                       const std::string & second) {
    using vault::testing::PlaceStep;
    ASSERT_EQ(commit_in_child(v, id, "the old note"), 0);
    note = v / (id + ".md");
    by_rename = true;
    at = {{PlaceStep::NoteSwapped, second}};
    if (reader) {
        ASSERT_EQ(commit_dying_at(vault::testing::CommitStep::SidecarPlaced, v, id, "the new note"), 0);
        at[PlaceStep::NoteChecked] = first;
    } else {
        after_others_removed = first;
        vault::testing::set_commit_hook(commit_hook);
    }
    vault::testing::set_place_hook(place_hook);
}

// Takes the hooks off again; both saves of the other program were made.
void end_the_race() {
    vault::testing::set_place_hook(nullptr);
    vault::testing::set_commit_hook(nullptr);
    ASSERT_TRUE(at.empty()) << "the hooks fired";
    ASSERT_FALSE(after_others_removed);
}
}  // namespace outside_save

// A commit stopped after its sidecar leaves its note pending. A note saved
// after the reader looked at the note file and before the pending note
// takes its place is kept, and never written over.
TEST(VaultCommit, ReaderKeepsANoteSavedWhileItPlacesThePendingNote) {
    using vault::testing::CommitStep;
    using vault::testing::PlaceStep;
    const struct {
        const char * what;
        bool had_old;    // a committed note lay there before the stopped commit
        bool by_rename;  // else written into the file as it lies
    } kinds[] = {
        {"saved by a rename over the note", true, true},
        {"written into the note file", true, false},
        {"a note where there was none", false, true},
    };
    for (const auto & kind : kinds) {
        SCOPED_TRACE(kind.what);
        const fs::path V = vtest::fresh_dir("place-race");
        if (kind.had_old) {
            ASSERT_EQ(commit_in_child(V, "pr", "the old note"), 0);
        }
        ASSERT_EQ(commit_dying_at(CommitStep::SidecarPlaced, V, "pr", "the new note"), 0);
        const std::string typed = std::string("typed while the note was placed, ") + kind.what + " in " + V.string();
        outside_save::note = V / "pr.md";
        outside_save::by_rename = kind.by_rename;
        outside_save::at = {{PlaceStep::NoteChecked, typed}};
        vault::testing::set_place_hook(outside_save::place_hook);
        testing::internal::CaptureStderr();
        vault::Session s = vault::read_session(V, "pr");
        testing::internal::GetCapturedStderr();
        vault::testing::set_place_hook(nullptr);
        ASSERT_TRUE(outside_save::at.empty()) << "the hook fired";
        ASSERT_TRUE(s.note);
        EXPECT_EQ(*s.note, "the new note");
        EXPECT_EQ(slurp(V / "pr.md"), "the new note");
        EXPECT_EQ(vtest::trashed_with(typed).size(), 1u) << "the note saved meanwhile is kept";
        EXPECT_TRUE(vtest::trashed_with("the old note").empty());
        EXPECT_TRUE(vault::pending_exports(V, "pr").empty());
    }
}

// While the vault puts back a note another program wrote (to keep it
// before its own note goes in), the program saves once more: that second
// text is kept as well, by a commit and by a reader alike.
TEST(VaultCommit, ASecondSaveWhileANoteIsPutBackIsKept) {
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader placing a pending note" : "a commit placing its note");
        const fs::path V = vtest::fresh_dir("put-back-race");
        const std::string first = "typed first in " + V.string();
        const std::string second = "typed again in " + V.string();
        ASSERT_NO_FATAL_FAILURE(outside_save::race_the_put_back(V, "pb", reader, first, second));
        testing::internal::CaptureStderr();
        std::optional<std::string> placed;
        if (reader) {
            placed = vault::read_session(V, "pb").note;
        } else {
            auto c = vault::commit_doc(V, "pb", "the new note", "{}", 2);
            EXPECT_EQ(c.kind, vault::CommitOutcome::Written) << c.message;
        }
        testing::internal::GetCapturedStderr();
        ASSERT_NO_FATAL_FAILURE(outside_save::end_the_race());
        if (reader) {
            EXPECT_EQ(placed, "the new note");
        }
        EXPECT_EQ(slurp(V / "pb.md"), "the new note");
        EXPECT_EQ(vtest::trashed_with(first).size(), 1u);
        EXPECT_EQ(vtest::trashed_with(second).size(), 1u) << "the second save is kept too";
        EXPECT_TRUE(vault::pending_exports(V, "pb").empty());
        EXPECT_TRUE(names_in(vault::staging_dir(V)).empty());
    }
}

// As above, where neither the Trash nor .tavelle/kept takes a file: the
// program's second save is what its note file holds afterwards (it replaced
// the first itself), never dropped with the staging folder.
TEST(VaultCommit, ASecondSaveThatCannotBeKeptStaysTheNote) {
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader placing a pending note" : "a commit placing its note");
        const fs::path V = vtest::fresh_dir("put-back-no-keep");
        const std::string first = "typed first in " + V.string();
        const std::string second = "typed again in " + V.string();
        ASSERT_NO_FATAL_FAILURE(outside_save::race_the_put_back(V, "pk", reader, first, second));
        spit(vault::kept_dir(V), "a file where the folder would be");
        vtest::NoTrash no_trash;
        testing::internal::CaptureStderr();
        if (reader) {
            vault::read_session(V, "pk");
        } else {
            auto c = vault::commit_doc(V, "pk", "the new note", "{}", 2);
            EXPECT_EQ(c.kind, vault::CommitOutcome::NotePending) << c.message;
        }
        testing::internal::GetCapturedStderr();
        ASSERT_NO_FATAL_FAILURE(outside_save::end_the_race());
        EXPECT_EQ(slurp(V / "pk.md"), second);
        EXPECT_EQ(vault::pending_exports(V, "pk").size(), 1u) << "the vault's note waits";
    }
}

// A program that saves the note again each time the vault has put its own
// save back (a sync client catching up, an editor saving on every change):
// however many rounds the placing takes, no save of that program is written
// over, by a commit and by a reader alike.
namespace save_every_swap {
fs::path note;
std::vector<std::string> texts;  // saved one at each exchange, in order
size_t next = 0;
std::optional<std::string> at_check;  // saved once when a reader has looked at the note
void save(const std::string & text) {
    spit(note.parent_path() / ".editor.tmp", text);
    fs::rename(note.parent_path() / ".editor.tmp", note);
}
void place_hook(vault::testing::PlaceStep s) {
    if (s == vault::testing::PlaceStep::NoteChecked && at_check) {
        const std::string text = *at_check;
        at_check.reset();
        return save(text);
    }
    if (s != vault::testing::PlaceStep::NoteSwapped || next >= texts.size()) return;
    save(texts[next++]);
}
}  // namespace save_every_swap

TEST(VaultCommit, ANoteSavedAgainAtEveryRoundOfThePlacingIsNeverWrittenOver) {
    using vault::testing::CommitStep;
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader placing a pending note" : "a commit placing its note");
        const fs::path V = vtest::fresh_dir("save-every-swap");
        const std::string first = "typed first in " + V.string();
        ASSERT_EQ(commit_in_child(V, "sw", "the old note"), 0);
        outside_save::note = V / "sw.md";
        outside_save::by_rename = true;
        outside_save::at.clear();
        save_every_swap::note = V / "sw.md";
        save_every_swap::next = 0;
        save_every_swap::texts.clear();
        for (int n = 1; n <= 6; ++n) save_every_swap::texts.push_back("saved again (" + std::to_string(n) + ") in " + V.string());
        if (reader) {
            ASSERT_EQ(commit_dying_at(CommitStep::SidecarPlaced, V, "sw", "the new note"), 0);
            save_every_swap::at_check = first;
        } else {
            outside_save::after_others_removed = first;
            vault::testing::set_commit_hook(outside_save::commit_hook);
        }
        vault::testing::set_place_hook(save_every_swap::place_hook);
        testing::internal::CaptureStderr();
        std::optional<std::string> read;
        if (reader) {
            read = vault::read_session(V, "sw").note;
        } else {
            vault::commit_doc(V, "sw", "the new note", "{}", 2);
        }
        testing::internal::GetCapturedStderr();
        vault::testing::set_place_hook(nullptr);
        vault::testing::set_commit_hook(nullptr);
        ASSERT_GE(save_every_swap::next, 3u) << "the program saved at several rounds";
        std::vector<std::string> saves{first};
        saves.insert(saves.end(), save_every_swap::texts.begin(), save_every_swap::texts.begin() + save_every_swap::next);
        const std::string now = slurp(V / "sw.md");
        for (const auto & text : saves) {
            EXPECT_TRUE(now == text || vtest::trashed_with(text).size() == 1u) << "lost: " << text;
        }
        // The reader answers the note file as it lies, to be taken in as changed.
        if (reader) {
            EXPECT_EQ(read, now);
        }
        // What did not go in yet goes in at the next read, the last save kept.
        EXPECT_EQ(vault::read_session(V, "sw").note, "the new note");
        for (const auto & text : saves) EXPECT_EQ(vtest::trashed_with(text).size(), 1u) << "kept once: " << text;
        EXPECT_TRUE(vault::pending_exports(V, "sw").empty());
    }
}

TEST(VaultCommit, StagingLeftoversAreSweptOncePerProcess) {
    const fs::path V = vtest::fresh_dir("sweep");
    const fs::path tmp = V / ".tavelle" / "tmp";
    vtest::spit(tmp / "old.1.0.md", "left by a crash");
    ASSERT_EQ(in_child([&] {
                  auto first = vault::commit_doc(V, "a", "n", "{}", std::nullopt);
                  if (present(tmp / "old.1.0.md")) ::_exit(1);
                  vtest::spit(tmp / "later.9.9.md", "written after the sweep");
                  auto second = vault::commit_doc(V, "a", "n", "{}", std::nullopt);
                  if (!present(tmp / "later.9.9.md")) ::_exit(2);
                  ::_exit(first.kind == vault::CommitOutcome::Written && second.kind == vault::CommitOutcome::Written
                              ? 0
                              : 4);
              }),
              0);
}

}  // namespace
