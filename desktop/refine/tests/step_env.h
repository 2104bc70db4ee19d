// A world for the refine steps: a data folder with installed plugins, a
// vault folder with section recordings, the fake workers beside a fake
// executable, fixed machine facts, and a registered job.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "refine/jobs.h"
#include "refine/plugin_use.h"
#include "support.h"

namespace rtest {

// Constant-level audio: each (seconds, level) stretch holds the value
// level × 1000, which the fake workers read as one voice or word per level.
std::vector<int16_t> levels(const std::vector<std::pair<double, int>> & stretches);
// Interleaves two channels (microphone left, system sound right).
std::vector<int16_t> interleave(const std::vector<int16_t> & mic, const std::vector<int16_t> & sys);

class StepEnv {
public:
    StepEnv();
    ~StepEnv();

    TempDir root;
    fs::path vault;
    std::vector<fs::path> folders;
    fs::path worker_log;  // both fakes append one JSON line of arguments per run

    // Installs a plugin as its stamp and files say.
    void install(const std::string & id, const std::string & version = "");
    // A 16 kHz WAV recording of the section.
    void record(const std::string & section, uint16_t channels, const std::vector<int16_t> & samples,
                const std::string & session = "s1");
    // Workers are looked for in this folder (default: the fakes).
    void workers_in(const fs::path & folder);

    // A registered job for the request (no thread runs it).
    std::string job(const refine::RefineStartRequest & req);
    refine::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    refine::RefineJobStatus status(const std::string & id);

    // The argument lists of the fake workers' runs so far.
    std::vector<std::vector<std::string>> runs() const;

    static refine::RefineStartRequest request(std::vector<std::string> steps, std::string channel = "mono");

private:
    std::string old_xdg;
    bool had_xdg = false;
};

}  // namespace rtest
