#include "support.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace rtest {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "refine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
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
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace rtest
