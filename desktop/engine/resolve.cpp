#include "engine/resolve.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/decode.h"
#include "engine/model_file.h"
#include "i18n/i18n.h"
#include "platform/ownership.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "settings/stt.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

bool exists_entry(const fs::path & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool regular_file(const fs::path & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first speech model, by name, in the program's model folders.
std::optional<fs::path> installed_model() {
    std::vector<settings::SttModel> found;
    for (const auto & folder : settings::model_folders()) settings::add_dir(found, folder, "", false);
    if (found.empty()) return std::nullopt;
    return fs::path(std::min_element(found.begin(), found.end(), [](const auto & a, const auto & b) { return a.name < b.name; })->path);
}

}  // namespace

std::optional<Engine> resolve() {
    const auto found = [](fs::path model) { return std::optional<Engine>(Engine{std::move(model), std::nullopt, "harlune.cpp"}); };
    if (auto chosen = settings::selected(); !chosen.empty() && exists_entry(chosen)) return found(chosen);
    if (const char * env = std::getenv("TRANSCRIBE_MODEL"); env && platform::valid_utf8(env) && exists_entry(env)) return found(env);
    if (const fs::path dl = settings::data_dir() / "models" / settings::kDefaultModelFile; regular_file(dl)) return found(dl);
    if (auto installed = installed_model()) return found(*installed);
    for (const auto & root : settings::repo_roots()) {
        // The walk passes shared folders such as /tmp, where anyone could
        // leave a models/ggml-base.bin: only one this user placed is taken.
        // The load judges the opened file again (open_model_file), so that a
        // link flipped between this look and the load changes nothing.
        const fs::path fallback = root / "models/ggml-base.bin";
        if (exists_entry(fallback) && !platform::others_may_change(fallback)) {
            auto e = found(fallback);
            e->only_if_own = true;
            return e;
        }
    }
    return std::nullopt;
}

EngineState engine_state() {
    EngineState out{resolve(), std::nullopt};
    if (!out.engine) return out;
    const fs::path & model = out.engine->model;
    std::optional<std::string> why = load_error(model);
    if (!why) why = model_file_problem(model);
    if (why) out.problem = i18n::message("native.engine.loadFailed", {{"path", platform::lossy_utf8(model.string())}, {"reason", *why}});
    return out;
}

}  // namespace engine
