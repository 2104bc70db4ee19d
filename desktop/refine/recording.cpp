/*
 * Turns one section's recording into 16 kHz 16-bit samples in memory, and writes such samples out
 * as a mono WAV file. A WAV file already in that format is parsed directly; everything else goes
 * through ffmpeg, whose output passes the same parser. Callers choose channels with channels_of
 * and take their samples with DecodedPcm::pick. Temporary folders are locals of the functions that
 * use them, so the audio must be fully in memory before these return. Details of a failure go to
 * standard error, while read_recording's caller gets a translated text.
 */
#include "refine/recording.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "platform/ffmpeg_input.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/wav_header.h"
#include "refine/jobs.h"
#include "refine/space.h"
#include "refine/temp_folder.h"
#include "vault/files.h"
#include "vault/recordings.h"

namespace refine {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 16000;
constexpr std::size_t kGateWindow = 1600;  // 0.1 s
// A converter that hangs must not hold the job forever.
constexpr auto kConvertLimit = std::chrono::minutes(30);

// Puts four bytes together with the lowest first, whatever the machine's own order. The step
// through unsigned char matters where char is signed: a byte of 0x80 or more would otherwise fill
// the higher bits with ones. The caller must make sure that four bytes are there.
uint32_t u32_at(std::string_view b, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Same order for two bytes: 0x80 followed by 0x3E gives 0x3E80, which is 16000.
uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

platform::Failure text_failure(const char * key) { return platform::fail(i18n::text(key)); }

void log_unreadable(const fs::path & recording, const std::string & why) {
    std::fprintf(stderr, "[refine] could not read %s: %s\n", recording.c_str(), why.c_str());
}

// Runs the converter to its end (at most `limit`) in a process group of its
// own that the program's shutdown kills, so that no conversion goes on
// reading the user's recording after the program has gone. Its standard
// error is kept for the log.
platform::Result<platform::Finished> run_converter(const platform::Command & cmd, std::chrono::milliseconds limit) {
    // The three settings belong together: shutdown kills by group id, so the converter needs its
    // own group and must be registered while it runs. The entry goes before the reaping, after
    // which the system may give the id to another process.
    platform::Capture capture;
    capture.own_group = true;
    capture.on_started = conversion_started;
    capture.on_ended = conversion_ended;
    return platform::run_captured(cmd, limit, capture);
}

// Decodes the recording (`file`: the job's own copy of it, or the
// recording itself) with ffmpeg into decoded.wav of a fresh folder, keeping
// its channel count.
platform::Result<DecodedPcm> convert(const fs::path & file, const fs::path & recording) {
    // Has to live until decoded.wav has been read below; the samples returned don't depend on it.
    auto folder = TempFolder::make();
    if (!folder) {
        log_unreadable(recording, folder.error());
        return text_failure("native.refine.recordingUnreadable");
    }
    const fs::path decoded = *folder / "decoded.wav";
    // Only the audio readers may open the recording: a file in the vault
    // that names other files (a playlist) is unreadable, never followed.
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    std::ranges::copy(platform::ffmpeg_audio_input(file.string()), std::back_inserter(args));
    // Rate and sample format are those parse_wav_16k asks for. The channel count is left as it is,
    // so a recording with more than two channels converts but is then refused by the parser.
    args.insert(args.end(), {"-vn", "-ar", "16000", "-c:a", "pcm_s16le", "-f", "wav", decoded.string()});
    platform::Command cmd{"ffmpeg", std::move(args), {}, {}};
    auto run = run_converter(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(kConvertLimit));
    if (!run) {
        log_unreadable(recording, run.error());
        return text_failure("native.refine.recordingUnreadable");
    }
    // Passed on even after a success, since ffmpeg may report errors in the input and still end
    // with code 0.
    if (!run->err.empty()) std::fputs(run->err.c_str(), stderr);
    if (!run->exited || run->code != 0) {
        const std::string status =
            run->exited ? "exit code " + std::to_string(run->code) : std::string("a signal");
        log_unreadable(recording, "ffmpeg ended with " + status);
        return text_failure("native.refine.recordingUnreadable");
    }
    std::error_code ec;
    const std::string bytes = platform::read_file(decoded, ec);
    if (ec) {
        log_unreadable(recording, platform::os_error_text(ec.value()));
        return text_failure("native.refine.recordingUnreadable");
    }
    auto pcm = parse_wav_16k(bytes);
    if (!pcm) {
        log_unreadable(recording, pcm.error());
        return text_failure("native.refine.recordingUnreadable");
    }
    return std::move(*pcm);
}

}  // namespace

// Two-channel samples alternate, with the microphone first: 1, 2, 3, 4 give mic 1, 3 and sys 2, 4.
// A recording with one channel answers only to "mono" and gives nothing for other names.
std::vector<int16_t> DecodedPcm::extract_mono(std::string_view name) const {
    if (channels == 1) return name == "mono" ? samples : std::vector<int16_t>();
    if (channels != 2) return {};
    // The division drops a last sample that has no partner.
    const std::size_t frames = samples.size() / 2;
    const std::size_t offset = name == "sys" ? 1 : 0;
    std::vector<int16_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = samples[2 * i + offset];
    return out;
}

// With the gate on, silences the microphone in each window of 0.1 s where the system channel is
// clearly present and louder. Muted samples become zeros and are not removed, so times in the
// result still match the recording.
std::vector<int16_t> DecodedPcm::pick(std::string_view name, bool gate) const {
    if (name != "mic" || !gate) return extract_mono(name);
    if (channels < 2) return {};
    std::vector<int16_t> mic = extract_mono("mic");
    const std::vector<int16_t> sys = extract_mono("sys");
    for (std::size_t start = 0; start < mic.size(); start += kGateWindow) {
        // The last window may be shorter; the means below divide by its real length.
        const std::size_t end = std::min(mic.size(), start + kGateWindow);
        double mic_sq = 0.0, sys_sq = 0.0;
        for (std::size_t i = start; i < end; ++i) {
            const double m = mic[i] / 32768.0, s = sys[i] / 32768.0;
            mic_sq += m * m;
            sys_sq += s * s;
        }
        const double n = static_cast<double>(end - start);
        const double mic_rms = std::sqrt(mic_sq / n), sys_rms = std::sqrt(sys_sq / n);
        // Example: at a system level of 0.1 a microphone level of 0.08 is muted, as it is under
        // 0.085, and 0.09 is kept. A system level of 0.015 or less mutes nothing, however quiet
        // the microphone is.
        if (sys_rms > 0.015 && mic_rms < 0.85 * sys_rms) std::fill(mic.begin() + start, mic.begin() + end, 0);
    }
    return mic;
}

// Pairs each channel to read with whether it is gated. An empty plan means that the recording has
// no such channel, and the section is then skipped. A "stereo" request on a recording of another
// layout falls back to the single mono channel.
ChannelPlan channels_of(std::string_view channel, std::string_view layout) {
    const bool stereo = layout == "stereo";
    if (channel == "mono") return {{"mono", false}};
    if (channel == "mic") return stereo ? ChannelPlan{{"mic", true}} : ChannelPlan{};
    if (channel == "sys") return stereo ? ChannelPlan{{"sys", false}} : ChannelPlan{};
    if (channel == "stereo") return stereo ? ChannelPlan{{"sys", false}, {"mic", true}} : ChannelPlan{{"mono", false}};
    return {};
}

// Walks the chunks and returns at the first "data" chunk. The format must have come before it:
// without a "fmt " chunk the fields are still 0 and the check refuses the file. Unknown chunks are
// stepped over.
platform::Result<DecodedPcm> parse_wav_16k(std::string_view b) {
    if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return platform::fail("Not a valid RIFF/WAVE file.");
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::size_t at = 12;
    // The unsigned subtraction can't wrap: the size is at least 44 at the start, and the check at
    // the end of the loop keeps the position below the size.
    while (b.size() - at >= 8) {
        const std::string_view id = b.substr(at, 4);
        const uint32_t size = u32_at(b, at + 4);
        const std::size_t body = at + 8;
        // A chunk that claims more than the file holds is cut to what is there, so a recording
        // that broke off still gives its samples.
        const std::size_t body_len = std::min<std::size_t>(size, b.size() - body);
        if (id == "fmt " && body_len >= 16) {
            format = u16_at(b, body);
            channels = u16_at(b, body + 2);
            rate = u32_at(b, body + 4);
            bits = u16_at(b, body + 14);
            // 0xFFFE marks the extensible form of the header, where the real format code is in the
            // first two bytes of the field at offset 24; that takes 26 bytes of body.
            if (format == 0xFFFE && body_len >= 26) format = u16_at(b, body + 24);
        } else if (id == "data") {
            if (format != 1 || bits != 16 || rate != kRate || (channels != 1 && channels != 2)) {
                char msg[128];
                std::snprintf(msg, sizeof msg, "Unsupported WAV format (fmt=%u, bits=%u, rate=%u, ch=%u).", format, bits,
                              rate, channels);
                return platform::fail(msg);
            }
            DecodedPcm pcm;
            pcm.channels = channels;
            // Two bytes per sample; an odd last byte is ignored.
            pcm.samples.resize(body_len / 2);
            for (std::size_t i = 0; i < pcm.samples.size(); ++i)
                pcm.samples[i] = static_cast<int16_t>(u16_at(b, body + 2 * i));
            return pcm;
        }
        // The next chunk follows the body and its pad byte; a size that runs
        // past the end ends the walk.
        const uint64_t next = static_cast<uint64_t>(body) + size + (size & 1u);
        if (next >= b.size()) break;
        at = static_cast<std::size_t>(next);
    }
    return platform::fail("WAV file has no data chunk.");
}

std::string wav_header_16k_mono(uint64_t samples) { return platform::wav_header(1, 2 * samples); }

platform::Status write_wav_16k_mono(const fs::path & path, const std::vector<int16_t> & samples) {
    const uint64_t n = samples.size();
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path("/tmp");
    // Two bytes per sample, the 44-byte header and 64 MiB to spare. One minute of audio is 960000
    // samples and asks for 69,028,908 bytes. Checked before the bytes are built or the file is
    // opened.
    const uint64_t need = 2 * n + 44 + 67108864ull;
    if (auto full = no_room_for(folder, need)) return platform::fail(*full);
    if (n > 2147483647ull) {
        std::fprintf(stderr, "[refine] %s would pass the 4 GB limit of a WAV file\n", path.c_str());
        return text_failure("native.refine.tempFailed");
    }
    std::string bytes = wav_header_16k_mono(n);
    // Makes room for the samples after the header; the loop relies on the header being 44 bytes
    // long.
    bytes.resize(44 + 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned type keeps the bit pattern and makes the shift plain: -2 becomes 0xFFFE and
        // is written as FE, FF.
        const auto v = static_cast<uint16_t>(samples[i]);
        bytes[44 + 2 * i] = static_cast<char>(v & 0xFF);
        bytes[45 + 2 * i] = static_cast<char>(v >> 8);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : platform::write_all(fd, bytes);
    // A failed close counts as a failed write, but doesn't replace an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        std::fprintf(stderr, "[refine] could not write %s: %s\n", path.c_str(), platform::os_error_text(err).c_str());
        return text_failure("native.refine.tempFailed");
    }
    return {};
}

// Finds the section's recording, then decodes it by the shortest way that works. Missing and
// changed recordings have texts of their own; other failures to get at the audio give the
// unreadable text.
platform::Result<DecodedPcm> read_recording(const std::vector<fs::path> & folders, const std::string & session_id,
                                            const std::string & section_id,
                                            const std::map<std::string, uint64_t> & generations) {
    // Declared first so that it outlives every read of a copy placed in it.
    auto copy_folder = TempFolder::make();
    if (!copy_folder) {
        std::fprintf(stderr, "[refine] no folder for a copy of the recording: %s\n", copy_folder.error().c_str());
        return text_failure("native.refine.tempFailed");
    }
    std::optional<uint64_t> generation;
    // A section that isn't in the map stays without a generation, which is different from
    // generation 0.
    if (auto it = generations.find(section_id); it != generations.end()) generation = it->second;
    const auto found = vault::audio_for_job(folders, session_id, section_id, generation, copy_folder->path());
    switch (found.kind) {
        case vault::JobRecording::Ready: break;
        case vault::JobRecording::Missing: return text_failure("native.refine.recordingMissing");
        case vault::JobRecording::Changed: return text_failure("native.refine.recordingChanged");
        default: return text_failure("native.refine.recordingUnreadable");
    }
    // Without a generation the job reads the recording where it lies, where
    // something else may come to stand (a FIFO would hold the job): it is
    // opened without waiting and read only when it is a regular file, and
    // the converter gets a private copy of it, never the vault's name.
    const bool own_copy = found.path.parent_path() == copy_folder->path();
    // A failed read ends here, but a WAV file that the parser refuses, for example one at 48 kHz,
    // goes on to the converter. The comparison is case-sensitive, so ".WAV" goes straight to the
    // converter.
    if (found.path.extension() == ".wav") {
        std::error_code read_error;
        const std::string bytes = vault::files::read_regular(found.path, read_error);
        if (read_error) {
            log_unreadable(found.path, read_error.message());
            return text_failure("native.refine.recordingUnreadable");
        }
        if (auto pcm = parse_wav_16k(bytes)) return std::move(*pcm);
    }
    // A copy made for this job is already private and needs no second one.
    if (own_copy) return convert(found.path, found.path);
    const fs::path copy = copy_folder->path() / ("recording" + found.path.extension().string());
    if (auto e = vault::files::copy(found.path, copy)) {
        log_unreadable(found.path, e.message());
        return text_failure("native.refine.recordingUnreadable");
    }
    // The converter reads the copy; the original path is passed along only for the log.
    return convert(copy, found.path);
}

}  // namespace refine
