// Shared pieces of the whisper tests: tiny model files in both forms from
// the model writer (random weights, or a decoder "chain" that says a planned
// token sequence whatever the audio), loading, runs with their results, and
// a fake GPU-class device (a CPU back end under another name) so that the
// GPU-class paths run here.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/whisper_profile.h"
#include "transcribe.h"

namespace whisper_test {

using engine_test::FakeGpu;
using engine_test::load;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::ScopedEnv;
using engine_test::SessionPtr;
using engine_test::signal;
using engine_test::TempDir;
namespace wh = transcribe::whisper;
using modelwriter::WhisperSpec;
using modelwriter::WhisperTokenIds;

inline WhisperTokenIds ids(bool multilingual = true) { return modelwriter::whisper_token_ids(multilingual); }

inline int32_t piece(const std::string & text, bool multilingual = true) {
    static std::map<std::pair<bool, std::string>, int32_t> cache;
    auto key = std::make_pair(multilingual, text);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    return cache[key] = modelwriter::whisper_piece_id(multilingual, text);
}

// The planned transcript of the story models (see the profile).
inline std::map<int32_t, int32_t> story_chain(bool multilingual) { return modelwriter::whisper_story_chain(multilingual); }

struct Files {
    std::string gguf, bin;
};

inline Files write_pair(const TempDir & dir, const std::string & stem, const WhisperSpec & spec) {
    Files f{dir.file(stem + ".gguf"), dir.file("ggml-" + stem + ".bin")};
    if (!modelwriter::write_whisper_pair(spec, f.gguf, f.bin)) return {};
    return f;
}

// The tiny files the tests share, kept in the build tree from one test
// process to the next (CTest starts one per test). Their folder is named
// after this test program's file, so a rebuilt program (with perhaps another
// model writer) writes them anew; each file appears by an atomic rename.
class SharedFiles {
public:
    // Random weights, a 64-token decoder context (attempts end long before
    // the 256-token cap).
    const Files & random_ml() const { return get("random", [](WhisperSpec & s) { s.n_text_ctx = 64; }); }
    const Files & random_en() const {
        return get("random-en", [](WhisperSpec & s) {
            s.n_text_ctx = 64;
            s.multilingual = false;
        });
    }
    // The story decoders (see modelwriter::whisper_story_chain), with the usual 448 positions.
    const Files & story_ml() const { return get("story", [](WhisperSpec & s) { s.chain = story_chain(true); }); }
    // The story decoder with a 64-position decoder context (a prompt budget of 31).
    const Files & story_short_ctx() const {
        return get("story-64", [](WhisperSpec & s) {
            s.chain = story_chain(true);
            s.n_text_ctx = 64;
        });
    }
    const Files & story_en() const {
        return get("story-en", [](WhisperSpec & s) {
            s.multilingual = false;
            s.chain = story_chain(false);
        });
    }
    const std::string & dir() const { return dir_; }
    std::string file(const std::string & name) const { return (std::filesystem::path(dir_) / name).string(); }

    SharedFiles() {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        const auto stamp = fs::last_write_time(exe, ec).time_since_epoch().count();
        const fs::path base = fs::path(OSSLER_BINARY_DIR) / "test-fixtures";
        const std::string name = "whisper-" + std::to_string(stamp) + "-" + std::to_string(fs::file_size(exe, ec));
        fs::create_directories(base / name, ec);
        for (const auto & e : fs::directory_iterator(base, ec)) {
            const std::string other = e.path().filename().string();
            if (other.rfind("whisper-", 0) == 0 && other != name) fs::remove_all(e.path(), ec);
        }
        dir_ = (base / name).string();
    }

private:
    template <class Edit>
    const Files & get(const std::string & stem, Edit edit) const {
        namespace fs = std::filesystem;
        std::lock_guard<std::mutex> hold(lock_);
        auto it = made_.find(stem);
        if (it != made_.end()) return it->second;
        // (names are built by appending: GCC 12 warns falsely on "literal" + string here)
        std::string bin_name = "ggml-";
        bin_name.append(stem).append(".bin");
        Files f{file(stem + ".gguf"), file(bin_name)};
        std::error_code ec;
        if (!fs::exists(f.gguf, ec) || !fs::exists(f.bin, ec)) {
            WhisperSpec spec;
            edit(spec);
            std::string tmp(1, '.');
            tmp += std::to_string(::getpid());
            if (modelwriter::write_whisper_pair(spec, f.gguf + tmp, f.bin + tmp)) {
                fs::rename(f.gguf + tmp, f.gguf, ec);
                fs::rename(f.bin + tmp, f.bin, ec);
            }
        }
        return made_.emplace(stem, f).first->second;
    }

    std::string dir_;
    mutable std::mutex lock_;
    mutable std::map<std::string, Files> made_;
};

inline const SharedFiles & files() {
    static SharedFiles f;
    return f;
}

// Two threads unless told otherwise.
inline SessionPtr session(transcribe_model * m, int32_t threads = 2, int32_t kv_type = 0) {
    return engine_test::session(m, threads, kv_type);
}

inline const wh::WhisperModel & family_model(const transcribe_model * m) {
    return static_cast<const wh::WhisperModel &>(*m);
}

inline wh::WhisperSession & family_session(transcribe_session * s) { return static_cast<wh::WhisperSession &>(*s); }

inline transcribe_run_params params(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO, const char * language = nullptr,
                                    const void * ext = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.ext = ext;
    return p;
}

inline transcribe_whisper_run_ext ext_defaults() {
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    return e;
}

struct Segment {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Segment & o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};

inline std::ostream & operator<<(std::ostream & os, const Segment & s) {
    return os << "{" << s.t0 << "-" << s.t1 << " \"" << s.text << "\"}";
}

// What a run left in the session.
struct Result {
    transcribe_status status = 0;
    std::string text, raw, language;
    int32_t timestamp_kind = 0;
    std::vector<Segment> segments;
    std::vector<transcribe_whisper_chunk_trace> traces;

    bool operator==(const Result & o) const {
        return status == o.status && text == o.text && raw == o.raw && language == o.language &&
               timestamp_kind == o.timestamp_kind && segments == o.segments;
    }
};

inline std::ostream & operator<<(std::ostream & os, const Result & r) {
    os << "status " << r.status << " text \"" << r.text << "\" raw \"" << r.raw << "\" lang \"" << r.language
       << "\" kind " << r.timestamp_kind << " segments";
    for (const auto & s : r.segments) os << " " << s;
    return os;
}

inline Result read_result(transcribe_session * s, transcribe_status status) {
    Result r;
    r.status = status;
    r.text = transcribe_full_text(s);
    r.raw = transcribe_raw_text(s);
    r.language = transcribe_detected_language(s);
    r.timestamp_kind = transcribe_returned_timestamp_kind(s);
    for (int32_t i = 0; i < transcribe_n_segments(s); ++i) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        transcribe_get_segment(s, i, &seg);
        r.segments.push_back({seg.text ? seg.text : "", seg.t0_ms, seg.t1_ms});
    }
    for (int32_t i = 0; i < wh::n_chunk_traces(s); ++i) {
        transcribe_whisper_chunk_trace t;
        transcribe_whisper_chunk_trace_init(&t);
        wh::get_chunk_trace(s, i, &t);
        r.traces.push_back(t);
    }
    return r;
}

inline Result run(transcribe_session * s, const std::vector<float> & pcm, const transcribe_run_params * p) {
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), p);
    return read_result(s, st);
}

}  // namespace whisper_test
