/*
 * Runs model downloads on detached threads and reports them through one table behind a mutex. A
 * start claims the model's entry by setting running under the lock; the thread's callbacks then
 * update that entry, and its last hold clears running and stores any error. Status calls combine a
 * copy of the entry with fresh looks at the disk, the settings scan and the engine. Removal
 * deletes the files under the same lock, then tells the settings and the engine once the lock is
 * free. Code that holds the lock must not call status or read_state, which take it themselves.
 */
#include "models/speech.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "engine/activity.h"
#include "engine/decode.h"
#include "engine/model_file.h"
#include "engine/resolve.h"
#include "i18n/i18n.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "settings/stt.h"

namespace models {

namespace fs = std::filesystem;

// The pin of the published speech-model file; an all-zero digest is a pin
// not yet set for the published file, which is then never requested: its
// download is refused with the not-pinned message.
const ModelEntry SPEECH{
    {"nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf",
     "https://huggingface.co/tavelle/nemotron-3.5-asr-streaming-0.6b-gguf/resolve/0000000000000000000000000000000000000000/"
     "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf",
     "0000000000000000000000000000000000000000000000000000000000000000", 751094240ull},
    "native.models.speechUnreachable",
    "native.models.speechDamaged",
};

namespace downloads {

// The table is allocated once and never deleted: a detached download thread may still lock it
// while static objects are destroyed at exit.
Table & D() {
    static Table * t = new Table();
    return *t;
}

}  // namespace downloads

namespace {

// A path is a string of bytes that need not be UTF-8, so it is converted before it enters the
// JSON.
commands::Json path_or_null(const std::optional<fs::path> & p) {
    return p ? commands::Json(platform::lossy_utf8(p->string())) : commands::Json(nullptr);
}

// Returns a copy, so the caller reads it without the lock. A name with no entry gives the default
// state, and asking does not create one.
downloads::State read_state(std::string_view name) {
    auto & d = downloads::D();
    std::lock_guard lock(d.m);
    auto it = d.entries.find(name);
    return it == d.entries.end() ? downloads::State{} : it->second;
}

// Whether `path` lies inside `folder`, component by component.
bool inside(const fs::path & path, const fs::path & folder) {
    // Only the text of the paths is compared; links are not resolved. Whole components must match:
    // "/d/models2/x" is not inside "/d/models", and "/d/models/../x" is first reduced to "/d/x".
    const fs::path p = path.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        // "/d/models/" ends in an empty component that "/d/models/a" has no match for, so it is
        // skipped.
        if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// Takes the entry by value because the thread outlives the call that started it. The copied file
// still holds string views, so the text behind them must live as long as the thread.
void download_thread(ModelEntry entry) {
    const std::string name(entry.file.path);
    auto progress = [&name](std::uint64_t received, std::uint64_t total) {
        auto & d = downloads::D();
        std::lock_guard lock(d.m);
        if (auto it = d.entries.find(name); it != d.entries.end()) {
            it->second.received = received;
            it->second.total = total;
        }
    };
    auto phase = [&name](bool checking) {
        auto & d = downloads::D();
        std::lock_guard lock(d.m);
        if (auto it = d.entries.find(name); it != d.entries.end()) it->second.checking = checking;
    };
    // The fetch runs without the lock; the two callbacks take it for each update, and the mutex
    // cannot be locked twice by one thread.
    auto got = fetch(entry, models_dir(), progress, phase);
    // The settings are offered the new file before running is cleared, so a poll that sees the
    // download ended comes after the pick.
    if (got) settings::pick_if_none(*got, engine::model_file_problem);
    auto & d = downloads::D();
    std::lock_guard lock(d.m);
    auto & s = d.entries[name];
    s.running = false;
    if (!got) {
        std::fprintf(stderr, "[models] %s failed: %s\n", name.c_str(), got.error().c_str());
        s.error = got.error();
    }
}

}  // namespace

fs::path models_dir() { return settings::data_dir() / "models"; }

commands::Json Download::to_json() const {
    commands::Json j = commands::Json::object();
    j["running"] = state.running;
    j["received"] = state.received;
    j["total"] = state.total;
    j["error"] = state.error ? commands::Json(*state.error) : commands::Json(nullptr);
    // All bytes received counts as checking even before the phase callback says so: 100 of 100 is
    // "checking", 99 of 100 "fetching". The test for a total of at least 1 keeps 0 of 0 from
    // counting as complete.
    if (!state.running) j["phase"] = nullptr;
    else if (state.checking || (state.received >= state.total && state.total >= 1)) j["phase"] = "checking";
    else j["phase"] = "fetching";
    return j;
}

commands::Json ModelStatus::to_json() const {
    commands::Json j = commands::Json::object();
    j["installed"] = path_or_null(installed);
    j["name"] = name;
    j["bytes"] = bytes;
    j["download"] = download.to_json();
    j["engineModel"] = path_or_null(engineModel);
    j["sameFileAt"] = path_or_null(sameFileAt);
    j["unavailable"] = unavailable ? commands::Json(*unavailable) : commands::Json(nullptr);
    j["source"] = source;
    return j;
}

std::optional<fs::path> installed(const ModelEntry & entry) {
    const fs::path p = models_dir() / fs::path(std::string(entry.file.path));
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    return std::nullopt;
}

std::uint64_t missing_bytes(const ModelEntry & entry) {
    if (installed(entry)) return 0;
    const fs::path part = part_path(models_dir() / fs::path(std::string(entry.file.path)));
    struct stat st {};
    if (::stat(part.c_str(), &st) != 0) return entry.file.bytes;
    // The counts are unsigned, so the minimum keeps an oversized part file from wrapping the
    // result: for 100 pinned bytes, a part of 30 leaves 70 and a part of 120 leaves 0.
    return entry.file.bytes - std::min(static_cast<std::uint64_t>(st.st_size), entry.file.bytes);
}

std::optional<fs::path> same_file_elsewhere(const ModelEntry & entry, const fs::path & models_folder) {
    for (const auto & m : settings::scan()) {
        const fs::path p(m.path);
        if (inside(p, models_folder)) continue;
        if (p.filename() != fs::path(std::string(entry.file.path))) continue;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != entry.file.bytes) continue;
        return p;
    }
    return std::nullopt;
}

ModelStatus status(const ModelEntry & entry) {
    ModelStatus s;
    // The model the engine resolves to is reported as it is; it need not be this entry's file.
    if (auto e = engine::resolve()) s.engineModel = e->model;
    s.sameFileAt = same_file_elsewhere(entry, models_dir());
    s.installed = installed(entry);
    s.download.state = read_state(entry.file.path);
    s.name = std::string(entry.file.path);
    s.bytes = entry.file.bytes;
    s.source = std::string(repository(entry.file));
    // An installed file needs no download, so a missing pin is reported only while the model is
    // absent.
    if (!s.installed) s.unavailable = unavailable(entry);
    return s;
}

std::optional<std::string> unavailable(const ModelEntry & entry) {
    if (pinned(entry.file)) return std::nullopt;
    return i18n::text(entry.unpinned_key);
}

void start_download(const ModelEntry & entry) {
    if (installed(entry)) return;
    const std::string name(entry.file.path);
    {
        auto & d = downloads::D();
        std::lock_guard lock(d.m);
        auto & s = d.entries[name];
        // The test and the setting of running below share one hold, so of two simultaneous calls
        // only one starts a thread.
        if (s.running) return;
        if (auto why = unavailable(entry)) {
            std::fprintf(stderr, "[models] %s not started: %s\n", name.c_str(), why->c_str());
            // Counts from an earlier try are cleared, leaving the refusal alone in the entry.
            s = downloads::State{};
            s.error = *why;
            return;
        }
        // The entry is filled in before the thread exists, so a poll right after this call already
        // sees a running download with 0 of the pinned size.
        s.error.reset();
        s.received = 0;
        s.total = entry.file.bytes;
        s.running = true;
        s.checking = false;
    }
    try {
        // The constructor throws when the system cannot create a thread. Without the handler the
        // entry would stay running, and every later start or removal would be turned away.
        std::thread(download_thread, entry).detach();
    } catch (const std::system_error & e) {
        const std::string message = i18n::message(entry.failure_key, {{"reason", e.what()}});
        std::fprintf(stderr, "[models] %s failed: %s\n", name.c_str(), message.c_str());
        auto & d = downloads::D();
        std::lock_guard lock(d.m);
        auto & s = d.entries[name];
        s.running = false;
        s.error = message;
    }
}

platform::Result<ModelStatus> remove(const ModelEntry & entry, const std::function<bool()> & in_use) {
    // Asked before the table is locked, so the time it takes does not hold up polls or progress
    // updates. An empty function counts as not in use.
    const bool busy = in_use && in_use();
    const fs::path model = models_dir() / fs::path(std::string(entry.file.path));
    {
        // The files go and the table entry is reset in the same hold that
        // saw no download running: a download started meanwhile would lose
        // its part file and be shown as stopped while it runs, and the next
        // start would run a second one into the same part file.
        auto & d = downloads::D();
        std::lock_guard lock(d.m);
        if (auto it = d.entries.find(entry.file.path); it != d.entries.end() && it->second.running)
            return platform::fail(i18n::text("native.models.removeDownloading"));
        if (busy) return platform::fail(i18n::text("native.models.removeInUse"));
        ::unlink(part_path(model).c_str());
        struct stat st {};
        // lstat looks at a link itself, so a linked model loses its link and not the file it
        // points to. An absent model is no error: the removal goes on.
        if (::lstat(model.c_str(), &st) == 0) {
            int err = 0;
            if (S_ISDIR(st.st_mode)) {
                std::error_code ec;
                fs::remove_all(model, ec);
                err = ec.value();
            } else if (::unlink(model.c_str()) != 0) {
                err = errno;
            }
            // After a failure the table entry keeps its state, though the part file has already
            // been unlinked.
            if (err)
                return platform::fail(i18n::message("native.models.removeFailed", {{"reason", platform::os_error_text(err)}}));
        }
        if (auto it = d.entries.find(entry.file.path); it != d.entries.end()) it->second = downloads::State{};
    }
    // These calls come after the hold: status locks the table again through read_state and would
    // deadlock inside it.
    settings::unpick(model);
    engine::unload_model(model);
    return status(entry);
}

void speech_model_download() { start_download(SPEECH); }

platform::Result<ModelStatus> speech_model_remove() {
    return remove(SPEECH, [] { return engine::capturing(std::chrono::seconds(30)); });
}

}  // namespace models
