#include "engine/resolve.h"

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/decode.h"
#include "engine/model_file.h"
#include "i18n/i18n.h"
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

// Whether only this user (or the system) can have put the fallback model
// where it lies: the file and its folder belong to this user or to root, and
// no one else may write them (a group may only when it is the user's own
// group of the same name). The walk up from the working folder passes shared
// folders such as /tmp, where anyone could leave a models/ggml-base.bin.
bool placed_by_this_user(const fs::path & file) {
    const uid_t me = ::geteuid();
    for (const fs::path & p : {file.parent_path(), file}) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return false;
        if (st.st_uid != me && st.st_uid != 0) return false;
        if (st.st_mode & S_IWOTH) return false;
        if (st.st_mode & S_IWGRP) {
            const passwd * user = ::getpwuid(me);
            const group * own = st.st_gid == ::getegid() ? ::getgrgid(st.st_gid) : nullptr;
            if (!user || !own || std::string_view(user->pw_name) != own->gr_name) return false;
        }
    }
    return true;
}

void add_chain(std::vector<fs::path> & out, fs::path p) {
    for (;;) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) break;
        p = parent;
    }
}

}  // namespace

std::vector<fs::path> repo_roots() {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec && !cwd.empty()) add_chain(out, cwd);
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) add_chain(out, exe);
    return out;
}

namespace {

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
    if (const fs::path dl = settings::data_dir() / "models" / kDefaultModelFile; regular_file(dl)) return found(dl);
    if (auto installed = installed_model()) return found(*installed);
    for (const auto & root : repo_roots()) {
        const fs::path fallback = root / "models/ggml-base.bin";
        if (exists_entry(fallback) && placed_by_this_user(fallback)) return found(fallback);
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
