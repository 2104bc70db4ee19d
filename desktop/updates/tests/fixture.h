// What the update tests share: keys and signatures made with the minisign
// tool, a test CA with a certificate for "updates.test", update archives,
// and a loopback HTTPS server that plays the update endpoint and the
// download host.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../tests/fakes/test_tls.h"
#include "../../platform/tests/listening_server.h"
#include "../../platform/tests/temp_dir.h"
#include "platform/atomic_file.h"
#include "platform/base64.h"
#include "platform/process.h"

namespace ossler_test {

inline std::string base64(std::string_view bytes) { return platform::base64_encode(bytes); }

// A minisign key pair made by the minisign tool.
struct Keys {
    std::filesystem::path pub, sec;

    Keys(const TempDir & dir, const std::string & name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
        run_ok("minisign", {"-G", "-W", "-p", pub.string(), "-s", sec.string()});
    }
    // The key as the application configuration holds it.
    std::string config_text() const { return base64(*platform::read_file(pub)); }

    // The manifest's signature text for a file (base64 of the .minisig file).
    std::string sign(const TempDir & dir, std::string_view bytes, const std::string & trusted_comment, bool legacy = false) const {
        static std::atomic<int> n{0};
        const auto file = dir / ("signed-" + std::to_string(++n));
        platform::write_file_atomic(file, bytes);
        std::vector<std::string> args = {"-S", "-s", sec.string(), "-m", file.string(), "-t", trusted_comment};
        if (legacy) args.insert(args.begin() + 1, "-l");
        run_ok("minisign", args);
        return base64(*platform::read_file(file.string() + ".minisig"));
    }
};

// A gzip-compressed tar of files side by side.
inline std::string archive(const TempDir & dir, const std::map<std::string, std::string> & files) {
    static std::atomic<int> n{0};
    const auto src = dir / ("archive-src-" + std::to_string(++n));
    std::filesystem::create_directories(src);
    std::vector<std::string> args = {"-czf", (src.string() + ".tar.gz"), "-C", src.string()};
    for (const auto & [name, content] : files) {
        platform::write_file_atomic(src / name, content, 0755);
        args.push_back(name);
    }
    run_ok("tar", args);
    return *platform::read_file(src.string() + ".tar.gz");
}

// The endpoint and the download host on one loopback port.
class UpdateServer {
public:
    struct Answer {
        Answer(int s = 200, std::string b = "", std::string l = "", std::chrono::milliseconds d = std::chrono::milliseconds(0))
            : status(s), body(std::move(b)), location(std::move(l)), delay(d) {}
        int status;
        std::string body;
        std::string location;  // for redirects
        std::chrono::milliseconds delay;
    };

    explicit UpdateServer(const Certificates & certs) : http_(certs.cert.c_str(), certs.key.c_str()) {
        http_.server().Get(".*", [this](const httplib::Request & req, httplib::Response & res) {
            Answer a;
            {
                std::lock_guard lock(m_);
                requests_.push_back(req.path);
                auto it = answers_.find(req.path);
                if (it == answers_.end()) {
                    res.status = 404;
                    return;
                }
                a = it->second;
            }
            if (a.delay.count()) std::this_thread::sleep_for(a.delay);
            res.status = a.status;
            if (!a.location.empty()) res.set_header("Location", a.location);
            if (a.status != 204) res.set_content(a.body, "application/octet-stream");
        });
        http_.listen();
    }
    ~UpdateServer() { http_.stop(); }

    void answer(const std::string & path, Answer a) {
        std::lock_guard lock(m_);
        answers_[path] = std::move(a);
    }
    int count(const std::string & path) {
        std::lock_guard lock(m_);
        return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
    }
    int port() const { return http_.port(); }

private:
    ListeningServer<httplib::SSLServer> http_;
    std::mutex m_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
};

}  // namespace ossler_test
