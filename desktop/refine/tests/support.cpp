/*
 * Implements the file, process and audio pieces the refine tests share. Scripts and recordings
 * both go through write_file, which makes the parent folders and replaces what was there. WAV
 * files are put together byte by byte in memory, so a test can also ask for header values that do
 * not fit the samples.
 */
#include "support.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace rtest {

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds
    // the final path afterwards.
    std::string pattern = (fs::temp_directory_path() / "refine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored; a throw from the destructor would end the
    // test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const fs::path & path, const std::string & bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string read_file(const fs::path & path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The file is written first and then made executable, as a new file from a stream carries no
// execute permission.
fs::path script(const fs::path & path, const std::string & body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

Job registered_job(std::vector<std::string> steps) {
    refine::RefineStartRequest req;
    req.sessionId = "s1";
    req.steps = std::move(steps);
    Job job;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.id = refine::register_job(req, job.cancel);
    return job;
}

bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie still answers kill(); read its state.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name in parentheses, and the name may itself contain
    // ")". In "7 (a) b) Z 1" only the last one leads to Z. If the entry cannot be read, the
    // process counts as alive.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace rtest

namespace rtest {

namespace {
// WAV numbers are stored lowest byte first, whatever the byte order of the machine.
void u32(std::string & s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void u16(std::string & s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
}  // namespace

std::string wav_bytes(uint32_t rate, uint16_t channels, const std::vector<int16_t> & samples, uint16_t format,
                      uint16_t bits, bool extensible) {
    std::string fmt;
    u16(fmt, extensible ? 0xFFFE : format);
    u16(fmt, channels);
    u32(fmt, rate);
    // Bytes per second: 16000 × 2 channels × 16 bits / 8 gives 64000.
    u32(fmt, rate * channels * bits / 8);
    u16(fmt, static_cast<uint16_t>(channels * bits / 8));
    u16(fmt, bits);
    if (extensible) {
        // 22 bytes follow: valid bits (2), channel mask (4) and the sub-format (2 + 14). With the
        // 16 before and this length field, the chunk comes to 40.
        u16(fmt, 22);
        u16(fmt, bits);
        u32(fmt, 0);
        u16(fmt, format);
        fmt += std::string(14, '\0');
    }
    std::string data;
    // Samples are written as 16 bits whatever the bits argument says; that argument changes only
    // the header.
    for (int16_t v : samples) u16(data, static_cast<uint16_t>(v));
    std::string out = "RIFF";
    // Counts everything after this field: "WAVE", two chunk headers of 8 and both bodies. One
    // second of 16 kHz mono gives 4 + 8 + 16 + 8 + 32000 = 32036.
    u32(out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()));
    out += "WAVEfmt ";
    u32(out, static_cast<uint32_t>(fmt.size()));
    out += fmt;
    out += "data";
    u32(out, static_cast<uint32_t>(data.size()));
    out += data;
    return out;
}

fs::path put_recording(const fs::path & vault, const std::string & id, const std::string & section,
                       const std::string & ext, const std::string & bytes) {
    const fs::path p = vault / (id + ".audio") / (section + "." + ext);
    write_file(p, bytes);
    return p;
}

}  // namespace rtest
