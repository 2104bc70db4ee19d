#include "engine/resolve.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<Engine> resolve() {
    std::vector<fs::path> candidates;
    if (auto chosen = settings::selected(); !chosen.empty() && exists_entry(chosen)) candidates.emplace_back(chosen);
    if (const char * env = std::getenv("TRANSCRIBE_MODEL"); env && platform::valid_utf8(env)) candidates.emplace_back(env);
    if (const fs::path dl = settings::data_dir() / "models" / kDefaultModelFile; regular_file(dl)) candidates.push_back(dl);
    for (const auto & root : repo_roots()) candidates.push_back(root / "models/ggml-base.bin");
    for (const auto & c : candidates) {
        if (exists_entry(c)) return Engine{c, std::nullopt, "harlune.cpp"};
    }
    return std::nullopt;
}

}  // namespace engine
