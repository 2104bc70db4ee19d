// Writing the families' tiny model files: a builder from the model-file
// writer, seeded so that its random weights are the same on every run, filled
// by a family's profile and written into a test's scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace engine_test
