#include "engine/decode.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "engine/activity.h"
#include "engine/resolve.h"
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
    harlune::Session session;  // keeps its model alive
    bool no_language = false;  // the model refused a language once
};

struct ResidentSlot {
    std::mutex lock;
    std::optional<Resident> value;
};

ResidentSlot & resident() {
    static ResidentSlot slot;
    return slot;
}

std::mutex & turn() {
    static std::mutex m;
    return m;
}

// Model files whose load or session failed, with the binding's reason; a
// path stays here for the life of the process.
struct FailedModels {
    std::mutex lock;
    std::map<fs::path, std::string> reasons;
};

FailedModels & failed_models() {
    static FailedModels f;
    return f;
}

std::optional<std::string> failure_of(const fs::path & path) {
    auto & f = failed_models();
    std::lock_guard<std::mutex> g(f.lock);
    auto it = f.reasons.find(components_of(path));
    if (it == f.reasons.end()) return std::nullopt;
    return it->second;
}

void remember_failure(const fs::path & path, const std::string & reason) {
    auto & f = failed_models();
    std::lock_guard<std::mutex> g(f.lock);
    f.reasons.emplace(components_of(path), reason);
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

// Loads `path` as the resident model unless it is that already.
platform::Result<Resident *> resident_for(std::optional<Resident> & slot, const fs::path & path) {
    if (slot && same_path(slot->path, path)) return &*slot;
    auto model = harlune::Model::load(path.string());
    if (!model) {
        const std::string why = model.error().display();
        log_line("in-process load failed for " + path.string() + ": " + why);
        remember_failure(path, why);
        return load_failure(path, why);
    }
    auto session = model.value().session(g_session_threads.load());
    if (!session) {
        const std::string why = session.error().display();
        log_line("session failed for " + path.string() + ": " + why);
        remember_failure(path, why);
        return load_failure(path, why);
    }
    // The old model goes only now, after the new one opened.
    slot = Resident{path, std::move(session.value()), false};
    return &*slot;
}

// Everything of one transcription that happens inside the decode turn.
platform::Result<Decoded> decode_in_turn(std::string_view wav, std::string_view lang, const fs::path & path) {
    auto samples = read_wav(wav);
    if (!samples) {
        log_line("wav parse failed (" + samples.error() + "); trying CLI");
        return platform::fail(i18n::message("native.engine.wavInvalid", {{"reason", samples.error()}}));
    }
    if (auto why = failure_of(path)) return load_failure(path, *why);

    auto & slot = resident();
    std::lock_guard<std::mutex> hold(slot.lock);
    auto r = resident_for(slot.value, path);
    if (!r) return platform::fail(r.error());
    Resident & res = *r.value();

    harlune::RunOptions options;  // transcribe, timestamps AUTO, model defaults
    if (lang != "auto" && !res.no_language) options.language = std::string(lang);
    auto run = res.session.run(samples.value(), options);
    if (!run && options.language && mentions_language(run.error().display())) {
        res.no_language = true;
        options.language.reset();
        run = res.session.run(samples.value(), options);
    }
    if (!run) {
        const std::string why = run.error().display();
        log_line("in-process run failed: " + why + "; trying CLI");
        return platform::fail(i18n::message("native.engine.runFailed", {{"reason", why}}));
    }
    const harlune::Transcript & t = run.value();
    return Decoded{clean(t.text), words_of(t)};
}

}  // namespace

DecodeTurn decode_turn() { return DecodeTurn(std::unique_lock<std::mutex>(turn())); }

platform::Result<Decoded> transcribe_wav_with(std::string_view wav, std::string_view lang,
                                              const std::optional<fs::path> & model) {
    // A model handed over by the caller needs no resolution.
    std::optional<fs::path> path = model;
    if (!path) {
        auto found = resolve();
        if (!found) return platform::fail("No transcription engine is configured.");
        path = found->model;
    }
    DecodeTurn held = decode_turn();
    auto result = decode_in_turn(wav, lang, *path);
    note_decode();  // also after a failure, still inside the turn
    return result;
}

void unload() {
    auto & slot = resident();
    std::lock_guard<std::mutex> g(slot.lock);
    slot.value.reset();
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

namespace testing {
void set_session_threads(int32_t n) {
    g_session_threads.store(n);
    unload();
}
}  // namespace testing

}  // namespace engine
