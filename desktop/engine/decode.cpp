#include "engine/decode.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/activity.h"
#include "engine/model_file.h"
#include "engine/resolve.h"
#include "engine/speech.h"
#include "engine/speech_finder.h"
#include "engine/vad.h"
#include "engine/wav.h"
#include "harlune.h"
#include "i18n/i18n.h"
#include "platform/text.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The path by its components, "." and empty ones left out, so that the same
// file written as "dir/./m.gguf" or "dir//m.gguf" compares equal.
fs::path components_of(const fs::path & p) {
    fs::path out;
    for (const auto & part : p) {
        if (part != "." && !part.empty()) out /= part;
    }
    return out;
}

bool same_path(const fs::path & a, const fs::path & b) { return components_of(a) == components_of(b); }

struct Resident {
    fs::path path;
    std::optional<FileStamp> stamp;  // the file as it was loaded
    harlune::Session session;        // keeps its model alive
    bool no_language = false;        // the model refused a language once
};

struct ResidentSlot {
    std::mutex lock;
    std::optional<Resident> value;
};

ResidentSlot & resident() {
    static ResidentSlot slot;
    return slot;
}

// Model files whose load or session failed, with the file as it was then and
// the binding's reason. A file that fails is not tried again until it changes.
StampedAnswers<std::string> & failed_models() {
    static StampedAnswers<std::string> f;
    return f;
}

std::optional<std::string> failure_of(const fs::path & path, const std::optional<FileStamp> & stamp) {
    return failed_models().find(components_of(path), stamp);
}

void remember_failure(const fs::path & path, const std::optional<FileStamp> & stamp, const std::string & reason) {
    failed_models().keep(components_of(path), stamp, reason);
}

std::atomic<int32_t> g_session_threads{0};

void log_line(const std::string & line) { std::fprintf(stderr, "[engine] %s\n", line.c_str()); }

bool mentions_language(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text.find("language") != std::string::npos;
}

platform::Failure load_failure(const fs::path & path, const std::string & reason) {
    const std::string p = platform::lossy_utf8(path.string());
    return platform::fail(i18n::message("native.engine.loadFailed", {{"path", p}, {"reason", reason}}));
}

// Loads `path` as the resident model unless it is that already and the file
// is unchanged. The weights are copied, never mapped: a model file that is
// overwritten or cut short while loaded must not take them away.
//
// The file is opened first, without waiting on what lies at the path, and
// the engine loads exactly the opened file.
platform::Result<Resident *> resident_for(std::optional<Resident> & slot, const fs::path & path,
                                          const std::optional<FileStamp> & stamp, bool only_if_own) {
    if (slot && same_path(slot->path, path)) {
        if (slot->stamp == stamp) return &*slot;
        log_line("the model file " + path.string() + " changed; loading it again");
    }
    auto opened = open_model_file(path, only_if_own);
    if (!opened) {
        const std::string why = opened.error();
        log_line("in-process load failed for " + path.string() + ": " + why);
        remember_failure(path, stamp, why);
        return load_failure(path, why);
    }
    const std::string name = opened->load_name();
    auto model = harlune::Model::load(name, harlune::LoadOptions{.copy_weights = true});
    if (!model) {
        // The engine names the file it was handed; the user knows it by its path.
        std::string why = model.error().display();
        for (std::size_t at = why.find(name); at != std::string::npos; at = why.find(name, at + path.string().size()))
            why.replace(at, name.size(), path.string());
        log_line("in-process load failed for " + path.string() + ": " + why);
        remember_failure(path, stamp, why);
        return load_failure(path, why);
    }
    auto session = model.value().session(g_session_threads.load());
    if (!session) {
        const std::string why = session.error().display();
        log_line("session failed for " + path.string() + ": " + why);
        remember_failure(path, stamp, why);
        return load_failure(path, why);
    }
    // The old model goes only now, after the new one opened. It is known by
    // the file it was loaded from.
    slot = Resident{path, opened->stamp(), std::move(session.value()), false};
    return &*slot;
}

// What the model made of one piece. `stopped`: it stopped on this audio
// (its output began repeating, or ran past its budget); the transcript is
// then what it gave before the stop, repeats dropped, and may be empty.
struct Heard {
    harlune::Transcript transcript;
    bool stopped = false;
};

// One piece through the resident model, inside the decode turn.
platform::Result<Heard> decode_piece(std::span<const float> samples, std::string_view lang, const fs::path & path,
                                     bool only_if_own) {
    const std::optional<FileStamp> stamp = stamp_of(path);
    if (auto why = failure_of(path, stamp)) return load_failure(path, *why);

    auto & slot = resident();
    std::lock_guard<std::mutex> hold(slot.lock);
    auto r = resident_for(slot.value, path, stamp, only_if_own);
    if (!r) return platform::fail(r.error());
    Resident & res = *r.value();

    harlune::RunOptions options;  // transcribe, timestamps AUTO, model defaults
    if (lang != "auto" && !res.no_language) options.language = std::string(lang);
    auto run = res.session.run(samples, options);
    if (!run && options.language && mentions_language(run.error().display())) {
        res.no_language = true;
        options.language.reset();
        run = res.session.run(samples, options);
    }
    if (!run) {
        const std::string why = run.error().display();
        log_line("in-process run failed: " + why + "; trying CLI");
        // A stop the model makes on this audio (its output began repeating, or ran past its
        // budget) is not the engine's fault; the details stay in the log.
        const auto kind = run.error().kind();
        if (kind == harlune::ErrorKind::OutputRepetition || kind == harlune::ErrorKind::OutputTruncated) {
            Heard stop{{}, true};
            if (const harlune::Transcript * partial = run.error().partial()) stop.transcript = *partial;
            return stop;
        }
        return platform::fail(i18n::message("native.engine.runFailed", {{"reason", why}}));
    }
    return Heard{std::move(run.value()), false};
}

// Fades `n` samples in (rising) or out from `at`.
void fade(std::vector<float> & x, std::size_t at, std::size_t n, bool rising) {
    for (std::size_t i = 0; i < n; ++i) {
        const float w = static_cast<float>(i) / static_cast<float>(n);
        x[rising ? at + i : at + n - 1 - i] *= w;
    }
}

constexpr std::size_t kJoinFade = kRate / 50;  // 20 ms on each side of a shortened pause

// What the model hears of a piece: its parts one after another; the lead-in
// fades in and the tail fades out, so that the sound around the speech
// (silence, or noise the model might take for a first word) comes in
// softly, and the two sides of a shortened pause fade into each other.
std::vector<float> heard_of(std::span<const float> all, const Piece & piece) {
    std::vector<float> x;
    x.reserve(piece.heard_size());
    for (const Part & p : piece.parts) {
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(p.from);
        x.insert(x.end(), from, from + static_cast<std::ptrdiff_t>(p.size));
    }
    const Part & first = piece.parts.front();
    const Part & last = piece.parts.back();
    fade(x, 0, piece.speech.begin - first.from, true);
    const std::size_t tail = last.from + last.size - piece.speech.end;
    fade(x, x.size() - tail, tail, false);
    for (std::size_t i = 1; i < piece.parts.size(); ++i) {
        const std::size_t join = piece.parts[i].at;
        fade(x, join - kJoinFade, kJoinFade, false);
        fade(x, join, kJoinFade, true);
    }
    return x;
}

int64_t ms_of(std::size_t samples) { return static_cast<int64_t>(samples * 1000 / kRate); }

// A time in what the model heard of a piece, in ms, on the clock of the
// whole recording.
int64_t recording_ms(const Piece & piece, int64_t heard_ms) {
    const auto heard = static_cast<std::size_t>(std::max<int64_t>(heard_ms, 0)) * kRate / 1000;
    return ms_of(piece.recording_sample(heard));
}

// Moves the times of a piece's result onto the clock of the whole recording.
// A result without times gets the piece's speech as its segment's time.
void place(harlune::Transcript & t, const Piece & piece) {
    for (auto & w : t.words) {
        w.t0_ms = recording_ms(piece, w.t0_ms);
        w.t1_ms = recording_ms(piece, w.t1_ms);
    }
    for (auto & s : t.segments) {
        if (t.timestamp_kind == TRANSCRIBE_TIMESTAMPS_NONE) {
            s.t0_ms = ms_of(piece.speech.begin);
            s.t1_ms = ms_of(piece.speech.end);
        } else {
            s.t0_ms = recording_ms(piece, s.t0_ms);
            s.t1_ms = recording_ms(piece, s.t1_ms);
        }
    }
}

}  // namespace

platform::Result<Decoded> transcribe_wav_with(std::string_view wav, std::string_view lang,
                                              const std::optional<fs::path> & model,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto late = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
    // A model handed over by the caller needs no resolution.
    std::optional<fs::path> path = model;
    bool only_if_own = false;
    if (!path) {
        auto found = resolve();
        if (!found) return platform::fail("No transcription engine is configured.");
        path = found->model;
        only_if_own = found->only_if_own;
    }
    auto samples = read_wav(wav);
    if (!samples) {
        log_line("wav parse failed (" + samples.error() + "); trying CLI");
        note_decode();
        return platform::fail(i18n::message("native.engine.wavInvalid", {{"reason", samples.error()}}));
    }
    const std::span<const float> all(samples.value());
    Decoded out;
    const FoundSpeech speech = find_speech(all, *path);
    if (speech.spans.empty() && speech.tells_silence) {
        note_decode();  // nothing to hear: the model would only guess
        return out;
    }
    // Each piece takes the turn anew, so that whoever waits goes between two
    // pieces of a long recording.
    const std::vector<Piece> pieces = plan_pieces(all, speech.spans);
    std::size_t stops = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece * piece = &pieces[i];
        if (late()) return platform::fail("The transcription ran out of time.");
        const auto hear = [&](const Piece & p) -> platform::Result<Heard> {
            DecodeTurn held = decode_turn();
            if (late()) return platform::fail("The transcription ran out of time.");
            auto r = decode_piece(heard_of(all, p), lang, *path, only_if_own);
            note_decode();  // also after a failure, still inside the turn
            return r;
        };
        auto got = hear(*piece);
        if (!got) return platform::fail(got.error());
        // Speech the voice-activity model heard, answered with nothing: once more
        // from a little earlier (the second answer is kept when it has words).
        std::string text = clean(got.value().transcript.text);
        Piece earlier;
        if (text.empty() && !got.value().stopped && speech.tells_silence && piece->speech.size() >= kSecondHearingSpeech) {
            earlier = with_lead_in(*piece, kSecondLeadIn, i > 0 ? pieces[i - 1].speech.end : 0);
            if (earlier != *piece) {
                auto again = hear(earlier);
                if (!again) return platform::fail(again.error());
                std::string heard = clean(again.value().transcript.text);
                log_line(std::string("the model answered nothing on speech at ") +
                         std::to_string(ms_of(piece->speech.begin)) + " ms; heard again from earlier: " +
                         (heard.empty() ? "nothing" : "words"));
                if (!heard.empty()) {
                    got = std::move(again);
                    piece = &earlier;
                    text = std::move(heard);
                }
            }
        }
        if (got.value().stopped) {
            // One piece the model stops on does not cost the rest of a long
            // recording: it keeps what the model gave before the stop. Audio of
            // one piece (a live window) is answered plainly, so that its caller
            // can hear it again with what follows.
            ++stops;
            if (pieces.size() == 1) return platform::fail(i18n::message("native.engine.notMadeOut", {}));
            log_line("the model stopped on the piece at " + std::to_string(ms_of(piece->speech.begin) / 1000) +
                     " s; its text before the stop is kept");
        }
        harlune::Transcript & t = got.value().transcript;
        place(t, *piece);
        if (!text.empty()) out.text += (out.text.empty() ? "" : " ") + text;
        for (auto & w : words_of(t)) out.words.push_back(std::move(w));
    }
    if (stops == pieces.size() && out.text.empty()) return platform::fail(i18n::message("native.engine.notMadeOut", {}));
    return out;
}

void unload() {
    {
        auto & slot = resident();
        std::lock_guard<std::mutex> g(slot.lock);
        slot.value.reset();
    }
    unload_vad();
}

void unload_model(const fs::path & path) {
    auto & slot = resident();
    std::lock_guard<std::mutex> g(slot.lock);
    if (slot.value && same_path(slot.value->path, path)) slot.value.reset();
}

std::optional<fs::path> resident_path() {
    auto & slot = resident();
    std::lock_guard<std::mutex> g(slot.lock);
    if (!slot.value) return std::nullopt;
    return slot.value->path;
}

std::optional<std::string> load_error(const fs::path & path) { return failure_of(path, stamp_of(path)); }

namespace testing {
void set_session_threads(int32_t n) {
    g_session_threads.store(n);
    unload();
}
}  // namespace testing

}  // namespace engine
