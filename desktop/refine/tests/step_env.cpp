/*
 * Moves the process into a throwaway world for the refine steps. The constructor redirects the
 * data folder, the helper folder, the machine facts and the fake workers' variables, and the
 * destructor puts back the first three. These settings belong to the whole process, so two
 * environments alive at once would overwrite each other. A test fills the world with plugins and
 * recordings, registers a job, runs a step, and then reads the job's status and the log of worker
 * runs.
 */
#include "step_env.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "commands/json.h"
#include "i18n/i18n.h"
#include "refine/helper.h"

namespace rtest {

std::vector<int16_t> levels(const std::vector<std::pair<double, int>> & stretches) {
    std::vector<int16_t> out;
    // A stretch of {0.5, 4} becomes 8000 samples of value 4000. Levels must stay within -32 to 32,
    // because 33 × 1000 no longer fits 16 bits.
    for (const auto & [seconds, level] : stretches)
        out.insert(out.end(), static_cast<std::size_t>(std::lround(seconds * 16000)), static_cast<int16_t>(level * 1000));
    return out;
}

std::vector<int16_t> interleave(const std::vector<int16_t> & mic, const std::vector<int16_t> & sys) {
    std::vector<int16_t> out;
    // The shorter channel is filled up with zeros, so the output stays in whole left and right
    // pairs.
    for (std::size_t i = 0; i < std::max(mic.size(), sys.size()); ++i) {
        out.push_back(i < mic.size() ? mic[i] : 0);
        out.push_back(i < sys.size() ? sys[i] : 0);
    }
    return out;
}

StepEnv::StepEnv() {
    // The value is copied because the setenv below may invalidate the pointer. The flag tells a
    // variable that was set but empty from one that was not set.
    if (const char * x = std::getenv("XDG_DATA_HOME")) {
        had_xdg = true;
        old_xdg = x;
    }
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    vault = root / "vault";
    fs::create_directories(vault / ".tavelle");
    folders = {vault};
    worker_log = root / "runs.log";
    ::setenv("FAKE_PARLSIFT_LOG", worker_log.c_str(), 1);
    ::setenv("FAKE_LEXSTAMP_LOG", worker_log.c_str(), 1);
    // Tests set these with setenv and the values outlive the environment, so each new one begins
    // by clearing them.
    for (const char * v : {"FAKE_PARLSIFT", "FAKE_PARLSIFT_MERGE_FROM", "FAKE_LEXSTAMP", "FAKE_LEXSTAMP_WORDS"}) ::unsetenv(v);
    i18n::set_active("en");
    workers_in(fs::path(OSSLER_SOURCE_DIR) / "tests" / "fakes");
    // 16 is just above the limit of 15 at which the words step begins to prefer the full model.
    refine::testing::set_machine(refine::testing::Machine{15, 16});
}

StepEnv::~StepEnv() {
    refine::testing::set_helper_folder(std::nullopt);
    refine::testing::set_machine(std::nullopt);
    if (had_xdg) {
        ::setenv("XDG_DATA_HOME", old_xdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

void StepEnv::install(const std::string & id, const std::string & version) {
    const fs::path dir = root / "data" / "com.tavelle.ossler" / "plugins" / id;
    write_file(dir / "main.bin", "model");
    write_file(dir / "extra" / "more.bin", "ab");
    // The byte counts are the lengths of the files written above, 5 for "model" and 2 for "ab";
    // change a content and its count together.
    commands::Json stamp = {{"revision", "0123"},
                            {"version", version},
                            {"files", {{{"path", "main.bin"}, {"bytes", 5}}, {{"path", "extra/more.bin"}, {"bytes", 2}}}}};
    write_file(dir / ".installed.json", stamp.dump(2));
}

void StepEnv::record(const std::string & section, uint16_t channels, const std::vector<int16_t> & samples,
                     const std::string & session) {
    put_recording(vault, session, section, "wav", wav_bytes(16000, channels, samples));
}

void StepEnv::workers_in(const fs::path & folder) { refine::testing::set_helper_folder(folder); }

std::string StepEnv::job(const refine::RefineStartRequest & req) { return refine::register_job(req, cancel); }

refine::RefineJobStatus StepEnv::status(const std::string & id) {
    auto s = refine::get_status(id);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : refine::RefineJobStatus{};
}

std::vector<std::vector<std::string>> StepEnv::runs() const {
    std::vector<std::vector<std::string>> out;
    // Before the first run there is no log; the stream then fails to open and the list stays
    // empty.
    std::ifstream f(worker_log);
    std::string line;
    while (std::getline(f, line)) out.push_back(commands::Json::parse(line).get<std::vector<std::string>>());
    return out;
}

refine::RefineStartRequest StepEnv::request(std::vector<std::string> steps, std::string channel) {
    refine::RefineStartRequest r;
    r.sessionId = "s1";
    r.steps = std::move(steps);
    r.channel = std::move(channel);
    return r;
}

}  // namespace rtest
