// The growing section recording: appends at a frame offset, its finish into
// the normal recording, its fences, and an append cut short at every step.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "support.h"
#include "vault/changes.h"
#include "vault/commands.h"
#include "vault/live_audio.h"
#include "vault/recordings.h"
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
    // The growing file is what the answer names; readers find the older one
    // while it holds more, and the growing one once it holds all of it.
    EXPECT_EQ(grown(append("m", "s0", "ol", 1, 0, 2)), (Grown{1, "wav"}));
    EXPECT_EQ(vault::commands::vault_load_audio("m", "s0").value["mime"], "audio/mp4");
    EXPECT_EQ(grown(append("m", "s0", "d!new!", 1, 1, 3)), (Grown{4, "wav"}));
    EXPECT_EQ(vault::commands::vault_load_audio("m", "s0").value["mime"], "audio/wav");
    EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.wav"});
    EXPECT_EQ(grown(finish("m", "s0", 4)), (Grown{4, "m4a"}));
    EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.m4a"});
    EXPECT_EQ(read_recording(A / "s0.m4a").samples, "old!new!");
}

// The sample frames ffprobe decodes from a file (the test's own reading).
uint64_t decoded_length(const fs::path & file) {
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 '" +
                                file.string() + "'";
    FILE * pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    uint64_t total = 0;
    char line[64];
    while (std::fgets(line, sizeof line, pipe)) total += std::strtoull(line, nullptr, 10);
    EXPECT_EQ(::pclose(pipe), 0) << file;
    return total;
}

// An ffprobe that notes every run in `log`, then runs the real one.
fs::path counting_ffprobe(const fs::path & log) {
    std::string real;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (std::size_t at = 0; real.empty() && at <= path.size();) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos) end = path.size();
        const fs::path candidate = fs::path(path.substr(at, end - at)) / "ffprobe";
        if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
        at = end + 1;
    }
    EXPECT_FALSE(real.empty()) << "ffprobe is not on PATH";
    const fs::path dir = vtest::fresh_dir("counting-ffprobe");
    spit(dir / "ffprobe", "#!/bin/sh\necho run >> '" + log.string() + "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(dir / "ffprobe", fs::perms::owner_all);
    return dir;
}

std::size_t runs_in(const fs::path & log) {
    if (!present(log)) return 0;
    const std::string text = slurp(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A meeting continued over a section with a stored recording: the page puts
// the stored audio back in memory and grows a new WAV from 0, the stored
// audio first, in parts. If the page goes away, the next one restores from
// whatever readers serve. So the stored recording must be served until the
// WAV holds all of it (as many frames as it decodes to, its padding
// included), and the WAV from then on, so that nothing acknowledged is lost
// either way.
TEST(VaultGrowingRecording, AStoredRecordingIsServedUntilTheGrowingOneHoldsAllOfIt) {
    vtest::VaultEnv env("grow-over");
    const fs::path log = vtest::fresh_dir("probes") / "runs";
    vtest::PathFront front(counting_ffprobe(log));
    const std::string stored = vtest::wav_tone(1.0);  // 16,000 frames
    ASSERT_EQ(vault::commands::vault_save_audio("probe", "s0", b64(stored), 1).value, "m4a");
    const uint64_t n = decoded_length(env.vault / "probe.audio" / "s0.m4a");
    ASSERT_GT(n, 16000u) << "the coder pads its last frame";
    // What the page sends: the stored samples, then the new audio.
    const std::string samples = stored.substr(44) + std::string(2 * (n + 8000 - 16000), '\x05');

    const struct {
        const char * name;
        std::vector<uint64_t> ends;  // where each part ends, in frames
        bool served;                 // the stored recording is still the one readers find
    } cases[] = {
        {"half of it", {8000}, true},
        {"its source frames but not its padding", {8000, 16000}, true},
        {"one frame short", {8000, 16000, n - 1}, true},
        {"exactly as many", {8000, 16000, n - 1, n}, false},
        {"more, in one part", {n + 8000}, false},
    };
    int k = 0;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "over-" + std::to_string(k++);
        const fs::path A = env.vault / (id + ".audio");
        ASSERT_EQ(vault::commands::vault_save_audio(id, "s0", b64(stored), 1).value, "m4a");
        const std::string m4a = slurp(A / "s0.m4a");
        const std::size_t probes = runs_in(log);
        uint64_t at = 0;
        for (const uint64_t end : c.ends) {
            EXPECT_EQ(grown(append(id, "s0", samples.substr(2 * at, 2 * (end - at)), 1, at, 2)),
                      (Grown{static_cast<int64_t>(end), "wav"}));
            at = end;
        }
        EXPECT_EQ(runs_in(log) - probes, 1u) << "the stored recording is decoded once";
        const auto found = vault::audio_file(id, "s0");
        ASSERT_TRUE(found);
        // A page that came after this one asks where the section stands.
        const Grown stands = grown(append(id, "s0", "", 1, 0, 3));
        if (c.served) {
            EXPECT_EQ(names_in(A), (std::vector<std::string>{"s0.m4a", "s0.wav"}));
            EXPECT_EQ(found->mime, "audio/mp4");
            EXPECT_EQ(slurp(A / "s0.m4a"), m4a);
            EXPECT_EQ(stands, (Grown{static_cast<int64_t>(at), "m4a"}));
        } else {
            EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.wav"});
            EXPECT_EQ(found->path, A / "s0.wav");
            EXPECT_EQ(found->mime, "audio/wav");
            EXPECT_EQ(stands, (Grown{static_cast<int64_t>(at), "wav"}));
            // ... and grows it on from there.
            EXPECT_EQ(grown(append(id, "s0", "ee", 1, at, 4)), (Grown{static_cast<int64_t>(at + 1), "wav"}));
            EXPECT_EQ(read_recording(A / "s0.wav").samples, samples.substr(0, 2 * at) + "ee");
        }
    }
}

TEST(VaultGrowingRecording, AStoredRecordingWhoseLengthCannotBeReadStays) {
    vtest::VaultEnv env("grow-unread");
    const fs::path log = vtest::fresh_dir("probes") / "runs";
    vtest::PathFront front(counting_ffprobe(log));
    const fs::path A = env.vault / "u.audio";
    spit(A / "s0.m4a", "not audio");
    const std::string samples(2 * 32000, '\x05');
    testing::internal::CaptureStderr();
    EXPECT_EQ(grown(append("u", "s0", samples.substr(0, 32000), 1, 0)), (Grown{16000, "wav"}));
    EXPECT_EQ(grown(append("u", "s0", samples.substr(32000), 1, 16000)), (Grown{32000, "wav"}));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[vault] read " + (A / "s0.m4a").string() + ": "), std::string::npos) << logged;
    EXPECT_EQ(runs_in(log), 1u) << "not read again at every append";
    EXPECT_EQ(slurp(A / "s0.m4a"), "not audio");
    EXPECT_EQ(vault::audio_file("u", "s0")->mime, "audio/mp4");
}

// The length is kept for the stored file as it was: a newer stored
// recording in its place is read again, and stays while it holds more.
TEST(VaultGrowingRecording, AStoredRecordingReplacedMeanwhileIsMeasuredAgain) {
    vtest::VaultEnv env("grow-replaced");
    const fs::path log = vtest::fresh_dir("probes") / "runs";
    vtest::PathFront front(counting_ffprobe(log));
    const fs::path A = env.vault / "r.audio";
    ASSERT_EQ(vault::commands::vault_save_audio("r", "s0", b64(vtest::wav_tone(1.0)), 1).value, "m4a");
    const uint64_t first = decoded_length(A / "s0.m4a");
    const std::string samples(2 * (first + 1600), '\x05');
    EXPECT_EQ(grown(append("r", "s0", samples.substr(0, 16000), 1, 0, 2)).first, 8000);
    ASSERT_EQ(vault::commands::vault_save_audio("r", "s0", b64(vtest::wav_tone(3.0)), 3).value, "m4a");
    const std::string newer = slurp(A / "s0.m4a");
    const std::size_t probes = runs_in(log);
    EXPECT_EQ(grown(append("r", "s0", samples, 1, 0, 4)).first, static_cast<int64_t>(first + 1600));
    EXPECT_EQ(runs_in(log) - probes, 1u);
    EXPECT_EQ(slurp(A / "s0.m4a"), newer);
    EXPECT_EQ(vault::audio_file("r", "s0")->mime, "audio/mp4");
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
