#include "vault/recordings.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/ffmpeg_input.h"
#include "vault/changes.h"
#include "vault/fence.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/shell_link.h"
#include "vault/staged.h"
#include "vault/text.h"
#include "vault/wav_check.h"

namespace vault {

const char * const kInvalidIds = "The session or section id is invalid.";

namespace {

// Log text of an outside value: control characters shown as "?".
std::string printable(std::string_view text) {
    std::string out = utf8_lossy(text);
    for (char & c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

}  // namespace

fs::path audio_dir(const fs::path & vault, std::string_view id) { return vault / (std::string(id) + ".audio"); }

bool convert_to_aac(const fs::path & wav, const fs::path & m4a) {
    // A converter that hangs must not hold the section forever: past the
    // limit it is killed and the WAV is kept.
    // The recording is transcribed again later, so the coder keeps what a
    // recognizer needs rather than what a listener would miss: noise
    // substitution stays off (it replaces hiss-like bands, the "s", "f" and
    // "sh" of speech, with made-up noise of the same loudness), and the band
    // reaches 8 kHz, the whole of a 16 kHz recording, also when a call makes
    // it two channels (the coder's own choice for two channels at this rate
    // ends near 3 kHz, which drops those sounds).
    // The input is read as WAV only: a file that came to stand at a
    // recording's place (a playlist naming other files) is never followed.
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    std::ranges::copy(platform::ffmpeg_wav_input(wav.native()), std::back_inserter(args));
    args.insert(args.end(), {"-vn", "-c:a", "aac", "-b:a", "32000", "-aac_pns", "0", "-cutoff", "8000", "-f", "ipod",
                             m4a.native()});
    auto status = shell::run_and_wait("ffmpeg", args, std::chrono::minutes(10));
    return status && *status == 0 && files::is_file(m4a);
}

Result<std::optional<std::string>> save_audio(std::string_view id, std::string_view section, std::string_view bytes,
                                              std::optional<uint64_t> generation) {
    auto vault = vault_dir();
    if (!vault) return fail(vault.error());
    if (!safe(id) || !safe(section)) return fail(kInvalidIds);
    if (auto problem = recording_problem(bytes)) {
        std::string line = "[vault] refuse the recording of " + std::string(id) + "/" + std::string(section) + ": " +
                           *problem + "\n";
        std::fputs(line.c_str(), stderr);
        return catalogue("native.vault.notRecording");
    }
    const fs::path A = audio_dir(*vault, id);
    const fs::path key = A / std::string(section);
    if (!fence_admits(key, generation)) return std::optional<std::string>();

    auto staged = Staged::make(*vault, std::string(id) + "." + std::string(section));
    if (!staged) return fail(staged.error());
    const fs::path wav = staged->file("wav");
    if (auto e = files::write_synced(wav, bytes)) return write_failed("stage", wav, e);
    const fs::path m4a = staged->file("m4a");
    const bool converted = convert_to_aac(wav, m4a);
    const std::string format = converted ? "m4a" : "wav";
    const std::string other = converted ? "wav" : "m4a";
    const fs::path source = converted ? m4a : wav;

    FenceRef fence = fence_of(key);
    std::lock_guard<std::mutex> hold(fence->lock);
    if (generation && *generation < fence->value) return std::optional<std::string>();
    if (auto e = files::make_folders(A)) return write_failed("make", A, e);
    if (!files::Within(*vault).holds(A)) return write_failed("make", A, files::leads_out());
    const fs::path target = A / (std::string(section) + "." + format);
    if (auto e = files::rename(source, target)) return write_failed("place", target, e);
    ::unlink((A / (std::string(section) + "." + other)).c_str());
    platform::sync_folder(A);
    if (generation) fence->value = *generation;
    note_change();
    return std::optional<std::string>(format);
}

Result<std::optional<std::string>> vault_save_audio(std::string_view id, std::string_view section,
                                                    std::string_view wav_b64, std::optional<uint64_t> generation) {
    auto bytes = platform::base64_decode(wav_b64);
    if (!bytes) {
        std::string line = "[vault] decode the audio of " + printable(id) + "/" + printable(section) +
                           ": not valid standard base64\n";
        std::fputs(line.c_str(), stderr);
        return catalogue("native.vault.cannotWrite");
    }
    return save_audio(id, section, *bytes, generation);
}

std::optional<AudioFile> audio_file_in(const std::vector<fs::path> & folders, std::string_view id,
                                       std::string_view section) {
    if (!safe(id) || !safe(section)) return std::nullopt;
    for (const auto & v : folders) {
        const fs::path base = audio_dir(v, id) / std::string(section);
        const files::Within within(v);
        for (const auto & [ext, mime] : {std::pair{".m4a", "audio/mp4"}, std::pair{".wav", "audio/wav"}}) {
            fs::path file = base;
            file += ext;
            if (!files::is_file(file)) continue;
            if (within.holds(file)) return AudioFile{file, mime};
            log_failure("read", file, files::leads_out().message());
        }
    }
    return std::nullopt;
}

std::optional<AudioFile> audio_file(std::string_view id, std::string_view section) {
    auto folders = read_dirs();
    if (!folders) return std::nullopt;
    return audio_file_in(*folders, id, section);
}

Result<Audio> vault_load_audio(std::string_view id, std::string_view section) {
    auto found = audio_file(id, section);
    if (!found) return catalogue("native.vault.noRecording");
    std::error_code e;
    std::string bytes = platform::read_file(found->path, e);
    if (e) {
        log_failure("read", found->path, e.message());
        return catalogue("native.vault.cannotRead");
    }
    return Audio{platform::base64_encode(bytes), found->mime};
}

JobRecording audio_for_job(const std::vector<fs::path> & folders, std::string_view id, std::string_view section,
                           std::optional<uint64_t> generation, const fs::path & destination) {
    if (!generation) {
        if (auto f = audio_file_in(folders, id, section)) return {JobRecording::Ready, f->path};
        return {JobRecording::Missing, {}};
    }
    if (folders.empty() || !safe(id) || !safe(section)) return {JobRecording::Missing, {}};
    FenceRef fence = fence_of(audio_dir(folders.front(), id) / std::string(section));
    std::lock_guard<std::mutex> hold(fence->lock);
    if (fence->value != *generation) return {JobRecording::Changed, {}};
    auto f = audio_file_in({folders.front()}, id, section);
    if (!f) return {JobRecording::Missing, {}};
    std::string ext = f->path.extension().native();
    ext = ext.empty() || !utf8_valid(ext) ? "m4a" : ext.substr(1);
    const fs::path copy = destination / (std::string(section) + "." + std::to_string(*generation) + "." + ext);
    if (auto e = files::copy(f->path, copy)) {
        std::string line = "[vault] copy " + files::display(f->path) + " for a job: " + e.message() + "\n";
        std::fputs(line.c_str(), stderr);
        return {JobRecording::Unreadable, {}};
    }
    return {JobRecording::Ready, copy};
}

}  // namespace vault
