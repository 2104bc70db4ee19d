// Every write of the vault on a disk that fills up under it: a small volume
// of its own (tmpfs, which only root may mount), filled so that only so many
// bytes stay free, then each write at each level. A write either succeeds
// whole or fails with the disk-full message; what was acknowledged before it
// stays readable as it was; and nothing it staged stays behind to take the
// room (the same write succeeds once the room is back). The folder setting
// (vault.json in the data folder) is one of them: a move of the vault that
// fails leaves the setting naming the old vault, and no move takes a
// session out of the folder it was saved in.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "../../platform/tests/small_volume.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/commit.h"
#include "vault/folder.h"
#include "vault/note_mark.h"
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
    // A write that answers success either way and only logs its failure
    // (the load that links recordings again): tried again with the room
    // back whatever it answered.
    bool quiet = false;
    // Gives back room the write's `before` took elsewhere than the small
    // volume (none: nothing to give back).
    std::function<void()> room_back = nullptr;
};

// A second small volume that runs out of files rather than bytes: on the
// small volume a folder takes no room, where on most disks a new folder
// needs a block of its own. fill() takes every free file of it, so that
// nothing can be made there.
class FewFiles {
public:
    explicit FewFiles(fs::path dir) : volume_(1u << 20, std::move(dir), "nr_inodes=16") {}
    const std::string & problem() const { return volume_.problem(); }
    const fs::path & dir() const { return volume_.dir(); }
    void fill() {
        for (int n = 0;; ++n) {
            const int fd = ::open(filler(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                return;
            }
            ::close(fd);
        }
    }
    void unfill() {
        for (int n = 0; ::unlink(filler(n).c_str()) == 0; ++n) {
        }
    }

private:
    fs::path filler(int n) const { return dir() / ("filler-" + std::to_string(n)); }
    SmallVolume volume_;
};

struct FullDiskTest : ::testing::Test {
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting the small volume needs root (CI runs the tests as root)";
        volume_.emplace(8u << 20, vtest::fresh_dir("volume"));
        ASSERT_TRUE(volume_->problem().empty()) << volume_->problem();
        vault_ = volume_->dir() / "vault";
        few_files_.emplace(vtest::fresh_dir("few-files"));
        ASSERT_TRUE(few_files_->problem().empty()) << few_files_->problem();
        env_.launch_vault = vault_;
        env_.data_dir = vtest::fresh_dir("full-data");
        vault::testing::set_environment(env_);
    }
    void TearDown() override {
        vault::testing::set_environment(std::nullopt);
        few_files_.reset();
        volume_.reset();
    }
    // The vault chosen by the folder setting (vault.json in `data`), as
    // after the user picked a folder, instead of the launch folder.
    static void choose_by_setting(const fs::path & data) {
        vault::Environment env;
        env.data_dir = data;
        vault::testing::set_environment(env);
    }
    std::optional<SmallVolume> volume_;
    std::optional<FewFiles> few_files_;
    fs::path vault_;
    vault::Environment env_;
};

// vault.json as the folder setting writes it.
std::string setting_for(const fs::path & dir) { return "{\n  \"dir\": \"" + dir.native() + "\"\n}"; }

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
    const auto changed_note = [](const std::string & id) { return "# Edited in another program: " + id + "\n"; };
    // A session with one recorded section; `deleted`: its recording was
    // deleted, and the sidecar says so.
    const auto recorded = [&](const std::string & id, bool deleted) {
        auto d = doc(id, "old", 96 * K);
        vtest::add_section(d, "s0", "Opening", {{"you", "Welcome everyone", 1.0, "mic"}});
        if (deleted) {
            d.erase("audio");
            d["recordingDeleted"] = "2026-01-01T10:30:00Z";
        } else {
            d["audio"] = vtest::ojson::array({"s0"});
            d["audioFormat"] = "wav";
        }
        return d;
    };
    // Where the folder setting stands after a move was tried: vault.json
    // names `now` and nothing half-written lies beside it, the vault in
    // effect is `now`, and the session stays whole in the folder it was
    // saved in (nothing moves with the setting).
    fs::path elsewhere;
    const auto stays_with = [&](const fs::path & data, const fs::path & now, const fs::path & saved_in,
                                const std::string & id) {
        EXPECT_EQ(slurp(data / "vault.json"), setting_for(now));
        EXPECT_EQ(names_in(data), std::vector<std::string>{"vault.json"});
        EXPECT_EQ(vault::commands::vault_path().value, now.native());
        const auto s = vault::read_session(saved_in, id);
        ASSERT_TRUE(s.sidecar && s.note);
        const auto sidecar = nlohmann::json::parse(*s.sidecar);
        EXPECT_EQ(sidecar["title"], "old");
        EXPECT_EQ(*s.note, vtest::note_of(doc(id, "old", sidecar["padding"].get<std::string>().size())));
    };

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
        {"start a growing recording afresh", {0, 64 * K, 400 * K},
         [&](const std::string & id) {
             ASSERT_TRUE(vault::commands::vault_append_audio(id, "s0", b64(old_pcm), 1, 0, false, std::nullopt).ok);
         },
         [&](const std::string & id) {
             return answer_of(vault::commands::vault_append_audio(id, "s0", b64(new_pcm), 1, 0, false, std::nullopt));
         },
         [&](const std::string & id, const Answer & a) {
             const fs::path A = vault_ / (id + ".audio");
             EXPECT_EQ(names_in(A), std::vector<std::string>{"s0.wav"});
             EXPECT_EQ(slurp(A / "s0.wav"), vtest::wav_of(a.ok ? new_pcm : old_pcm));
             if (a.ok) {
                 EXPECT_EQ(a.value["frames"], new_pcm.size() / 2);
             }
         }},
        {"save over a note changed outside the Ossler", {0, 48 * K, 144 * K, 400 * K},
         [&](const std::string & id) {
             vtest::save_doc(doc(id, "old", 0));
             vtest::spit(vault_ / (id + ".md"), changed_note(id));
         },
         [&](const std::string & id) {
             return answer_of(vault::commands::vault_save(id, big_note, vtest::dump(doc(id, "new", 96 * K)), std::nullopt));
         },
         [&](const std::string & id, const Answer & a) {
             const auto s = vault::read_session(vault_, id);
             ASSERT_TRUE(s.sidecar && s.note);
             EXPECT_EQ(nlohmann::json::parse(*s.sidecar)["title"], a.ok ? "new" : "old");
             EXPECT_EQ(*s.note, a.ok ? big_note : changed_note(id));
             // The changed note is kept once when it was written over, and
             // stays where it was when it was not.
             std::size_t kept = vtest::trashed_with(changed_note(id)).size();
             for (const auto & name : names_in(vault::kept_dir(vault_)))
                 kept += slurp(vault::kept_dir(vault_) / name) == changed_note(id);
             EXPECT_EQ(kept, a.ok ? 1u : 0u);
         }},
        // Its recording files are gone already (nothing for the Trash, which
        // the small volume has none of): the deletion rewrites the pair.
        {"delete the recordings of a session", {0, 48 * K, 400 * K},
         [&](const std::string & id) { vtest::save_doc(recorded(id, false)); },
         [&](const std::string & id) { return answer_of(vault::commands::vault_delete(id, "recording")); },
         [&](const std::string & id, const Answer & a) {
             const auto s = vault::read_session(vault_, id);
             ASSERT_TRUE(s.sidecar && s.note);
             const auto sidecar = nlohmann::json::parse(*s.sidecar);
             EXPECT_EQ(sidecar.contains("recordingDeleted"), a.ok);
             EXPECT_EQ(sidecar.contains("audio"), !a.ok);
             if (a.ok) {
                 EXPECT_EQ(s.note->find(id + ".audio/"), std::string::npos) << *s.note;
             } else {
                 EXPECT_EQ(*s.note, vtest::note_of(recorded(id, false)));
             }
         }},
        {"link recordings taken back from the Trash", {0, 48 * K, 400 * K},
         [&](const std::string & id) {
             vtest::save_doc(recorded(id, true));
             vtest::spit(vault_ / (id + ".audio") / "s0.wav", vtest::wav_of(old_pcm));
         },
         [&](const std::string & id) {
             Answer a = answer_of(vault::commands::vault_load(id));
             if (a.ok) {
                 const auto sidecar = nlohmann::json::parse(a.value["sidecar"].get<std::string>());
                 a.value["stored"] = !sidecar.contains("recordingDeleted");
             }
             return a;
         },
         [&](const std::string & id, const Answer & a) {
             // What the load answers is what is stored: the pair before the
             // recordings were linked, or the pair after.
             const auto s = vault::read_session(vault_, id);
             ASSERT_TRUE(s.sidecar && s.note);
             EXPECT_EQ(a.value["sidecar"], *s.sidecar);
             EXPECT_EQ(a.value["md"], *s.note);
             const auto sidecar = nlohmann::json::parse(*s.sidecar);
             if (a.value["stored"]) {
                 EXPECT_EQ(sidecar["audio"], nlohmann::json::array({"s0"}));
                 EXPECT_NE(s.note->find("![[" + id + ".audio/s0.wav]]"), std::string::npos) << *s.note;
             } else {
                 EXPECT_EQ(*s.note, vtest::note_of(recorded(id, true)));
             }
             EXPECT_EQ(slurp(vault_ / (id + ".audio") / "s0.wav"), vtest::wav_of(old_pcm));
         },
         true},
        {"the vault folder setting", {0, 400 * K},
         [&](const std::string & id) {
             choose_by_setting(volume_->dir() / "data");
             ASSERT_TRUE(vault::commands::vault_set_dir(vault_.native()).ok);
             vtest::save_doc(doc(id, "old", 0));
         },
         [&](const std::string &) { return answer_of(vault::commands::vault_set_dir((volume_->dir() / "moved").native())); },
         [&](const std::string & id, const Answer & a) {
             const fs::path data = volume_->dir() / "data";
             stays_with(data, a.ok ? volume_->dir() / "moved" : vault_, vault_, id);
         }},
        {"move the vault onto a full volume", {0, 400 * K},
         [&](const std::string & id) {
             elsewhere = vtest::fresh_dir("full-elsewhere");
             choose_by_setting(elsewhere / "data");
             ASSERT_TRUE(vault::commands::vault_set_dir((elsewhere / "vault").native()).ok);
             vtest::save_doc(doc(id, "old", 96 * K));
         },
         [&](const std::string &) { return answer_of(vault::commands::vault_set_dir(vault_.native())); },
         [&](const std::string & id, const Answer & a) {
             stays_with(elsewhere / "data", a.ok ? vault_ : elsewhere / "vault", elsewhere / "vault", id);
         }},
        {"move the vault where no folder can be made", {0},
         [&](const std::string & id) {
             elsewhere = vtest::fresh_dir("full-elsewhere");
             choose_by_setting(elsewhere / "data");
             ASSERT_TRUE(vault::commands::vault_set_dir((elsewhere / "vault").native()).ok);
             vtest::save_doc(doc(id, "old", 0));
             few_files_->fill();
         },
         [&](const std::string &) { return answer_of(vault::commands::vault_set_dir((few_files_->dir() / "vault").native())); },
         [&](const std::string & id, const Answer & a) {
             stays_with(elsewhere / "data", a.ok ? few_files_->dir() / "vault" : elsewhere / "vault", elsewhere / "vault", id);
         },
         false, [&] { few_files_->unfill(); }},
        {"the vault folder setting where no file can be made", {0},
         [&](const std::string & id) {
             choose_by_setting(few_files_->dir() / "data");
             ASSERT_TRUE(vault::commands::vault_set_dir(vault_.native()).ok);
             vtest::save_doc(doc(id, "old", 0));
             few_files_->fill();
         },
         [&](const std::string &) { return answer_of(vault::commands::vault_set_dir((volume_->dir() / "moved").native())); },
         [&](const std::string & id, const Answer & a) {
             stays_with(few_files_->dir() / "data", a.ok ? volume_->dir() / "moved" : vault_, vault_, id);
         },
         false, [&] { few_files_->unfill(); }},
        {"the first folder setting where its folder cannot be made", {0},
         [&](const std::string & id) {
             // No setting yet, nor its folder: the vault is the launch data folder's.
             vault::Environment env;
             env.launch_data = volume_->dir();
             env.data_dir = few_files_->dir() / "data";
             vault::testing::set_environment(env);
             vtest::save_doc(doc(id, "old", 0));
             few_files_->fill();
         },
         [&](const std::string &) { return answer_of(vault::commands::vault_set_dir((volume_->dir() / "moved").native())); },
         [&](const std::string & id, const Answer & a) {
             const fs::path data = few_files_->dir() / "data";
             if (a.ok) {
                 stays_with(data, volume_->dir() / "moved", volume_->dir() / "Sessions", id);
                 return;
             }
             EXPECT_FALSE(vtest::present(data));
             EXPECT_EQ(vault::commands::vault_path().value, (volume_->dir() / "Sessions").native());
         },
         false, [&] { few_files_->unfill(); }},
    };

    int n = 0;
    for (const Write & w : writes) {
        for (const uint64_t left : w.levels) {
            SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(left) + " bytes free");
            const std::string id = "full-" + std::to_string(n++);
            volume_->unfill();
            vault::testing::set_environment(env_);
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
            if (w.room_back) w.room_back();
            if (!a.ok || w.quiet) {
                const Answer again = w.write(id);
                EXPECT_TRUE(again.ok) << again.message;
                if (w.quiet) {
                    EXPECT_EQ(again.value["stored"], true) << "with the room back it is written";
                }
                w.check(id, again);
            }
            // The next case starts on empty volumes.
            for (const fs::path & dir : {volume_->dir(), few_files_->dir()})
                for (const auto & name : names_in(dir)) fs::remove_all(dir / name);
        }
    }
}

}  // namespace
