#include "support.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "format_checker.h"
#include "vault/commit.h"

namespace vtest {

namespace {

fs::path make_root() {
    std::string tmpl = (fs::temp_directory_path() / "vault-tests-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::path r(tmpl);
    fs::create_directories(r / "home");
    fs::create_directories(r / "data-home");
    // Before anything asks GLib for the user's folders.
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data-home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "home" / ".config").c_str(), 1);
    return r;
}

struct RootHolder {
    fs::path path = make_root();
    pid_t owner = ::getpid();
    ~RootHolder() {
        if (::getpid() != owner) return;  // a forked child leaves it alone
        std::error_code e;
        fs::remove_all(path, e);
    }
};

RootHolder & holder() {
    static RootHolder h;
    return h;
}

// Set up before main so that GLib sees the private folders.
const bool root_ready = (holder(), true);

}  // namespace

const fs::path & root() { return holder().path; }

fs::path fresh_dir(const std::string & hint) {
    static std::atomic<int> n{0};
    fs::path p = root() / (hint + "-" + std::to_string(n++));
    fs::create_directories(p);
    return p;
}

std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path & p, const std::string & bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool present(const fs::path & p) {
    std::error_code e;
    return fs::exists(fs::symlink_status(p, e));
}

std::vector<std::string> names_in(const fs::path & dir) {
    std::vector<std::string> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e); !e && it != fs::directory_iterator(); it.increment(e)) {
        out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

VaultEnv::VaultEnv(const std::string & hint, bool launch_vault) {
    base = fresh_dir(hint);
    data = base / "data";
    vault = base / "vault";
    fs::create_directories(data);
    vault::Environment env;
    if (launch_vault) env.launch_vault = vault;
    env.data_dir = data;
    env.documents = base / "Documents";
    vault::testing::set_environment(env);
}

VaultEnv::~VaultEnv() { vault::testing::set_environment(std::nullopt); }

ojson session_doc(const std::string & id, const std::string & title, const std::string & created_at) {
    ojson d;
    d["id"] = id;
    d["title"] = title;
    d["createdAt"] = created_at;
    d["updatedAt"] = created_at;
    d["phase"] = "done";
    d["elapsed"] = 125;
    d["mode"] = "call";
    d["lang"] = "en";
    d["speakers"] = ojson::array({ojson{{"id", "you"}, {"name", "Anna"}, {"seed", 31}}});
    d["sections"] = ojson::array();
    d["segments"] = ojson::array();
    d["activity"] = ojson::array();
    d["audio"] = ojson::array();
    return d;
}

void add_section(ojson & doc, const std::string & sid, const std::string & title,
                 const std::vector<std::tuple<std::string, std::string, double, std::string>> & entries) {
    int64_t next = 1;
    for (const auto & s : doc["sections"]) next += static_cast<int64_t>(s["entries"].size());
    ojson sec;
    sec["id"] = sid;
    sec["title"] = title;
    sec["entries"] = ojson::array();
    for (const auto & [speaker, text, at, src] : entries) {
        ojson e;
        e["id"] = next++;
        e["speakerId"] = speaker;
        e["text"] = text;
        e["at"] = at;
        if (!src.empty()) e["src"] = src;
        sec["entries"].push_back(e);
    }
    doc["sections"].push_back(sec);
}

std::string note_of(const ojson & doc) { return vaultcheck::render_note(nlohmann::json::parse(doc.dump()), "en"); }

std::string dump(const ojson & doc) { return doc.dump(); }

void save_doc(const ojson & doc, std::optional<uint64_t> generation) {
    auto r = vault::vault_save(doc["id"].get<std::string>(), note_of(doc), dump(doc), generation);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(*r);
}

PathFront::PathFront(const fs::path & dir) {
    const char * p = std::getenv("PATH");
    old = p ? p : "";
    ::setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
}

PathFront::~PathFront() { ::setenv("PATH", old.c_str(), 1); }

fs::path fake_ffmpeg(const std::string & body) {
    fs::path dir = fresh_dir("fake-bin");
    fs::path script = dir / "ffmpeg";
    spit(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return dir;
}

std::string wav_tone(double seconds) {
    const uint32_t rate = 16000, n = static_cast<uint32_t>(seconds * rate);
    std::string out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + n * 2);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
    }
    return out;
}

}  // namespace vtest
