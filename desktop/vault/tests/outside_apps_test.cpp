// The vault folder is open in other note apps at the same time: vault
// editors, text editors, sync clients. Each case below writes the session's
// files the way such an app does, then uses the session as the Ossler does
// next (load, list, search, delete the recordings, save from the page) and
// checks that nothing the app wrote is lost or changed where the Ossler did
// not mean to change it, and that the Ossler's own fields stay readable.
#include <gtest/gtest.h>

#include <functional>

#include "platform/base64.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/commit.h"
#include "vault/delete.h"
#include "vault/listing.h"
#include "vault/note_mark.h"
#include "vault/search.h"

namespace {

namespace fs = std::filesystem;
using vtest::present;
using vtest::slurp;
using vtest::spit;

const std::string kBom = "\xEF\xBB\xBF";

vtest::ojson recorded(const std::string & id) {
    auto doc = vtest::session_doc(id, "Weekly sync", "2024-05-01T09:00:00.000Z");
    vtest::add_section(doc, "s0", "Opening", {{"you", "Welcome everyone", 1.0, "mic"}});
    doc["audio"] = vtest::ojson::array({"s0"});
    doc["audioFormat"] = "wav";
    return doc;
}

void store(const std::string & id) {
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    testing::internal::CaptureStderr();
    const auto r = vault::commands::vault_save_audio(id, "s0", platform::base64_encode(vtest::wav_of("audio")), 100);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.value, "wav");
    vtest::save_doc(recorded(id), 100);
}

std::string replaced(std::string t, const std::string & from, const std::string & to) {
    for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) t.replace(at, from.size(), to);
    return t;
}

std::string with_bom(std::string t) {
    t.insert(0, kBom);
    return t;
}

// The lines of a text that hold something, as they are (line ends included
// but for the line feed), in order.
std::vector<std::string> written_lines(const std::string & text, const std::string & drop_prefix) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t lf = text.find('\n', from);
        if (lf == std::string::npos) lf = text.size();
        const std::string line = text.substr(from, lf - from);
        if (line.find_first_not_of(" \t\r") != std::string::npos && (drop_prefix.empty() || line.rfind(drop_prefix, 0) != 0)) out.push_back(line);
        from = lf + 1;
    }
    return out;
}

struct Kind {
    const char * what;
    // Writes the session's files as the app does.
    std::function<void(const fs::path & note, const fs::path & sidecar)> write;
    const char * note_state;  // what vault_load tells of the note, nullptr for the Ossler's own
};

TEST(VaultOutsideApps, WhatNoteAppsWriteIsKeptAndTheSessionStaysReadable) {
    vault::del::testing::set_clock([] { return uint64_t{1714554000000}; });
    vtest::VaultEnv env("outside-apps");
    const Kind kinds[] = {
        {"line ends written as CRLF", [](auto & n, auto &) { spit(n, replaced(slurp(n), "\n", "\r\n")); }, "changed"},
        {"a byte-order mark before the note", [](auto & n, auto &) { spit(n, with_bom(slurp(n))); }, "changed"},
        {"the last line feed taken away", [](auto & n, auto &) { auto t = slurp(n); t.pop_back(); spit(n, t); }, "changed"},
        {"a line typed, saved by a rename over the note",
         [](auto & n, auto &) {
             spit(n.parent_path() / ".note.tmp", replaced(slurp(n), "Welcome everyone\n", "Welcome everyone\nSee [[Budget]] and ![[chart.png]]\n"));
             fs::rename(n.parent_path() / ".note.tmp", n);
         },
         "changed"},
        {"a property added to the front matter",
         [](auto & n, auto &) { spit(n, replaced(slurp(n), "phase: done\n", "phase: done\ntags: [work]  # added in the editor\n")); }, "changed"},
        {"the sidecar saved with a byte-order mark", [](auto &, auto & s) { spit(s, with_bom(slurp(s))); }, nullptr},
        {"the sidecar saved with CRLF and indents", [](auto &, auto & s) { spit(s, replaced(slurp(s), ",\"", ",\r\n\t\"")); }, nullptr},
    };
    int n = 0;
    for (const auto & kind : kinds) {
        SCOPED_TRACE(kind.what);
        const std::string id = std::string("apps-") + char('a' + n++);
        store(id);
        const fs::path note = env.vault / (id + ".md");
        const fs::path sidecar = env.vault / ".tavelle" / (id + ".json");
        kind.write(note, sidecar);
        const std::string outside = slurp(note);

        // Loading gives the note file byte for byte and a sidecar the page can read.
        const auto loaded = vault::commands::vault_load(id);
        ASSERT_TRUE(loaded.ok) << vtest::msg(loaded);
        EXPECT_EQ(loaded.value["md"], outside);
        if (kind.note_state) EXPECT_EQ(loaded.value.value("noteState", ""), kind.note_state);
        else EXPECT_FALSE(loaded.value.contains("noteState")) << loaded.value.dump();
        ASSERT_TRUE(loaded.value["sidecar"].is_string());
        // JSON text has no byte-order mark; the page's JSON reader refuses one.
        EXPECT_NE(loaded.value["sidecar"].get<std::string>().rfind(kBom, 0), 0u);
        const auto doc = nlohmann::json::parse(loaded.value["sidecar"].get<std::string>(), nullptr, false, false);
        ASSERT_TRUE(doc.is_object()) << loaded.value["sidecar"];
        EXPECT_EQ(doc["audio"], nlohmann::json::array({"s0"}));

        // Listed once, found by its words.
        const auto page = vault::vault_page(std::nullopt, std::nullopt, 100);
        ASSERT_TRUE(page.ok());
        std::vector<std::string> rows;
        for (const auto & r : page.value().items)
            if (r.id.rfind(id, 0) == 0) rows.push_back(r.id);
        EXPECT_EQ(rows, std::vector<std::string>{id});
        const auto hits = vault::search({env.vault}, "Welcome " + id, 10);
        ASSERT_TRUE(hits.ok());
        ASSERT_EQ(hits.value().size(), 1u);
        EXPECT_EQ(hits.value()[0].id, id);

        // Deleting the recordings takes out the embed line and nothing else
        // the app wrote; the sidecar no longer names the recording.
        const auto deleted = vault::commands::vault_delete(id, "recording");
        ASSERT_TRUE(deleted.ok) << vtest::msg(deleted);
        EXPECT_FALSE(present(env.vault / (id + ".audio")));
        const std::string after = slurp(note);
        EXPECT_EQ(written_lines(after, ""), written_lines(outside, "![[" + id + ".audio/")) << after;
        const auto rewritten = nlohmann::json::parse(slurp(sidecar), nullptr, false, false);
        ASSERT_TRUE(rewritten.is_object()) << slurp(sidecar);
        EXPECT_FALSE(rewritten.contains("audio"));
        EXPECT_EQ(rewritten["rev"], 2);

        // The page saves its own rendering: a note the app changed is kept
        // first, byte for byte.
        auto page_doc = recorded(id);
        page_doc.erase("audio");
        page_doc.erase("audioFormat");
        testing::internal::CaptureStderr();
        const auto saved = vault::commands::vault_save(id, vtest::note_of(page_doc), vtest::dump(page_doc), 1714554000500);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(saved.value, true) << vtest::msg(saved);
        EXPECT_EQ(slurp(note), vtest::note_of(page_doc));
        EXPECT_EQ(vtest::trashed_with(after).size(), kind.note_state ? 1u : 0u);
    }
    vault::del::testing::set_clock(nullptr);
}

// A sidecar another program left as no JSON object (a merge that stopped at
// a conflict, a hand edit with a slip, another encoding) reads as no record:
// the page opens the session from its note and saves that. The text it
// replaces is the only copy of the session's record, so it is kept first.
TEST(VaultOutsideApps, ASidecarThatIsNoLongerJsonIsKeptBeforeASaveReplacesIt) {
    vtest::VaultEnv env("outside-sidecar");
    const struct {
        const char * what;
        std::function<std::string(const std::string &)> damage;
    } kinds[] = {
        {"merge conflict markers",
         [](const std::string & s) { return "<<<<<<< HEAD\n" + s + "\n=======\n" + replaced(s, "Weekly", "Daily") + "\n>>>>>>> other\n"; }},
        {"a comma too many after a hand edit", [](const std::string & s) { return replaced(s, "\"phase\"", ",\"phase\""); }},
        {"saved as UTF-16", [](const std::string & s) {
             std::string out = "\xFF\xFE";
             for (char c : s) out += std::string{c, '\0'};
             return out;
         }},
    };
    int n = 0;
    for (const auto & kind : kinds) {
        SCOPED_TRACE(kind.what);
        const std::string id = std::string("damaged-") + char('a' + n++);
        store(id);
        const fs::path sidecar = env.vault / ".tavelle" / (id + ".json");
        const std::string damaged = kind.damage(slurp(sidecar));
        spit(sidecar, damaged);

        auto page_doc = vtest::session_doc(id, "Weekly sync", "2024-05-01T09:00:00.000Z");
        testing::internal::CaptureStderr();
        const auto saved = vault::commands::vault_save(id, vtest::note_of(page_doc), vtest::dump(page_doc), 200);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(saved.value, true) << vtest::msg(saved);
        std::string committed = vtest::dump(page_doc);
        committed.replace(committed.size() - 1, 1, ",\"rev\":1}");
        EXPECT_EQ(vtest::unmarked(slurp(sidecar)), committed);
        std::vector<std::string> kept;
        for (const auto & name : vtest::names_in(env.vault / ".tavelle" / "kept"))
            if (name.rfind(id + ".", 0) == 0 && name.ends_with(".json") && slurp(env.vault / ".tavelle" / "kept" / name) == damaged)
                kept.push_back(name);
        EXPECT_EQ(kept.size(), 1u) << testing::PrintToString(vtest::names_in(env.vault / ".tavelle" / "kept"));
        // The record the vault wrote itself is replaced as before, without a copy.
        ASSERT_EQ(vault::commands::vault_save(id, vtest::note_of(page_doc), vtest::dump(page_doc), 201).value, true);
        size_t copies = 0;
        for (const auto & name : vtest::names_in(env.vault / ".tavelle" / "kept")) copies += name.rfind(id + ".", 0) == 0 && name.ends_with(".json");
        EXPECT_EQ(copies, 1u);
    }
}

// Files other apps leave beside a session: a sync client's conflicted
// copies, an attachment, a note of the user's own. None of them lists as a
// session, and deleting the session takes none of them.
TEST(VaultOutsideApps, FilesBesideASessionAreNeitherListedNorDeletedWithIt) {
    vtest::VaultEnv env("outside-beside");
    store("beside");
    const fs::path V = env.vault;
    const std::string note = slurp(V / "beside.md");
    const std::string sidecar = slurp(V / ".tavelle" / "beside.json");
    const std::pair<fs::path, std::string> strays[] = {
        {V / "beside (conflicted copy 2024-05-01).md", note + "their line\n"},
        {V / ".tavelle" / "beside (conflicted copy 2024-05-01).json", sidecar},
        {V / "beside.png", "an attachment"},
        {V / "Shopping.md", "# Shopping\n\n- milk\n"},
        {V / "Inbox" / "beside.md", note},
    };
    for (const auto & [path, bytes] : strays) {
        fs::create_directories(path.parent_path());
        spit(path, bytes);
    }

    const auto page = vault::vault_page(std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page.value().items.size(), 1u);
    EXPECT_EQ(page.value().items[0].id, "beside");

    vault::del::testing::set_clock([] { return uint64_t{1714554000000}; });
    const auto deleted = vault::commands::vault_delete("beside", "session");
    vault::del::testing::set_clock(nullptr);
    ASSERT_TRUE(deleted.ok) << vtest::msg(deleted);
    EXPECT_FALSE(present(V / "beside.md"));
    EXPECT_FALSE(present(V / ".tavelle" / "beside.json"));
    for (const auto & [path, bytes] : strays) EXPECT_EQ(slurp(path), bytes) << path;
}

// A sync client or git brings the session's note and sidecar as another
// device (or an older checkout) left them, while this page still holds the
// session as the Ossler here last saved it. The page's next save writes its
// own copy, but the pair it replaces is the other device's work: both files
// are kept first.
TEST(VaultOutsideApps, APairReplacedByASyncIsKeptBeforeThePageSavesOverIt) {
    vtest::VaultEnv env("outside-pair");
    // A pair as the Ossler on another device commits it.
    const auto pair_of = [](const vtest::ojson & doc, uint64_t rev) {
        const std::string note = vtest::note_of(doc);
        std::string sidecar = vtest::dump(doc);
        sidecar.pop_back();
        sidecar.append(",").append(vault::note_mark_member({rev, vault::note_digest(note), std::nullopt}));
        sidecar.append(",\"rev\":").append(std::to_string(rev)).append("}");
        return std::make_pair(note, sidecar);
    };
    const struct {
        const char * what;
        int saves_here;    // commits of this process before the sync
        uint64_t rev;      // the revision the synced pair carries
        bool older;        // the pair is the first one this process saved (a checkout of it)
        bool loaded;       // the page loaded the pair before it saved: its save starts from it
    } kinds[] = {
        {"another device's next revision", 1, 2, false, false},
        {"another device's revision of the same number", 1, 1, false, false},
        {"an older revision checked out again", 2, 1, true, false},
        {"a pair the page loaded before it saved", 1, 2, false, true},
    };
    int n = 0;
    for (const auto & kind : kinds) {
        SCOPED_TRACE(kind.what);
        const std::string id = std::string("synced-") + char('a' + n++);
        const fs::path note = env.vault / (id + ".md"), sidecar = env.vault / ".tavelle" / (id + ".json");
        auto here = vtest::session_doc(id, "Weekly sync", "2024-05-01T09:00:00.000Z");
        vtest::add_section(here, "s0", "Opening", {{"you", "Welcome everyone", 1.0, "mic"}});
        std::pair<std::string, std::string> first;
        for (int i = 0; i < kind.saves_here; ++i) {
            here["sections"][0]["entries"][0]["text"] = std::string(i == 0 ? "Welcome everyone" : "Welcome all");
            vtest::save_doc(here, 10 + i);
            if (i == 0) first = {slurp(note), slurp(sidecar)};
        }
        std::pair<std::string, std::string> synced = first;
        if (!kind.older) {
            auto there = here;
            there["title"] = "Weekly sync (edited on the laptop)";
            vtest::add_section(there, "s1", "Plans", {{"you", "Ship on Friday", 70.0, "mic"}});
            synced = pair_of(there, kind.rev);
        }
        spit(note, synced.first);
        spit(sidecar, synced.second);

        if (kind.loaded) {
            ASSERT_EQ(vault::commands::vault_load(id).value["sidecar"], synced.second);
        }
        here["sections"][0]["entries"][0]["text"] = "Welcome, everyone";
        testing::internal::CaptureStderr();
        const auto saved = vault::commands::vault_save(id, vtest::note_of(here), vtest::dump(here), 100);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(saved.value, true) << vtest::msg(saved);
        EXPECT_EQ(slurp(note), vtest::note_of(here));
        const size_t copies = kind.loaded ? 0 : 1;
        EXPECT_EQ(vtest::trashed_with(synced.first).size(), copies);
        size_t kept = 0;
        for (const auto & name : vtest::names_in(env.vault / ".tavelle" / "kept"))
            kept += slurp(env.vault / ".tavelle" / "kept" / name) == synced.second;
        EXPECT_EQ(kept, copies);

        // The page's own pair is written over as always, without a copy.
        const std::string own = slurp(note);
        ASSERT_EQ(vault::commands::vault_save(id, vtest::note_of(here) + "\n", vtest::dump(here), 101).value, true);
        EXPECT_TRUE(vtest::trashed_with(own).empty());
    }
}

// A sync client brings the sidecar while a save from the page runs, after
// the save read the sidecar it replaces and before its own goes in: the
// brought record is kept like one brought before the save, whichever step
// the save was at, and whether or not a sidecar was there before.
namespace sidecar_during_commit {
vault::testing::CommitStep at;
fs::path sidecar;
std::string text;
bool by_rename = true;
bool done = false;
void hook(vault::testing::CommitStep s) {
    if (s != at || done) return;
    done = true;
    if (!by_rename) return spit(sidecar, text);
    spit(sidecar.parent_path() / ".sync.tmp", text);
    fs::rename(sidecar.parent_path() / ".sync.tmp", sidecar);
}
}  // namespace sidecar_during_commit

TEST(VaultOutsideApps, ASidecarBroughtWhileTheSaveRunsIsKept) {
    using vault::testing::CommitStep;
    namespace race = sidecar_during_commit;
    vtest::VaultEnv env("outside-sidecar-race");
    const CommitStep steps[] = {CommitStep::SidecarRead, CommitStep::SidecarStaged, CommitStep::ExportFolder,
                                CommitStep::NoteExported, CommitStep::NoteKept};
    const struct {
        const char * what;
        bool saved_before;  // the page saved the session once before
        bool by_rename;     // else written into the file as it lies
    } kinds[] = {
        {"a sidecar replaced by a rename", true, true},
        {"a sidecar written in place", true, false},
        {"a sidecar where there was none", false, true},
    };
    int n = 0;
    for (const auto & kind : kinds) {
        for (const CommitStep step : steps) {
            SCOPED_TRACE(std::string(kind.what) + ", step " + std::to_string(static_cast<int>(step)));
            const std::string id = "brought-" + std::to_string(n++);
            const fs::path sidecar = env.vault / ".tavelle" / (id + ".json");
            auto doc = vtest::session_doc(id, "Weekly sync", "2024-05-01T09:00:00.000Z");
            if (kind.saved_before) vtest::save_doc(doc, 10);
            race::at = step;
            race::sidecar = sidecar;
            race::text = "{\"id\":\"" + id + "\",\"title\":\"Weekly sync (edited on the laptop)\",\"rev\":7}";
            race::by_rename = kind.by_rename;
            race::done = false;
            doc["title"] = "Weekly sync, saved here";
            vault::testing::set_commit_hook(race::hook);
            testing::internal::CaptureStderr();
            const auto saved = vault::commands::vault_save(id, vtest::note_of(doc), vtest::dump(doc), 100);
            testing::internal::GetCapturedStderr();
            vault::testing::set_commit_hook(nullptr);
            ASSERT_TRUE(race::done);
            ASSERT_EQ(saved.value, true) << vtest::msg(saved);
            EXPECT_EQ(nlohmann::json::parse(slurp(sidecar))["title"], "Weekly sync, saved here");
            size_t kept = 0;
            for (const auto & name : vtest::names_in(env.vault / ".tavelle" / "kept"))
                kept += name.rfind(id + ".", 0) == 0 && slurp(env.vault / ".tavelle" / "kept" / name) == race::text;
            EXPECT_EQ(kept, 1u) << "the brought record is kept";
            EXPECT_TRUE(vtest::names_in(env.vault / ".tavelle" / "tmp").empty());
        }
    }
}

}  // namespace
