// Who spoke when: the speakers step in its plain form (one row of audio per
// channel, cut from the sections' recordings along their ranges) and in
// its split form (one row joined from the request's spans, with a sweep of
// thresholds), the speaker separator's runs and the mapping of its turns
// back onto the meeting's time line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "refine/jobs.h"
#include "refine/plugin_use.h"
#include "refine/recording.h"
#include "refine/request.h"

namespace refine {

// A stretch of one channel's audio and where it starts on the meeting's
// time line (seconds).
struct RawPiece {
    std::vector<int16_t> samples;
    double start = 0.0;
};

// Where a piece lies in a joined row: start and end in the row's audio
// (seconds) and its start on the meeting's time line.
struct JoinedPiece {
    double start = 0.0;
    double end = 0.0;
    double line_start = 0.0;
};

struct Joined {
    std::vector<int16_t> samples;
    std::vector<JoinedPiece> pieces;
};

// Orders the pieces by their start on the line (stable, total order),
// drops those without samples and joins the rest with `gap` zero samples
// between two of them.
Joined join_pieces(std::vector<RawPiece> pieces, std::size_t gap);

// One audio track for the separator.
struct Row {
    std::string channel;  // "sys", "mic" or "mono" (a split: the request's channel)
    Joined joined;
    std::optional<uint32_t> voice_limit;
};

// A section of the request with its decoded recording.
struct ReadSection {
    const RefineSectionInput * input = nullptr;
    DecodedPcm pcm;
};

// The rows of the plain form, in the order sys, mic, mono; rows without
// samples are left out.
std::vector<Row> plain_rows(const std::vector<ReadSection> & sections, const RefineStartRequest & req);

// A turn as the separator reports it: seconds in the row's audio.
struct WorkerTurn {
    double start = 0.0;
    double end = 0.0;
    uint32_t voice = 0;
};

// The turns of one row on the meeting's time line: each turn cut at the
// row's pieces (parts under 0.05 s dropped, parts that meet within 1 ms
// merged), labelled "m:v<voice + offset>".
std::vector<SpeakerTurn> map_turns(const std::vector<WorkerTurn> & turns, const std::vector<JoinedPiece> & pieces,
                                   const std::string & channel, uint64_t offset);

// The separator's arguments for one run.
std::vector<std::string> separator_args(const std::filesystem::path & models, const std::filesystem::path & wav,
                                        uint64_t ram_gb, std::optional<uint32_t> voice_limit,
                                        std::optional<double> threshold);

// The separator's answer {"turns": [...], "voices": n} (or [turns, voices]),
// or the reader's fault detail.
std::variant<std::vector<WorkerTurn>, std::string> parse_diarize_output(std::string_view out);

// Joins the request's spans of one channel into one row's audio: each
// section read and picked once, spans cut at the recording's end, pieces in
// meeting order with 0.3 s of silence between them. A failure text of the
// recording reader ends it.
platform::Result<Joined> join_split_spans(const std::vector<std::filesystem::path> & folders,
                                          const std::string & session_id, const std::vector<SplitSpan> & spans,
                                          const std::string & channel, const std::map<std::string, uint64_t> & generations);

// Seconds that one voice's turns cover inside the pieces (their union).
double spoken_in(const std::vector<JoinedPiece> & pieces, const std::vector<std::pair<double, double>> & turns);

// A split result is accepted when at least two voices speak long enough
// inside the pieces; the kept turns come sorted, their voices renumbered
// 1, 2, ... in the order they first speak.
std::optional<std::vector<WorkerTurn>> split_accepted(const std::vector<WorkerTurn> & turns,
                                                      const std::vector<JoinedPiece> & pieces);

// The installed separator and the helper program that runs it, or the text
// that ends the step when either is missing. The caller holds the plugin
// (PluginHold) while it uses them.
struct Separator {
    InstalledPlugin plugin;
    std::filesystem::path worker;
};
platform::Result<Separator> find_separator();

// Marks the speakers step running with the separator's version.
void set_running(const std::string & job_id, const InstalledPlugin & plugin);

// "Cancelled." for a cancelled run, else the separator's failure text.
std::string speakers_failed(bool failed);

// The step: nothing or its failure text.
std::optional<std::string> run_speakers_step(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
                                             const RefineStartRequest & req, const CancelFlag & cancel, bool split);

}  // namespace refine
