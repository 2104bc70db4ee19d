/*
 * Checks how the progress record of a transcript improvement is stored in and read from the
 * vault's .tavelle folder. A save parses the page's JSON and writes a new record from the members
 * it knows, so the file has one fixed form whatever came in. A load hands back the text of the
 * first readable record, the current vault before the Documents folder, without rebuilding it. The
 * tests compare whole strings, so member order and number format are part of what they hold fixed.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "vault/commands.h"
#include "vault/refine_record.h"

namespace {

namespace fs = std::filesystem;
using vtest::slurp;
using vtest::spit;

// What an empty object becomes: these five members are written even when the input lacks them, in
// alphabetical order, with version set to 1.
const std::string kBare = R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1})";

TEST(VaultRefineRecord, RebuiltFromKnownMembers) {
    // Container members are treated differently when their type is wrong. The step states "words"
    // and "speakers" are left out unless they are objects, while a sectionLayout of 5 becomes an
    // empty object. Inside a list, an entry that is not an object is dropped, but an object
    // without usable members stays as {}: of the three words given for s0, the 7 goes and
    // {"word":null} is kept empty. Numbers keep their kind, so 1 stays 1 and 1e0 is written as
    // 1.0.
    struct Case {
        const char * name;
        const char * in;
        std::string out;
    } cases[] = {
        {"bare", "{}", kBare},
        {"version, foreign member and step state",
         R"({"version":3,"foreign":true,"words":{"status":"done","progress":1,"error":null,"list":[1]}})",
         R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1,"words":{"progress":1,"status":"done"}})"},
        {"step state without known members", R"({"speakers":{"x":1}})",
         R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"speakers":{},"turns":[],"version":1})"},
        {"step state that is not an object", R"({"speakers":"done"})", kBare},
        {"section words reduced",
         R"({"sectionWords":{"s0":[{"word":"hi","start":0.5,"end":0.75,"sectionId":"s0","channel":"mic","x":1},7,{"word":null}],"s1":"nope"}})",
         R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{"s0":[{"channel":"mic","end":0.75,"sectionId":"s0","start":0.5,"word":"hi"},{}],"s1":[]},"turns":[],"version":1})"},
        {"string maps keep strings only",
         R"({"sectionAudioKey":{"s0":"k","s1":2},"sectionErrors":{"s1":"failed","s2":{}}})",
         R"({"sectionAudioKey":{"s0":"k"},"sectionErrors":{"s1":"failed"},"sectionWords":{},"turns":[],"version":1})"},
        {"turns reduced", R"({"turns":[{"start":1,"end":2,"voice":"A","channel":"sys","extra":[]},"x"]})",
         R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[{"channel":"sys","end":2,"start":1,"voice":"A"}],"version":1})"},
        {"turns not an array", R"({"turns":{"a":1}})", kBare},
        {"strings and number", R"({"results":"r1","turnsId":"t1","turnsAudioKey":"k","voices":3})",
         R"({"results":"r1","sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"turnsAudioKey":"k","turnsId":"t1","version":1,"voices":3})"},
        {"wrong types dropped", R"({"results":1,"turnsId":null,"voices":"3"})", kBare},
        {"section layout not an object", R"({"sectionLayout":5})", R"({"sectionAudioKey":{},"sectionErrors":{},"sectionLayout":{},"sectionWords":{},"turns":[],"version":1})"},
        {"section layout strings", R"({"sectionLayout":{"s0":"stereo","s1":1}})",
         R"({"sectionAudioKey":{},"sectionErrors":{},"sectionLayout":{"s0":"stereo"},"sectionWords":{},"turns":[],"version":1})"},
        {"numbers in shortest form", R"({"voices":2.50,"words":{"progress":1e0}})",
         R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1,"voices":2.5,"words":{"progress":1.0}})"},
    };
    for (const auto & c : cases) {
        // A new vault for each case, so no record from the case before can be loaded by mistake.
        vtest::VaultEnv env("refine");
        auto r = vault::commands::vault_save_refine("abc", c.in);
        ASSERT_TRUE(r.ok) << c.name << ": " << vtest::msg(r);
        EXPECT_TRUE(r.value.is_null());
        EXPECT_EQ(slurp(env.vault / ".tavelle" / "abc.refine.json"), c.out) << c.name;
        auto loaded = vault::commands::vault_load_refine("abc");
        EXPECT_EQ(loaded.value, c.out) << c.name;
    }
}

TEST(VaultRefineRecord, Refusals) {
    vtest::VaultEnv env("refine-bad");
    // A good record is stored first, to show at the end that none of the refused saves changed or
    // emptied it.
    ASSERT_TRUE(vault::commands::vault_save_refine("abc", "{\"results\":\"keep\"}").ok);
    const std::string kept = slurp(env.vault / ".tavelle" / "abc.refine.json");
    // Three of these are valid JSON but not an object, and three do not parse; the page gets the
    // same message for both.
    for (const char * data : {"[1]", "null", "not json", "", "\"x\"", "{\"a\":1"}) {
        auto r = vault::commands::vault_save_refine("abc", data);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The Ossler could not save the progress of this transcript.") << data;
    }
    for (const char * id : {"a/b", "..", ""}) {
        EXPECT_EQ(vtest::msg(vault::commands::vault_save_refine(id, "{}")), "The session id is invalid.");
        EXPECT_EQ(vtest::msg(vault::commands::vault_load_refine(id)), "The session id is invalid.");
    }
    EXPECT_EQ(slurp(env.vault / ".tavelle" / "abc.refine.json"), kept);
    // A session without a record is no error: the answer is null, unlike the message for an
    // invalid id.
    EXPECT_TRUE(vault::commands::vault_load_refine("nobody").value.is_null());
}

TEST(VaultRefineRecord, LoadsCurrentVaultFirstThenDocumentsDefault) {
    vtest::VaultEnv env("refine-order", false);
    const fs::path docs = env.base / "Documents" / "Tavelle Ossler";
    spit(env.data / "vault.json", "{\"dir\":\"" + env.vault.string() + "\"}");
    // These texts are not JSON, which shows that loading does not parse what it returns.
    spit(docs / ".tavelle" / "a.refine.json", "documents a");
    spit(docs / ".tavelle" / "b.refine.json", "documents b");
    // The save goes to the current vault, and from then on its record hides the one in Documents.
    ASSERT_TRUE(vault::commands::vault_save_refine("a", "{}").ok);
    EXPECT_EQ(vault::commands::vault_load_refine("a").value, kBare);
    EXPECT_EQ(vault::commands::vault_load_refine("b").value, "documents b");
    // An unreadable record in the vault moves on to the next folder.
    fs::create_directories(env.vault / ".tavelle" / "b.refine.json");
    EXPECT_EQ(vault::commands::vault_load_refine("b").value, "documents b");
}

// A text editor may save the record with a byte-order mark. It is no part
// of the JSON text: the page's JSON reader refuses it, and an improvement
// read as no record at all starts over.
TEST(VaultRefineRecord, ARecordSavedWithAByteOrderMarkLoadsAsItsJson) {
    vtest::VaultEnv env("refine-bom");
    ASSERT_TRUE(vault::commands::vault_save_refine("abc", R"({"results":"r1","turnsId":"t1"})").ok);
    const fs::path P = env.vault / ".tavelle" / "abc.refine.json";
    // Read back from disk, because the save has already added the members the input lacked; the
    // load must equal this text, not the string passed in.
    const std::string stored = slurp(P);
    // The three bytes are U+FEFF in UTF-8. The load must drop them and leave the rest unchanged.
    spit(P, "\xEF\xBB\xBF" + stored);
    EXPECT_EQ(vault::commands::vault_load_refine("abc").value, stored);
}

}  // namespace

namespace {

using vtest::kComposed;
using vtest::kDecomposed;

// A page opened the session before a sync client gave its files the
// decomposed form of the name: it reads and writes the renamed record.
TEST(VaultRefineRecord, ThePageFormOfARenamedNameUsesTheRenamedRecord) {
    vtest::VaultEnv env("refine-renamed-form");
    const fs::path H = env.vault / ".tavelle";
    vtest::put_renamed_session(env.vault);
    // Written directly under the decomposed name and without the usual members, so the load below
    // must return exactly this short text.
    spit(H / (kDecomposed + ".refine.json"), R"({"results":"before"})");

    const auto loaded = vault::commands::vault_load_refine(kComposed);
    ASSERT_TRUE(loaded.ok) << vtest::msg(loaded);
    EXPECT_EQ(loaded.value, R"({"results":"before"})");
    ASSERT_TRUE(vault::commands::vault_save_refine(kComposed, R"({"results":"after"})").ok);
    // A second record under the composed name would split the session's progress between two
    // files.
    EXPECT_FALSE(vtest::present(H / (kComposed + ".refine.json")));
    // Only the changed member is searched for, since the saved record also holds the members that
    // are written every time.
    EXPECT_NE(slurp(H / (kDecomposed + ".refine.json")).find(R"("results":"after")"), std::string::npos);
}

}  // namespace
