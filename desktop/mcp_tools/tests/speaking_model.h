// Tiny parakeet model files for the transcription tool's tests: whatever
// they hear, one says "the cat sat" and the other says nothing.
#pragma once

#include <filesystem>

namespace mcp_tools_test {

void write_speaking_model(const std::filesystem::path & file, bool silent = false);

}  // namespace mcp_tools_test
