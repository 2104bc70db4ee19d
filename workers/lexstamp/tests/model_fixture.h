// Tiny model files for the library tests: written with the modelwriter's
// word-timing profile into a temporary folder, loaded on the CPU.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cohere_v2.h"
#include "model/context.h"
#include "profiles/lexstamp_profile.h"
#include "reference.h"

namespace lexstamp_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "lexstamp-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path & path() const { return path_; }
    fs::path operator/(const std::string & name) const { return path_ / name; }

private:
    fs::path path_;
};

inline fs::path write_model(const TempDir & dir, const modelwriter::lexstamp::Plan & plan, const std::string & name = "model.gguf",
                            uint64_t seed = 1) {
    modelwriter::GgufBuilder b(seed);
    modelwriter::lexstamp::build(b, plan);
    const fs::path path = dir / name;
    EXPECT_TRUE(b.write(path.string()));
    return path;
}

struct ContextDeleter {
    void operator()(cohere_v2_context * c) const { cohere_v2_free(c); }
};
using Context = std::unique_ptr<cohere_v2_context, ContextDeleter>;

inline Context load(const fs::path & path, int threads = 1) {
    cohere_v2_context_params p = cohere_v2_context_default_params();
    p.verbosity = 0;
    p.n_threads = threads;
    p.timestamps = true;
    return Context(cohere_v2_init_from_file(path.c_str(), &p));
}

// A model file loaded as the worker loads it, beside every tensor of the
// file as the scalar references read it.
struct LoadedWithWeights {
    reference::Weights weights;
    Context ctx;  // null when the file does not load
};

inline LoadedWithWeights load_with_weights(const fs::path & path, int threads = 1) {
    return {reference::read_weights(path.string()), load(path, threads)};
}

inline std::vector<float> random_floats(size_t n, float scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = d(rng);
    return v;
}

// Largest |a - b| / (atol + rtol·|b|) over the two arrays (≤ 1 means close).
inline double worst_ratio(const std::vector<float> & a, const std::vector<float> & b, double atol, double rtol) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]) / (atol + rtol * std::abs(static_cast<double>(b[i]))));
    return worst;
}

inline double max_abs(const std::vector<float> & v) {
    double m = 0;
    for (float x : v) m = std::max(m, static_cast<double>(std::abs(x)));
    return m;
}

inline int argmax(const std::vector<float> & v) {
    int best = 0;
    for (int i = 1; i < static_cast<int>(v.size()); ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace lexstamp_test
