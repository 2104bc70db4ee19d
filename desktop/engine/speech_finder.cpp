#include "engine/speech_finder.h"

namespace engine {

std::vector<SampleSpan> find_speech(std::span<const float> samples, const std::filesystem::path &) {
    return level_speech(samples);
}

}  // namespace engine
