// A section recording that grows while the meeting runs: the interface
// appends 16-bit PCM to V/<id>.audio/<section>.wav every few seconds, so a
// page that goes away loses at most the last few seconds; at the end the
// file is finished into the normal recording (AAC in MPEG-4 when the
// converter can make it).
//
// The file is a plain 16 kHz 16-bit WAV with the canonical 44-byte header.
// An append writes the samples after the committed data, flushes them, then
// rewrites the header with the new sizes and flushes again: the header is
// the commit. Samples past the header's data size (left by a crash between
// the two flushes) are not part of the recording; every reader stops at the
// data size and the next append cuts them off. A first append (offset 0)
// writes a whole new file in the staging folder and renames it into place.
// Every append and finish runs under the section's generation fence, so it
// is ordered with whole-recording stores of the same section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vault/result.h"

namespace vault {

struct LiveAudio {
    uint64_t frames = 0;  // sample frames the section's growing file holds
    // After an append: "wav", the growing file. Otherwise the recording readers find now
    // ("m4a" before "wav"), or none when the section has none.
    std::optional<std::string> format;
    // After a finish that kept the WAV: why it was not replaced (a sentence).
    std::optional<std::string> reason;
};

// Appends `pcm` (interleaved 16-bit little-endian samples, `channels` 1 or 2)
// at sample frame `offset` of the section's growing recording. Offset 0
// starts the file afresh. Nothing is written when the offset is not the
// number of frames the file holds, or the channels differ from the file's:
// the answer then tells how many frames it holds, so the caller can send
// again from there or from 0. None when refused as stale. An append that
// fails (a full disk) leaves the file as it was before it. A converted
// recording of the section beside the growing file (a meeting continued)
// stays what readers find until the growing file holds at least as many
// sample frames as that one decodes to; then it is removed, and readers
// find the growing file.
Result<std::optional<LiveAudio>> append_audio(std::string_view id, std::string_view section, std::string_view pcm,
                                              uint32_t channels, uint64_t offset, std::optional<uint64_t> generation);

// Turns the section's growing WAV into the normal recording: converted to
// AAC in MPEG-4 when the copy is proven whole (convert_to_aac), and only
// then, once the copy is on the disk, the WAV goes; on any doubt the WAV
// stays as the section's one recording and the answer says why. Answers the
// stored format (frames: those of the WAV); without a WAV it changes
// nothing and answers the recording that is there. None when stale. A file
// at the WAV's place that is no regular file is refused.
Result<std::optional<LiveAudio>> finish_audio(std::string_view id, std::string_view section,
                                              std::optional<uint64_t> generation);

// vault_append_audio: base64 samples, or finish when asked.
Result<std::optional<LiveAudio>> vault_append_audio(std::string_view id, std::string_view section,
                                                    std::string_view pcm_b64, uint32_t channels, uint64_t offset,
                                                    bool finish, std::optional<uint64_t> generation);

namespace testing {
// The points of an append after which a test may stop the process.
enum class AppendStep {
    FenceLocked,     // the section's fence held
    TailCut,         // samples past the committed data cut off
    SamplesWritten,  // new samples written after the committed data
    SamplesSynced,   // and flushed to disk
    HeaderWritten,   // header with the new sizes written: the append is committed
    HeaderSynced,    // and flushed
};
inline constexpr AppendStep kAppendSteps[] = {
    AppendStep::FenceLocked,   AppendStep::TailCut,       AppendStep::SamplesWritten,
    AppendStep::SamplesSynced, AppendStep::HeaderWritten, AppendStep::HeaderSynced,
};
using AppendHook = void (*)(AppendStep);
// Called after every step of every append to an existing file; nullptr for none.
void set_append_hook(AppendHook hook);
}  // namespace testing

}  // namespace vault
