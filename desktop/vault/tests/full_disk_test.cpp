// Every write of the vault on a disk that fills up under it: a small volume
// of its own (tmpfs, which only root may mount), filled so that only so many
// bytes stay free, then each write at each level. A write either succeeds
// whole or fails with the disk-full message; what was acknowledged before it
// stays readable as it was; and nothing it staged stays behind to take the
// room (the same write succeeds once the room is back).
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "../../platform/tests/small_volume.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/folder.h"
#include "vault/recordings.h"

namespace {

namespace fs = std::filesystem;
using vtest::names_in;
using vtest::slurp;
using ossler_test::SmallVolume;

constexpr const char * kDiskFull = "The disk is full.";

// The frames a recording decodes to, read by ffmpeg (not by what the vault
// uses to check its copies); -1 when it does not decode.
int64_t decoded_frames(const fs::path & file) {
    auto r = platform::run_captured(
        platform::Command{"ffmpeg", {"-nostdin", "-v", "error", "-i", "file:" + file.native(), "-ac", "1", "-f", "s16le", "pipe:1"}, {}, {}},
        std::chrono::seconds(60));
    if (!r || !r->exited || r->code != 0) return -1;
    return static_cast<int64_t>(r->out.size() / 2);
}

std::string b64(const std::string & bytes) { return platform::base64_encode(bytes); }

// What a write answered: success (and its value) or its message.
struct Answer {
    bool ok = false;
    std::string message;
    vtest::ojson value;
};
Answer answer_of(const vault::commands::Outcome & r) {
    if (!r.ok) return {false, r.value.get<std::string>(), {}};
    return {true, {}, r.value};
}

// One write of the vault: the state acknowledged before it (written with
// room to spare), the write itself, and the check of what is stored after
// it: the old state when `written` is false, the new one when true (a write
// whose answer is ambiguous, such as a stored "wav", tells in `value`).
struct Write {
    const char * name;
    // Free room to try it with: so that it runs out at each of its steps
    // (staging the first file, staging the second, the converter's copy),
    // and once not at all.
    std::vector<uint64_t> levels;
    std::function<void(const std::string & id)> before;
    std::function<Answer(const std::string & id)> write;
    std::function<void(const std::string & id, const Answer & a)> check;
};

struct FullDiskTest : ::testing::Test {
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting the small volume needs root (CI runs the tests as root)";
        volume_.emplace(8u << 20, vtest::fresh_dir("volume"));
        ASSERT_TRUE(volume_->problem().empty()) << volume_->problem();
        vault_ = volume_->dir() / "vault";
        vault::Environment env;
        env.launch_vault = vault_;
        env.data_dir = vtest::fresh_dir("full-data");
        vault::testing::set_environment(env);
    }
    void TearDown() override {
        vault::testing::set_environment(std::nullopt);
        volume_.reset();
    }
    std::optional<SmallVolume> volume_;
    fs::path vault_;
};

TEST_F(FullDiskTest, EveryWriteSucceedsWholeOrFailsAndLosesNothing) {
    constexpr uint64_t K = 1024;
    const std::string big_note = "# New\n\n" + std::string(96 * K, 'n') + "\n";
    const std::string old_pcm(32000, '\x01'), new_pcm(128 * K, '\x02');  // 16,000 and 65,536 frames
    // 6 s: 192,044 bytes as WAV (49 pages), about 25 KB as AAC.
    const std::string long_wav = vtest::wav_tone(6.0), short_wav = vtest::wav_tone(0.5);
    const int64_t long_frames = 96000;
    const auto doc = [](const std::string & id, const std::string & title, std::size_t padding) {
        auto d = vtest::session_doc(id, title, "2026-01-01T10:00:00.000Z");
        d["padding"] = std::string(padding, 'p');
        return d;
    };
    const std::string old_record = R"({"results":"old"})";
    const std::string new_record = R"({"results":")" + std::string(96 * K, 'r') + R"("})";

    const Write writes[] = {
        {"note and sidecar", {0, 48 * K, 144 * K, 400 * K},
         [&](const std::string & id) { vtest::save_doc(doc(id, "old", 0)); },
         [&](const std::string & id) {
             return answer_of(vault::commands::vault_save(id, big_note, vtest::dump(doc(id, "new", 96 * K)), std::nullopt));
         },
         [&](const std::string & id, const Answer & a) {
             const auto loaded = vault::commands::vault_load(id);
             ASSERT_TRUE(loaded.ok);
             const auto sidecar = nlohmann::json::parse(loaded.value["sidecar"].get<std::string>());
             const std::string md = loaded.value["md"].get<std::string>();
             if (a.ok) {
                 EXPECT_EQ(sidecar["title"], "new");
                 EXPECT_EQ(md, big_note);
             } else {
                 // Never a note of one revision with the sidecar of another.
                 EXPECT_EQ(sidecar["title"], "old");
                 EXPECT_EQ(md, vtest::note_of(doc(id, "old", 0)));
             }
         }},
        {"append to a growing recording", {0, 64 * K, 400 * K},
         [&](const std::string & id) {
             ASSERT_TRUE(vault::commands::vault_append_audio(id, "s0", b64(old_pcm), 1, 0, false, std::nullopt).ok);
         },
         [&](const std::string & id) {
             return answer_of(vault::commands::vault_append_audio(id, "s0", b64(new_pcm), 1, 16000, false, std::nullopt));
         },
         [&](const std::string & id, const Answer & a) {
             const fs::path wav = vault_ / (id + ".audio") / "s0.wav";
             const std::string expect = vtest::wav_of(a.ok ? old_pcm + new_pcm : old_pcm);
             EXPECT_EQ(slurp(wav), expect) << "the acknowledged samples, whole, and nothing past them";
             if (a.ok) {
                 EXPECT_EQ(a.value["frames"], 16000 + new_pcm.size() / 2);
             }
         }},
        {"finish a growing recording", {0, 4 * K, 12 * K, 400 * K},
         [&](const std::string & id) {
             ASSERT_TRUE(vault::commands::vault_append_audio(id, "s0", b64(long_wav.substr(44)), 1, 0, false, std::nullopt).ok);
         },
         [&](const std::string & id) { return answer_of(vault::commands::vault_append_audio(id, "s0", "", 1, 0, true, std::nullopt)); },
         [&](const std::string & id, const Answer & a) {
             const fs::path A = vault_ / (id + ".audio");
             if (a.ok && a.value["format"] == "m4a") {
                 EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.m4a"});
                 const int64_t frames = decoded_frames(A / "s0.m4a");
                 EXPECT_GE(frames, long_frames);
                 EXPECT_LE(frames, long_frames + static_cast<int64_t>(vault::kAacPadding));
                 return;
             }
             // Kept as the WAV it was, and the answer says why.
             if (a.ok) {
                 EXPECT_EQ(a.value["format"], "wav");
                 EXPECT_TRUE(a.value.contains("reason")) << a.value.dump();
             }
             EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.wav"});
             EXPECT_EQ(slurp(A / "s0.wav"), long_wav);
         }},
        {"store a whole recording", {0, 100 * K, 204 * K, 212 * K, 400 * K},
         [&](const std::string & id) { ASSERT_EQ(vault::commands::vault_save_audio(id, "s0", b64(short_wav), std::nullopt).value, "m4a"); },
         [&](const std::string & id) { return answer_of(vault::commands::vault_save_audio(id, "s0", b64(long_wav), std::nullopt)); },
         [&](const std::string & id, const Answer & a) {
             const fs::path A = vault_ / (id + ".audio");
             if (a.ok && a.value == "wav") {
                 EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.wav"});
                 EXPECT_EQ(slurp(A / "s0.wav"), long_wav);
                 return;
             }
             EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.m4a"});
             const int64_t frames = decoded_frames(A / "s0.m4a"), want = a.ok ? long_frames : 8000;
             EXPECT_GE(frames, want);
             EXPECT_LE(frames, want + static_cast<int64_t>(vault::kAacPadding));
         }},
        {"refine record", {0, 48 * K, 400 * K},
         [&](const std::string & id) { ASSERT_TRUE(vault::commands::vault_save_refine(id, old_record).ok); },
         [&](const std::string & id) { return answer_of(vault::commands::vault_save_refine(id, new_record)); },
         [&](const std::string & id, const Answer & a) {
             const auto loaded = vault::commands::vault_load_refine(id);
             ASSERT_TRUE(loaded.ok && loaded.value.is_string());
             const auto record = nlohmann::json::parse(loaded.value.get<std::string>());
             EXPECT_EQ(record["results"], nlohmann::json::parse(a.ok ? new_record : old_record)["results"]);
         }},
    };

    int n = 0;
    for (const Write & w : writes) {
        for (const uint64_t left : w.levels) {
            SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(left) + " bytes free");
            const std::string id = "full-" + std::to_string(n++);
            volume_->unfill();
            w.before(id);
            volume_->leave(left);
            testing::internal::CaptureStderr();
            const Answer a = w.write(id);
            testing::internal::GetCapturedStderr();
            if (!a.ok) {
                EXPECT_EQ(a.message, kDiskFull);
            }
            w.check(id, a);
            // Whatever the write staged is gone, full disk or not.
            EXPECT_TRUE(names_in(vault_ / ".tavelle" / "tmp").empty()) << ::testing::PrintToString(names_in(vault_ / ".tavelle" / "tmp"));
            // With the room back, the same write goes through.
            volume_->unfill();
            if (!a.ok) {
                const Answer again = w.write(id);
                EXPECT_TRUE(again.ok) << again.message;
                w.check(id, again);
            }
            // The next case starts on an empty volume.
            fs::remove_all(vault_);
        }
    }
}

}  // namespace
