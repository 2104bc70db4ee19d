// The growing section recording: appends at a frame offset, its finish into
// the normal recording, its fences, and an append cut short at every step.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "support.h"
#include "vault/changes.h"
#include "vault/commands.h"
#include "vault/live_audio.h"
#include "vault/shell_link.h"

namespace {

namespace fs = std::filesystem;
using vtest::in_child;
using vtest::names_in;
using vtest::present;
using vtest::slurp;
using vtest::spit;

std::string b64(const std::string & bytes) { return platform::base64_encode(bytes); }

// What a reader of the file takes for the recording: the samples the
// header's data size covers, and the channel count (read independently of
// the code under test).
struct Read {
    uint16_t channels = 0;
    std::string samples;
};
Read read_recording(const fs::path & file) {
    const std::string b = slurp(file);
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0) return {};
    const auto u = [&](std::size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
        return v;
    };
    EXPECT_EQ(u(4, 4), 36 + u(40, 4)) << "RIFF size";
    EXPECT_EQ(u(24, 4), 16000u);
    EXPECT_EQ(u(34, 2), 16u);
    return {static_cast<uint16_t>(u(22, 2)), b.substr(44, u(40, 4))};
}

// The command's reply as (frames, format); frames -1 for null (stale).
using Grown = std::pair<int64_t, std::string>;
Grown grown(const vault::commands::Outcome & r) {
    EXPECT_TRUE(r.ok) << vtest::msg(r);
    if (!r.ok || r.value.is_null()) return {-1, ""};
    const auto & f = r.value["format"];
    return {r.value["frames"].get<int64_t>(), f.is_null() ? "none" : f.get<std::string>()};
}

vault::commands::Outcome append(const std::string & id, const std::string & section, const std::string & pcm,
                                uint64_t channels, uint64_t offset, std::optional<uint64_t> generation = std::nullopt) {
    return vault::commands::vault_append_audio(id, section, b64(pcm), channels, offset, false, generation);
}

vault::commands::Outcome finish(const std::string & id, const std::string & section,
                                std::optional<uint64_t> generation = std::nullopt) {
    return vault::commands::vault_append_audio(id, section, "", 1, 0, true, generation);
}

TEST(VaultGrowingRecording, GrowsWhileTheMeetingRunsThenBecomesTheRecording) {
    vtest::VaultEnv env("grow");
    const fs::path A = env.vault / "m.audio";
    vtest::PathFront front(vtest::copying_ffmpeg());
    EXPECT_EQ(grown(append("m", "s0", "aabb", 1, 0, 1)), (Grown{2, "wav"}));
    EXPECT_EQ(grown(append("m", "s0", "ccddee", 1, 2, 2)), (Grown{5, "wav"}));
    EXPECT_EQ(read_recording(A / "s0.wav").samples, "aabbccddee");
    // Readers find it as the section's recording while it grows.
    auto loaded = vault::commands::vault_load_audio("m", "s0");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value["mime"], "audio/wav");
    EXPECT_EQ(platform::base64_decode(loaded.value["b64"].get<std::string>()).value(), slurp(A / "s0.wav"));

    EXPECT_EQ(grown(finish("m", "s0", 3)), (Grown{5, "m4a"}));
    EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.m4a"});
    EXPECT_EQ(read_recording(A / "s0.m4a").samples, "aabbccddee");  // the fake converter copied the WAV
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "tmp").empty());
    // Finishing again, or a section without a growing file, changes nothing.
    EXPECT_EQ(grown(finish("m", "s0", 4)), (Grown{0, "m4a"}));
    EXPECT_EQ(grown(finish("m", "s9", 5)), (Grown{0, "none"}));
}

TEST(VaultGrowingRecording, AMeetingContinuedGrowsBesideItsStoredRecordingAndReplacesItWhenFinished) {
    vtest::VaultEnv env("grow-again");
    const fs::path A = env.vault / "m.audio";
    vtest::PathFront front(vtest::copying_ffmpeg());
    ASSERT_EQ(vault::commands::vault_save_audio("m", "s0", b64(vtest::wav_of("old!")), 1).value, "m4a");
    // The growing file is what the answer names, though readers still find the older one.
    EXPECT_EQ(grown(append("m", "s0", "old!new!", 1, 0, 2)), (Grown{4, "wav"}));
    EXPECT_EQ(vault::commands::vault_load_audio("m", "s0").value["mime"], "audio/mp4");
    EXPECT_EQ(grown(finish("m", "s0", 3)), (Grown{4, "m4a"}));
    EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.m4a"});
    EXPECT_EQ(read_recording(A / "s0.m4a").samples, "old!new!");
}

// Whatever stands at a growing recording's place when it is finished is
// read as WAV and as nothing else (the real converter): a playlist put there
// that names a recording outside the vault never becomes this session's
// recording, while a growing recording still does.
TEST(VaultGrowingRecording, AFinishReadsOnlyAWavAndFollowsNoPlaylist) {
    vtest::VaultEnv env("grow-playlist");
    const fs::path A = env.vault / "m.audio";
    const fs::path outside = vtest::fresh_dir("elsewhere") / "private.ts";
    const fs::path source = outside.parent_path() / "private.wav";
    spit(source, vtest::wav_tone(1.0));
    ASSERT_EQ(vault::shell::run_and_wait("ffmpeg",
                                         {"-nostdin", "-loglevel", "error", "-y", "-i", source.native(), "-c:a", "aac",
                                          outside.native()},
                                         std::chrono::seconds(60)),
              0);
    const std::string playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + outside.string() + "\n#EXT-X-ENDLIST\n";
    for (const char * name : {"s0.wav", "s1.wav"}) spit(A / name, playlist);
    EXPECT_EQ(grown(finish("m", "s0")), (Grown{0, "wav"}));
    EXPECT_FALSE(present(A / "s0.m4a"));
    EXPECT_EQ(slurp(A / "s0.wav"), playlist);
    // A growing recording beside it is finished as before.
    ASSERT_EQ(grown(append("m", "s1", std::string(3200, '\x01'), 1, 0)).first, 1600);
    EXPECT_EQ(grown(finish("m", "s1")), (Grown{1600, "m4a"}));
    EXPECT_FALSE(present(A / "s1.wav"));
}

TEST(VaultGrowingRecording, KeptAsWavWhenTheConverterFails) {
    vtest::VaultEnv env("grow-wav");
    ASSERT_EQ(grown(append("m", "s0", "aabb", 2, 0)).first, 1);
    {
        vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
        EXPECT_EQ(grown(finish("m", "s0")), (Grown{1, "wav"}));
    }
    const Read r = read_recording(env.vault / "m.audio" / "s0.wav");
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.samples, "aabb");

    // A converter's exit status is no proof: ffmpeg ends with 0 when a full
    // disk keeps it from writing the end of its file. Whatever it leaves
    // must read back as the recording's length, else the samples stay a WAV
    // (also in place of an older converted recording, which would hide them)
    // and the answer says why.
    const struct {
        const char * name;
        std::string script;
    } liars[] = {
        {"the start of a file", "for a; do out=$a; done; printf '\\000\\000\\000\\034ftypM4A ' > \"$out\""},
        {"half a copy", "for a; do out=$a; done; head -c 32000 /dev/stdin > \"$out\""},
        {"nothing", "exit 0"},
    };
    const std::string samples(64000, '\x03');  // 32,000 frames: 2 s
    int n = 0;
    for (const auto & c : liars) {
        SCOPED_TRACE(c.name);
        const std::string id = "liar-" + std::to_string(n++);
        const fs::path A = env.vault / (id + ".audio");
        spit(A / "s0.m4a", "an older converted recording");
        ASSERT_EQ(grown(append(id, "s0", samples, 1, 0)).first, 32000);
        vtest::PathFront front(vtest::fake_ffmpeg(c.script));
        testing::internal::CaptureStderr();
        const auto r = finish(id, "s0");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(grown(r), (Grown{32000, "wav"}));
        ASSERT_TRUE(r.value.is_object() && r.value.contains("reason"));
        EXPECT_EQ(r.value["reason"].get<std::string>().rfind(
                      "The recording stays a WAV file, because its converted copy could not be proven whole: ", 0),
                  0u)
            << r.value["reason"];
        EXPECT_NE(log.find("[vault] keep the recording of " + (A / "s0.wav").string() + " as WAV: "), std::string::npos) << log;
        EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.wav"});
        EXPECT_EQ(read_recording(A / "s0.wav").samples, samples);
        EXPECT_TRUE(names_in(env.vault / ".tavelle" / "tmp").empty());
    }
}

TEST(VaultGrowingRecording, WritesOnlyWhereTheFileStands) {
    vtest::VaultEnv env("grow-offsets");
    const fs::path file = env.vault / "m.audio" / "s0.wav";
    ASSERT_EQ(grown(append("m", "s0", "aabb", 1, 0)).first, 2);
    const struct {
        const char * name;
        std::string pcm;
        uint64_t channels, offset;
        int64_t frames;       // the answer
        std::string content;  // the samples afterwards
    } cases[] = {
        {"behind the file", "xx", 1, 1, 2, "aabb"},
        {"past the file", "xx", 1, 3, 2, "aabb"},
        {"other channels", "xxyy", 2, 1, 2, "aabb"},
        {"nothing to add: where it stands", "", 1, 2, 2, "aabb"},
        {"right after the file", "cc", 1, 2, 3, "aabbcc"},
        {"from the start again", "zzzz", 2, 0, 1, "zzzz"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grown(append("m", "s0", c.pcm, c.channels, c.offset)).first, c.frames);
        EXPECT_EQ(read_recording(file).samples, c.content);
    }
    // A file that is not a growing recording (a header of another shape) is only replaced from the start.
    spit(file, vtest::wav_of("abcd").substr(0, 16) + std::string("\x12\x00\x00\x00", 4) + vtest::wav_of("abcd").substr(20));
    EXPECT_EQ(grown(append("m", "s0", "ee", 1, 2)).first, 0);
    EXPECT_EQ(grown(append("m", "s0", "ee", 1, 0)).first, 1);
}

TEST(VaultGrowingRecording, RefusesBadInputWithoutTouchingAnything) {
    vtest::VaultEnv env("grow-bad");
    const struct {
        const char * id;
        const char * section;
        std::string pcm_b64;
        uint64_t channels;
        const char * message;
    } cases[] = {
        {"ok", "s0/../x", b64("aabb"), 1, "The session or section id is invalid."},
        {"../up", "s0", b64("aabb"), 1, "The session or section id is invalid."},
        {"ok", "s0", b64("aabb"), 3, "The channel count must be 1 or 2."},
        {"ok", "s0", b64("aabb"), 0, "The channel count must be 1 or 2."},
        {"ok", "s0", b64("aab"), 1, "The samples do not fill whole frames."},
        {"ok", "s0", b64("aabbcc"), 2, "The samples do not fill whole frames."},
        {"ok", "s0", "not base64!", 1, "The Ossler cannot write the session file."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        auto r = vault::commands::vault_append_audio(c.id, c.section, c.pcm_b64, c.channels, 0, false, 1);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), c.message);
    }
    EXPECT_EQ(names_in(env.vault), std::vector<std::string>{".tavelle"});
}

TEST(VaultGrowingRecording, OrderedWithWholeRecordingsByGeneration) {
    vtest::VaultEnv env("grow-fence");
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    const fs::path A = env.vault / "f.audio";
    ASSERT_EQ(grown(append("f", "s0", "aabb", 1, 0, 10)).first, 2);
    // The end of the meeting stores the whole recording with a newer generation ...
    ASSERT_EQ(vault::commands::vault_save_audio("f", "s0", b64(vtest::wav_of("whole")), 20).value, "wav");
    // ... and an append still on its way with an older one changes nothing.
    EXPECT_EQ(grown(append("f", "s0", "cc", 1, 2, 15)).first, -1);
    EXPECT_EQ(grown(append("f", "s0", "cccc", 1, 0, 15)).first, -1);
    EXPECT_EQ(grown(finish("f", "s0", 15)).first, -1);
    EXPECT_EQ(slurp(A / "s0.wav"), vtest::wav_of("whole"));
    // After the recordings were deleted, a late append does not bring them back.
    vtest::save_doc(vtest::session_doc("f", "Fenced", "2026-01-01T10:00:00.000Z"));
    ASSERT_EQ(grown(append("f", "s1", "aabb", 1, 0, 30)).first, 2);
    ASSERT_TRUE(vault::commands::vault_delete("f", "recording").ok);
    EXPECT_EQ(grown(append("f", "s1", "aabb", 1, 0, 31)).first, -1);
    EXPECT_FALSE(present(A));
}

// ---------------------------------------------------------------- crashes

vault::testing::AppendStep crash_at;
void crash_hook(vault::testing::AppendStep s) {
    if (s == crash_at) ::_exit(0);
}

TEST(VaultGrowingRecording, AnAppendCutShortAtEveryStepLeavesTheOldOrTheNewRecording) {
    using vault::testing::AppendStep;
    vtest::VaultEnv env("grow-crash");
    for (AppendStep step : vault::testing::kAppendSteps) {
        const int n = static_cast<int>(step);
        SCOPED_TRACE("step " + std::to_string(n));
        const std::string id = "crash-" + std::to_string(n);
        const fs::path file = env.vault / (id + ".audio") / "s0.wav";
        ASSERT_EQ(grown(append(id, "s0", "aabb", 1, 0)).first, 2);
        ASSERT_EQ(in_child([&] {
                      crash_at = step;
                      vault::testing::set_append_hook(crash_hook);
                      append(id, "s0", "ccdd", 1, 2);
                      ::_exit(1);  // the hook did not fire
                  }),
                  0);
        const bool committed = step >= AppendStep::HeaderWritten;
        const std::string before = committed ? "aabbccdd" : "aabb";
        EXPECT_EQ(read_recording(file).samples, before);
        // The next append goes on from what was committed, past whatever the crash left.
        const int64_t frames = committed ? 4 : 2;
        EXPECT_EQ(grown(append(id, "s0", "ee", 1, static_cast<uint64_t>(frames))).first, frames + 1);
        EXPECT_EQ(read_recording(file).samples, before + "ee");
        EXPECT_EQ(fs::file_size(file), 44 + before.size() + 2);
    }
}

TEST(VaultChanges, EveryStoredChangeRaisesTheRevision) {
    vtest::VaultEnv env("changes");
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    const auto revision = [] { return vault::commands::vault_revision().value.get<uint64_t>(); };
    const auto rises = [&](const char * what, auto f) {
        const uint64_t before = revision();
        f();
        EXPECT_GT(revision(), before) << what;
    };
    const auto stays = [&](const char * what, auto f) {
        const uint64_t before = revision();
        f();
        EXPECT_EQ(revision(), before) << what;
    };
    auto doc = vtest::session_doc("c", "Changes", "2026-01-01T10:00:00.000Z");
    rises("a note", [&] { vtest::save_doc(doc, 5); });
    stays("a stale note", [&] { vault::commands::vault_save("c", "n", vtest::dump(doc), 4); });
    rises("a recording", [&] { vault::commands::vault_save_audio("c", "s0", b64(vtest::wav_of("x")), 5); });
    rises("an append", [&] { append("c", "s1", "aabb", 1, 0); });
    stays("an append where the file does not stand", [&] { append("c", "s1", "aabb", 1, 7); });
    rises("a refine record", [&] { vault::commands::vault_save_refine("c", "{}"); });
    rises("a deletion", [&] { vault::commands::vault_delete("c", "session"); });
}

}  // namespace
