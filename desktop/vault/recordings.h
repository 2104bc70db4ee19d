// Section recordings: V/<id>.audio/<section>.m4a (AAC in MPEG-4) or .wav
// when conversion is not possible, under per-section generation fences.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/result.h"
#include "vault/wav_check.h"

namespace vault {

namespace fs = std::filesystem;

fs::path audio_dir(const fs::path & vault, std::string_view id);

// The length of an audio file (`file`: an open regular file, read from its
// start whatever name it has now) as the decoder reads it back: the samples
// of every audio frame it decodes, so for AAC the coder's padding of its
// last frame included. The decoder is stopped past `limit`. A plain English
// reason when it cannot read the file to its end as audio.
Result<uint64_t> decoded_frames(int file, std::chrono::milliseconds limit);

// Converts a WAV (`wav`: an open regular file, read from its start whatever
// name it has now) to AAC (32 kbit/s) in the MPEG-4 file `m4a`, and proves
// the copy whole, since a converter's exit status is no proof (ffmpeg ends
// with 0 when a full disk keeps it from writing the end of its file): the
// copy is flushed to disk, and the decoder reads it back as the source's
// frames, within the encoder's padding. Nothing when the copy may replace
// the WAV; else why it may not (a plain English reason).
std::optional<std::string> convert_to_aac(int wav, const fs::path & m4a, const WavShape & source);
// How far a proven copy's length may lie from the source's: an AAC frame
// is 1024 samples, the last one filled up, and a decoder may keep one frame
// of the encoder's priming.
inline constexpr uint64_t kAacPadding = 2048;
// The reply's sentence for a recording kept as WAV, with convert_to_aac's reason.
std::string kept_as_wav(const std::string & why);

// A stored recording: its format, and when it stays a WAV file although a
// converted copy was asked for, why (a sentence for the reply).
struct StoredAudio {
    std::string format;  // "m4a" or "wav"
    std::optional<std::string> kept_as_wav;
};
// Stores the bytes (unchanged, then converted): the format and why it is not
// "m4a", nothing when refused as stale. Bytes that are no 16-bit PCM WAV
// (wav_check.h) are refused before anything is written.
Result<std::optional<StoredAudio>> store_audio(std::string_view id, std::string_view section, std::string_view bytes,
                                               std::optional<uint64_t> generation);
// store_audio's format alone: "m4a" or "wav".
Result<std::optional<std::string>> save_audio(std::string_view id, std::string_view section, std::string_view bytes,
                                              std::optional<uint64_t> generation);
// vault_save_audio: decodes standard base64 first.
Result<std::optional<std::string>> vault_save_audio(std::string_view id, std::string_view section,
                                                    std::string_view wav_b64, std::optional<uint64_t> generation);

struct AudioFile {
    fs::path path;
    std::string mime;  // "audio/mp4" or "audio/wav"
};
std::optional<AudioFile> audio_file_in(const std::vector<fs::path> & folders, std::string_view id,
                                       std::string_view section);
std::optional<AudioFile> audio_file(std::string_view id, std::string_view section);
// Opens a recording for reading: never held by a FIFO or a device put in its
// place, and refused (files::not_a_file) unless the opened file is a regular
// file. -1 and the error on failure; the caller closes the descriptor.
int open_recording(const fs::path & path, std::error_code & error);

struct Audio {
    std::string b64;
    std::string mime;
    bool converted = false;  // decoded from the section's converted recording
};
// The section's stored recording as it is; with `decoded`, a converted one
// comes as the 16 kHz WAV it decodes to, every sample of it.
Result<Audio> vault_load_audio(std::string_view id, std::string_view section, bool decoded = false);

struct JobRecording {
    enum Kind { Ready, Missing, Changed, Unreadable } kind = Missing;
    fs::path path;  // Ready
};
// The recording a refine job was started for: the file itself without a
// generation; with one, a private copy in destination when the section's
// fence holds exactly that generation.
JobRecording audio_for_job(const std::vector<fs::path> & folders, std::string_view id, std::string_view section,
                           std::optional<uint64_t> generation, const fs::path & destination);

extern const char * const kInvalidIds;

}  // namespace vault
