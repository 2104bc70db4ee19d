// Reading a folder of tensor dumps (one "<name>.f32" file of raw floats per
// tensor), and a run whose dumps go into a folder of its own. The engine
// reads its dump folder once per process, so such a run happens in a fresh
// child process of the test; the parent then reads the files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "transcribe.h"

namespace engine_test {

// The values of the dump file at `path` (ne[0] fastest); empty when there is none.
inline std::vector<float> read_f32(const std::string & path) {
    const std::string b = read_bytes(path);
    std::vector<float> v(b.size() / sizeof(float));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
    return v;
}

// The names of the tensors dumped into `dir`.
inline std::set<std::string> dumped(const TempDir & dir) {
    std::set<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && n.substr(n.size() - 4) == ".f32") names.insert(n.substr(0, n.size() - 4));
    }
    return names;
}

// The values of the tensor `name` dumped into `dir`.
inline std::vector<float> read_dump(const TempDir & dir, const std::string & name) {
    return read_f32(dir.file(name + ".f32"));
}

// Runs `work` with dumps into `out`, in a child that is a fresh run of this
// test (a death test, so that the dump folder is read anew): the child finds
// the parent's folder in the environment, where `child_flag` also tells it
// that it is the child. `work` gets that folder and gives the child's exit
// code (0: it ran); the child then removes the scratch folders of its own
// copy of the test, `models` and an `out` other than the parent's.
inline void run_with_dump_folder(const char * child_flag, const TempDir & models, const TempDir & out,
                                 const std::function<int(const std::string & dir)> & work) {
    const bool in_child = std::getenv(child_flag) != nullptr;
    if (!in_child) {
        setenv("TRANSCRIBE_DUMP_DIR", out.path().c_str(), 1);
        setenv(child_flag, "1", 1);
    }
    auto child = [&] {
        const std::string dir = std::getenv("TRANSCRIBE_DUMP_DIR");
        transcribe_log_set(transcribe_log_disabled, nullptr);
        const int code = work(dir);
        std::error_code ec;
        std::filesystem::remove_all(models.path(), ec);
        if (out.path() != dir) std::filesystem::remove_all(out.path(), ec);
        std::exit(code);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    unsetenv("TRANSCRIBE_DUMP_DIR");
    unsetenv(child_flag);
}

}  // namespace engine_test
