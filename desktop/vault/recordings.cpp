/*
 * Stores a section's WAV recording, converted to AAC when the copy can be proven, and finds,
 * decodes or copies it again for readers and jobs. A store works in two phases: staging and
 * conversion run without a lock because they may take minutes, then the result is put in place
 * under the section's fence. The fence's generation is tested before the work and again under the
 * lock, so a slow older store cannot replace a newer recording. audio_for_job takes the same kind
 * of fence while it copies. ffmpeg and ffprobe are given open descriptors rather than recording
 * names, so a file swapped in at the name is not what they read.
 */
#include "vault/recordings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/ffmpeg_input.h"
#include "platform/wav_header.h"
#include "vault/changes.h"
#include "vault/commit.h"
#include "vault/fence.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/shell_link.h"
#include "vault/staged.h"
#include "vault/text.h"
#include "vault/wav_check.h"

namespace vault {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const char * const kInvalidIds = "The session or section id is invalid.";

namespace {

// Log text of an outside value: control characters shown as "?".
std::string printable(std::string_view text) {
    // The text is made valid UTF-8 first and then changed byte by byte. That keeps longer
    // sequences whole, since their bytes are all 0x80 or above. Without the replacement a line
    // break in an id would split the log line.
    std::string out = utf8_lossy(text);
    for (char & c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

}  // namespace

// Joins the id into the path unchecked, so callers test it with safe() first.
fs::path audio_dir(const fs::path & vault, std::string_view id) { return vault / (std::string(id) + ".audio"); }

Result<uint64_t> decoded_frames(int file, std::chrono::milliseconds limit) {
    // ffprobe opens the file again through /dev/stdin, which is that same
    // file: whatever stands at its name now is not read.
    std::vector<std::string> probe{"-v", "error"};
    std::ranges::copy(platform::ffmpeg_audio_input("/dev/stdin"), std::back_inserter(probe));
    // Asks for the sample count of each decoded frame of the first audio stream, one per line.
    // "p=0" leaves out the section name, so that a line starts with its number, as the loop below
    // expects.
    probe.insert(probe.end(), {"-select_streams", "a:0", "-show_entries", "frame=nb_samples", "-of", "csv=p=0"});
    const auto read = shell::run_with_input("ffprobe", probe, file, limit, 64 << 20);
    if (!read) return fail("the decoder could not read its copy to the end");
    if (read->code != 0) return fail("its copy does not read back as audio");
    uint64_t decoded = 0;
    for (std::size_t at = 0; at < read->out.size();) {
        std::size_t end = read->out.find('\n', at);
        // The last line may lack its line break.
        if (end == std::string::npos) end = read->out.size();
        const std::string_view line = std::string_view(read->out).substr(at, end - at);
        uint64_t n = 0;
        const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
        // from_chars stops at the first character that is no digit, so "1024" and "1024," both add
        // 1024, while an empty line adds nothing.
        if (ec == std::errc() && stop != line.data()) decoded += n;
        at = end + 1;
    }
    return decoded;
}

std::optional<std::string> convert_to_aac(int wav, const fs::path & m4a, const WavShape & source) {
    // A converter that hangs must not hold the section forever: past the
    // limit it is killed and the WAV is kept.
    constexpr auto kLimit = std::chrono::minutes(10);
    // The recording is transcribed again later, so the coder keeps what a
    // recognizer needs rather than what a listener would miss: noise
    // substitution stays off (it replaces hiss-like bands, the "s", "f" and
    // "sh" of speech, with made-up noise of the same loudness), and the band
    // reaches 8 kHz, the whole of a 16 kHz recording, also when a call makes
    // it two channels (the coder's own choice for two channels at this rate
    // ends near 3 kHz, which drops those sounds).
    // The input is the opened file, read as WAV only: ffmpeg opens it again
    // through /dev/stdin, which is that same file, so neither another file
    // put at the recording's name nor one it names (a playlist) is read.
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    std::ranges::copy(platform::ffmpeg_wav_input("/dev/stdin"), std::back_inserter(args));
    args.insert(args.end(), {"-vn", "-c:a", "aac", "-b:a", "32000", "-aac_pns", "0", "-cutoff", "8000", "-f", "ipod",
                             m4a.native()});
    const auto converted = shell::run_with_input("ffmpeg", args, wav, kLimit, 1 << 20);
    if (!converted) return std::string("the converter could not run to its end");
    if (converted->code != 0) return "the converter ended with exit code " + std::to_string(converted->code);

    std::error_code e;
    // The copy is opened once, and the flush and the read-back both use this descriptor, so the
    // file that is proven is the file that was flushed.
    const int copy = files::open_regular(m4a, O_RDONLY, e);
    if (copy < 0) {
        if (e == std::errc::no_such_file_or_directory) return std::string("the converter left no copy");
        return "its copy cannot be opened: " + e.message();
    }
    if (::fsync(copy) != 0) {
        // Saved at once, because close may overwrite errno.
        const int sync_error = errno;
        ::close(copy);
        return "its copy could not be written to the disk: " + std::error_code(sync_error, std::generic_category()).message();
    }
    // The copy's length as the decoder reads it back.
    const auto decoded = decoded_frames(copy, kLimit);
    ::close(copy);
    if (!decoded) return decoded.error();
    // The lengths are unsigned, so the smaller is taken from the larger; a plain difference could
    // wrap around.
    const uint64_t off = *decoded > source.frames ? *decoded - source.frames : source.frames - *decoded;
    // A source of 16000 frames fills 16 AAC frames, and with one frame of priming it reads back as
    // 17 * 1024 = 17408: off by 1408, which passes. The second test is for short recordings: 1000
    // frames read back as 0 would lie within the padding although nothing was decoded.
    if (off > kAacPadding || (*decoded == 0 && source.frames > 0))
        return "its copy reads back as " + std::to_string(*decoded) + " of " + std::to_string(source.frames) +
               " sample frames";
    return std::nullopt;
}

std::string kept_as_wav(const std::string & why) {
    // The reason goes into a sentence that gets its own full stop, so any at its end are removed
    // to avoid doubling.
    std::string reason = why;
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    return "The recording stays a WAV file, because its converted copy could not be proven whole: " + reason + ".";
}

// An empty optional means the generation was stale, which is not an error. A failed conversion is
// no error either: the WAV is stored in place of the copy, and the reply carries the reason.
Result<std::optional<StoredAudio>> store_audio(std::string_view id, std::string_view section, std::string_view bytes,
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
    const WavShape shape = recording_shape(bytes).value_or(WavShape{});
    const fs::path A = audio_dir(*vault, file_id(*vault, id, generation));
    // The key has no extension, so the WAV and the M4A of a section share one fence.
    const fs::path key = A / std::string(section);
    // An early test that spares a stale request the staging and conversion. It does not decide the
    // matter, as the fence may move on while the converter runs.
    if (!fence_admits(key, generation)) return std::optional<StoredAudio>();

    auto staged = Staged::make(*vault, std::string(id) + "." + std::string(section));
    if (!staged) return fail(staged.error());
    const fs::path wav = staged->file("wav");
    // The WAV is written in full before the converter starts, so it is there to be stored if the
    // conversion fails.
    if (auto e = files::write_synced(wav, bytes)) return write_failed("stage", wav, e);
    const fs::path m4a = staged->file("m4a");
    std::optional<std::string> why;
    {
        std::error_code e;
        const int fd = files::open_regular(wav, O_RDONLY, e);
        if (fd < 0) {
            why = "its staged WAV cannot be opened: " + e.message();
        } else {
            why = convert_to_aac(fd, m4a, shape);
            ::close(fd);
        }
    }
    // `why` decides everything from here on: when it is set the WAV is placed and an older M4A
    // removed, otherwise the other way round.
    const std::string format = why ? "wav" : "m4a";
    const std::string other = why ? "m4a" : "wav";
    const fs::path source = why ? wav : m4a;

    FenceRef fence = fence_of(key);
    std::lock_guard<std::mutex> hold(fence->lock);
    // The deciding test, made under the lock that is held until the end. If generation 5 was
    // stored while this call converted generation 4, the call ends here and leaves the newer
    // recording alone; an equal generation passes. Without a generation the test is skipped.
    if (generation && *generation < fence->value) return std::optional<StoredAudio>();
    if (auto e = files::make_folders(A)) return write_failed("make", A, e);
    // Tested once the folder exists and before anything is moved into it, so that a recording is
    // not placed through a folder that leads out of the vault.
    if (!files::Within(*vault).holds(A)) return write_failed("make", A, files::leads_out());
    const fs::path target = A / (std::string(section) + "." + format);
    if (auto e = files::rename(source, target)) return write_failed("place", target, e);
    // The new recording is on the disk before the one of the other format goes.
    if (auto e = files::flush_folder(A)) log_failure("write", A, e.message());
    const fs::path older = A / (std::string(section) + "." + other);
    // Usually there is no file of the other format; then unlink fails and there is no removal to
    // sync.
    if (::unlink(older.c_str()) == 0) platform::sync_folder(A);
    if (why) {
        std::string line = "[vault] keep the recording of " + printable(id) + "/" + printable(section) +
                           " as WAV: " + *why + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Raised only after the recording is in place. audio_for_job demands an exact match, so
    // raising it earlier would make a failed store turn the recording still on disk into a changed
    // one.
    if (generation) fence->value = *generation;
    note_change();
    return std::optional<StoredAudio>(StoredAudio{format, why ? std::optional<std::string>(kept_as_wav(*why)) : std::nullopt});
}

Result<std::optional<std::string>> save_audio(std::string_view id, std::string_view section, std::string_view bytes,
                                              std::optional<uint64_t> generation) {
    auto stored = store_audio(id, section, bytes, generation);
    if (!stored) return fail(stored.error());
    if (!*stored) return std::optional<std::string>();
    return std::optional<std::string>((*stored)->format);
}

Result<std::optional<std::string>> vault_save_audio(std::string_view id, std::string_view section,
                                                    std::string_view wav_b64, std::optional<uint64_t> generation) {
    auto bytes = platform::base64_decode(wav_b64);
    if (!bytes) {
        // The ids have not been checked yet at this point, so they are logged through printable().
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
    // Folders are searched in the order given, and the first usable file wins. Within a folder
    // .m4a comes before .wav, so the converted recording is taken if both exist.
    for (const auto & v : folders) {
        const fs::path base = audio_dir(v, file_id(v, id, std::nullopt)) / std::string(section);
        const files::Within within(v);
        for (const auto & [ext, mime] : {std::pair{".m4a", "audio/mp4"}, std::pair{".wav", "audio/wav"}}) {
            fs::path file = base;
            file += ext;
            if (!files::is_file(file)) continue;
            // A file that leads out of its folder is logged and passed over; the search goes on
            // with the next extension or folder.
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

int open_recording(const fs::path & path, std::error_code & error) { return files::open_regular(path, O_RDONLY, error); }

std::optional<std::string> decoded_wav(int m4a, std::string & why) {
    // Read as the vault wrote it and as nothing else: an MPEG-4 file with an
    // AAC track, opened again by ffmpeg through /dev/stdin (the same file).
    constexpr auto kLimit = std::chrono::minutes(10);
    constexpr std::size_t kMaxWav = std::size_t{1} << 31;
    // The demuxer and the decoder are both named, so ffmpeg does not guess the format from the
    // content. The output is 16-bit PCM at 16 kHz with the channels left as they are, and it goes
    // to the pipe.
    const std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file",
                                        "-f", "mov", "-c:a", "aac", "-i", "file:/dev/stdin", "-map", "0:a:0", "-vn",
                                        "-ar", "16000", "-c:a", "pcm_s16le", "-bitexact", "-map_metadata", "-1", "-f",
                                        "wav", "pipe:1"};
    const auto ran = shell::run_with_input("ffmpeg", args, m4a, kLimit, kMaxWav);
    if (!ran) {
        why = "the decoder could not run to its end";
        return std::nullopt;
    }
    if (ran->code != 0) {
        why = "the decoder ended with exit code " + std::to_string(ran->code);
        return std::nullopt;
    }
    // The header ffmpeg writes to a pipe cannot hold the lengths: the
    // channels are taken from it and the samples are all that follow "data".
    const std::string & out = ran->out;
    uint32_t channels = 0;
    // The chunks start at byte 12, after "RIFF", a length and "WAVE". The loop needs 8 bytes for
    // each chunk's name and little-endian size.
    for (std::size_t at = 12; out.compare(0, 4, "RIFF") == 0 && at + 8 <= out.size();) {
        const std::string_view chunk = std::string_view(out).substr(at, 4);
        const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(out[i])); };
        const uint32_t size = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24;
        // The channel count is the second 16-bit field of the chunk's body, 10 bytes from the
        // chunk's start. It must be seen before "data"; otherwise the count is still 0 and the
        // output is refused.
        if (chunk == "fmt " && at + 12 <= out.size()) channels = byte(at + 10) | byte(at + 11) << 8;
        if (chunk == "data") {
            if (channels != 1 && channels != 2) break;
            // Cuts the samples to whole frames of two bytes per channel: 10 bytes of stereo become
            // 10 / 4 * 4 = 8. The new header is then written for exactly that length.
            const std::size_t data = (out.size() - at - 8) / (2 * channels) * (2 * channels);
            if (data == 0) break;
            return platform::wav_header(channels, data) + out.substr(at + 8, data);
        }
        // Chunks are padded to an even length, so one of 5 bytes moves the cursor by 8 + 5 + 1 =
        // 14.
        at += 8 + static_cast<std::size_t>(size) + (size % 2);
    }
    why = "the decoder gave no samples of one or two channels";
    return std::nullopt;
}

Result<Audio> vault_load_audio(std::string_view id, std::string_view section, bool decoded) {
    auto found = audio_file(id, section);
    if (!found) return catalogue("native.vault.noRecording");
    std::error_code e;
    // Only a converted recording needs decoding. One stored as WAV falls through and is returned
    // as it lies, with `converted` left false.
    if (decoded && found->mime == "audio/mp4") {
        const int fd = open_recording(found->path, e);
        if (fd < 0) {
            log_failure("read", found->path, e.message());
            return catalogue("native.vault.cannotRead");
        }
        std::string why;
        const auto wav = decoded_wav(fd, why);
        ::close(fd);
        if (!wav) {
            log_failure("decode", found->path, why);
            return catalogue("native.vault.cannotRead");
        }
        return Audio{platform::base64_encode(*wav), "audio/wav", true};
    }
    std::string bytes = files::read_regular(found->path, e);
    if (e) {
        log_failure("read", found->path, e.message());
        return catalogue("native.vault.cannotRead");
    }
    return Audio{platform::base64_encode(bytes), found->mime};
}

JobRecording audio_for_job(const std::vector<fs::path> & folders, std::string_view id, std::string_view section,
                           std::optional<uint64_t> generation, const fs::path & destination) {
    // Without a generation no fence is taken, and the job gets the path of the stored file itself,
    // which a later store may replace or remove.
    if (!generation) {
        if (auto f = audio_file_in(folders, id, section)) return {JobRecording::Ready, f->path};
        return {JobRecording::Missing, {}};
    }
    if (folders.empty() || !safe(id) || !safe(section)) return {JobRecording::Missing, {}};
    // Only the first folder counts for a job with a generation: both the fence and the recording
    // are looked up there.
    FenceRef fence = fence_of(audio_dir(folders.front(), file_id(folders.front(), id, std::nullopt)) / std::string(section));
    std::lock_guard<std::mutex> hold(fence->lock);
    // Holding the lock through the copy keeps store_audio from replacing the file midway. The
    // match must be exact, so a newer recording as well as an older one is reported as changed.
    if (fence->value != *generation) return {JobRecording::Changed, {}};
    auto f = audio_file_in({folders.front()}, id, section);
    if (!f) return {JobRecording::Missing, {}};
    std::string ext = f->path.extension().native();
    // extension() includes the dot, which is cut off here because the name below adds its own.
    ext = ext.empty() || !utf8_valid(ext) ? "m4a" : ext.substr(1);
    // The generation is part of the name, so copies of different generations do not collide:
    // section "s1" at generation 5 becomes s1.5.m4a.
    const fs::path copy = destination / (std::string(section) + "." + std::to_string(*generation) + "." + ext);
    if (auto e = files::copy(f->path, copy)) {
        std::string line = "[vault] copy " + files::display(f->path) + " for a job: " + e.message() + "\n";
        std::fputs(line.c_str(), stderr);
        return {JobRecording::Unreadable, {}};
    }
    return {JobRecording::Ready, copy};
}

}  // namespace vault
