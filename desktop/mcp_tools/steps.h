// The work of each tool, for tools.cpp; texts shared by the definitions and
// the tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_tools/tools.h"

namespace mcp_tools {

inline constexpr const char * kLocalMachine =
    "This tool runs on this machine and nothing it touches is sent to Tavelle's meeting service.";

// What transcribe_file's description says while the Ossler has no speech
// model (its call then answers with the engine's "No transcription engine
// is configured.").
inline constexpr const char * kNoSpeechModel =
    "The Ossler has no speech model now, so it cannot transcribe. Its user can choose or download one in the "
    "Ossler under Settings, Transcripts.";

// The audio files transcribe_file reads, by extension (compared after ASCII
// lower-casing), and the same list as shown to agents.
inline constexpr std::array<std::string_view, 11> kAudioExtensions = {"wav", "aif", "aiff", "aifc", "caf", "m4a",
                                                                      "m4b", "mp4", "mp3", "aac",  "flac"};
std::string audio_extension_list();  // "wav, aif, ..."

inline constexpr std::uint64_t kMaxAudioBytes = 268435456;  // 256 MB
inline constexpr int kMaxAudioMb = 256;

// The most audio one call decodes: one hour, 115.2 MB of 16 kHz 16-bit
// mono samples. A file that holds more is refused once its decoded audio
// passes the limit, before any more of it is kept.
inline constexpr int kMaxAudioSeconds = 3600;

// What a summary's text does under `disclosure`: its sentence alone when the
// text stays here, else with the `plan` value a call must pass.
std::string data_handling_detail(const summarize::Disclosure & disclosure);

// The inputSchema of a tool's definition (an object schema without
// properties for a name that is no tool).
Json input_schema(std::string_view tool);
// The refusal of arguments that go past a limit the tool's input schema
// advertises (a text's maxLength, a number's maximum), naming the argument
// and the limit; nothing when all are within them.
std::optional<std::string> over_limit(std::string_view tool, const Json & arguments);

Json vault_search(const std::vector<std::filesystem::path> & folders, const Json & arguments, Deadline deadline);
Json transcribe_file(const Json & arguments, Deadline deadline);
// The failure of a transcription that could not finish by its deadline.
std::string out_of_time(const std::string & shown);
Json summarize_text(const std::vector<std::filesystem::path> & folders, const Json & arguments, Deadline deadline);

}  // namespace mcp_tools
