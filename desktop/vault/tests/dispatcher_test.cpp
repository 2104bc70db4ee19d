/*
 * Sends vault commands by name with JSON text as arguments and compares the success flag and the
 * JSON text of the answers with fixed values. The rows of one table run in order against one vault
 * folder, so a row depends on what the earlier rows stored. Both results and refusals go through
 * the same comparison, and the session the rows built up is deleted at the end.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "vault/delete.h"
#include "support.h"
#include "through.h"

namespace {

using commands::Answer;

using vtest::Through;

TEST(VaultThroughDispatcher, CommandsReachTheVault) {
    vtest::VaultEnv env("dispatch");
    Through t;
    struct Case {
        const char * name;
        std::string args;
        bool ok;
        // The exact JSON text of the answer, so a string result or an error message keeps its own
        // quotes.
        std::string json;
    } cases[] = {
        {"vault_path", "{}", true, nlohmann::json(env.vault.string()).dump()},
        {"vault_save", R"({"id":"d1","md":"note","sidecar":"{\"id\":\"d1\"}","generation":5})", true, "true"},
        {"vault_save", R"({"id":"d1","md":"old","sidecar":"{}","generation":4})", true, "false"},
        {"vault_save", R"({"id":"d1","md":"free","sidecar":"{\"id\":\"d1\"}","generation":null})", true, "true"},
        {"vault_load", R"({"id":"d1"})", true, R"({"md":"free","sidecar":"{\"id\":\"d1\",\"rev\":2}"})"},
        {"vault_load", R"({"id":"../d1"})", false, R"("The session id is invalid.")"},
        {"vault_save_refine", R"({"id":"d1","data":"{\"voices\":2}"})", true, "null"},
        {"vault_load_refine", R"({"id":"d1"})", true,
         nlohmann::json(R"({"sectionAudioKey":{},"sectionErrors":{},"sectionWords":{},"turns":[],"version":1,"voices":2})").dump()},
        {"vault_page", R"({"limit":1})", true,
         R"({"items":[{"id":"d1","title":"Meeting","createdAt":"","updatedAt":"","meetingAt":"","phase":"done","elapsed":0.0}],"next":null,"total":1})"},
        {"vault_page", R"({"after":"bad"})", false, R"("The cursor is not from an earlier page of this list.")"},
        {"vault_load_audio", R"({"id":"d1","section":"s0"})", false, R"("The recording was not found.")"},
        {"vault_save", R"({"id":"d1","md":"x","sidecar":"{}","generation":"7"})", false,
         R"("invalid args `generation` for command `vault_save`: invalid type: string \"7\", expected u64")"},
        {"vault_delete", R"({"id":"d1","what":"everything"})", false,
         R"("invalid args `what` for command `vault_delete`: unknown variant `everything`, expected `session` or `recording`")"},
        {"vault_set_dir", R"({"dir":"/elsewhere"})", false,
         nlohmann::json("The Ossler started with this value (TAVELLE_OSSLER_VAULT_DIR). To change it here, start the "
                        "Ossler without that variable.").dump()},
    };
    // Row order matters. Generation 5 is stored first, so generation 4 answers false and its text
    // "old" is not kept. The save with a null generation is accepted, and the load then shows
    // "free" at rev 2, after two accepted saves.
    for (const auto & c : cases) {
        Answer a = t.call(c.name, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << " -> " << a.json;
        // A loaded sidecar is compared without the vault's note mark.
        std::string shown = a.json;
        // Parsing without exceptions lets answers such as true or a quoted string pass through
        // unchanged, since they are not objects.
        if (auto v = nlohmann::json::parse(a.json, nullptr, false); v.is_object() && v.contains("sidecar") && v["sidecar"].is_string()) {
            v["sidecar"] = vtest::unmarked(v["sidecar"].get<std::string>());
            shown = v.dump();
        }
        EXPECT_EQ(shown, c.json) << c.name << " " << c.args;
    }
    // Has to come after the table, whose rows need session d1 to exist.
    Answer del = t.call("vault_delete", R"({"id":"d1","what":"session"})");
    EXPECT_TRUE(del.ok) << del.json;
    EXPECT_EQ(del.json, R"({"id":"d1","what":"session","trashed":3})");
}

}  // namespace
