#include "engine/vad.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/model_file.h"
#include "platform/ownership.h"
#include "settings/stt.h"
#include "transcribe.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

struct ModelFree {
    void operator()(transcribe_model * m) const { transcribe_model_free(m); }
};
struct SessionFree {
    void operator()(transcribe_vad_session * s) const { transcribe_vad_session_free(s); }
};

struct Loaded {
    fs::path path;
    std::optional<FileStamp> stamp;
    std::unique_ptr<transcribe_model, ModelFree> model;
    std::unique_ptr<transcribe_vad_session, SessionFree> session;  // freed before the model
    std::size_t frame = 0;
};

struct Slot {
    std::mutex lock;
    std::optional<Loaded> loaded;
    std::map<fs::path, std::optional<FileStamp>> failed;  // files that did not load, as they were
};

Slot & slot() {
    static Slot s;
    return s;
}

constexpr int32_t kThreads = 1;  // a small network: more threads only wait for each other

bool vad_name(const fs::path & p) {
    const std::string name = p.filename().string(), ext = p.extension().string();
    return name.rfind("silero", 0) == 0 && (ext == ".gguf" || ext == ".bin");
}

void log_line(const std::string & line) { std::fprintf(stderr, "[engine] %s\n", line.c_str()); }

// Each file passed over because others may change it, said once.
void say_passed_over(const fs::path & p, const std::string & why) {
    static std::mutex lock;
    static std::map<fs::path, std::string> said;
    std::lock_guard<std::mutex> g(lock);
    if (auto it = said.find(p); it != said.end() && it->second == why) return;
    said.insert_or_assign(p, why);
    log_line("the voice-activity model " + p.string() + " is not used: " + why);
}

// A voice-activity model decides what the speech model hears (one that
// hears nothing empties every transcript), so, like the fallback speech
// model, one that another user could have put or changed is passed over,
// wherever it lies (a shared folder beside a chosen model).
std::optional<fs::path> vad_in(const fs::path & folder) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!vad_name(it->path()) || !it->is_regular_file(ec)) continue;
        if (auto why = platform::others_may_change(it->path())) {
            say_passed_over(it->path(), *why);
            continue;
        }
        found.push_back(it->path());
    }
    if (found.empty()) return std::nullopt;
    return *std::min_element(found.begin(), found.end(), [](const fs::path & a, const fs::path & b) {
        if (a.stem() != b.stem()) return a.stem() > b.stem();
        return a.extension() == ".gguf" && b.extension() != ".gguf";
    });
}

// Loads the model at `path` unless it is loaded and unchanged; false when it
// cannot be used. The opened file is judged again (the name could lead to
// another file by now) and is what the engine loads.
bool ready(Slot & s, const fs::path & path) {
    const std::optional<FileStamp> stamp = stamp_of(path);
    if (s.loaded && s.loaded->path == path && s.loaded->stamp == stamp) return true;
    if (auto f = s.failed.find(path); f != s.failed.end() && f->second == stamp) return false;
    s.loaded.reset();
    const auto refuse = [&](const std::string & why) {
        log_line("the voice-activity model " + path.string() + " cannot be used (" + why +
                 "); speech is found by its level");
        s.failed.insert_or_assign(path, stamp);
        return false;
    };
    auto opened = open_model_file(path, /*only_if_own =*/true);
    if (!opened) return refuse(opened.error());
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    lp.no_mmap = true;  // the weights must not depend on the file
    transcribe_model * raw = nullptr;
    transcribe_status st = transcribe_model_load_file(opened->load_name().c_str(), &lp, &raw);
    std::unique_ptr<transcribe_model, ModelFree> model(raw);
    if (st != TRANSCRIBE_STATUS_OK) return refuse(transcribe_status_string(st));
    const int32_t frame = transcribe_vad_frame_samples(model.get());
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = kThreads;
    transcribe_vad_session * session = nullptr;
    st = transcribe_vad_session_init(model.get(), &sp, &session);
    if (st != TRANSCRIBE_STATUS_OK || frame < 1) {
        transcribe_vad_session_free(session);
        return refuse(st != TRANSCRIBE_STATUS_OK ? transcribe_status_string(st) : "no frame size");
    }
    s.loaded = Loaded{path, opened->stamp(), std::move(model), {session, SessionFree{}}, static_cast<std::size_t>(frame)};
    s.failed.erase(path);
    return true;
}

}  // namespace

std::optional<fs::path> find_vad_model(const fs::path & speech_model) {
    for (const auto & folder : settings::model_folders()) {
        if (auto found = vad_in(folder)) return found;
    }
    return vad_in(speech_model.parent_path());
}

std::optional<std::vector<SampleSpan>> vad_speech(std::span<const float> samples, const fs::path & path) {
    Slot & s = slot();
    std::lock_guard<std::mutex> g(s.lock);
    if (!ready(s, path)) return std::nullopt;
    Loaded & v = *s.loaded;
    // The last frame is filled up with silence.
    const std::size_t frames = (samples.size() + v.frame - 1) / v.frame;
    std::vector<float> padded(frames * v.frame, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    std::vector<float> probs(frames);
    transcribe_status st = transcribe_vad_reset(v.session.get());
    if (st == TRANSCRIBE_STATUS_OK)
        st = transcribe_vad_score(v.session.get(), padded.data(), static_cast<int64_t>(frames), probs.data());
    if (st != TRANSCRIBE_STATUS_OK) {
        log_line(std::string("the voice-activity model failed (") + transcribe_status_string(st) +
                 "); speech is found by its level");
        return std::nullopt;
    }
    return vad_speech_spans(probs, v.frame, samples.size());
}

void unload_vad() {
    Slot & s = slot();
    std::lock_guard<std::mutex> g(s.lock);
    s.loaded.reset();
}

}  // namespace engine
