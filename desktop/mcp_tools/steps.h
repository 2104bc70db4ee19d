// The work of each tool, for tools.cpp; texts shared by the definitions and
// the tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp_tools/tools.h"

namespace mcp_tools {

inline constexpr const char * kLocalMachine =
    "This tool runs on this machine and nothing it touches is sent to Tavelle's meeting service.";

// The audio files transcribe_file reads, by extension (compared after ASCII
// lower-casing), and the same list as shown to agents.
inline constexpr std::array<std::string_view, 11> kAudioExtensions = {"wav", "aif",  "aiff", "aifc", "caf", "m4a",
                                                                      "m4b", "mp4", "mp3",  "aac",  "flac"};
std::string audio_extension_list();  // "wav, aif, ..."

inline constexpr std::uint64_t kMaxAudioBytes = 268435456;  // 256 MB
inline constexpr int kMaxAudioMb = 256;

// What a summary's text does under `disclosure`: its sentence alone when the
// text stays here, else with the `plan` value a call must pass.
std::string data_handling_detail(const summarize::Disclosure & disclosure);

Json vault_search(const std::vector<std::filesystem::path> & folders, const Json & arguments);
Json transcribe_file(const Json & arguments);
Json summarize_text(const std::vector<std::filesystem::path> & folders, const Json & arguments);

}  // namespace mcp_tools
