/*
 * Drives the vault's recording commands in a test vault and checks the returned value, the files
 * left on disk and, for several refusals, the start of the log line on stderr. A save decodes
 * base64, refuses what is not a 16-bit WAV, tries to convert it with the ffmpeg that comes first
 * on PATH, and keeps either an m4a or the wav for that section. Tests that need a known outcome
 * put a scripted ffmpeg in front, so the stored bytes can be compared with the input. A generation
 * number kept per section decides whether a later save or a refine job still matches the
 * recording.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/base64.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/files.h"
#include "vault/recordings.h"

namespace {

namespace fs = std::filesystem;
using vtest::names_in;
using vtest::present;
using vtest::slurp;
using vtest::spit;
using vtest::wav_of;

std::string b64(const std::string & bytes) { return platform::base64_encode(bytes); }

// No fake is put in front here, so the test needs a working ffmpeg with an AAC encoder on PATH.
TEST(VaultRecordings, ConvertedToAacInMpeg4) {
    vtest::VaultEnv env("aac");
    const fs::path A = env.vault / "rec.audio";
    // The earlier wav of the same section is there to be removed: a section keeps one file, so the
    // listing below must show the m4a alone.
    spit(A / "s0.wav", "an older wav");
    auto r = vault::commands::vault_save_audio("rec", "s0", b64(vtest::wav_tone(0.5)), 5);
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    EXPECT_EQ(r.value, "m4a");
    EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.m4a"});
    const std::string m4a = slurp(A / "s0.m4a");
    ASSERT_GT(m4a.size(), 12u);
    // An MPEG-4 file starts with a four-byte box size followed by the box type, so the type is
    // read at offset 4. The size check above keeps a nearly empty file from making substr throw.
    EXPECT_EQ(m4a.substr(4, 4), "ftyp");
    EXPECT_NE(m4a.find("mp4a"), std::string::npos);  // an AAC track
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "tmp").empty());

    auto loaded = vault::commands::vault_load_audio("rec", "s0");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value["mime"], "audio/mp4");
    EXPECT_EQ(platform::base64_decode(loaded.value["b64"].get<std::string>()).value(), m4a);
}

TEST(VaultRecordings, KeptAsWavWhenConversionFails) {
    // The scripts take the last argument as the output file, as ffmpeg does. The first "leaves"
    // case writes 12 bytes, although the size in them (octal 034) announces a box of 28. The last
    // one copies 40 bytes of the WAV head and then four zero bytes for the data size, which gives
    // a well-formed 44-byte WAV without a sample; its 0.05 s source makes sure that a short
    // recording does not excuse an empty copy.
    struct Case {
        const char * name;
        std::string script;  // empty: no converter on PATH at all
        double seconds = 1.0;  // of the recording stored
    } cases[] = {
        {"converter fails", "exit 1"},
        {"converter leaves no file", "exit 0"},
        {"converter killed", "kill -9 $$"},
        {"converter missing", ""},
        // A converter that ends with 0 is not believed: what it left must read
        // back whole (ffmpeg does this when the disk fills before its trailer).
        {"converter leaves the start of a file and ends with 0",
         "for a; do out=$a; done; printf '\\000\\000\\000\\034ftypM4A ' > \"$out\"; exit 0"},
        {"converter leaves half a copy and ends with 0", "for a; do out=$a; done; head -c 16000 /dev/stdin > \"$out\""},
        // Shorter than the encoder's padding, but a copy without a sample is no copy.
        {"converter leaves an empty recording of a short one",
         "for a; do out=$a; done; { head -c 40 /dev/stdin; printf '\\000\\000\\000\\000'; } > \"$out\"", 0.05},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        vtest::VaultEnv env("wav");
        const fs::path A = env.vault / "rec.audio";
        // An m4a from an earlier save has to go when the new recording stays a wav. Loading
        // prefers m4a, so a leftover would play the old sound in place of the new one.
        spit(A / "s1.m4a", "an older m4a");
        std::optional<vtest::PathFront> front;
        // Optional because the case without a converter must put nothing in front of PATH. When
        // set, it lives to the end of the iteration and so covers the save below.
        std::string old_path;
        if (!c.script.empty()) {
            front.emplace(vtest::fake_ffmpeg(c.script));
        } else {
            // Copied into a string, since setenv may invalidate the pointer that getenv returned.
            old_path = std::getenv("PATH");
            ::setenv("PATH", vtest::fresh_dir("empty-bin").c_str(), 1);
        }
        const std::string wav = vtest::wav_tone(c.seconds);
        auto r = vault::commands::vault_save_audio("rec", "s1", b64(wav), 1);
        // PATH is put back before the first ASSERT: a failing ASSERT returns from the test at once
        // and would leave the later tests in this process without their programs.
        if (c.script.empty()) ::setenv("PATH", old_path.c_str(), 1);
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        EXPECT_EQ(r.value, "wav");
        EXPECT_EQ(names_in(A), std::vector<std::string>{"s1.wav"});
        // The fallback stores the bytes exactly as they came in, with no rewritten head.
        EXPECT_EQ(slurp(A / "s1.wav"), wav);
        EXPECT_EQ(vault::commands::vault_load_audio("rec", "s1").value["mime"], "audio/wav");
    }
}

// A save whose generation is lower than the last one stored for its section is dropped without an
// error: the value is null and the file stays. The failing converter keeps the recordings as wav,
// so the text inside can be compared directly.
TEST(VaultRecordings, GenerationFencePerSection) {
    vtest::VaultEnv env("audio-fence");
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    EXPECT_EQ(vault::commands::vault_save_audio("g", "s0", b64(wav_of("twenty")), 20).value, "wav");
    EXPECT_TRUE(vault::commands::vault_save_audio("g", "s0", b64(wav_of("nineteen")), 19).value.is_null());
    EXPECT_EQ(slurp(env.vault / "g.audio" / "s0.wav"), wav_of("twenty"));
    // Another section has its own fence.
    EXPECT_EQ(vault::commands::vault_save_audio("g", "s1", b64(wav_of("one")), 1).value, "wav");
    // No generation: always stored, fence unchanged.
    EXPECT_EQ(vault::commands::vault_save_audio("g", "s0", b64(wav_of("free")), std::nullopt).value, "wav");
    // Shows that the save without a generation left the fence at 20. Had it cleared or lowered the
    // fence, 19 would now be stored over "free".
    EXPECT_TRUE(vault::commands::vault_save_audio("g", "s0", b64(wav_of("late")), 19).value.is_null());
}

// The ids are checked and the base64 is decoded strictly before a file is touched. The one good
// case sits among the bad ones, so the listings at the end show exactly what a single valid save
// creates and that the refused s1 saves added nothing.
TEST(VaultRecordings, BadInputTouchesNothing) {
    vtest::VaultEnv env("audio-bad");
    struct Case {
        const char * id;
        const char * section;
        std::string data;
        // Null marks the case that must succeed.
        const char * message;
    } cases[] = {
        {"ok", "s0/../x", b64(wav_of("x")), "The session or section id is invalid."},
        {"../up", "s0", b64(wav_of("x")), "The session or section id is invalid."},
        {"ok", "", b64(wav_of("x")), "The session or section id is invalid."},
        {"ok", "s0", "not base64!", "The Ossler cannot write the session file."},
        {"ok", "s0", b64(wav_of("ABCD")), nullptr},
        {"ok", "s1", "QUI", "The Ossler cannot write the session file."},       // fill missing
        {"ok", "s1", "QU=JD", "The Ossler cannot write the session file."},     // fill inside
        {"ok", "s1", "QUJD\n", "The Ossler cannot write the session file."},    // no white space
        {"ok", "s1", "Q-_D", "The Ossler cannot write the session file."},      // URL alphabet
    };
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        auto r = vault::commands::vault_save_audio(c.id, c.section, c.data, 1);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.message == nullptr) {
            EXPECT_TRUE(r.ok) << c.data;
            continue;
        }
        EXPECT_FALSE(r.ok) << c.id << " " << c.section << " " << c.data;
        EXPECT_EQ(vtest::msg(r), c.message);
        if (std::string(c.message).find("cannot write") != std::string::npos) {
            // rfind with position 0 looks only at the start of the log, so this is a "starts with"
            // test. The prefix stops at "ok/s" because the section differs between cases, and the
            // reason that follows is left open.
            EXPECT_EQ(log.rfind("[vault] decode the audio of ok/s", 0), 0u) << log;
        }
    }
    EXPECT_EQ(names_in(env.vault), (std::vector<std::string>{".tavelle", "ok.audio"}));
    EXPECT_EQ(names_in(env.vault / "ok.audio"), std::vector<std::string>{"s0.wav"});
    EXPECT_FALSE(present(env.base / "up.audio"));
}

TEST(VaultRecordings, OnlyWavRecordingsAreStored) {
    vtest::VaultEnv env("audio-wav-check");
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));
    // Four bytes of sound, which is two mono samples or one stereo frame. The refused heads below
    // are mostly this file with one field overwritten at the same length, so a refusal can be
    // traced to that field.
    std::string mono = wav_of("abcd");
    // Byte offsets in the head of wav_of: 20 format tag, 22 channels,
    // 32 block size, 34 bits per sample, 40 data size.
    const auto with = [&](std::size_t at, std::string bytes) { return mono.substr(0, at) + bytes + mono.substr(at + bytes.size()); };
    // The order matters: the stored cases come first and "no samples" is the last of them, because
    // the refused ones are checked against its file. Patches that hold a zero byte are built with
    // an explicit length, since a plain literal would end at the first zero. The "data cut short"
    // patch is little-endian 0x1000, so the head claims 4096 bytes where four follow; "wrong block
    // size" says 4 where one 16-bit channel needs 2.
    const struct {
        const char * name;
        std::string bytes;
        bool stored;
    } cases[] = {
        {"mono", mono, true},
        {"stereo", wav_of("abcd", 2), true},
        {"no samples", wav_of(""), true},
        {"zeros", std::string(256 << 10, '\0'), false},
        {"text", "not even a wav file", false},
        {"RIFF of another kind", with(8, "AVI "), false},
        {"float samples", with(20, std::string("\x03\x00", 2)), false},
        {"24-bit samples", with(34, std::string("\x18\x00", 2)), false},
        {"three channels", with(22, std::string("\x03\x00", 2)) , false},
        {"wrong block size", with(32, std::string("\x04\x00", 2)), false},
        {"data cut short", with(40, std::string("\x00\x10\x00\x00", 4)), false},
        {"head cut short", mono.substr(0, 30), false},
        {"no format chunk", "RIFF\x0c\x00\x00\x00WAVEdata\x00\x00\x00\x00", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // No generation is given, so no fence can turn a save away and the whole table can use one
        // section.
        auto r = vault::commands::vault_save_audio("w", "s0", b64(c.bytes), std::nullopt);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.stored) {
            EXPECT_EQ(r.value, "wav") << vtest::msg(r);
            EXPECT_EQ(slurp(env.vault / "w.audio" / "s0.wav"), c.bytes);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(vtest::msg(r), "The recording is not a 16-bit WAV file, so the Ossler did not store it.");
            EXPECT_EQ(log.rfind("[vault] refuse the recording of w/s0: ", 0), 0u) << log;
            EXPECT_EQ(slurp(env.vault / "w.audio" / "s0.wav"), wav_of(""));  // the last stored one stays
        }
    }
    // Neither the refused recordings nor the failed conversions may leave a working file behind.
    EXPECT_TRUE(names_in(env.vault / ".tavelle" / "tmp").empty());
}

// The vault named in vault.json is searched first, then the Documents folder. The contents are
// plain words such as "M4A": loading picks the mime type by file and returns the bytes without
// checking that they are audio.
TEST(VaultRecordings, LoadingPrefersM4aAndSearchesReadFolders) {
    vtest::VaultEnv env("audio-load", false);
    const fs::path docs = env.base / "Documents" / "Tavelle Ossler";
    spit(env.data / "vault.json", "{\"dir\":\"" + env.vault.string() + "\"}");
    spit(env.vault / "both.audio" / "s0.m4a", "M4A");
    spit(env.vault / "both.audio" / "s0.wav", "WAV");
    spit(docs / ".tavelle" / "keep", "");
    spit(docs / "old.audio" / "s3.wav", "OLD");
    auto r = vault::commands::vault_load_audio("both", "s0");
    EXPECT_EQ(r.value["mime"], "audio/mp4");
    EXPECT_EQ(r.value["b64"], b64("M4A"));
    r = vault::commands::vault_load_audio("old", "s3");
    EXPECT_EQ(r.value["b64"], b64("OLD"));
    // An unknown session, an unknown section and an invalid id get the same answer here, whereas
    // saving reports an invalid id with a message of its own.
    for (auto [id, sec] : {std::pair{"none", "s0"}, std::pair{"both", "s9"}, std::pair{"..", "s0"}}) {
        r = vault::commands::vault_load_audio(id, sec);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(vtest::msg(r), "The recording was not found.");
    }
    // A folder with the recording's name counts as no recording, instead of failing as a read
    // error.
    fs::create_directories(env.vault / "dir.audio" / "s0.m4a");  // not a file
    EXPECT_EQ(vtest::msg(vault::commands::vault_load_audio("dir", "s0")), "The recording was not found.");
}

// A job that names a generation gets the recording only if it equals the stored one; both an older
// and a newer number answer Changed. The match is copied into the job's folder as section,
// generation and extension, here s0.8.m4a, so a later save cannot change what the job reads.
// Without a generation the job gets the path of the vault's own file and no copy is made.
TEST(VaultRecordings, CopiesForRefineJobs) {
    vtest::VaultEnv env("job");
    vtest::PathFront front(vtest::copying_ffmpeg());
    ASSERT_EQ(vault::commands::vault_save_audio("j", "s0", b64(wav_of("gen8")), 8).value, "m4a");
    const std::vector<fs::path> folders{env.vault};
    const fs::path dest = vtest::fresh_dir("job-work");
    struct Case {
        std::optional<uint64_t> generation;
        const char * section;
        vault::JobRecording::Kind kind;
        // Null means that no path is expected, so only the kind is checked.
        const char * copy;  // file name in dest, or "" for the recording itself
    } cases[] = {
        {7, "s0", vault::JobRecording::Changed, nullptr},
        {9, "s0", vault::JobRecording::Changed, nullptr},
        {8, "s0", vault::JobRecording::Ready, "s0.8.m4a"},
        {std::nullopt, "s0", vault::JobRecording::Ready, ""},
        {std::nullopt, "s5", vault::JobRecording::Missing, nullptr},
        {0, "s5", vault::JobRecording::Missing, nullptr},  // no fence yet: 0 == 0, but no file
        {8, "s/x", vault::JobRecording::Missing, nullptr},
    };
    for (const auto & c : cases) {
        auto got = vault::audio_for_job(folders, "j", c.section, c.generation, dest);
        EXPECT_EQ(got.kind, c.kind) << c.section;
        if (c.copy != nullptr && c.copy[0] != 0) {
            EXPECT_EQ(got.path, dest / c.copy);
            EXPECT_EQ(slurp(got.path), wav_of("gen8"));
        } else if (c.copy != nullptr) {
            EXPECT_EQ(got.path, env.vault / "j.audio" / "s0.m4a");
        }
    }
    // Without a folder to search, the matching generation does not help.
    EXPECT_EQ(vault::audio_for_job({}, "j", "s0", 8, dest).kind, vault::JobRecording::Missing);
    // A destination that cannot take the copy.
    testing::internal::CaptureStderr();
    // The destination's parent folders do not exist and are not created, so the copy fails. That
    // is told apart from Missing, because the recording itself is there.
    auto bad = vault::audio_for_job(folders, "j", "s0", 8, dest / "missing" / "deeper");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.kind, vault::JobRecording::Unreadable);
    EXPECT_EQ(log.rfind("[vault] copy " + (env.vault / "j.audio" / "s0.m4a").string() + " for a job: ", 0), 0u);
}

// A FIFO put in place of a vault file (by another program, or another user
// where the vault is shared) holds nobody: every way in opens without
// waiting and refuses what is not a regular file, so each request answers
// at once.
TEST(VaultRecordings, AFifoInPlaceOfAVaultFileHoldsNoRequest) {
    vtest::VaultEnv env("fifo");
    const fs::path A = env.vault / "f.audio";
    fs::create_directories(A);
    fs::create_directories(env.vault / ".tavelle");
    const fs::path wav = A / "s0.wav", m4a = A / "s1.m4a", note = env.vault / "n.md",
                   sidecar = env.vault / ".tavelle" / "p.json";
    // Nothing holds the other end of these FIFOs, so a plain blocking open would wait without end.
    for (const fs::path & p : {wav, m4a, note, sidecar}) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    const fs::path dest = vtest::fresh_dir("fifo-job");
    const struct {
        const char * name;
        fs::path fifo;
        std::function<std::string()> call;  // what the request answered
        // Empty where the request is expected to give no error message: the session list and the
        // session load get past the FIFO, while the others report it.
        std::string answer;
    } cases[] = {
        {"finishing the growing recording", wav,
         [] { return vtest::msg(vault::commands::vault_append_audio("f", "s0", "", 1, 0, true, std::nullopt)); },
         "The Ossler cannot read the recording."},
        {"appending to it", wav,
         [] {
             return vtest::msg(vault::commands::vault_append_audio("f", "s0", b64("aabb"), 1, 2, false, std::nullopt));
         },
         "The Ossler cannot write the session file."},
        {"loading it for playback", m4a, [] { return vtest::msg(vault::commands::vault_load_audio("f", "s1")); },
         "The recording was not found."},
        {"a refine job's recording", m4a,
         [&] {
             // The kind is turned into text so that it fits the table's one answer type.
             return std::to_string(vault::audio_for_job({env.vault}, "f", "s1", std::nullopt, dest).kind);
         },
         std::to_string(vault::JobRecording::Missing)},
        {"listing the sessions", sidecar, [] { return vtest::msg(vault::commands::vault_page({}, {}, {})); }, ""},
        {"loading a session", note, [] { return vtest::msg(vault::commands::vault_load("n")); }, ""},
        {"saving a session", note,
         [] {
             const auto doc = vtest::session_doc("n", "Held", "2026-01-01T10:00:00.000Z");
             return vtest::msg(vault::commands::vault_save("n", vtest::note_of(doc), vtest::dump(doc), std::nullopt));
         },
         "The Ossler cannot write the session file."},
        {"opening a recording by its path", m4a,
         [&] {
             std::error_code e;
             const int fd = vault::open_recording(m4a, e);
             if (fd >= 0) ::close(fd);
             return e.message();
         },
         vault::files::not_a_file().message()},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // Runs on its own thread, so the test can time the request. The future's get must still
        // return, which is why a stuck request is released below and not just reported.
        auto answered = std::async(std::launch::async, c.call);
        const bool in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!in_time) {
            // Let whoever waits on the FIFO go, so that the test can end.
            const int w = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // Opening the write end wakes a reader that waits in open, and closing it gives that
            // reader end of file. With no reader, the non-blocking open fails at once and there is
            // nothing to close.
            if (w >= 0) ::close(w);
        }
        // Waits for the thread to finish before the capture ends, so that its log lines do not
        // leak into the test output.
        const std::string got = answered.get();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(in_time) << "the request waited on the FIFO";
        EXPECT_EQ(got, c.answer);
        struct stat st {};
        // A save must not have replaced the FIFO with a regular file or removed it.
        EXPECT_TRUE(::lstat(c.fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left as it was";
    }
}

}  // namespace

namespace {

using vtest::kComposed;
using vtest::kDecomposed;

// A page opened the session before a sync client gave its files the
// decomposed form of the name (é as e and U+0301): its recordings go into
// the session's renamed folder, and the ones there play under its form.
TEST(VaultRecordings, ThePageFormOfARenamedNameUsesTheRenamedFolder) {
    vtest::VaultEnv env("rec-renamed-form");
    const fs::path V = env.vault;
    // Puts s0.wav under the decomposed name, which the first load has to find when asked with the
    // composed one.
    vtest::put_renamed_session(V, wav_of("taken before the rename"));
    vtest::PathFront front(vtest::fake_ffmpeg("exit 1"));

    const auto before = vault::commands::vault_load_audio(kComposed, "s0");
    ASSERT_TRUE(before.ok) << vtest::msg(before);
    EXPECT_EQ(before.value["b64"], b64(wav_of("taken before the rename")));

    const auto saved = vault::commands::vault_save_audio(kComposed, "s1", b64(wav_of("taken after")), 5);
    ASSERT_TRUE(saved.ok) << vtest::msg(saved);
    // A growing recording takes another path than a finished one, so the append is checked for the
    // same folder as well.
    ASSERT_TRUE(vault::commands::vault_append_audio(kComposed, "s2", b64("grow"), 1, 0, false, 6).ok);
    EXPECT_FALSE(present(V / (kComposed + ".audio")));
    EXPECT_EQ(names_in(V / (kDecomposed + ".audio")), (std::vector<std::string>{"s0.wav", "s1.wav", "s2.wav"}));
    EXPECT_TRUE(vault::commands::vault_load_audio(kComposed, "s1").ok);
    // A refine job started for the stored recording gets it.
    const fs::path dest = vtest::fresh_dir("rec-renamed-form-job");
    // Generation 5 was given with the save above. Ready shows that the fence is found under the
    // page's form of the name too; a fence looked up under another name would not match.
    const auto job = vault::audio_for_job({V}, kComposed, "s1", 5, dest);
    EXPECT_EQ(job.kind, vault::JobRecording::Ready);
    EXPECT_EQ(slurp(job.path), wav_of("taken after"));
}

}  // namespace
