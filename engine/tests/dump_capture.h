// Debug dumps on for the whole test program that includes this header: into
// a scratch folder made at start-up and removed at exit, so every run leaves
// its intermediate tensors there for the reference checks to read back.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dump_files.h"

namespace engine_test {

inline const std::string & dump_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ossler-dumps-XXXXXX";
        const char * made = mkdtemp(tmpl);
        std::string d = made ? made : "";
        if (!d.empty()) {
            setenv("TRANSCRIBE_DUMP_DIR", d.c_str(), 1);
            static const std::string keep = d;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(keep, ec);
            });
        }
        return d;
    }();
    return dir;
}
inline const bool k_dumps_on = !dump_dir().empty();

// The values of a dumped tensor (ne[0] fastest); empty when none was written.
inline std::vector<float> read_dump(const std::string & name) { return read_f32(dump_dir() + "/" + name + ".f32"); }

}  // namespace engine_test
