// Section recordings: V/<id>.audio/<section>.m4a (AAC in MPEG-4) or .wav
// when conversion is not possible, under per-section generation fences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

fs::path audio_dir(const fs::path & vault, std::string_view id);

// Converts a WAV file to AAC (32 kbit/s) in an MPEG-4 file; true when the
// converter exited with 0 and left the output file.
bool convert_to_aac(const fs::path & wav, const fs::path & m4a);

// Stores the bytes (unchanged, then converted): "m4a" or "wav", nothing
// when refused as stale. Bytes that are no 16-bit PCM WAV (wav_check.h) are
// refused before anything is written.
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

struct Audio {
    std::string b64;
    std::string mime;
};
Result<Audio> vault_load_audio(std::string_view id, std::string_view section);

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
