// A folder first on PATH while the object lives (fake programs of a test
// are found before the real ones); PATH as it was once it goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ossler_test {

struct PathFront {
    std::string old;
    explicit PathFront(const std::filesystem::path & dir) {
        const char * p = std::getenv("PATH");
        old = p ? p : "";
        ::setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
    }
    ~PathFront() { ::setenv("PATH", old.c_str(), 1); }
    PathFront(const PathFront &) = delete;
    PathFront & operator=(const PathFront &) = delete;
};

}  // namespace ossler_test
