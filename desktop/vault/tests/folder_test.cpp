/*
 * Checks how the vault folder is chosen, stored, refused and created, and which message a failure
 * gives. The tests set up an environment of launch values, a data folder and a Documents folder,
 * write vault.json by hand where a stored setting is needed, and then ask the vault for its
 * folder. That environment is shared state outside the tests, so code that sets it directly also
 * resets it. Folders that cannot be created are simulated by a regular file standing where a
 * parent folder should be.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support.h"
#include "vault/commands.h"
#include "vault/folder.h"

namespace {

using vtest::present;
namespace fs = std::filesystem;
using vtest::slurp;
using vtest::spit;

// The four flags switch the possible sources of the folder on or off, so a row with several of
// them shows which one wins.
struct FolderCase {
    const char * name;
    bool launch_vault, launch_data, stored, documents;
    const char * expect;  // relative to the case folder, or "" for noLocation
};

// The rows fix the order of precedence: the launch vault, then the stored setting, then "Sessions"
// in the launch data folder, then the default in Documents. With none of them the answer is an
// error and not a guessed folder.
TEST(VaultFolder, SourcesInOrder) {
    const FolderCase cases[] = {
        {"launch vault wins", true, true, true, true, "launch-vault"},
        {"stored beats data folder", false, true, true, true, "stored"},
        {"data folder sessions", false, true, false, true, "data/Sessions"},
        {"documents default", false, false, false, true, "Documents/Tavelle Ossler"},
        {"nothing at all", false, false, false, false, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The third row has no stored setting, so it must not find the vault.json that the second
        // row wrote.
        const auto base = vtest::fresh_dir("sources");
        vault::Environment env;
        if (c.launch_vault) env.launch_vault = base / "launch-vault";
        if (c.launch_data) env.launch_data = base / "data";
        // The same folder as launch_data, which means vault.json is looked up there whether or not
        // the launch value is set.
        env.data_dir = base / "data";
        if (c.documents) env.documents = base / "Documents";
        if (c.stored) spit(base / "data" / "vault.json", "{\n  \"dir\": \"" + (base / "stored").string() + "\"\n}");
        vault::testing::set_environment(env);
        auto dir = vault::vault_dir();
        // An empty expectation stands for the error case, tested by its first character being the
        // terminating zero.
        if (c.expect[0] == 0) {
            ASSERT_FALSE(dir.ok());
            EXPECT_EQ(dir.error(), "No vault location is configured, and the Documents folder is unavailable.");
        } else {
            ASSERT_TRUE(dir.ok()) << dir.error();
            EXPECT_EQ(*dir, base / c.expect);
            // Asking for the folder also creates it together with its .tavelle subfolder; nothing
            // in the row made them before.
            EXPECT_TRUE(fs::is_directory(base / c.expect / ".tavelle"));
        }
        vault::testing::set_environment(std::nullopt);
    }
}

TEST(VaultFolder, StoredSettingIgnoredWhenUnusable) {
    // The texts fail for different reasons: no JSON, a number as the folder, a relative path, an
    // array instead of an object, a missing key and an empty file. In these cases the Documents
    // default is used without an error.
    const char * bad[] = {"not json", "{\"dir\": 5}", "{\"dir\": \"relative/x\"}", "[\"/x\"]", "{}", ""};
    for (const char * text : bad) {
        vtest::VaultEnv env("stored-bad", false);
        spit(env.data / "vault.json", text);
        auto dir = vault::vault_dir();
        ASSERT_TRUE(dir.ok());
        EXPECT_EQ(*dir, env.base / "Documents" / "Tavelle Ossler") << text;
    }
}

TEST(VaultFolder, SetDirStoresTrimmedFolder) {
    vtest::VaultEnv env("set-dir", false);
    const std::string target = (env.base / "chosen").string();
    // The padding mixes blanks and a tab with the UTF-8 bytes of U+2003, an em space, so trimming
    // has to know Unicode spaces as well as ASCII ones.
    auto r = vault::commands::vault_set_dir("  \t" + target + " \xE2\x80\x83");
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    EXPECT_EQ(r.value, target);
    EXPECT_EQ(slurp(env.data / "vault.json"), "{\n  \"dir\": \"" + target + "\"\n}");
    EXPECT_TRUE(fs::is_directory(env.base / "chosen" / ".tavelle"));
    EXPECT_EQ(vault::commands::vault_path().value, target);

    // A folder of blanks clears the setting: the file becomes an empty object and the Documents
    // default applies again.
    r = vault::commands::vault_set_dir("   ");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(slurp(env.data / "vault.json"), "{}");
    EXPECT_EQ(vault::commands::vault_path().value, (env.base / "Documents" / "Tavelle Ossler").string());
}

TEST(VaultFolder, SetDirRefusals) {
    {
        vtest::VaultEnv env("set-relative", false);
        // Written beforehand so the test can see that a refused call leaves an existing setting as
        // it was.
        spit(env.data / "vault.json", "{}");
        auto r = vault::commands::vault_set_dir("relative/folder");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The vault path must be absolute.");
        EXPECT_EQ(slurp(env.data / "vault.json"), "{}");
    }
    {
        // Here the folder comes from the launch values, which win over a stored one, so a new
        // setting is refused and no vault.json appears.
        vtest::VaultEnv env("set-fixed", true);
        auto r = vault::commands::vault_set_dir((env.base / "x").string());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r),
                  "The Ossler started with this value (TAVELLE_OSSLER_VAULT_DIR). To change it here, start the "
                  "Ossler without that variable.");
        EXPECT_FALSE(present(env.data / "vault.json"));
    }
    {
        // The new folder cannot be made: its "make" message, nothing stored.
        vtest::VaultEnv env("set-blocked", false);
        // A regular file used as a parent folder makes creation fail whatever rights the user
        // running the test has.
        spit(env.base / "file", "x");
        auto r = vault::commands::vault_set_dir((env.base / "file" / "vault").string());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The session folder is missing.");
        EXPECT_FALSE(present(env.data / "vault.json"));
    }
    {
        // The data folder cannot be made: the setting message.
        const auto base = vtest::fresh_dir("set-no-data");
        spit(base / "file", "x");
        vault::Environment e;
        // The vault folder itself can be created in this case; it is the place for vault.json that
        // lies below a regular file.
        e.data_dir = base / "file" / "data";
        vault::testing::set_environment(e);
        auto r = vault::commands::vault_set_dir((base / "v").string());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The Ossler cannot save the session folder setting.");
        vault::testing::set_environment(std::nullopt);
    }
}

TEST(VaultFolder, ReadDirsAddsDocumentsDefaultOnlyWhenItHoldsSessions) {
    vtest::VaultEnv env("read-dirs", false);
    const std::string other = (env.base / "elsewhere").string();
    spit(env.data / "vault.json", "{\"dir\": \"" + other + "\"}");
    auto dirs = vault::read_dirs();
    ASSERT_TRUE(dirs.ok());
    EXPECT_EQ(dirs->size(), 1u);  // no .tavelle in the Documents default yet

    // The .tavelle subfolder is what makes the Documents default count as holding sessions. The
    // vault in use stays first in the list and the default follows it.
    fs::create_directories(env.base / "Documents" / "Tavelle Ossler" / ".tavelle");
    dirs = vault::read_dirs();
    ASSERT_EQ(dirs->size(), 2u);
    EXPECT_EQ((*dirs)[1], env.base / "Documents" / "Tavelle Ossler");

    // Same folder as the vault: listed once.
    spit(env.data / "vault.json", "{}");
    EXPECT_EQ(vault::read_dirs()->size(), 1u);

    // A launch data folder hides the Documents default.
    vault::Environment e = vault::environment();
    // The Documents default still has its .tavelle folder here, so its absence from the list is
    // due to the launch data folder alone.
    e.launch_data = env.data;
    vault::testing::set_environment(e);
    dirs = vault::read_dirs();
    ASSERT_EQ(dirs->size(), 1u);
    EXPECT_EQ((*dirs)[0], env.data / "Sessions");
}

TEST(VaultFolder, FolderThatCannotBeMadeFailsEveryOperation) {
    vtest::VaultEnv env("unmade", false);
    spit(env.base / "blocker", "x");
    spit(env.data / "vault.json", "{\"dir\": \"" + (env.base / "blocker" / "v").string() + "\"}");
    const std::string missing = "The session folder is missing.";
    // The folder query names the folder as configured, and why it fails.
    EXPECT_EQ(vtest::msg(vault::commands::vault_path()),
              "The session folder " + (env.base / "blocker" / "v").string() + " cannot be used: " + missing);
    // Saving, loading, paging and refine data give the bare reason, while the folder query above
    // wraps the same reason in a sentence with the path.
    EXPECT_EQ(vtest::msg(vault::commands::vault_save("a", "x", "{}", 1)), missing);
    EXPECT_EQ(vtest::msg(vault::commands::vault_load("a")), missing);
    EXPECT_EQ(vtest::msg(vault::commands::vault_page(std::nullopt, std::nullopt, std::nullopt)), missing);
    EXPECT_EQ(vtest::msg(vault::commands::vault_save_refine("a", "{}")), missing);
}

// Several system errors share one sentence for the user, and errors without a sentence of their
// own, such as EIO and EEXIST, get the general one.
TEST(VaultFolder, WriteFailureMessagesByErrorKind) {
    struct Case {
        int err;
        const char * text;
    } cases[] = {
        {ENOENT, "The session folder is missing."},
        {ENOTDIR, "The session folder is missing."},
        {EPERM, "The Ossler cannot write to the session folder."},
        {EACCES, "The Ossler cannot write to the session folder."},
        {EROFS, "The Ossler cannot write to the session folder."},
        {ENOSPC, "The disk is full."},
        {EDQUOT, "The disk is full."},
        {EFBIG, "The disk is full."},
        {EIO, "The Ossler cannot write the session file."},
        {EEXIST, "The Ossler cannot write the session file."},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        auto m = vault::write_failed("stage", "/v/.tavelle/tmp/a.1.2.md", std::error_code(c.err, std::generic_category()));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.message, c.text) << c.err;
        // The log keeps what the user's message leaves out: the stage, the path and the system's
        // own error text. That text is computed because it differs between platforms.
        EXPECT_EQ(log, "[vault] stage /v/.tavelle/tmp/a.1.2.md: " + std::error_code(c.err, std::generic_category()).message() + "\n");
    }
}

}  // namespace
