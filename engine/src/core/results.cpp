/*
 * Turns thresholded speaker activity into timed segments, label lists into a checked lookup table,
 * and an internal speaker segment into the caller's record. The functions keep no state between
 * calls, and each turns away unusable arguments before it writes any output.
 */
#include "core/results.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"

namespace transcribe {

void probs_to_segments(const float * probs, int32_t frames, int32_t speakers, double ms_per_frame,
                       std::vector<SpeakerSegmentEntry> & out) {
    if (!probs || frames < 0 || speakers < 1) return;
    for (int32_t s = 0; s < speakers; ++s) {
        int32_t start = -1;
        // Goes one step past the last frame, where active is forced to false without reading
        // probs, so a segment still open at the end gets closed. One speaker with 0.9, 0.8, 0.2,
        // 0.7 at 80 ms per frame gives 0-160 and 240-320.
        for (int32_t t = 0; t <= frames; ++t) {
            const bool active = t < frames && probs[static_cast<size_t>(t) * speakers + s] > 0.5f;
            if (active && start < 0) start = t;
            if (!active && start >= 0) {
                SpeakerSegmentEntry e;
                // Times are rounded from the frame index, so rounding errors do not add up. The
                // end is the start of the first inactive frame.
                e.t0_ms = static_cast<int64_t>(std::llround(start * ms_per_frame));
                e.t1_ms = static_cast<int64_t>(std::llround(t * ms_per_frame));
                // Columns count from 0, reported speakers from 1.
                e.speaker = s + 1;
                e.confidence = std::numeric_limits<float>::quiet_NaN();
                out.push_back(e);
                start = -1;
            }
        }
    }
}

transcribe_status build_langid_labels(const std::vector<std::string> & codes, const std::vector<std::string> & names,
                                      const std::vector<std::string> & aliases, const char * name, LangidLabels & out) {
    if (!name) name = "";
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %zu codes vs %zu names", name, codes.size(), names.size());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", name, "empty code at index",
                    std::to_string(i).c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // emplace keeps an existing entry and reports false, which is how a duplicate shows.
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", name, "duplicate code", codes[i].c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    for (const std::string & a : aliases) {
        const size_t eq = a.find('=');
        // Refuses "abc", "=en" and "iw=". The first '=' splits the text, so any later one belongs
        // to the code.
        if (eq == std::string::npos || eq == 0 || eq + 1 >= a.size()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", name, "malformed alias (want alias=code)",
                    a.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const std::string alias = a.substr(0, eq);
        const std::string code = a.substr(eq + 1);
        // The index already holds earlier aliases, so an alias may point at one listed before it:
        // "b=a" works after "a=en" but is refused ahead of it.
        auto it = index.find(code);
        if (it == index.end()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", name, "alias names an unknown code", a.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const int32_t target = it->second;
        if (!index.emplace(alias, target).second) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", name, "alias collides with a code or another alias",
                    a.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    out.codes = codes;
    out.names = names;
    out.index = std::move(index);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status fill_speaker_segment(const SpeakerSegmentEntry * e, transcribe_speaker_segment * out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 32) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    // Skips the caller's struct_size in the first 8 bytes and clears up to byte 32, the size just
    // checked. Anything beyond that in a longer record stays untouched.
    std::memset(reinterpret_cast<unsigned char *>(out) + 8, 0, 24);
    if (!e) return TRANSCRIBE_STATUS_OK;
    out->t0_ms = e->t0_ms;
    out->t1_ms = e->t1_ms;
    out->speaker = e->speaker;
    out->confidence = e->confidence;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
