#include "settings/stt.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "commands/json.h"
#include "i18n/i18n.h"
#include "platform/ownership.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

// The folder of the Handy speech app's data (its application identifier).
constexpr const char * kHandyAppId = "com.pais.handy";

bool is_folder(const fs::path & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::vector<std::string> entries(const fs::path & folder) {
    std::vector<std::string> names;
    DIR * d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent * e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    while (i < path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > i && path.substr(i, end - i) != ".") out.emplace_back(path.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

fs::path home() { return home_dir(); }

void add_chain(std::vector<fs::path> & out, fs::path p) {
    for (;;) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) break;
        p = parent;
    }
}

// Why another user of this computer may change what `path` leads to, or
// nothing: what it leads to and every folder above that
// (platform::others_may_change), and, for a link, the link itself and the
// folder it lies in (sticky or not), from where it could be pointed
// elsewhere.
std::optional<std::string> others_may_change(const fs::path & path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return platform::lossy_utf8(path.string()) + " belongs to another user";
        if (auto why = platform::others_may_change(path.parent_path())) return why;
    }
    return platform::others_may_change(path);
}

// One line in the log for each path passed over, and again only when the
// reason changes: the list is read anew on every look at Settings.
void say_passed_over(const std::string & what, const fs::path & path, const std::string & why) {
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> said;
    const std::string shown = platform::lossy_utf8(path.string());
    {
        std::lock_guard hold(lock);
        if (!said.emplace(shown, why).second) return;
    }
    std::fprintf(stderr, "[settings] %s %s is passed over: %s\n", what.c_str(), shown.c_str(), why.c_str());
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

commands::Json SttModel::to_json() const {
    commands::Json j = commands::Json::object();
    j["path"] = path;
    j["name"] = name;
    j["sizeMB"] = sizeMB;
    j["source"] = source;
    j["englishOnly"] = englishOnly;
    return j;
}

bool english_only(std::string_view file_name) {
    const std::string low = platform::lower_unicode(platform::lossy_utf8(file_name));
    bool parakeet = false, v2 = false;
    std::size_t i = 0;
    while (i <= low.size()) {
        std::size_t end = low.find_first_of("-_. ", i);
        if (end == std::string::npos) end = low.size();
        const std::string_view piece(low.data() + i, end - i);
        if (piece == "en" || piece == "english") return true;
        parakeet = parakeet || piece == "parakeet";
        v2 = v2 || piece == "v2";
        i = end + 1;
    }
    return parakeet && v2;
}

namespace {

// The model files of one folder (see add_dir), each only when `keep` takes
// its path (the folder joined with the name as found).
void add_files(std::vector<SttModel> & list, const fs::path & folder, std::string_view source, bool hub,
               const std::function<bool(const fs::path &)> & keep) {
    for (const std::string & raw : entries(folder)) {
        const std::string name = platform::lossy_utf8(raw);
        const std::string low = platform::lower_unicode(name);
        const bool candidate = ends_with(low, ".gguf") || (ends_with(low, ".bin") && (!hub || low.rfind("ggml-", 0) == 0));
        if (!candidate || low.rfind("silero", 0) == 0) continue;
        const fs::path full = folder / raw;
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (keep && !keep(full)) continue;
        SttModel m;
        m.path = platform::lossy_utf8(full.string());
        m.name = name;
        m.sizeMB = static_cast<std::uint64_t>(st.st_size) / 1000000u;
        m.source = std::string(source);
        m.englishOnly = english_only(name);
        list.push_back(std::move(m));
    }
}

// The source roots pass shared folders such as /tmp, where anyone can make
// a "models" folder and fill it: a folder there counts only when no one but
// this user and the system may change it or the folders above it, and a
// file in it only when the same holds for the file. The first such folder
// counts.
void add_source_root(std::vector<SttModel> & list, const std::vector<fs::path> & roots) {
    for (const auto & root : roots) {
        const fs::path folder = root / "models";
        if (!is_folder(folder)) continue;
        if (auto why = others_may_change(folder)) {
            say_passed_over("the models folder", folder, *why);
            continue;
        }
        add_files(list, folder, "models/", false, [](const fs::path & file) {
            const auto why = others_may_change(file);
            if (why) say_passed_over("the speech model", file, *why);
            return !why;
        });
        return;
    }
}

}  // namespace

void add_dir(std::vector<SttModel> & list, const fs::path & folder, std::string_view source, bool hub) {
    add_files(list, folder, source, hub, {});
}

std::vector<fs::path> model_folders() {
    std::vector<fs::path> out{data_dir() / "models"};
    const fs::path installed = default_data_dir() / "models";
    if (components(installed.string()) != components(out.front().string())) out.push_back(installed);
    return out;
}

ScanPlaces scan_places() {
    ScanPlaces p;
    const auto folders = model_folders();
    p.downloads = folders.front();
    p.downloads_label = i18n::text("native.models.source");
    if (folders.size() > 1) p.installed = folders[1];
    p.installed_label = i18n::text("native.models.sourceInstalled");
    p.roots = repo_roots();
    const char * xdg = std::getenv("XDG_DATA_HOME");
    const fs::path data_home = (xdg && xdg[0] == '/') ? fs::path(xdg) : home() / ".local/share";
    p.handy = data_home / kHandyAppId / "models";
    p.hub = home() / ".cache/huggingface/hub";
    return p;
}

std::vector<SttModel> scan(const ScanPlaces & places) {
    std::vector<SttModel> list;
    add_dir(list, places.downloads, places.downloads_label, false);
    if (!places.installed.empty()) add_dir(list, places.installed, places.installed_label, false);
    // Only the speech model the program downloads is "Downloaded"; what else
    // lies in its folders was put there for it.
    if (!places.installed_label.empty()) {
        for (auto & m : list) {
            if (m.name != kDefaultModelFile) m.source = places.installed_label;
        }
    }
    add_source_root(list, places.roots);
    add_dir(list, places.handy, "Handy", false);
    for (const std::string & raw : entries(places.hub)) {
        const std::string name = platform::lossy_utf8(raw);
        if (name.size() < 8 || name.rfind("models--", 0) != 0) continue;
        std::string label;
        const std::string rest = name.substr(8);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest.compare(i, 2, "--") == 0) {
                label += '/';
                ++i;
            } else {
                label += rest[i];
            }
        }
        const fs::path snapshots = places.hub / raw / "snapshots";
        for (const std::string & rev : entries(snapshots)) add_dir(list, snapshots / rev, label, true);
    }
    std::stable_sort(list.begin(), list.end(), [](const SttModel & a, const SttModel & b) { return a.name < b.name; });
    return list;
}

fs::path stt_path() { return data_dir() / "stt.json"; }

std::string selected() {
    auto stored = commands::text_member(read_object(stt_path()), "model");
    if (!stored) return std::string();
    // A relative name (a hand edit) would be whatever file lies there below
    // the folder the program was started in, and a name holding NUL would be
    // read up to the NUL, another file: no choice.
    std::string model = std::move(*stored);
    if (!fs::path(model).is_absolute() || model.find('\0') != std::string::npos) return std::string();
    // A choice stored before its place was judged (or by hand) is held to
    // the rule of choosing: no file that another user could change.
    if (auto why = others_may_change(model)) {
        say_passed_over("the chosen speech model", model, *why);
        return std::string();
    }
    return model;
}

namespace {

// One write of stt.json at a time, each with the reading it depends on: a
// download that picks its model only when none is chosen never writes over
// a pick made a moment before.
std::mutex & choice_writer() {
    static std::mutex * m = new std::mutex;
    return *m;
}

// Why the path cannot be the choice, or nothing (see stt_pick_model).
platform::Status check_choice(std::string_view model, const ModelFileCheck & usable) {
    if (model.empty()) return {};
    // No file name holds NUL: everything that opens the path would stop
    // at it and take another file.
    if (model.find('\0') != std::string_view::npos) return platform::fail(i18n::text("native.settings.modelNul"));
    if (!fs::path(std::string(model)).is_absolute()) return platform::fail(i18n::text("native.settings.modelNotAbsolute"));
    struct stat st {};
    if (::stat(std::string(model).c_str(), &st) != 0) return platform::fail(i18n::text("native.settings.modelMissing"));
    // The engine reads the chosen file at every meeting: not one that another
    // user of this computer could change, and it is not even looked into.
    if (auto why = others_may_change(std::string(model))) return platform::fail(i18n::message("native.settings.modelUnusable", {{"reason", *why}}));
    // A file that cannot be a speech model never replaces the choice.
    if (auto problem = usable ? usable(fs::path(std::string(model))) : std::nullopt)
        return platform::fail(i18n::message("native.settings.modelUnusable", {{"reason", *problem}}));
    return {};
}

// Writes the choice; the caller holds choice_writer().
platform::Status write_choice(std::string_view model) {
    nlohmann::json obj = nlohmann::json::object();
    if (!model.empty()) obj["model"] = model;
    return write_object(stt_path(), obj);
}

// Whether the chosen file still exists.
bool chosen_file_exists() {
    const std::string chosen = selected();
    struct stat st {};
    return !chosen.empty() && ::stat(chosen.c_str(), &st) == 0;
}

// Picks in the order they came: a pick whose file took longer to look into
// than a later pick's never writes over the later one.
std::atomic<std::uint64_t> g_picks_made{0};
std::uint64_t g_pick_stored = 0;  // under choice_writer()

}  // namespace

platform::Status stt_pick_model(std::string_view model, const ModelFileCheck & usable) {
    const std::uint64_t pick = ++g_picks_made;
    if (auto s = check_choice(model, usable); !s) return s;
    std::lock_guard lock(choice_writer());
    // A later pick is stored already: this one came before it.
    if (pick < g_pick_stored) return {};
    auto written = write_choice(model);
    if (written) g_pick_stored = pick;
    return written;
}

void unpick(const fs::path & path) {
    std::lock_guard lock(choice_writer());
    const std::string chosen = selected();
    if (!chosen.empty() && components(chosen) == components(path.string())) (void)write_choice("");
}

void pick_if_none(const fs::path & path, const ModelFileCheck & usable) {
    if (chosen_file_exists()) return;
    const std::string model = platform::lossy_utf8(path.string());
    // The file is looked at without the lock (it may take a while); the
    // choice is looked at again just before the write.
    auto s = check_choice(model, usable);
    if (s) {
        std::lock_guard lock(choice_writer());
        if (chosen_file_exists()) return;
        s = write_choice(model);
    }
    if (!s) std::fprintf(stderr, "[settings] could not pick the downloaded model: %s\n", s.error().c_str());
}

commands::Json stt_models_record(const std::vector<SttModel> & models, const std::string & chosen) {
    commands::Json list = commands::Json::array();
    for (const auto & m : models) list.push_back(m.to_json());
    commands::Json j = commands::Json::object();
    j["models"] = std::move(list);
    j["selected"] = chosen;
    return j;
}

}  // namespace settings
