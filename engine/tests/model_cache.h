// Where the tests that run a real model find it: the models folder of the
// program's cache, as scripts/setup fills it.
#pragma once

#include <cstdlib>
#include <string>

namespace engine_test {

// "<cache>/models/": the cache is OSSLER_CACHE, else XDG_CACHE_HOME/ossler,
// else HOME/.cache/ossler (empty when none is set).
inline std::string models_folder() {
    std::string cache;
    if (const char * c = std::getenv("OSSLER_CACHE"); c && *c) {
        cache = c;
    } else if (const char * x = std::getenv("XDG_CACHE_HOME"); x && *x) {
        cache = std::string(x) + "/ossler";
    } else if (const char * h = std::getenv("HOME"); h && *h) {
        cache = std::string(h) + "/.cache/ossler";
    }
    return cache + "/models/";
}

}  // namespace engine_test
