// The audio of a split or a comparison: the request's spans cut from their
// sections' recordings and joined in meeting order.
#include <cmath>
#include <map>

#include "refine/speakers.h"

namespace refine {

namespace {

constexpr std::size_t kSpanGap = 4800;  // 0.3 s of silence between pieces

// round(seconds × 16000), half away from zero, as a sample index (a
// negative value becomes 0).
uint64_t sample_index(double seconds) {
    const double n = std::round(seconds * 16000.0);
    if (!(n > 0.0)) return 0;
    return n >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(n);
}

}  // namespace

platform::Result<Joined> join_split_spans(const std::vector<std::filesystem::path> & folders,
                                          const std::string & session_id, const std::vector<SplitSpan> & spans,
                                          const std::string & channel,
                                          const std::map<std::string, uint64_t> & generations) {
    std::map<std::string, std::vector<int16_t>> picked;
    std::vector<RawPiece> pieces;
    for (const SplitSpan & span : spans) {
        auto it = picked.find(span.sectionId);
        if (it == picked.end()) {
            auto pcm = read_recording(folders, session_id, span.sectionId, generations);
            if (!pcm) return platform::fail(pcm.error());
            it = picked.emplace(span.sectionId, pcm->pick(channel, channel == "mic")).first;
        }
        const std::vector<int16_t> & samples = it->second;
        const uint64_t first = sample_index(span.audioStart);
        const uint64_t end = std::min<uint64_t>(sample_index(span.audioEnd), samples.size());
        if (end <= first) continue;
        pieces.push_back(RawPiece{std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                                                       samples.begin() + static_cast<std::ptrdiff_t>(end)),
                                  span.meetingStart});
    }
    return join_pieces(std::move(pieces), kSpanGap);
}

}  // namespace refine
