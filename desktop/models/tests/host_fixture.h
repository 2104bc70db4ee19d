// What the download tests share: one test CA for the whole program, a fresh
// loopback model host and data folder per test, synthetic file bodies and
// their digests, and a recorder of progress and phase callbacks.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../../tests/fakes/model_host.h"
#include "models/fetch.h"
#include "platform/atomic_file.h"

namespace ossler_test {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Bytes that differ from position to position, so a shifted resume shows.
inline std::string body_of(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto & c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A pinned file that owns its texts.
struct Pin {
    std::string path, url, sha256;
    std::uint64_t bytes = 0;
    models::PinnedFile file() const { return {path, url, sha256, bytes}; }
};

struct Calls {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::vector<bool> phases;
    models::Progress on_progress() {
        return [this](std::uint64_t r, std::uint64_t t) {
            std::lock_guard lock(m);
            progress.emplace_back(r, t);
        };
    }
    models::Phase on_phase() {
        return [this](bool c) {
            std::lock_guard lock(m);
            phases.push_back(c);
        };
    }
};

class HostTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        certs_dir_ = new TempDir();
        certs_ = new Certificates(*certs_dir_, {"models.test"});
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete certs_dir_;
    }

protected:
    void SetUp() override {
        host_ = std::make_unique<ModelHost>(*certs_);
        ::setenv("OSSLER_TEST_MODEL_CA", certs_->ca.c_str(), 1);
        ::unsetenv("OSSLER_MODEL_HOST");
        ossler_test::use_as_home(home_);
        ::unsetenv("TAVELLE_OSSLER_DATA_DIR");
        ::unsetenv("TRANSCRIBE_MODEL");
    }
    void TearDown() override { host_.reset(); }

    // Serves `body` at /<repo>/resolve/<rev>/<path> and pins it.
    Pin pin(const std::string & path, const std::string & body, const std::string & repo = "acme/model") {
        const std::string url_path = "/" + repo + "/resolve/0123456789abcdef0123456789abcdef01234567/" + path;
        host_->serve(url_path, body);
        return {path, host_->url(url_path), sha256_hex(body), body.size()};
    }
    std::string url_path(const Pin & p) const { return p.url.substr(host_->base().size()); }

    static TempDir * certs_dir_;
    static Certificates * certs_;
    TempDir home_;
    TempDir dir_;
    std::unique_ptr<ModelHost> host_;
};

inline TempDir * HostTest::certs_dir_ = nullptr;
inline Certificates * HostTest::certs_ = nullptr;

}  // namespace ossler_test
