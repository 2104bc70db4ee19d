// Writing the families' tiny model files: a builder from the model-file
// writer, seeded so that its random weights are the same on every run, filled
// by a family's profile and written into a test's scratch folder; and the
// check that a family gives no session to another family's file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "arch_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"

namespace engine_test {

// Writes `name` in `dir`: `build` fills a builder seeded with `seed`, then
// `keys` (when given) edits the keys it wrote; the file's path, empty (with
// a failure reported) when it cannot be written.
template <class Build>
std::string write_gguf(const TempDir & dir, const std::string & name, uint64_t seed, Build && build,
                       const std::function<void(modelwriter::GgufBuilder &)> & keys = {}) {
    modelwriter::GgufBuilder b(seed);
    build(b);
    if (keys) keys(b);
    const std::string path = dir.file(name);
    if (!b.write(path)) {
        ADD_FAILURE() << "cannot write " << path;
        return {};
    }
    return path;
}

// A family's own session entry point `init` refuses a model of another
// family, which `build` writes (seeded with 3) and which loads, and hands out
// no session.
template <class Init, class Build>
void expect_no_session_for_file(Init && init, Build && build) {
    TempDir dir;
    const ModelPtr other = load(write_gguf(dir, "other.gguf", 3, build));
    ASSERT_NE(other, nullptr);
    expect_no_session_for(init, other.get());
}

}  // namespace engine_test
