/*
 * Tests how stored sessions become list rows, how the list is paged and filtered, and how sessions
 * whose file names and document ids differ still open and save. Most tests write sidecars under
 * .tavelle in a temporary vault, call vault_page through the page helper and compare ids, titles
 * and totals. Tests of renamed or mismatched sessions go on to vault_load and vault_save, feeding
 * the id that a load returns into the next save as the interface would. Row fields and summary
 * gists are checked without a disk by calling row_of and gist_of on literal documents.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "vault/commands.h"
#include "vault/listing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtest::spit;

// Keeps the order of the page, so comparing the result with a list also checks the sorting. Tests
// that care only about membership sort it first.
std::vector<std::string> ids_of(const nlohmann::ordered_json & page) {
    std::vector<std::string> out;
    for (const auto & it : page["items"]) out.push_back(it["id"]);
    return out;
}

// The views passed on point into q and after, which are by-value parameters and so outlive the
// call. A refused call is recorded by EXPECT_TRUE but does not stop the test, so tests that expect
// a refusal call vault_page directly and look at its message.
nlohmann::ordered_json page(std::optional<std::string> q, std::optional<std::string> after,
                            std::optional<uint64_t> limit) {
    auto r = vault::commands::vault_page(q ? std::optional<std::string_view>(*q) : std::nullopt,
                                         after ? std::optional<std::string_view>(*after) : std::nullopt, limit);
    EXPECT_TRUE(r.ok) << vtest::msg(r);
    return r.value;
}

TEST(VaultListing, FixtureVaultPagesNewestFirst) {
    vtest::VaultEnv env("listing");
    const auto fixture = vtest::write_fixture_vault();
    // The numbers below rest on these twelve sessions: the totals, the page count and the
    // positions 8 to 10. This stops the test before it indexes a list of another length. The
    // fixture is returned newest first, which makes its ids the expected order.
    ASSERT_EQ(fixture.size(), 12u);
    std::vector<std::string> expected;
    for (const auto & f : fixture) expected.push_back(f.id);

    // All in one page by default.
    auto all = page(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(ids_of(all), expected);
    EXPECT_EQ(all["total"], 12);
    EXPECT_TRUE(all["next"].is_null());

    // Pages of five follow each other without gaps or repeats.
    std::vector<std::string> walked;
    // An unset cursor asks for the first page. Each answer's next is handed back unchanged, so the
    // loop also proves that a cursor the list issues is one it accepts.
    std::optional<std::string> cursor;
    int pages = 0;
    do {
        auto p = page(std::nullopt, cursor, 5);
        EXPECT_EQ(p["total"], 12);
        for (auto & id : ids_of(p)) walked.push_back(id);
        // A null next marks the last page and ends the loop. The bound of ten pages only keeps a
        // cursor that never advances from looping forever.
        cursor = p["next"].is_null() ? std::nullopt : std::optional<std::string>(p["next"].get<std::string>());
        ++pages;
    } while (cursor && pages < 10);
    // Twelve rows in pages of five come as 5, 5 and 2, so the third page must carry a null next
    // and no empty fourth page may follow.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(walked, expected);

    // Three sessions with one meeting time are ordered by id, and the
    // second's cursor resumes at exactly the third.
    const std::string at = "2024-05-02T10:00:00.000Z";
    // Times run newest first, but ids within one time run upward: alpha, budget, roadmap. The
    // cursor needs both parts, because the time alone could not tell which of the three rows was
    // the last one shown.
    EXPECT_EQ(expected[8], "2024-05-02-alpha-sync-0000");
    EXPECT_EQ(expected[9], "2024-05-02-budget-planning-e5f6");
    EXPECT_EQ(expected[10], "2024-05-02-roadmap-review-c3d4");
    auto third = page(std::nullopt, at + "\x1f" + expected[9], 1);
    EXPECT_EQ(ids_of(third), std::vector<std::string>{expected[10]});
    // A cursor is the row's time, the character 0x1F and the row's id, taken from the last row of
    // the page. One older session still follows this row, so next is not null.
    EXPECT_EQ(third["next"], "2024-05-02T10:00:00.000Z\x1f" + expected[10]);

    // A cursor whose session was deleted still resumes in order.
    auto gone = page(std::nullopt, at + "\x1f" "2024-05-02-beta-zzzz", 2);
    // The deleted id falls between alpha and budget, since "be" sorts before "bu". Resuming is
    // therefore a comparison with the cursor's time and id, not a search for the row it names; a
    // search would find nothing here.
    EXPECT_EQ(ids_of(gone), (std::vector<std::string>{expected[9], expected[10]}));
    // Guards the premise of the check above: if the fixture's ids changed so that this no longer
    // held, the expected rows would be wrong for another reason.
    EXPECT_LT(std::string("2024-05-02-beta-zzzz"), expected[9]);
    // An empty time part sorts before every time: nothing follows.
    auto empty_time = page(std::nullopt, std::string("\x1f") + "x", 3);
    // The total stays 12 although no row is returned, because it counts the rows passing the
    // filter and takes no account of the cursor.
    EXPECT_TRUE(empty_time["items"].empty());
    EXPECT_EQ(empty_time["total"], 12);
    EXPECT_TRUE(empty_time["next"].is_null());
    // An empty cursor is the first page.
    EXPECT_EQ(ids_of(page(std::nullopt, std::string(), 2)).front(), expected[0]);
}

TEST(VaultListing, RowsOfTheFixture) {
    vtest::VaultEnv env("listing-rows");
    vtest::write_fixture_vault();
    auto all = page(std::nullopt, std::nullopt, std::nullopt);
    // The values stay ordered_json because plain json sorts its keys, and the exact dump compared
    // below would then no longer show the order in which the row was written.
    std::map<std::string, nlohmann::ordered_json> by_id;
    for (const auto & it : all["items"]) by_id[it["id"]] = it;
    // The two sessions differ in how the title comes out: one shows the fallback "Meeting", the
    // other keeps an empty title. The filter test relies on this, as a search for "meeting" finds
    // only the first.
    EXPECT_EQ(by_id["2024-05-06-meeting-m3n4"]["title"], "Meeting");
    EXPECT_EQ(by_id["2024-05-07-meeting-o5p6"]["title"], "");
    const auto & late = by_id["2024-05-09-meeting-q7r8"];
    // A row can lack a creation time and still have a meeting time, so the two fields must not be
    // assumed to be equal or both present.
    EXPECT_EQ(late["createdAt"], "");
    EXPECT_EQ(late["meetingAt"], "2024-05-09T12:00:00.000Z");
    // Keys in their documented order, optional ones left out.
    EXPECT_EQ(by_id["2024-05-01-daily-standup-a1b2"].dump(),
              R"({"id":"2024-05-01-daily-standup-a1b2","title":"Daily Standup","createdAt":"2024-05-01T09:00:00.000Z",)"
              R"("updatedAt":"2024-05-01T09:15:00.000Z","meetingAt":"2024-05-01T09:00:00.000Z","phase":"done",)"
              R"("elapsed":125.0,"sectionTitles":["Topics"],"people":[{"name":"Anna"}]})");
}

TEST(VaultListing, FilterByTitleWords) {
    vtest::VaultEnv env("listing-filter");
    vtest::write_fixture_vault();
    // Every word of the query must occur in the title, in any order, in any case and at any place
    // within a word: "ning" finds "Planning", and "plan  roadmap" with two blanks is still two
    // words. Ids are not searched, or "meeting" would also find the untitled session
    // 2024-05-07-meeting-o5p6. Matches keep the newest-first order.
    struct Case {
        const char * q;
        std::vector<std::string> ids;
    } cases[] = {
        {"roadmap", {"2024-05-10-planning-roadmap-q3-s9t0", "2024-05-02-roadmap-review-c3d4"}},
        {"ROADMAP", {"2024-05-10-planning-roadmap-q3-s9t0", "2024-05-02-roadmap-review-c3d4"}},
        {"plan  roadmap", {"2024-05-10-planning-roadmap-q3-s9t0"}},
        {"roadmap plan", {"2024-05-10-planning-roadmap-q3-s9t0"}},
        {"review roadmap", {"2024-05-02-roadmap-review-c3d4"}},
        {"topics", {}},       // only in section titles
        {"login", {}},        // only in the transcript
        {"1:1", {"2024-05-04-1-1-anna-and-ben-i9j0"}},
        {"meeting", {"2024-05-06-meeting-m3n4"}},  // the fallback title counts
        {"ning", {"2024-05-10-planning-roadmap-q3-s9t0", "2024-05-02-budget-planning-e5f6"}},
    };
    for (const auto & c : cases) {
        auto p = page(std::string(c.q), std::nullopt, std::nullopt);
        EXPECT_EQ(ids_of(p), c.ids) << c.q;
        EXPECT_EQ(p["total"], c.ids.size()) << c.q;
    }
    // total counts every passing row, whatever the page size.
    auto p = page(std::string("roadmap"), std::nullopt, 1);
    // With two matches and a page of one, the total must be 2 and next must be set. A total taken
    // from the page itself would give 1.
    EXPECT_EQ(p["items"].size(), 1u);
    EXPECT_EQ(p["total"], 2);
    EXPECT_FALSE(p["next"].is_null());
}

TEST(VaultListing, FilterMatchesComposedAndDecomposedTitles) {
    vtest::VaultEnv env("listing-filter-forms");
    const fs::path h = env.vault / ".tavelle";
    spit(h / "composed.json", R"({"id":"composed","title":"R\u00e9union caf\u00e9"})");
    spit(h / "decomposed.json", R"({"id":"decomposed","title":"Re\u0301union cafe\u0301"})");
    spit(h / "plain.json", R"({"id":"plain","title":"Reunion cafe"})");
    // Composed and decomposed spellings match each other, but accents are not ignored: "cafe" must
    // not find "café". In the decomposed title the plain letters c, a, f, e do stand in a row
    // before the accent, so a search of the raw text would wrongly match it.
    struct Case {
        const char * q;
        std::vector<std::string> ids;  // sorted
    } cases[] = {
        {"r\xC3\xA9union", {"composed", "decomposed"}},
        {"re\xCC\x81union", {"composed", "decomposed"}},
        {"CAF\xC3\x89", {"composed", "decomposed"}},
        {"cafe", {"plain"}},
        {"reunion", {"plain"}},
    };
    for (const auto & c : cases) {
        auto ids = ids_of(page(std::string(c.q), std::nullopt, std::nullopt));
        // The sidecars carry no times and the order is not the subject here, so the ids are sorted
        // before they are compared.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.q;
    }
}

TEST(VaultListing, PageSizeBounds) {
    vtest::VaultEnv env("listing-limit");
    // 105 sessions are more than the largest page of 100, so the upper bound shows as a shorter
    // page and not merely as the end of the list.
    for (int i = 0; i < 105; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "s%03d", i);
        spit(env.vault / ".tavelle" / (std::string(id) + ".json"), std::string("{\"id\":\"") + id + "\"}");
    }
    // A limit is brought into the range 1 to 100 and is never refused: 0 gives one row, 101 gives
    // 100, and no limit gives 30. The largest 64-bit value is there so that arithmetic on the
    // limit cannot wrap round to a small page.
    struct Case {
        std::optional<uint64_t> limit;
        size_t items;
    } cases[] = {{0, 1}, {1, 1}, {std::nullopt, 30}, {100, 100}, {101, 100}, {500, 100}, {UINT64_MAX, 100}};
    for (const auto & c : cases) {
        auto p = page(std::nullopt, std::nullopt, c.limit);
        EXPECT_EQ(p["items"].size(), c.items);
        EXPECT_EQ(p["total"], 105);
    }
}

TEST(VaultListing, BadCursors) {
    vtest::VaultEnv env("listing-cursor");
    // The cursors fail for a missing separator, an empty id, or an id that no session may have.
    // The strings are joined with + because a hex escape takes in as many hex digits as follow:
    // written in one literal, "\x1fa" would be read as a single escape and swallow the a.
    for (std::string cursor : {std::string("no separator"), std::string("2024\x1f") + "a..b",
                               std::string("2024\x1f"), std::string("2024\x1f") + "a/b"}) {
        auto r = vault::commands::vault_page(std::nullopt, cursor, std::nullopt);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The cursor is not from an earlier page of this list.");
    }
}

TEST(VaultListing, ACursorGivenForATimeHoldingTheSeparatorResumes) {
    // The time of a row is whatever its sidecar holds, the separator
    // included; the id after it never holds one.
    vtest::VaultEnv env("listing-cursor-time");
    const fs::path h = env.vault / ".tavelle";
    // The cursor for this row holds two separators: 2026, 0x1F, 05, 0x1F, odd-time. It has to be
    // split at the last one. Split at the first, the id would come out as "05", the separator and
    // "odd-time", which names no row.
    spit(h / "odd-time.json", R"({"id":"odd-time","createdAt":"2026\u001f05"})");
    spit(h / "plain-a.json", R"({"id":"plain-a","createdAt":"2024-05-01T10:00:00.000Z"})");
    spit(h / "plain-b.json", R"({"id":"plain-b","createdAt":"2024-04-01T10:00:00.000Z"})");
    std::vector<std::string> walked;
    std::optional<std::string> cursor;
    // One row per page makes each row's cursor go through the parser. Three pages are enough for
    // the three rows, and the bound of five stops a cursor that would return to an earlier row.
    for (int pages = 0; pages < 5; ++pages) {
        auto r = vault::commands::vault_page(std::nullopt,
                                             cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, 1);
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        for (auto & id : ids_of(r.value)) walked.push_back(id);
        if (r.value["next"].is_null()) break;
        // Copied into cursor, since r and its JSON are gone by the next round, where the view
        // passed to vault_page points into this string.
        cursor = r.value["next"].get<std::string>();
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"odd-time", "plain-a", "plain-b"}));
}

TEST(VaultListing, WhichFilesAreRows) {
    vtest::VaultEnv env("listing-files", false);
    const fs::path docs = env.base / "Documents" / "Tavelle Ossler";
    spit(env.data / "vault.json", "{\"dir\":\"" + env.vault.string() + "\"}");
    const fs::path h = env.vault / ".tavelle";
    // A row is the session of its file; the same session in two folders is
    // listed once, from the first folder.
    spit(h / "same.json", R"({"id":"same","title":"From the vault"})");
    spit(docs / ".tavelle" / "same.json", R"({"id":"same","title":"From documents"})");
    spit(docs / ".tavelle" / "docs-only.json", R"({"id":"docs-only","title":"Old"})");
    spit(h / "x.refine.json", R"({"id":"refine"})");
    // A document id that climbs out of the vault names nothing: the row is
    // its file's, and the record beside the vault is not read.
    spit(h / "climb.json", R"({"id":"../outside"})");
    // This is the file that "../outside" would reach from .tavelle. It is marked pending, so
    // following the document's id would show up as refinePending on the climb row, which the loop
    // at the end rules out.
    spit(env.vault / "outside.refine.json", R"({"words":{"status":"pending"}})");
    // None of the files from here on gives a row: an id that is not a string, JSON without its
    // closing brace, another extension, the extension in capitals, a file in a subfolder, a name
    // with a blank, and a folder named like a sidecar. One bad entry must not keep the others from
    // being listed.
    spit(h / "num.json", R"({"id":5})");
    spit(h / "broken.json", R"({"id":"broken")");
    spit(h / "other.txt", R"({"id":"text"})");
    spit(h / "upper.JSON", R"({"id":"upper"})");
    spit(h / "tmp" / "staged.json", R"({"id":"staged"})");
    spit(h / "a b.json", R"({"id":"a b"})");  // no session can have this name
    fs::create_directories(h / "dir.json");
    auto p = page(std::nullopt, std::nullopt, std::nullopt);
    std::vector<std::string> ids = ids_of(p);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"climb", "docs-only", "same"}));
    for (const auto & it : p["items"]) {
        EXPECT_FALSE(it.contains("refinePending")) << it.dump();
        if (it["id"] == "same") {
            EXPECT_EQ(it["title"], "From the vault");
        }
    }
}

TEST(VaultListing, ASidecarNamingAnotherIdHidesNoSession) {
    // Files edited by hand, or left by an older copy that saved any id.
    struct Case {
        const char * why;
        std::vector<std::pair<std::string, std::string>> files;  // name in .tavelle, text
        std::vector<std::pair<std::string, std::string>> rows;   // id, title, newest first
    };
    // In each case the row's id comes from the file name, while the title comes from the text.
    // Were the id taken from the text, the first case would give two rows for real-b, or one of
    // them would be dropped as a duplicate and session A would disappear. The dates make real-a
    // the newer, which fixes the order.
    const Case cases[] = {
        {"A names B",
         {{"real-a.json", R"({"id":"real-b","title":"A","createdAt":"2026-01-02T00:00:00Z"})"},
          {"real-b.json", R"({"id":"real-b","title":"B","createdAt":"2026-01-01T00:00:00Z"})"}},
         {{"real-a", "A"}, {"real-b", "B"}}},
        {"each names the other",
         {{"real-a.json", R"({"id":"real-b","title":"A","createdAt":"2026-01-02T00:00:00Z"})"},
          {"real-b.json", R"({"id":"real-a","title":"B","createdAt":"2026-01-01T00:00:00Z"})"}},
         {{"real-a", "A"}, {"real-b", "B"}}},
        {"A names a session without a file",
         {{"real-a.json", R"({"id":"ghost","title":"A"})"}},
         {{"real-a", "A"}}},
    };
    for (const auto & c : cases) {
        vtest::VaultEnv env("listing-other-id");
        for (const auto & [name, text] : c.files) spit(env.vault / ".tavelle" / name, text);
        const auto p = page(std::nullopt, std::nullopt, std::nullopt);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto & it : p["items"]) rows.emplace_back(it["id"], it["title"]);
        EXPECT_EQ(rows, c.rows) << c.why;
        EXPECT_EQ(p["total"], c.rows.size()) << c.why;
    }
}

TEST(VaultListing, ARowOpensAndSavesAsTheSessionOfItsFile) {
    vtest::VaultEnv env("listing-open-other-id");
    const fs::path h = env.vault / ".tavelle";
    spit(h / "real-a.json", R"({"id":"real-b","title":"A","rev":3})");
    spit(h / "real-b.json", R"({"id":"real-b","title":"B","rev":1})");
    spit(env.vault / "real-a.md", "A");
    spit(env.vault / "real-b.md", "B");
    // The interface saves under the id of the document it opened.
    const auto opened = vault::commands::vault_load("real-a");
    ASSERT_TRUE(opened.ok) << vtest::msg(opened);
    const auto doc = json::parse(opened.value["sidecar"].get<std::string>());
    // Loading replaces the id in the text, real-b, by the name that was asked for. The save below
    // uses this id, so without the replacement editing A would overwrite the note and sidecar of
    // B.
    EXPECT_EQ(doc["id"], "real-a");
    EXPECT_EQ(doc["title"], "A");
    EXPECT_EQ(opened.value["md"], "A");
    ASSERT_TRUE(vault::commands::vault_save(doc["id"].get<std::string>(), "A2", doc.dump(), std::nullopt).ok);
    EXPECT_EQ(vtest::slurp(env.vault / "real-b.md"), "B");
    EXPECT_EQ(json::parse(vtest::slurp(h / "real-b.json"))["title"], "B");
    // The save also repairs the file: its sidecar named real-b before and names its own session
    // from now on.
    EXPECT_EQ(json::parse(vtest::slurp(h / "real-a.json"))["id"], "real-a");
    // A sidecar that names its own session is answered byte for byte.
    EXPECT_EQ(vault::commands::vault_load("real-b").value["sidecar"], R"({"id":"real-b","title":"B","rev":1})");
}

using vtest::kComposed;
using vtest::kDecomposed;

// Puts a session's note, sidecar and refine record under the file name
// `name`; the sidecar names `doc_id`, as its text is never renamed.
void put_session(const fs::path & V, const std::string & name, const std::string & doc_id, const std::string & title) {
    spit(V / (name + ".md"), "# " + title + "\n");
    spit(V / ".tavelle" / (name + ".json"),
         json{{"id", doc_id}, {"title", title}, {"createdAt", "2026-12-15T10:00:00Z"}, {"rev", 1}}.dump());
    // The pending record makes the row itself show whether the record was looked up under the
    // file's name, as refinePending appears only if it was found.
    spit(V / ".tavelle" / (name + ".refine.json"), R"({"words":{"status":"pending"}})");
}

TEST(VaultListing, ASessionRenamedToDecomposedFormListsOpensAndSaves) {
    vtest::VaultEnv env("listing-decomposed");
    const fs::path V = env.vault;
    put_session(V, kDecomposed, kComposed, "R\xC3\xA9union");
    const auto p = page(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(ids_of(p), std::vector<std::string>{kDecomposed});
    EXPECT_EQ(p["items"][0]["refinePending"], true);  // its record is found under the same name

    const auto opened = vault::commands::vault_load(kDecomposed);
    ASSERT_TRUE(opened.ok) << vtest::msg(opened);
    EXPECT_EQ(opened.value["md"], "# R\xC3\xA9union\n");
    auto doc = json::parse(opened.value["sidecar"].get<std::string>());
    // The sidecar on disk names the composed form, but the document comes back with the form of
    // the file name. A save under that id then meets the existing files and creates no composed
    // pair beside them.
    EXPECT_EQ(doc["id"], kDecomposed);
    doc["title"] = "Edited";
    const auto saved = vault::commands::vault_save(doc["id"].get<std::string>(), "# Edited\n", doc.dump(), std::nullopt);
    ASSERT_TRUE(saved.ok) << vtest::msg(saved);
    EXPECT_EQ(vtest::slurp(V / (kDecomposed + ".md")), "# Edited\n");
    EXPECT_FALSE(vtest::present(V / (kComposed + ".md")));
    EXPECT_FALSE(vtest::present(V / ".tavelle" / (kComposed + ".json")));
    EXPECT_EQ(ids_of(page(std::nullopt, std::nullopt, std::nullopt)), std::vector<std::string>{kDecomposed});
}

// A page opened the session before a sync client gave its files the other
// form of the name: its next save goes into those files, and leaves no
// second pair that the notes app shows as a second note.
TEST(VaultListing, ASaveUnderTheFormerFormOfARenamedNameGoesIntoItsFiles) {
    const struct {
        const char * why;
        std::string files;  // the form the files have now
        std::string page;   // the form the page holds
    } cases[] = {
        {"renamed to decomposed", kDecomposed, kComposed},
        {"renamed to composed", kComposed, kDecomposed},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vtest::VaultEnv env("listing-renamed-form");
        const fs::path V = env.vault;
        // Only the files' form exists on disk, while the sidecar text and the page both hold the
        // other form. Both directions are tried, since neither form is the preferred one when just
        // one of them has files.
        put_session(V, c.files, c.page, "R\xC3\xA9union");
        const auto saved = vault::commands::vault_save(c.page, "# Edited\n", json{{"id", c.page}, {"title", "Edited"}}.dump(), 5);
        ASSERT_TRUE(saved.ok) << vtest::msg(saved);
        EXPECT_EQ(vtest::slurp(V / (c.files + ".md")), "# Edited\n");
        EXPECT_EQ(json::parse(vtest::slurp(V / ".tavelle" / (c.files + ".json")))["title"], "Edited");
        // The name given to the save must not come into being on disk. If it did, the folder would
        // hold two notes whose names look the same.
        EXPECT_FALSE(vtest::present(V / (c.page + ".md")));
        EXPECT_FALSE(vtest::present(V / ".tavelle" / (c.page + ".json")));
        EXPECT_EQ(ids_of(page(std::nullopt, std::nullopt, std::nullopt)), std::vector<std::string>{c.files});
        // The page opened again under its form reads those files.
        const auto opened = vault::commands::vault_load(c.page);
        ASSERT_TRUE(opened.ok) << vtest::msg(opened);
        EXPECT_EQ(opened.value["md"], "# Edited\n");
        ASSERT_TRUE(opened.value["sidecar"].is_string());
        // The answer carries the form the page asked with, not the form of the files, so the page
        // keeps seeing the id it knows.
        EXPECT_EQ(json::parse(opened.value["sidecar"].get<std::string>())["id"], c.page);
    }
    // With both forms there, a late save of the page's form after that one
    // was deleted stays refused, and the other form's files stay as they are.
    vtest::VaultEnv env("listing-renamed-form-deleted");
    const fs::path V = env.vault;
    // Once the composed session is deleted, the folder looks as it did in the first case above,
    // with only the decomposed files left. The save must nevertheless not be led into them,
    // because it belongs to the deleted session and not to a renamed one.
    put_session(V, kDecomposed, kComposed, "Decomposed");
    put_session(V, kComposed, kComposed, "Composed");
    testing::internal::CaptureStderr();
    const auto deleted = vault::commands::vault_delete(kComposed, "session");
    // Capturing ends before the ASSERT, which returns from the test on failure. A capture left
    // open would make the next CaptureStderr abort the whole test program.
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(deleted.ok) << vtest::msg(deleted);
    const auto late = vault::commands::vault_save(kComposed, "# Late\n", json{{"id", kComposed}}.dump(), 6);
    ASSERT_TRUE(late.ok) << vtest::msg(late);
    // A refused late save is not an error: the call is ok and its value is false. Checking ok
    // alone would take it for a stored note.
    EXPECT_EQ(late.value, false);
    EXPECT_EQ(vtest::slurp(V / (kDecomposed + ".md")), "# Decomposed\n");
}

// The note of such a page links its recordings under the name the page
// holds; the recordings are in the folder of the files' name, where a
// markdown app looks for them. The session's own links are stored with that
// name (every line the note's reader takes for one of them); the rest of
// the note as the page wrote it.
TEST(VaultListing, ASaveUnderTheFormerFormLinksTheRecordingsWhereTheyAre) {
    const struct {
        const char * why;
        std::string files, page;
    } cases[] = {
        {"renamed to decomposed", kDecomposed, kComposed},
        {"renamed to composed", kComposed, kDecomposed},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vtest::VaultEnv env("listing-renamed-embeds");
        const fs::path V = env.vault;
        put_session(V, c.files, c.page, "R\xC3\xA9union");
        // The note holds the name in five places: the front matter, a link alone on its line, a
        // link within a sentence, and two more links on lines of their own, the last with trailing
        // blanks.
        const auto note = [](const std::string & id, const std::string & other) {
            return "---\nid: " + other + "\n---\n\n## One\n\n![[" + id + ".audio/s0.m4a]]\n\nSee ![[" + other +
                   ".audio/s0.m4a]] and\n![[" + other + ".audio/notes]]\n![[" + other + ".audio/s1.wav]]  \n";
        };
        const auto saved = vault::commands::vault_save(c.page, note(c.page, c.page), json{{"id", c.page}}.dump(), 5);
        ASSERT_TRUE(saved.ok) << vtest::msg(saved);
        // Only links that stand alone on their line take the files' name; trailing blanks do not
        // matter and are kept. The id in the front matter and the link after "See" keep the page's
        // form, as they are the writer's text.
        const std::string want = "---\nid: " + c.page + "\n---\n\n## One\n\n![[" + c.files + ".audio/s0.m4a]]\n\nSee ![[" +
                                 c.page + ".audio/s0.m4a]] and\n![[" + c.files + ".audio/notes]]\n![[" + c.files +
                                 ".audio/s1.wav]]  \n";
        EXPECT_EQ(vtest::slurp(V / (c.files + ".md")), want);
        // Read back, it is the vault's own note.
        const auto opened = vault::commands::vault_load(c.page);
        ASSERT_TRUE(opened.ok) << vtest::msg(opened);
        EXPECT_EQ(opened.value["md"], want);
        EXPECT_FALSE(opened.value.contains("noteState")) << opened.value.dump();
    }
}

TEST(VaultListing, BothFormsOfANameAreOneRow) {
    // When both forms exist, the composed one is the row, whichever was written first. The result
    // must not depend on the order in which the folder is read, which a file system does not
    // promise.
    struct Case {
        const char * why;
        std::vector<std::string> names;  // files written, in this order
        std::string row;                 // the one row listed
    } cases[] = {
        // Whichever of the two the folder lists first.
        {"composed written first", {kComposed, kDecomposed}, kComposed},
        {"decomposed written first", {kDecomposed, kComposed}, kComposed},
    };
    for (const auto & c : cases) {
        vtest::VaultEnv env("listing-both-forms");
        const fs::path V = env.vault;
        for (const auto & name : c.names) put_session(V, name, kComposed, name == kComposed ? "Composed" : "Decomposed");
        const auto p = page(std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(ids_of(p), std::vector<std::string>{c.row}) << c.why;
        EXPECT_EQ(p["total"], 1) << c.why;
        // Each form opens and saves its own files only.
        for (const auto & name : c.names) {
            const std::string other = name == kComposed ? kDecomposed : kComposed;
            // Read afresh in each round, because the second round's other session is the one the
            // first round has just saved.
            const std::string other_note = vtest::slurp(V / (other + ".md"));
            const std::string other_side = vtest::slurp(V / ".tavelle" / (other + ".json"));
            const auto opened = vault::commands::vault_load(name);
            ASSERT_TRUE(opened.ok) << vtest::msg(opened);
            auto doc = json::parse(opened.value["sidecar"].get<std::string>());
            // Both sidecars name the composed form, so for the decomposed session this holds only
            // because loading puts in the name that was asked for.
            ASSERT_EQ(doc["id"], name) << c.why;
            const auto saved = vault::commands::vault_save(name, "# Saved " + name + "\n", doc.dump(), std::nullopt);
            ASSERT_TRUE(saved.ok) << vtest::msg(saved);
            EXPECT_EQ(vtest::slurp(V / (name + ".md")), "# Saved " + name + "\n") << c.why;
            EXPECT_EQ(vtest::slurp(V / (other + ".md")), other_note) << c.why;
            EXPECT_EQ(vtest::slurp(V / ".tavelle" / (other + ".json")), other_side) << c.why;
        }
    }
}

// Malformed text throws, so a typing error in a case fails the test and is not mistaken for a
// document that row_of rejects.
json doc(const char * text) { return json::parse(text); }

TEST(VaultListing, RowDerivation) {
    // Speakers and voices.
    auto row = vault::row_of(doc(R"({"id":"r","speakers":[
        {"id":"you","name":" Anna "},{"id":"sp-1","name":"Ben"},{"id":"sp-2","name":"   "},
        {"id":"sp-3","name":"Quiet"},{"id":"diar-a","name":"Voice A","auto":true},
        {"id":"diar-b","name":"Voice B","auto":true},{"id":"sp-4","name":"Seedy"}],
      "sections":[{"title":"  One ","entries":[
        {"speakerId":"you","text":"x"},{"speakerId":"diar-a","text":"y"},{"speakerId":"diar-a","text":"z"},
        {"speakerId":"sp-1","text":"w","src":"sys"},{"speakerId":"sp-2","text":"v"},
        {"speakerId":"sp-4","text":"prepared","src":"seed"}]},
        {"entries":[{"speakerId":"diar-b","text":"u"}]}]})"), nullptr);
    ASSERT_TRUE(row);
    // Names are trimmed, and a person is listed only for something actually said: "Quiet" has no
    // entries, and the one entry of "Seedy" is prepared text with src "seed". The speaker with a
    // blank name is left out as well.
    EXPECT_EQ(row->people, (std::vector<std::string>{"Anna", "Ben"}));
    // Counts the automatic voices diar-a and diar-b, each once although diar-a has two entries.
    // The blank-named sp-2 is not automatic and is not counted, or this would be 3.
    EXPECT_EQ(row->unnamedVoices, 2u);
    // A section without a title still takes its place as an empty string, so the list stays in
    // step with the sections.
    EXPECT_EQ(row->sectionTitles, (std::vector<std::string>{"One", ""}));
    EXPECT_FALSE(row->attached);
    EXPECT_EQ(row->title, "Meeting");
    EXPECT_EQ(row->phase, "done");
    EXPECT_EQ(row->elapsed, 0.0);

    // Types are taken strictly: attached must be the boolean true, and audio a non-empty array, so
    // "yes" and "s0" count for nothing. An entry with src "room" marks the session as attached
    // even without the flag.
    struct Case {
        const char * sidecar;
        bool attached, recording;
    } cases[] = {
        {R"({"id":"a","sections":[{"entries":[{"speakerId":"","text":"hi","src":"room"}]}]})", true, false},
        {R"({"id":"a","attached":true})", true, false},
        {R"({"id":"a","attached":"yes"})", false, false},
        {R"({"id":"a","audio":["s0"]})", false, true},
        {R"({"id":"a","audio":[]})", false, false},
        {R"({"id":"a","audio":"s0"})", false, false},
    };
    for (const auto & c : cases) {
        auto r = vault::row_of(doc(c.sidecar), nullptr);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->attached, c.attached) << c.sidecar;
        EXPECT_EQ(r->hasRecording, c.recording) << c.sidecar;
    }
    // A document gives no row if its id is not a string or if it is not an object at all.
    EXPECT_FALSE(vault::row_of(doc(R"({"id":5})"), nullptr));
    EXPECT_FALSE(vault::row_of(doc(R"([1])"), nullptr));
}

TEST(VaultListing, ImprovementPending) {
    // A step that is pending or failed, or any section error, keeps the session pending. Otherwise
    // results waiting in turns or sectionWords count until the sidecar's refinement holds the same
    // results value: r1 against r1 is settled, r2 against r1 is not. A number in place of that
    // value is treated as absent, so it settles a record without results but not one with "r". A
    // refinement that is not an object settles nothing.
    struct Case {
        const char * record;
        const char * refinement;  // sidecar "refinement" member, or nullptr
        bool pending;
    } cases[] = {
        {R"({"words":{"status":"pending"}})", nullptr, true},
        {R"({"words":{"status":"failed"}})", nullptr, true},
        {R"({"words":{"status":"done"},"speakers":{"status":"failed"}})", nullptr, true},
        {R"({"words":{"status":"done"}})", nullptr, false},
        {R"({"sectionErrors":{"s0":"failed"}})", nullptr, true},
        {R"({"sectionErrors":{}})", nullptr, false},
        {R"({"turns":[{"start":1}],"results":"r1"})", nullptr, true},
        {R"({"turns":[{"start":1}],"results":"r1"})", R"({"results":"r1"})", false},
        {R"({"turns":[{"start":1}],"results":"r2"})", R"({"results":"r1"})", true},
        {R"({"sectionWords":{"s0":[]}})", R"({"results":""})", false},
        {R"({"sectionWords":{"s0":[]}})", R"({"results":5})", false},
        {R"({"sectionWords":{"s0":[]},"results":"r"})", R"({"results":5})", true},
        {R"({"sectionWords":{},"turns":[]})", nullptr, false},
        {R"({"sectionWords":{"s0":[]}})", R"("not an object")", true},
    };
    for (const auto & c : cases) {
        // The closing brace is added last so that the optional refinement member can go in
        // between; a null pointer leaves the member out altogether.
        std::string side = R"({"id":"p")";
        if (c.refinement) side += std::string(R"(,"refinement":)") + c.refinement;
        side += "}";
        json rec = doc(c.record);
        auto row = vault::row_of(doc(side.c_str()), &rec);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->refinePending, c.pending) << c.record << " " << (c.refinement ? c.refinement : "");
    }
}

TEST(VaultListing, RefineRecordOnDiskMarksPending) {
    vtest::VaultEnv env("listing-refine");
    spit(env.vault / ".tavelle" / "a.json", R"({"id":"a"})");
    spit(env.vault / ".tavelle" / "a.refine.json", R"({"words":{"status":"pending"}})");
    spit(env.vault / ".tavelle" / "b.json", R"({"id":"b"})");
    spit(env.vault / ".tavelle" / "b.refine.json", "damaged");
    auto p = page(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_EQ(p["items"].size(), 2u);
    // Neither sidecar has a time, so the tie is broken by id and a comes before b. The damaged
    // record of b neither hides its row nor marks it pending, and the member is left out instead
    // of being false.
    EXPECT_EQ(p["items"][0]["refinePending"], true);
    EXPECT_FALSE(p["items"][1].contains("refinePending"));
}

TEST(VaultListing, Gist) {
    const std::string long_words = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "wordy" + std::to_string(i % 10) + " ";
        return s;  // 30 words of 6 characters and a blank: 210 characters
    }();
    // Headings are dropped and one marker is taken off each line, with a quote sign allowed after
    // a list marker but not before it. The limit is 180 characters before the ellipsis. A longer
    // text is cut at the last blank within it, 174 for the thirty words, unless that blank comes
    // too early: at 100 it is used, at 85 the cut falls inside the word, 85 + 1 + 94 = 180. With
    // 177 letters ", b" just fits; with 178 it is cut and the comma left at the end goes too.
    struct Case {
        std::string summary;
        std::optional<std::string> gist;
    } cases[] = {
        {"# Heading\n- [x] Send the deck\n2. Book the room\n", "Send the deck Book the room"},
        {"- [ ] open item\n- [X] capital x stays", "open item [X] capital x stays"},
        {"* star\n+ plus\n> quote\n-dash kept\n- ", "star plus quote -dash kept"},
        {"> - nested marker\n- > other order", "- nested marker other order"},
        {"**Bold** and __under__ and `code`", "Bold and under and code"},
        {"12. twelfth\n3.no space\r\nline with CR\r", "twelfth 3.no space line with CR"},
        {"#only\n\n   \n", std::nullopt},
        {"** __ `", std::nullopt},
        {long_words, long_words.substr(0, 174) + "\u2026"},
        {std::string(200, 'x'), std::string(180, 'x') + "\u2026"},
        {std::string(85, 'a') + " " + std::string(150, 'b'), std::string(85, 'a') + " " + std::string(94, 'b') + "\u2026"},
        {std::string(100, 'a') + " " + std::string(100, 'b'), std::string(100, 'a') + "\u2026"},
        {std::string(177, 'a') + ", b", std::string(177, 'a') + ", b"},
        {std::string(178, 'a') + ", b", std::string(178, 'a') + "\u2026"},
        {std::string(177, 'a') + ". " + std::string(10, 'b'), std::string(177, 'a') + "\u2026"},
    };
    for (const auto & c : cases) EXPECT_EQ(vault::gist_of(c.summary), c.gist) << c.summary;
    // The first section with a non-blank summary gives the gist.
    auto row = vault::row_of(doc(R"({"id":"g","sections":[{"summary":{"text":"  "}},{"entries":[]},
        {"summary":{"text":"Second one"}},{"summary":{"text":"Third"}}]})"), nullptr);
    EXPECT_EQ(row->gist, "Second one");
}

}  // namespace
