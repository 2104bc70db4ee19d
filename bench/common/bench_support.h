// Small helpers the benchmark programs share: the cache folder, comma lists
// on the command line, and the real-size parakeet model file they run on.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace bench {

// The setup cache (OSSLER_CACHE, else ~/.cache/ossler).
inline std::string cache_dir() {
    if (const char * c = std::getenv("OSSLER_CACHE"); c && *c) return c;
    const char * home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/ossler";
}

// "8,2" → {8, 2}.
template <class T>
std::vector<T> parse_list(const char * s) {
    std::vector<T> out;
    for (const char * p = s; *p;) {
        out.push_back(static_cast<T>(std::atof(p)));
        const char * c = std::strchr(p, ',');
        if (!c) break;
        p = c + 1;
    }
    return out;
}

// The real-size Q8_0 parakeet model in the cache, written once by the
// model writer; empty when it cannot be written.
inline std::string real_size_parakeet_q8_0() {
    const std::string dir = cache_dir() + "/bench";
    const std::string path = dir + "/parakeet-q8_0.gguf";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    std::printf("writing %s (real-size Q8_0, a few minutes) ...\n", path.c_str());
    std::fflush(stdout);
    ::mkdir(cache_dir().c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    modelwriter::ProfileOptions po;
    po.real_size = true;
    if (!modelwriter::write_profile("parakeet_q8_0", path, po)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return {};
    }
    return path;
}

}  // namespace bench
