// Joining pieces of audio into one row and mapping turns back onto the
// meeting's time line.
#include <algorithm>
#include <cmath>
#include <set>

#include "refine/speakers.h"
#include "refine/worker_json.h"

namespace refine {

namespace {

// A double, so that dividing a sample count by it gives fractions of a second: 8000 samples are
// 0.5, not 0.
constexpr double kRate = 16000.0;

// round(seconds × 16000), half away from zero, as a sample count no larger
// than `limit` (a negative or NaN length counts as 0).
std::size_t samples_in(double seconds, std::size_t limit) {
    const double n = std::round(seconds * kRate);
    if (!(n > 0.0)) return 0;
    // The comparison is done in double before the cast, because converting a value too large for
    // the target type is undefined; an infinite length ends at the limit too.
    return n >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(n);
}

}  // namespace

Joined join_pieces(std::vector<RawPiece> pieces, std::size_t gap) {
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const RawPiece & a, const RawPiece & b) { return total_less(a.start, b.start); });
    Joined out;
    for (auto & p : pieces) {
        // Skipped before the gap is added, so an empty piece leaves no silence behind.
        if (p.samples.empty()) continue;
        if (!out.samples.empty()) out.samples.insert(out.samples.end(), gap, 0);
        const std::size_t a = out.samples.size();
        out.samples.insert(out.samples.end(), p.samples.begin(), p.samples.end());
        const std::size_t b = out.samples.size();
        out.pieces.push_back(JoinedPiece{a / kRate, b / kRate, p.start});
    }
    return out;
}

// Builds one row per channel name, from whichever sections have that channel. A section's ranges
// say where its samples lie on the meeting's time line; without ranges it follows what came
// before.
std::vector<Row> plain_rows(const std::vector<ReadSection> & sections, const RefineStartRequest & req) {
    std::vector<Row> rows;
    for (const char * name : {"sys", "mic", "mono"}) {
        std::vector<RawPiece> pieces;
        // The end of what this channel has covered so far. Example: after a range that ends at 90,
        // a section of 10 s without ranges starts at 90 and the next such one at 100.
        double line = 0.0;
        for (const ReadSection & s : sections) {
            const ChannelPlan plan = channels_of(req.channel, s.pcm.layout());
            const auto it = std::find_if(plan.begin(), plan.end(), [&](const auto & c) { return c.first == name; });
            if (it == plan.end()) continue;
            const std::vector<int16_t> samples = s.pcm.pick(name, it->second);
            if (samples.empty()) continue;
            const auto & ranges = s.input->ranges;
            if (ranges.empty()) {
                pieces.push_back(RawPiece{samples, line});
                line += samples.size() / kRate;
                continue;
            }
            std::size_t at = 0;
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                const std::size_t left = samples.size() - at;
                // The last range takes all samples that are left, so a recording longer than its
                // ranges loses nothing. Example: ranges 0–10 and 20–25 with 16 s of audio put 10 s
                // at 0 and 6 s at 20.
                const std::size_t take = k + 1 < ranges.size() ? samples_in(ranges[k].to - ranges[k].from, left) : left;
                if (take > 0) {
                    pieces.push_back(RawPiece{std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                                   samples.begin() + static_cast<std::ptrdiff_t>(at + take)),
                                              ranges[k].from});
                    at += take;
                }
                // Moves on even when the samples ran out before this range, so a later section
                // without ranges doesn't land inside it.
                line = std::max(line, ranges[k].to);
            }
        }
        Row row;
        row.channel = name;
        row.joined = join_pieces(std::move(pieces), 0);
        // The request's channel decides, not the layout: a "stereo" request that falls back to the
        // mono row gets no limit here either.
        if (req.channel != "stereo") row.voice_limit = req.maxVoices;
        if (!row.joined.samples.empty()) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<SpeakerTurn> map_turns(const std::vector<WorkerTurn> & turns, const std::vector<JoinedPiece> & pieces,
                                   const std::string & channel, uint64_t offset) {
    std::vector<SpeakerTurn> out;
    for (const WorkerTurn & t : turns) {
        std::vector<std::pair<double, double>> stretches;
        for (const JoinedPiece & p : pieces) {
            const double lo = std::max(t.start, p.start), hi = std::min(t.end, p.end);
            // Slivers under 50 ms at a border are dropped. Written as a negation so that a NaN is
            // dropped as well.
            if (!(hi - lo >= 0.05)) continue;
            const double a = lo - p.start + p.line_start, b = hi - p.start + p.line_start;
            if (!stretches.empty() && std::fabs(a - stretches.back().second) < 0.001) {
                stretches.back().second = b;
            } else {
                stretches.emplace_back(a, b);
            }
        }
        // The offset keeps the voices of separate calls apart: voice 1 with offset 2 becomes
        // "m:v3".
        const std::string voice = "m:v" + std::to_string(t.voice + offset);
        for (const auto & [a, b] : stretches) out.push_back(SpeakerTurn{round_ms(a), round_ms(b), voice, channel});
    }
    return out;
}

// Measures the union of the turns inside the pieces, so overlapping turns count once and gaps not
// at all. Example: turns 0–4 and 2–6 in a piece 0–5 give 5 s.
double spoken_in(const std::vector<JoinedPiece> & pieces, const std::vector<std::pair<double, double>> & turns) {
    std::vector<std::pair<double, double>> spans;
    for (const auto & [s, e] : turns)
        for (const JoinedPiece & p : pieces) {
            const double lo = std::max(s, p.start), hi = std::min(e, p.end);
            if (hi > lo) spans.emplace_back(lo, hi);
        }
    if (spans.empty()) return 0.0;
    std::stable_sort(spans.begin(), spans.end(), [](const auto & a, const auto & b) { return total_less(a.first, b.first); });
    double total = 0.0;
    auto current = spans.front();
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (current.second < spans[i].first) {
            total += current.second - current.first;
            current = spans[i];
        } else {
            current.second = std::max(current.second, spans[i].second);
        }
    }
    // The last stretch is still open when the loop ends and is added here.
    return total + (current.second - current.first);
}

// Keeps the voices that speak long enough and gives none when fewer than two remain, as that is no
// split.
std::optional<std::vector<WorkerTurn>> split_accepted(const std::vector<WorkerTurn> & turns,
                                                      const std::vector<JoinedPiece> & pieces) {
    double speech = 0.0;
    for (const auto & p : pieces) speech += std::max(p.end - p.start, 0.0);
    // A fifth of the audio, at most 20 s: 60 s of audio ask for 12 s per voice, 200 s for 20
    // instead of 40.
    const double needed = std::min(0.2 * speech, 20.0);
    std::set<uint32_t> voices;
    for (const auto & t : turns) voices.insert(t.voice);
    std::set<uint32_t> counted;
    for (uint32_t v : voices) {
        std::vector<std::pair<double, double>> own;
        for (const auto & t : turns)
            if (t.voice == v) own.emplace_back(t.start, t.end);
        const double a = spoken_in(pieces, own);
        // Without any audio the bound is 0, and the first test keeps a voice with no speech from
        // passing it.
        if (a > 0.0 && a >= needed) counted.insert(v);
    }
    std::vector<WorkerTurn> kept;
    for (const auto & t : turns)
        if (counted.count(t.voice)) kept.push_back(t);
    // Order by start, then end; the numbering below depends on it.
    std::stable_sort(kept.begin(), kept.end(), [](const WorkerTurn & a, const WorkerTurn & b) {
        if (total_less(a.start, b.start)) return true;
        if (total_less(b.start, a.start)) return false;
        return total_less(a.end, b.end);
    });
    std::map<uint32_t, uint32_t> renumbered;
    for (auto & t : kept) {
        // Voices are numbered from 1 in order of first appearance: 7, 3, 7 become 1, 2, 1. The
        // size is read before the insertion, and emplace ignores the new number for a voice it
        // already has.
        auto [it, fresh] = renumbered.emplace(t.voice, static_cast<uint32_t>(renumbered.size() + 1));
        (void)fresh;
        t.voice = it->second;
    }
    if (renumbered.size() < 2) return std::nullopt;
    return kept;
}

}  // namespace refine
