// Every file the desktop program writes outside the vault, on a disk that
// fills up under it: the data folder on a small volume of its own (a tmpfs,
// which only root may mount; CI runs the tests as root), filled so that only
// so many bytes stay free, then each write at each level. A write either
// succeeds whole or fails with the system's "no space" error, which reaches
// its caller; what was stored before stays readable as it was (files and the
// keychain items beside them alike); nothing it staged stays behind to take
// the room; and the same write succeeds once the room is back.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "../../desktop/models/tests/host_fixture.h"
#include "../../desktop/platform/tests/keyring_fixture.h"
#include "../../desktop/platform/tests/small_volume.h"
#include "../../desktop/platform/tests/temp_dir.h"
#include "../fakes/model_host.h"
#include "agents/run_log.h"
#include "agents/settings.h"
#include "commands/app.h"
#include "i18n/i18n.h"
#include "launch/launch.h"
#include "mcp/bridge.h"
#include "mcp/trust.h"
#include "models/fetch.h"
#include "platform/atomic_file.h"
#include "platform/keychain.h"
#include "services/config.h"
#include "settings/addresses.h"
#include "settings/llm.h"
#include "settings/page_values.h"
#include "settings/settings.h"
#include "settings/stt.h"
#include "shell/export.h"
#include "updates/install.h"

namespace {

namespace fs = std::filesystem;
using ossler_test::body_of;
using ossler_test::sha256_hex;
using ossler_test::SmallVolume;
using ossler_test::TempDir;

constexpr uint64_t K = 1024;

// What a write answered: success, or its message.
struct Answer {
    bool ok = false;
    std::string message;
};
Answer of(const platform::Status & s) { return s ? Answer{true, {}} : Answer{false, s.error()}; }
template <class T>
Answer of(const platform::Result<T> & r) {
    return r ? Answer{true, {}} : Answer{false, r.error()};
}

// One writer: the state stored before it (with room to spare), the write,
// and the check of what reads back after it: the old state when the write
// failed, the new one when it succeeded.
struct Write {
    const char * name;
    // Free room to try it with: none, some (so that it runs out midway where
    // it writes more than a page) and enough.
    std::vector<uint64_t> levels;
    std::function<void()> before;
    std::function<Answer()> write;
    std::function<void(bool written)> check;
    // What a failed write may leave on purpose, relative to the volume (a
    // download's part file, which the next try resumes from).
    std::function<bool(const std::string & name)> kept = [](const std::string &) { return false; };
    // A writer that reports nothing (the log): its failure has no message.
    bool silent = false;
    // Whether a failure's message tells what went wrong; by default it
    // carries the system's "no space" text.
    std::function<bool(const std::string & message)> tells = [](const std::string & m) {
        return m.find(std::strerror(ENOSPC)) != std::string::npos;
    };
};

// Every file and folder on the volume but the filler, relative to it.
std::set<std::string> listing(const fs::path & root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = fs::relative(it->path(), root).string();
        if (name != SmallVolume::filler_name()) out.insert(name);
    }
    return out;
}

std::string slurp(const fs::path & p) { return platform::read_file(p).value_or("<missing>"); }

std::string key_in_keychain(const platform::keychain::Item & item) {
    auto got = platform::keychain::get(item);
    if (!got) return "<unreadable: " + got.error() + ">";
    return *got ? **got : "<none>";
}

// The shell's save dialog, answered with one path.
class SavesTo : public commands::App {
public:
    explicit SavesTo(fs::path p) : path_(std::move(p)) {}
    bool emit(std::string_view, const commands::Json &) override { return true; }
    platform::Result<std::optional<commands::SaveLocation>> save_dialog(const commands::SaveDialog &) override {
        return std::optional<commands::SaveLocation>(commands::SaveLocation{path_.string(), false});
    }

private:
    fs::path path_;
};

class FullDiskWriters : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting the small volume needs root (CI runs the tests as root)";
        OSSLER_REQUIRE_SECRET_SERVICE();
        ::setenv("HOME", home_.path().c_str(), 1);
        i18n::set_active("en");
        volume_.emplace(8u << 20, mount_point().path());
        ASSERT_TRUE(volume_->problem().empty()) << volume_->problem();
        // The data folder on the volume; keychain items are named after it,
        // so they are this run's own.
        const std::string data = data_dir().string();
        auto ok = launch::check([data](const char * name) -> std::optional<std::string> {
            if (std::string_view(name) == launch::kDataDirVar) return data;
            return std::nullopt;
        });
        ASSERT_TRUE(ok) << ok.error();
    }
    void TearDown() override {
        i18n::set_active("en");
        volume_.reset();
    }

    // The launch fixes the data folder once for the process: every test of
    // a process mounts its volume on the same folder.
    static const TempDir & mount_point() {
        static const TempDir dir;
        return dir;
    }
    static fs::path data_dir() { return mount_point().path() / "data"; }

    // Runs every writer at every level (see the file's head).
    void run(const std::vector<Write> & writes) {
        for (const Write & w : writes) {
            for (const uint64_t left : w.levels) {
                SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(left) + " bytes free");
                volume_->unfill();
                for (const auto & e : fs::directory_iterator(volume_->dir())) fs::remove_all(e.path());
                ASSERT_NO_FATAL_FAILURE(w.before());
                ASSERT_NO_FATAL_FAILURE(w.check(false));
                const auto was = listing(volume_->dir());
                ASSERT_NO_FATAL_FAILURE(volume_->leave(left));
                testing::internal::CaptureStderr();
                const Answer a = w.write();
                testing::internal::GetCapturedStderr();
                if (!a.ok && !w.silent) {
                    EXPECT_TRUE(w.tells(a.message)) << a.message;
                }
                w.check(a.ok);
                if (!a.ok) {
                    // Whatever the write staged is gone.
                    for (const auto & name : listing(volume_->dir()))
                        EXPECT_TRUE(was.count(name) || w.kept(name)) << "left behind: " << name;
                }
                // With the room back, the same write goes through.
                volume_->unfill();
                if (!a.ok) {
                    const Answer again = w.write();
                    EXPECT_TRUE(again.ok) << again.message;
                    w.check(again.ok);
                }
            }
        }
    }

    TempDir home_, outside_;
    std::optional<SmallVolume> volume_;
};

TEST_F(FullDiskWriters, SettingsFilesAndTheirKeychainItems) {
    const auto model_a = outside_ / "a.gguf", model_b = outside_ / "b.gguf";
    ASSERT_TRUE(platform::write_file_atomic(model_a, "a"));
    ASSERT_TRUE(platform::write_file_atomic(model_b, "b"));
    const std::string long_prompt(40 * K, 'p');
    const auto harness = [](bool enabled) {
        agents::AgentsSettings s;
        s.claude_code.enabled = enabled;
        s.codex.web = !enabled;
        return s;
    };
    const std::vector<uint64_t> small = {0, 1 << 20};

    const std::vector<Write> writes = {
        {"ui.json", small, [] { ASSERT_TRUE(settings::ui_locale_set("de")); },
         [] { return of(settings::ui_locale_set("de-x-sie")); },
         [](bool written) { EXPECT_EQ(settings::stored_locale(), written ? "de-x-sie" : "de"); }},
        {"owner.json", small, [] { ASSERT_TRUE(settings::owner_name_set("Ada Old")); },
         [] { return of(settings::owner_name_set("Ada New")); },
         [](bool written) { EXPECT_EQ(settings::owner_name_get(), written ? "Ada New" : "Ada Old"); }},
        {"stt.json", small, [&] { ASSERT_TRUE(settings::stt_pick_model(model_a.string())); },
         [&] { return of(settings::stt_pick_model(model_b.string())); },
         [&](bool written) { EXPECT_EQ(settings::selected(), (written ? model_b : model_a).string()); }},
        {"addresses.json", small, [] { ASSERT_TRUE(settings::local_address_set("serviceUrl", "https://old.example")); },
         [] { return of(settings::local_address_set("serviceUrl", "https://new.example")); },
         [](bool written) {
             EXPECT_EQ(settings::local_addresses()["serviceUrl"], written ? "https://new.example" : "https://old.example");
         }},
        {"page-values.json", small, [] { ASSERT_TRUE(settings::page_value_set("tavelle-theme", "dark")); },
         [] { return of(settings::page_value_set("tavelle-theme", std::string(8 * K, 'l'))); },
         [](bool written) { EXPECT_EQ(settings::page_values()["tavelle-theme"], written ? std::string(8 * K, 'l') : "dark"); }},
        {"llm.json and the summary key", {0, 16 * K, 1 << 20},
         [&] {
             settings::LlmRequest r{"https://old.example/v1", "old-model", "old-key", {}, {}, "endpoint", {}};
             ASSERT_TRUE(settings::llm_config_set(r));
         },
         [&] {
             settings::LlmRequest r{"https://new.example/v1", "new-model", "new-key", {}, long_prompt, "endpoint", {}};
             return of(settings::llm_config_set(r));
         },
         [&](bool written) {
             const auto stored = settings::read_object(settings::llm_path());
             EXPECT_EQ(stored.value("base", ""), written ? "https://new.example/v1" : "https://old.example/v1");
             EXPECT_EQ(stored.value("prompt", ""), written ? long_prompt : "");
             // The key that goes with that address, never the other one.
             EXPECT_EQ(key_in_keychain(settings::summary_key_item()), written ? "new-key" : "old-key");
         }},
        {"services.json", small, [] { ASSERT_TRUE(services::services_config_set({true, false, 4545})); },
         [] { return of(services::services_config_set({false, true, 4600})); },
         [](bool written) {
             const services::ServicesConfig old_config{true, false, 4545}, new_config{false, true, 4600};
             EXPECT_EQ(services::load(), written ? new_config : old_config);
         }},
        {"agents.json", small, [&] { ASSERT_TRUE(agents::save(harness(false))); }, [&] { return of(agents::save(harness(true))); },
         [&](bool written) { EXPECT_EQ(agents::load(), harness(written)); }},
        {"agent.json and the pairing token", small,
         [] { ASSERT_TRUE(mcp::write_bridge_state({"https://old-account.example", "old-token", "https://old-service.example", false})); },
         [] { return of(mcp::write_bridge_state({"https://new-account.example", "new-token", "https://new-service.example", false})); },
         [](bool written) {
             const auto s = mcp::stored_state();
             // The token of that account, never one of another.
             EXPECT_EQ(s.authUrl, written ? "https://new-account.example" : "https://old-account.example");
             EXPECT_EQ(s.accountToken, written ? "new-token" : "old-token");
             EXPECT_EQ(s.serviceUrl, written ? "https://new-service.example" : "https://old-service.example");
         }},
        {"trusted-services.json", small, [] { ASSERT_TRUE(trust::approve("https://one.example")); },
         [] { return of(trust::approve("https://two.example/path")); },
         [](bool written) {
             const std::vector<std::string> old_list{"https://one.example"}, new_list{"https://one.example", "https://two.example"};
             EXPECT_EQ(trust::stored(), written ? new_list : old_list);
         }},
    };
    run(writes);
}

TEST_F(FullDiskWriters, TheAgentRunLogHoldsWholeLinesOnly) {
    const fs::path log = agents::run_log_file();
    // The first two lines fill most of a page, so the next one runs into a
    // page the volume may not have: only a part of it gets in.
    const std::string first_detail(2000, 'a'), next_detail(2000, 'b');
    std::string before_text;
    const auto lines_of = [](const std::string & text) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            const auto nl = text.find('\n', at);
            out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    };
    const std::vector<Write> writes = {
        {"agent-runs.log", {0, 1 << 20},
         [&] {
             ASSERT_TRUE(platform::create_dirs(data_dir()));
             agents::log_failure("desk claude-code", first_detail);
             agents::log_failure("desk codex", first_detail);
             before_text = slurp(log);
             ASSERT_LT(before_text.size(), 4096u);
             ASSERT_GT(before_text.size() + next_detail.size(), 4096u) << "the next line must cross into a page of its own";
         },
         [&] {
             const auto size = fs::file_size(log);
             agents::log_failure("room claude-code", next_detail);
             return Answer{fs::file_size(log) > size, {}};
         },
         [&](bool written) {
             const std::string text = slurp(log);
             ASSERT_TRUE(text.starts_with(before_text)) << "the lines written before stay as they were";
             ASSERT_TRUE(text.empty() || text.back() == '\n') << "a half line stays at the end";
             const auto lines = lines_of(text.substr(before_text.size()));
             ASSERT_EQ(lines.size(), written ? 1u : 0u) << text.substr(before_text.size());
             if (written) {
                 EXPECT_TRUE(lines[0].ends_with(" room claude-code: " + next_detail)) << lines[0].substr(0, 80);
             }
         },
         [](const std::string &) { return false; }, true},
    };
    run(writes);
}

TEST_F(FullDiskWriters, DownloadsUpdatesAndExports) {
    TempDir certs_dir;
    const ossler_test::Certificates certs(certs_dir, {"models.test"});
    ossler_test::ModelHost host(certs);
    ::setenv("OSSLER_TEST_MODEL_CA", certs.ca.c_str(), 1);
    ::unsetenv("OSSLER_MODEL_HOST");

    const std::string model = body_of(600 * K, 1);
    const std::string url_path = "/acme/model/resolve/0123456789abcdef0123456789abcdef01234567/model.gguf";
    host.serve(url_path, model);
    // A pinned file only points at its texts.
    const std::string model_url = host.url(url_path), model_sha = sha256_hex(model);
    const models::PinnedFile pinned{"model.gguf", model_url, model_sha, model.size()};
    const std::string earlier = body_of(32 * K, 2);
    const std::string earlier_path = "/acme/model/resolve/0123456789abcdef0123456789abcdef01234567/earlier.bin";
    host.serve(earlier_path, earlier);
    const std::string earlier_url = host.url(earlier_path), earlier_sha = sha256_hex(earlier);
    const models::PinnedFile earlier_pin{"earlier.bin", earlier_url, earlier_sha, earlier.size()};
    const fs::path models_dir = data_dir() / "models";
    const std::atomic<bool> never{false};
    const auto fetch = [&](const models::PinnedFile & f) -> Answer {
        auto got = models::fetch_file(models_dir, f, never, nullptr, nullptr);
        if (got) return {true, {}};
        const models::FetchError & e = got.error();
        return {false, e.reason.empty() ? "the download ended as kind " + std::to_string(static_cast<int>(e.kind)) : e.reason};
    };

    const fs::path program = volume_->dir() / "program";
    const std::string old_program = "old program", old_worker = "old worker";
    const std::map<std::string, std::string> release = {{"lexstamp", body_of(300 * K, 3)}, {"ossler-desktop", body_of(300 * K, 4)}};
    const fs::path unpacked = outside_ / "release";
    ASSERT_TRUE(platform::create_dirs(unpacked));
    for (const auto & [name, bytes] : release) ASSERT_TRUE(platform::write_file_atomic(unpacked / name, bytes, 0755));
    ossler_test::run_ok("tar", {"-czf", (outside_ / "release.tar.gz").string(), "-C", unpacked.string(), "lexstamp", "ossler-desktop"});
    const std::string archive = slurp(outside_ / "release.tar.gz");

    const fs::path exported = volume_->dir() / "notes" / "meeting.md";
    const std::string old_note = "# Old\n", new_note = "# New\n\n" + std::string(200 * K, 'n') + "\n";
    const auto app = std::make_shared<SavesTo>(exported);

    const std::vector<Write> writes = {
        {"a model download and its placement", {0, 200 * K, 2 << 20},
         [&] {
             const Answer a = fetch(earlier_pin);
             ASSERT_TRUE(a.ok) << a.message;
         },
         [&] { return fetch(pinned); },
         [&](bool written) {
             EXPECT_EQ(slurp(models_dir / "earlier.bin"), earlier);
             if (written) {
                 EXPECT_EQ(slurp(models_dir / "model.gguf"), model);
                 EXPECT_FALSE(fs::exists(models::part_path(models_dir / "model.gguf")));
                 return;
             }
             EXPECT_FALSE(fs::exists(models_dir / "model.gguf")) << "placed before it was whole";
             // What arrived stays to be resumed: the file's first bytes.
             const std::string part = platform::read_file(models::part_path(models_dir / "model.gguf")).value_or("");
             EXPECT_EQ(part, model.substr(0, part.size()));
         },
         [](const std::string & name) { return name == "data/models/model.gguf.part"; }},
        {"an update's install", {0, archive.size() + 8 * K, archive.size() + 400 * K, 4 << 20},
         [&] {
             ASSERT_TRUE(platform::create_dirs(program));
             ASSERT_TRUE(platform::write_file_atomic(program / "ossler-desktop", old_program, 0755));
             ASSERT_TRUE(platform::write_file_atomic(program / "lexstamp", old_worker, 0755));
         },
         [&] { return of(updates::install_archive(archive, program)); },
         [&](bool written) {
             EXPECT_EQ(slurp(program / "ossler-desktop"), written ? release.at("ossler-desktop") : old_program);
             EXPECT_EQ(slurp(program / "lexstamp"), written ? release.at("lexstamp") : old_worker);
         },
         [](const std::string &) { return false; }, false,
         // tar tells a short write in its own words.
         [](const std::string & m) {
             return m.find(std::strerror(ENOSPC)) != std::string::npos || m.starts_with("the update archive cannot be unpacked: tar: ");
         }},
        {"a markdown export", {0, 100 * K, 1 << 20},
         [&] {
             ASSERT_TRUE(platform::create_dirs(exported.parent_path()));
             ASSERT_TRUE(shell::save_markdown(app, "meeting.md", old_note));
         },
         [&] { return of(shell::save_markdown(app, "meeting.md", new_note)); },
         [&](bool written) { EXPECT_EQ(slurp(exported), written ? new_note : old_note); }},
    };
    run(writes);
}

}  // namespace
