#include <gtest/gtest.h>

#include <map>

#include "support.h"
#include "vault/search.h"
#include "vault/text.h"

namespace {

namespace fs = std::filesystem;
using vtest::present;
using vtest::spit;

// The hits of a search that must succeed.
std::vector<vault::Hit> found(const std::vector<fs::path> & folders, std::string_view query, size_t limit) {
    auto r = vault::search(folders, query, limit);
    EXPECT_TRUE(r.ok()) << r.error();
    return r ? *r : std::vector<vault::Hit>{};
}

std::vector<std::string> ids_of(const std::vector<vault::Hit> & hits) {
    std::vector<std::string> out;
    for (const auto & h : hits) out.push_back(h.id);
    return out;
}

TEST(VaultSearch, FixtureVault) {
    vtest::VaultEnv env("search");
    vtest::write_fixture_vault();
    const std::vector<fs::path> folders{env.vault};
    struct Case {
        const char * q;
        std::vector<std::string> ids;
    } cases[] = {
        // "roadmap" twice in the Q3 note (title heading, front matter title
        // and its line) beats the review note; ties by creation time.
        {"roadmap", {"2024-05-10-planning-roadmap-q3-s9t0", "2024-05-02-roadmap-review-c3d4"}},
        {"LOGIN bug", {"2024-05-01-daily-standup-a1b2"}},
        {"pricing customer", {"2024-05-11-customer-call-u1v2"}},
        {"nowhere-to-be-found", {}},
        {"   ", {}},
    };
    for (const auto & c : cases) EXPECT_EQ(ids_of(found(folders, c.q, 10)), c.ids) << c.q;
    // Every fixture note holds "topics" (its section); newest first, cut at the limit.
    auto hits = found(folders, "topics", 3);
    EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"2024-05-11-customer-call-u1v2",
                                                      "2024-05-10-planning-roadmap-q3-s9t0",
                                                      "2024-05-09-meeting-q7r8"}));
    const auto & h = hits[0];
    EXPECT_EQ(h.title, "Customer call");
    EXPECT_EQ(h.createdAt, "2024-05-11T17:00:00.000Z");
    EXPECT_EQ(h.updatedAt, "2024-05-11T17:30:00.000Z");
    EXPECT_EQ(h.path, (env.vault / "2024-05-11-customer-call-u1v2.md").string());
    EXPECT_EQ(vault::to_json(h).dump().substr(0, 40), R"({"id":"2024-05-11-customer-call-u1v2","t)");
}

TEST(VaultSearch, CountingAndMatching) {
    vtest::VaultEnv env("search-count");
    const fs::path V = env.vault;
    spit(V / "five.md", "abc abc abc\nabc abc and xyz");
    spit(V / "only-abc.md", "abc only");
    spit(V / "overlap.md", "aaaa");
    spit(V / "title-only.md", "# Quarterly roadmap\n\nNothing else here.");
    spit(V / "upper.md", "The ROADMAP is set");
    spit(V / "dotted.md", "\xC4\xB0stanbul trip");  // capital I with dot above
    const std::vector<fs::path> folders{V};

    auto hits = found(folders, "abc xyz", 10);
    ASSERT_EQ(ids_of(hits), std::vector<std::string>{"five"});
    EXPECT_EQ(hits[0].matches, 6u);
    EXPECT_EQ(hits[0].title, "five");  // no heading: the id

    hits = found(folders, "aa", 10);
    ASSERT_EQ(ids_of(hits), std::vector<std::string>{"overlap"});
    EXPECT_EQ(hits[0].matches, 3u);

    hits = found(folders, "roadmap", 10);
    EXPECT_EQ(hits.size(), 2u);
    for (const auto & h : hits) {
        if (h.id == "title-only") {
            EXPECT_EQ(h.title, "Quarterly roadmap");
            EXPECT_EQ(h.matches, 2u);  // the title and its heading line
        }
    }
    EXPECT_EQ(ids_of(found(folders, "istanbul", 10)), std::vector<std::string>{"dotted"});
}

TEST(VaultSearch, Snippets) {
    vtest::VaultEnv env("search-snippet");
    // 500 characters without blanks and without the letter q.
    std::string text;
    while (text.size() < 500) text += "abcdefghijklmnoprstuvwxyz";
    text.resize(500);
    // One "q" at 100 in a note, one at 50 in another.
    std::string at100 = text, at50 = text;
    at100[100] = 'q';
    at50[50] = 'q';
    spit(env.vault / "n100.md", at100);
    spit(env.vault / "n50.md", at50);
    spit(env.vault / "spaced.md", "# Heading word\n\nfirst   line\n\tsecond line");
    const std::vector<fs::path> folders{env.vault};
    for (const auto & h : found(folders, "q", 10)) {
        if (h.id == "n100") {
            EXPECT_EQ(h.snippet, "\u2026" + at100.substr(10, 330) + "\u2026");
        } else {
            EXPECT_EQ(h.snippet, at50.substr(0, 290) + "\u2026");
        }
    }
    // Words only in the title: the snippet starts at the text's beginning,
    // white space runs become single blanks.
    auto hits = found(folders, "heading", 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].snippet, "# Heading word first line second line");
}

TEST(VaultSearch, NotesSidecarsAndFolders) {
    vtest::VaultEnv env("search-notes", false);
    const fs::path docs = env.base / "Documents" / "Tavelle Ossler";
    spit(env.data / "vault.json", "{\"dir\":\"" + env.vault.string() + "\"}");
    const fs::path V = env.vault;
    // A session with a sidecar: title and times from it.
    spit(V / "s1.md", "# Heading title\nalpha");
    spit(V / ".tavelle" / "s1.json", R"({"title":"Sidecar title","createdAt":"2024-01-01T00:00:00Z","updatedAt":"","rev":1})");
    // A sidecar that is not JSON only empties the times.
    spit(V / "s2.md", "# Second\nalpha");
    spit(V / ".tavelle" / "s2.json", "not json");
    // An interrupted commit: the export is placed by the search's read.
    spit(V / ".tavelle" / "s3.json", R"({"title":"Pending","createdAt":"2024-03-01T00:00:00Z","rev":2})");
    spit(V / ".tavelle" / "export" / "s3.r2.md", "alpha from the export");
    // The same id in the Documents default: one hit, from the first folder.
    spit(docs / ".tavelle" / "x", "");
    spit(docs / "s1.md", "alpha in documents");
    spit(docs / "old.md", "alpha old");
    // Not notes.
    fs::create_directories(V / "dir.md");
    spit(V / "note.txt", "alpha");
    auto folders = vault::read_dirs();
    ASSERT_TRUE(folders.ok());
    ASSERT_EQ(folders->size(), 2u);
    auto hits = found(*folders, "alpha", 10);
    EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"s3", "s1", "s2", "old"}));
    EXPECT_EQ(hits[0].title, "Pending");
    EXPECT_EQ(vtest::slurp(V / "s3.md"), "alpha from the export");
    EXPECT_FALSE(present(V / ".tavelle" / "export" / "s3.r2.md"));
    EXPECT_EQ(hits[1].title, "Sidecar title");
    EXPECT_EQ(hits[1].updatedAt, "2024-01-01T00:00:00Z");  // empty updatedAt falls back
    EXPECT_EQ(hits[1].path, (V / "s1.md").string());
    EXPECT_EQ(hits[2].title, "Second");
    EXPECT_EQ(hits[2].createdAt, "");
    EXPECT_EQ(hits[3].path, (docs / "old.md").string());
}

TEST(VaultSearch, NoteAt) {
    vtest::VaultEnv env("note-at");
    const fs::path V = env.vault;
    struct Case {
        const char * note;
        const char * title;
    } cases[] = {
        {"intro\n#  Spaced heading  \r\nbody", "Spaced heading"},
        {"## Deeper only\n#NoSpace", "n"},
        {"#   \nbody", "n"},
        {"", "n"},
    };
    for (const auto & c : cases) {
        spit(V / "n.md", c.note);
        auto n = vault::note_at(V, "n");
        ASSERT_TRUE(n);
        EXPECT_EQ(n->title, c.title) << c.note;
        EXPECT_EQ(n->text, c.note);
    }
    spit(V / ".tavelle" / "lone.json", R"({"title":"x"})");
    EXPECT_FALSE(vault::note_at(V, "lone"));
}

// Composed and decomposed text are the same words to a search: a sync
// client or another system may store either form.
TEST(VaultSearch, ComposedAndDecomposedFormsMatchEachOther) {
    vtest::VaultEnv env("search-forms");
    const fs::path V = env.vault;
    spit(V / "composed.md", "Notes of the caf\xC3\xA9 r\xC3\xA9union, caf\xC3\xA9 again");
    spit(V / "decomposed.md", "Notes of the cafe\xCC\x81 re\xCC\x81union, cafe\xCC\x81 again");
    spit(V / "plain.md", "Notes of the cafe reunion");
    // Hangul: "hoeui" (meeting) and "hanguk" with every syllable decomposed into its letters.
    spit(V / "hangul.md", "\xE1\x84\x92\xE1\x85\xAC\xE1\x84\x8B\xE1\x85\xB4 "
                          "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xAE\xE1\x86\xA8");
    // Kannada "ko": three vowel signs in the decomposed form, which compose step by step.
    spit(V / "kannada.md", "\xE0\xB2\x95\xE0\xB3\x86\xE0\xB3\x82\xE0\xB3\x95");
    const std::vector<fs::path> folders{V};
    struct Case {
        const char * q;
        std::vector<std::string> ids;  // sorted
        uint64_t matches;               // of each hit
    } cases[] = {
        {"\xE0\xB2\x95\xE0\xB3\x8B", {"kannada"}, 1},
        {"caf\xC3\xA9", {"composed", "decomposed"}, 2},                   // composed query
        {"cafe\xCC\x81", {"composed", "decomposed"}, 2},                  // decomposed query
        {"CAF\xC3\x89", {"composed", "decomposed"}, 2},                   // capital E with acute
        {"CAFE\xCC\x81", {"composed", "decomposed"}, 2},
        {"r\xC3\xA9union caf\xC3\xA9", {"composed", "decomposed"}, 3},
        {"cafe", {"plain"}, 1},  // no accent is another letter, in either form
        {"\xED\x9A\x8C\xEC\x9D\x98", {"hangul"}, 1},                  // "hoeui" composed
        {"\xED\x95\x9C", {"hangul"}, 1},                                 // "han"
        {"\xED\x95\x98", {}, 0},  // "ha" is not "han" without its last letter
    };
    for (const auto & c : cases) {
        auto hits = found(folders, c.q, 10);
        auto ids = ids_of(hits);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.q;
        for (const auto & h : hits) EXPECT_EQ(h.matches, c.matches) << c.q << " " << h.id;
    }
}

// The snippet of a decomposed text is cut around the word where it stands
// in the note, each mark counted as the character it is.
TEST(VaultSearch, SnippetOfADecomposedTextPointsIntoIt) {
    vtest::VaultEnv env("search-forms-snippet");
    std::string text;
    for (int i = 0; i < 100; ++i) text += "e\xCC\x81";  // 200 characters
    text += " target";
    text += std::string(300, 'z');
    spit(env.vault / "n.md", text);
    const auto hits = found({env.vault}, "TARGET", 10);
    ASSERT_EQ(hits.size(), 1u);
    // "target" starts at character 201: characters 111 to 440.
    const std::u32string original = vault::utf8_decode(text);
    const std::string cut = vault::utf8_encode(std::u32string_view(original).substr(111, 330));
    EXPECT_EQ(hits[0].snippet, "\u2026" + cut + "\u2026");
    EXPECT_NE(hits[0].snippet.find(" target"), std::string::npos);
}

TEST(VaultSearch, BothFormsOfANameAreOneHit) {
    vtest::VaultEnv env("search-both-forms");
    const std::string composed = "r\xC3\xA9union", decomposed = "re\xCC\x81union";
    spit(env.vault / (composed + ".md"), "alpha composed");
    spit(env.vault / (decomposed + ".md"), "alpha decomposed");
    spit(env.vault / ("only-" + decomposed + ".md"), "alpha");
    auto ids = ids_of(found({env.vault}, "alpha", 10));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"only-" + decomposed, composed}));
}

// A session whose files a sync client renamed to the decomposed form of its
// name is found, and a commit it left unfinished is finished by the read.
TEST(VaultSearch, ASessionUnderADecomposedNameIsFound) {
    vtest::VaultEnv env("search-decomposed-name");
    const fs::path V = env.vault;
    const std::string done = "re\xCC\x81union", pending = "cafe\xCC\x81";
    spit(V / (done + ".md"), "alpha done");
    spit(V / ".tavelle" / (done + ".json"), R"({"id":"r\u00e9union","title":"R\u00e9union","rev":1})");
    spit(V / ".tavelle" / (pending + ".json"), R"({"id":"caf\u00e9","title":"Caf\u00e9","rev":2})");
    spit(V / ".tavelle" / "export" / (pending + ".r2.md"), "alpha pending");
    auto hits = found({V}, "alpha", 10);
    std::map<std::string, std::string> titles;
    for (const auto & h : hits) titles[h.id] = h.title;
    EXPECT_EQ(titles, (std::map<std::string, std::string>{{done, "R\xC3\xA9union"}, {pending, "Caf\xC3\xA9"}}));
    EXPECT_EQ(vtest::slurp(V / (pending + ".md")), "alpha pending");
    EXPECT_FALSE(present(V / ".tavelle" / "export" / (pending + ".r2.md")));
}

TEST(VaultSearch, OrderOnEqualMatches) {
    vtest::VaultEnv env("search-order");
    const fs::path V = env.vault;
    auto put = [&](const char * id, const char * created, const char * updated) {
        spit(V / (std::string(id) + ".md"), "word");
        std::string side = "{";
        if (created) side += std::string("\"createdAt\":\"") + created + "\",";
        if (updated) side += std::string("\"updatedAt\":\"") + updated + "\",";
        side += "\"rev\":1}";
        spit(V / ".tavelle" / (std::string(id) + ".json"), side);
    };
    put("a-old", "2024-01-01T00:00:00Z", nullptr);
    put("b-none", nullptr, nullptr);
    put("c-updated", nullptr, "2024-06-01T00:00:00Z");
    put("d-new", "2024-03-01T00:00:00Z", "2024-09-01T00:00:00Z");
    auto hits = found({V}, "word", 10);
    EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"c-updated", "d-new", "a-old", "b-none"}));
}

TEST(VaultSearch, RepeatedWordsCountOnce) {
    vtest::VaultEnv env("search-repeats");
    spit(env.vault / "n.md", "abc abc and xyz");
    const std::vector<fs::path> folders{env.vault};
    struct Case {
        const char * q;
        uint64_t matches;
    } cases[] = {
        {"abc", 2}, {"abc abc abc", 2}, {"abc ABC Abc", 2}, {"abc xyz", 3}, {"xyz abc XYZ abc xyz", 3},
    };
    for (const auto & c : cases) {
        const auto hits = found(folders, c.q, 10);
        ASSERT_EQ(hits.size(), 1u) << c.q;
        EXPECT_EQ(hits[0].matches, c.matches) << c.q;
    }
    // A thousand times the same word is one word to look for.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "abc ";
    EXPECT_EQ(ids_of(found(folders, many, 10)), std::vector<std::string>{"n"});
}

TEST(VaultSearch, AtMostSoManyDifferentWords) {
    vtest::VaultEnv env("search-words");
    std::string words;
    for (size_t i = 0; i <= vault::kMostSearchWords; ++i) {
        words += 'w';
        words += std::to_string(i);
        words += ' ';
    }
    spit(env.vault / "all.md", words);
    const std::vector<fs::path> folders{env.vault};
    // All but the last word: the most a search takes.
    const std::string most = words.substr(0, words.rfind("w"));
    EXPECT_EQ(ids_of(found(folders, most, 10)), std::vector<std::string>{"all"});
    const auto refused = vault::search(folders, words, 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The search has 33 different words, over its limit of 32. Search with fewer words.");
}

TEST(VaultSearch, StopsWhenItsTimeRunsOut) {
    vtest::VaultEnv env("search-deadline");
    for (char c = 'a'; c < 'k'; ++c) spit(env.vault / (std::string(1, c) + ".md"), "alpha beta");
    const std::vector<fs::path> folders{env.vault};
    const vault::Clock::time_point start{}, deadline = start + std::chrono::seconds(100);
    // A clock that reads `start` for its first `calls` readings and the
    // deadline after them.
    const auto clock_for = [&](int calls) {
        return [=, n = 0]() mutable { return ++n <= calls ? start : deadline; };
    };
    const std::string late = "The search ran out of time before it had read every note. Search with fewer words, or try again.";
    for (int calls : {0, 3, 15}) {
        const auto r = vault::search(folders, "alpha beta", 10, deadline, clock_for(calls));
        ASSERT_FALSE(r.ok()) << calls;
        EXPECT_EQ(r.error(), late) << calls;
    }
    const auto r = vault::search(folders, "alpha beta", 10, deadline, clock_for(1000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 10u);
}

}  // namespace
