// The fuzz input as a file on disk, since the readers take paths.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct FuzzFile {
    FuzzFile(const uint8_t * data, size_t size) {
        path = "/tmp/ossler-fuzz-" + std::to_string(getpid()) + ".bin";
        FILE * f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    ~FuzzFile() { std::remove(path.c_str()); }
    std::string path;
};
