/*
 * Gives the vault tests their private folders, vault environment, sample sessions and small audio
 * files. Test folders come from fresh_dir, below one root for the whole process, and a VaultEnv
 * points the vault at such a folder while it lives, so a test creates one before it saves
 * sessions. A session document goes from session_doc through add_section to save_doc, which
 * renders the note from the document and commits both. write_fixture_vault takes a fixed list
 * along that path and returns the order a listing should have.
 */
#include "support.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "../../platform/tests/temp_dir.h"
#include "format_checker.h"
#include "vault/commit.h"

namespace vtest {

namespace {

// The static is built by the first call, so root() works even while other statics are still being
// set up; later calls return the same folder.
ossler_test::OwnedFolder & holder() {
    static ossler_test::OwnedFolder h{ossler_test::make_private_root("vault-tests")};
    return h;
}

// Set up before main so that GLib sees the private folders.
const bool root_ready = (holder(), true);

}  // namespace

const fs::path & root() { return holder().path; }

fs::path fresh_dir(const std::string & hint) {
    // The running number keeps folders apart when two tests pass the same hint.
    static std::atomic<int> n{0};
    fs::path p = root() / (hint + "-" + std::to_string(n++));
    fs::create_directories(p);
    return p;
}

// A file that cannot be opened reads as "", the same as an empty one; use present() to tell them
// apart.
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
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present.
    std::error_code e;
    return fs::exists(fs::symlink_status(p, e));
}

std::vector<std::string> names_in(const fs::path & dir) {
    std::vector<std::string> out;
    std::error_code e;
    for (fs::directory_iterator it(dir, e); !e && it != fs::directory_iterator(); it.increment(e)) {
        out.push_back(it->path().filename().string());
    }
    // A directory iterator gives names in no fixed order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

std::string unmarked(const std::string & sidecar) {
    // Matches a mark without nested braces, plus the comma after it: {"noteMark":{"a":1},"rev":1}
    // becomes {"rev":1}.
    static const std::regex mark("\"noteMark\":\\{[^{}]*\\},?");
    return std::regex_replace(sidecar, mark, "");
}

std::vector<fs::path> trashed_with(const std::string & bytes) {
    std::vector<fs::path> out;
    const char * home = std::getenv("XDG_DATA_HOME");
    if (home == nullptr) return out;
    std::error_code e;
    for (fs::directory_iterator it(fs::path(home) / "Trash" / "files", e); !e && it != fs::directory_iterator(); it.increment(e)) {
        // Compares contents, not names, so a file is found under whatever name it has in the
        // Trash.
        if (it->is_regular_file() && slurp(it->path()) == bytes) out.push_back(it->path());
    }
    return out;
}

NoTrash::NoTrash() : trash(fs::path(std::getenv("XDG_DATA_HOME")) / "Trash"), aside(trash.string() + ".aside") {
    // Makes sure there is a folder to move aside, even when nothing was trashed before.
    fs::create_directories(trash);
    fs::rename(trash, aside);
    spit(trash, "a file where the Trash would be");
}

NoTrash::~NoTrash() {
    // The file has to go first: a folder cannot be renamed onto a file.
    fs::remove(trash);
    fs::rename(aside, trash);
}

VaultEnv::VaultEnv(const std::string & hint, bool launch_vault) {
    base = fresh_dir(hint);
    data = base / "data";
    vault = base / "vault";
    fs::create_directories(data);
    // Before "::" the lookup skips the data member vault, so this means the namespace. The vault
    // folder itself is not created here; spit makes it when a test writes its first file there.
    vault::Environment env;
    if (launch_vault) env.launch_vault = vault;
    env.data_dir = data;
    env.documents = base / "Documents";
    vault::testing::set_environment(env);
}

// Clears the environment instead of restoring an earlier one, so two VaultEnv objects must not
// overlap.
VaultEnv::~VaultEnv() { vault::testing::set_environment(std::nullopt); }

void put_renamed_session(const fs::path & vault, const std::optional<std::string> & recording) {
    spit(vault / (kDecomposed + ".md"), "# R\xC3\xA9union\n");
    // The raw string pieces join to {"id":"...","rev":1} with the composed name as the id, while
    // the file name is decomposed.
    spit(vault / ".tavelle" / (kDecomposed + ".json"), R"({"id":")" + kComposed + R"(","rev":1})");
    if (recording) spit(vault / (kDecomposed + ".audio") / "s0.wav", *recording);
}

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
    // Entry ids run on through the whole document: after sections with 2 and 3 entries, the next
    // id is 6.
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

// Dumping and parsing again turns the ordered document into the plain json type that render_note
// is given.
std::string note_of(const ojson & doc) { return vaultcheck::render_note(nlohmann::json::parse(doc.dump()), "en"); }

std::string dump(const ojson & doc) { return doc.dump(); }

void save_doc(const ojson & doc, std::optional<uint64_t> generation) {
    auto r = vault::vault_save(doc["id"].get<std::string>(), note_of(doc), dump(doc), generation);
    // A failed ASSERT leaves only this function, so the caller carries on; this check also guards
    // the dereference of r below.
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(*r);
}

// Returns the folder, not the script, because PATH takes folders.
fs::path fake_ffmpeg(const std::string & body) {
    fs::path dir = fresh_dir("fake-bin");
    fs::path script = dir / "ffmpeg";
    spit(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return dir;
}

fs::path copying_ffmpeg() {
    // Shifts until one argument is left, the output, noting the one after -i without its "file:"
    // prefix. With -y -i file:/a/in.wav /a/out it copies /a/in.wav to /a/out.
    return fake_ffmpeg(
        "while [ $# -gt 1 ]; do [ \"$1\" = -i ] && in=\"${2#file:}\"; shift; done; cp \"$in\" \"$1\"");
}

namespace {

std::string wav_header(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    std::string out;
    auto u32 = [&](uint32_t v) {
        // Lowest byte first, as WAV requires: 16000 (0x3E80) becomes 80 3E 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36, plus the data.
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * 2 * channels);
    u16(static_cast<uint16_t>(2 * channels));
    u16(16);
    out += "data";
    u32(data_bytes);
    return out;
}

}  // namespace

std::string wav_tone(double seconds) {
    // Half a second gives 8000 samples, so 16000 data bytes after the header.
    const uint32_t rate = 16000, n = static_cast<uint32_t>(seconds * rate);
    std::string out = wav_header(rate, 1, n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        // Going through int16_t first gives negative samples their two's complement bits; 8000
        // stays well inside the 16-bit range.
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate)));
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

std::string wav_of(std::string_view samples, uint16_t channels) {
    return wav_header(16000, channels, static_cast<uint32_t>(samples.size())) + std::string(samples);
}

}  // namespace vtest

namespace vtest {

std::vector<FixtureSession> write_fixture_vault() {
    struct Made {
        const char * id;
        const char * title;  // nullptr: no "title" member
        const char * created;  // nullptr: no "createdAt" member
        const char * updated;
        const char * text;   // first line of speech
    };
    const Made made[] = {
        {"2024-05-01-daily-standup-a1b2", "Daily Standup", "2024-05-01T09:00:00.000Z", "2024-05-01T09:15:00.000Z",
         "Yesterday I fixed the login bug"},
        {"2024-05-02-roadmap-review-c3d4", "Roadmap Review", "2024-05-02T10:00:00.000Z", "2024-05-02T11:00:00.000Z",
         "The roadmap for the next quarter"},
        {"2024-05-02-budget-planning-e5f6", "Budget planning", "2024-05-02T10:00:00.000Z",
         "2024-05-02T10:30:00.000Z", "We need more budget for travel"},
        {"2024-05-02-alpha-sync-0000", "Alpha sync", "2024-05-02T10:00:00.000Z", "2024-05-02T10:20:00.000Z",
         "Alpha is on track"},
        {"2024-05-03-sprint-retro-g7h8", "Sprint Retro", "2024-05-03T14:00:00.000Z", "2024-05-03T15:00:00.000Z",
         "What went well this sprint"},
        {"2024-05-04-1-1-anna-and-ben-i9j0", "1:1 Anna and Ben", "2024-05-04T08:00:00.000Z",
         "2024-05-04T08:30:00.000Z", "Career goals and feedback"},
        {"2024-05-05-hiring-loop-debrief-k1l2", "Hiring loop debrief", "2024-05-05T16:00:00.000Z",
         "2024-05-05T16:45:00.000Z", "The candidate was strong on systems"},
        {"2024-05-06-meeting-m3n4", nullptr, "2024-05-06T09:00:00.000Z", "2024-05-06T09:10:00.000Z",
         "No title was given"},
        {"2024-05-07-meeting-o5p6", "", "2024-05-07T09:00:00.000Z", "2024-05-07T09:10:00.000Z", "An empty title"},
        {"2024-05-09-meeting-q7r8", "Late notes", nullptr, "2024-05-09T12:00:00.000Z", "Only an update time"},
        {"2024-05-10-planning-roadmap-q3-s9t0", "Planning Roadmap Q3", "2024-05-10T13:00:00.000Z",
         "2024-05-10T14:00:00.000Z", "Roadmap items for Q3 planning"},
        {"2024-05-11-customer-call-u1v2", "Customer call", "2024-05-11T17:00:00.000Z", "2024-05-11T17:30:00.000Z",
         "The customer asked about pricing"},
    };
    std::vector<FixtureSession> out;
    for (const auto & s : made) {
        ojson doc = session_doc(s.id, s.title ? s.title : "", s.created ? s.created : "");
        // A missing member and an empty string are separate cases, so nullptr removes the key that
        // session_doc set.
        if (!s.title) doc.erase("title");
        if (!s.created) doc.erase("createdAt");
        doc["updatedAt"] = s.updated;
        add_section(doc, "s0", "Topics", {{"you", s.text, 5.0, "mic"}});
        save_doc(doc, 1);
        // Only a missing title is expected as "Meeting"; an empty one stays empty. Without a
        // creation time the update time counts, as for "Late notes".
        out.push_back({s.id, s.title ? s.title : "Meeting", s.created ? s.created : s.updated});
    }
    std::stable_sort(out.begin(), out.end(), [](const FixtureSession & a, const FixtureSession & b) {
        // Newest first; the times share one fixed-width UTC form, so comparing text compares time.
        // The three sessions of 2024-05-02T10:00 tie and go by id: alpha-sync, budget-planning,
        // roadmap-review.
        if (a.meeting_at != b.meeting_at) return a.meeting_at > b.meeting_at;
        return a.id < b.id;
    });
    return out;
}

}  // namespace vtest
