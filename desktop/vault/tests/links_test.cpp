// Symbolic links inside the vault are followed only while they stay inside
// it: nothing is read from or written to a place outside the vault folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base64.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/recordings.h"
#include "vault/search.h"

namespace {

namespace fs = std::filesystem;
using vtest::names_in;
using vtest::slurp;
using vtest::spit;
using vtest::wav_of;

constexpr const char * kDenied = "The Ossler cannot write to the session folder.";

struct LinkTest : ::testing::Test {
    vtest::VaultEnv env{"links"};
    fs::path outside = vtest::fresh_dir("outside");
    vtest::PathFront front{vtest::fake_ffmpeg("exit 1")};

    fs::path hidden() const { return env.vault / ".tavelle"; }
    void link(const fs::path & target, const fs::path & at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }
    std::string save_audio(const std::string & id) {
        auto r = vault::commands::vault_save_audio(id, "s0", platform::base64_encode(wav_of("new")), std::nullopt);
        return r.ok ? r.value.dump() : vtest::msg(r);
    }
};

TEST_F(LinkTest, ReadsDoNotLeaveTheVault) {
    spit(outside / "secret.wav", wav_of("secret"));
    spit(outside / "secret.md", "# secret note");
    spit(outside / "secret.json", vtest::dump(vtest::session_doc("out", "Outside title", "2024-05-01T09:00:00.000Z")));
    spit(outside / "s0.wav", wav_of("secret folder"));
    link(outside / "secret.wav", env.vault / "a.audio" / "s0.wav");  // the file is a link
    link(outside, env.vault / "b.audio");                             // the folder is a link
    link(outside / "secret.md", env.vault / "n.md");
    link(outside / "secret.json", hidden() / "n.json");
    link(outside / "secret.json", hidden() / "n.refine.json");

    testing::internal::CaptureStderr();
    for (const char * id : {"a", "b"}) {
        auto r = vault::commands::vault_load_audio(id, "s0");
        EXPECT_EQ(vtest::msg(r), "The recording was not found.") << id;
        EXPECT_FALSE(vault::audio_file(id, "s0")) << id;  // what the browser view serves
    }
    auto loaded = vault::commands::vault_load("n");
    EXPECT_TRUE(loaded.ok);
    EXPECT_TRUE(loaded.value["md"].is_null());
    EXPECT_TRUE(loaded.value["sidecar"].is_null());
    EXPECT_TRUE(vault::commands::vault_load_refine("n").value.is_null());
    EXPECT_EQ(vault::commands::vault_page(std::nullopt, std::nullopt, std::nullopt).value["total"], 0);
    EXPECT_TRUE(vault::search({env.vault}, "secret", 10)->empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[vault] read " + (env.vault / "a.audio" / "s0.wav").string() +
                       ": a link leads out of the session folder"),
              std::string::npos)
        << log;
}

TEST_F(LinkTest, WritesDoNotLeaveTheVault) {
    // A recording folder that is a link: the store is refused.
    link(outside, env.vault / "a.audio");
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_audio("a"), kDenied);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[vault] make " + (env.vault / "a.audio").string() +
                                                          ": a link leads out of the session folder"),
              std::string::npos);
    EXPECT_TRUE(names_in(outside).empty());

    // A sidecar that is a link is replaced by the vault's own file; the
    // file outside stays as it was.
    spit(outside / "theirs.json", "{\"id\":\"theirs\"}");
    link(outside / "theirs.json", hidden() / "s.json");
    vtest::save_doc(vtest::session_doc("s", "Mine", "2024-05-01T09:00:00.000Z"));
    EXPECT_FALSE(fs::is_symlink(hidden() / "s.json"));
    EXPECT_EQ(slurp(outside / "theirs.json"), "{\"id\":\"theirs\"}");

    // Staging and note copies that would land outside are refused.
    for (const char * sub : {"tmp", "export"}) {
        SCOPED_TRACE(sub);
        const fs::path target = vtest::fresh_dir(std::string("outside-") + sub);
        fs::remove_all(hidden() / sub);
        link(target, hidden() / sub);
        auto doc = vtest::session_doc("t", "Staged", "2024-05-01T09:00:00.000Z");
        testing::internal::CaptureStderr();
        auto r = vault::commands::vault_save("t", vtest::note_of(doc), vtest::dump(doc), std::nullopt);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(vtest::msg(r), kDenied);
        EXPECT_TRUE(names_in(target).empty());
        fs::remove(hidden() / sub);
    }
}

// Whoever else may write the vault (a synced or shared folder) can leave
// links in the staging folder under the names a save would stage under
// (session id, process id, a counter): nothing is ever written through them.
TEST_F(LinkTest, LinksLeftInTheStagingFolderAreNeverWrittenThrough) {
    auto doc = vtest::session_doc("p", "Planted", "2024-05-01T09:00:00.000Z");
    ASSERT_TRUE(vault::commands::vault_save("p", vtest::note_of(doc), vtest::dump(doc), std::nullopt).ok);  // swept
    const fs::path victim = outside / "bashrc";
    spit(victim, "the user's own file\n");
    const std::string pid = std::to_string(::getpid());
    for (int n = 0; n < 4000; ++n)
        for (const char * ext : {"md", "json", "wav", "m4a"}) {
            link(victim, hidden() / "tmp" / ("p." + pid + "." + std::to_string(n) + "." + ext));
            link(victim, hidden() / "tmp" / ("p.s0." + pid + "." + std::to_string(n) + "." + ext));
        }
    EXPECT_TRUE(vault::commands::vault_save("p", vtest::note_of(doc), vtest::dump(doc), std::nullopt).ok);
    EXPECT_EQ(save_audio("p"), "\"wav\"");
    EXPECT_TRUE(vault::commands::vault_append_audio("p", "s1", platform::base64_encode("ab"), 1, 0, false, std::nullopt).ok);
    EXPECT_EQ(slurp(victim), "the user's own file\n");
    EXPECT_EQ(slurp(env.vault / "p.audio" / "s0.wav"), wav_of("new"));
}

TEST_F(LinkTest, AHiddenFolderOutsideMakesTheVaultUnusable) {
    fs::remove_all(hidden());
    link(outside, hidden());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vtest::msg(vault::commands::vault_path()), "The session folder " + env.vault.string() + " cannot be used: " + kDenied);
    EXPECT_EQ(vtest::msg(vault::commands::vault_page(std::nullopt, std::nullopt, std::nullopt)), kDenied);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(names_in(outside).empty());
}

TEST_F(LinkTest, LinksThatStayInsideAreFollowed) {
    ASSERT_EQ(save_audio("orig"), "\"wav\"");
    link(env.vault / "orig.audio", env.vault / "alias.audio");
    auto r = vault::commands::vault_load_audio("alias", "s0");
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    EXPECT_EQ(platform::base64_decode(r.value["b64"].get<std::string>()).value(), wav_of("new"));

    // The vault folder itself may be a link of the user's.
    const fs::path real = vtest::fresh_dir("real-vault");
    const fs::path alias = vtest::fresh_dir("alias-parent") / "vault";
    fs::create_symlink(real, alias);
    vault::testing::set_environment(vault::Environment{alias, std::nullopt, env.data, std::nullopt});
    EXPECT_EQ(save_audio("x"), "\"wav\"");
    EXPECT_EQ(slurp(real / "x.audio" / "s0.wav"), wav_of("new"));
}

}  // namespace
