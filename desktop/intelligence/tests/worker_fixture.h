// Stand-in sagebox programs for tests: small shell scripts in a fresh
// folder that print what the test wants and keep the request they got.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../platform/tests/temp_dir.h"

namespace ossler_test {

class FakeWorkers {
public:
    // A script that saves its standard input in "<name>.request", its
    // arguments in "<name>.args", then runs `body`.
    std::filesystem::path make(const std::string & name, const std::string & body) {
        const auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << (dir_ / (name + ".args")).string() << "'\ncat > '"
                            << (dir_ / (name + ".request")).string() << "'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string request(const std::string & name) const { return slurp(dir_ / (name + ".request")); }
    std::string args(const std::string & name) const { return slurp(dir_ / (name + ".args")); }
    std::filesystem::path path(const std::string & name) const { return dir_ / name; }
    const std::filesystem::path & dir() const { return dir_.path(); }

private:
    static std::string slurp(const std::filesystem::path & p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    TempDir dir_;
};

}  // namespace ossler_test
