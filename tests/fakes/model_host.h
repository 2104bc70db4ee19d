// A loopback stand-in for the model-hosting service: HTTPS on 127.0.0.1 with
// a test CA, serving files by path with byte-range answers, and misbehaving
// on request (whole file to a range request, a cut-off body, an error status,
// a redirect, a slow or stalled body). It records every request with its
// Range header.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_tls.h"

namespace ossler_test {

class ModelHost {
public:
    struct File {
        File(std::string b = "", int s = 200) : body(std::move(b)), status(s) {}
        static File ignoring_ranges(std::string b) {
            File f(std::move(b));
            f.ranges = false;
            return f;
        }
        static File cut_after(std::string b, std::size_t n, bool stall = false) {
            File f(std::move(b));
            f.cut = n;
            f.stall = stall;
            return f;
        }
        static File redirect(std::string to) {
            File f;
            f.location = std::move(to);
            return f;
        }

        std::string body;
        int status = 200;                 // anything else is answered as is, with `body`
        bool ranges = true;               // false: a range request gets the whole file with 200
        std::optional<std::size_t> cut;   // the connection drops after this many body bytes
        std::string location;             // a redirect: status 302 to this address
        bool stall = false;               // after `cut` bytes the body waits until release()
    };
    struct Seen {
        std::string path;
        std::string range;  // the Range header, empty when none
    };

    explicit ModelHost(const Certificates & certs) : server_(certs.cert.c_str(), certs.key.c_str()) {
        server_.Get(".*", [this](const httplib::Request & req, httplib::Response & res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~ModelHost() {
        release();
        server_.stop();
        thread_.join();
    }

    // "https://127.0.0.1:<port>"
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string & path) const { return base() + path; }

    void serve(const std::string & path, File f) {
        std::lock_guard lock(m_);
        files_[path] = std::move(f);
    }
    void serve(const std::string & path, std::string body) { serve(path, File{std::move(body)}); }

    std::vector<Seen> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }
    std::vector<Seen> seen(const std::string & path) {
        std::lock_guard lock(m_);
        std::vector<Seen> out;
        for (const auto & s : seen_)
            if (s.path == path) out.push_back(s);
        return out;
    }
    // Lets stalled bodies go on (they then end at their cut).
    void release() {
        std::lock_guard lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void answer(const httplib::Request & req, httplib::Response & res) {
        File f;
        {
            std::lock_guard lock(m_);
            seen_.push_back({req.path, req.has_header("Range") ? req.get_header_value("Range") : ""});
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            f = it->second;
        }
        // The library would cut the body to the asked range on its own; this
        // host decides itself what a range request gets.
        const_cast<httplib::Request &>(req).ranges.clear();
        if (!f.location.empty()) {
            res.status = 302;
            res.set_header("Location", f.location);
            return;
        }
        if (f.status != 200) {
            res.status = f.status;
            if (!f.body.empty()) res.set_content(f.body, "text/plain");
            return;
        }
        std::size_t from = 0;
        res.status = 200;
        if (f.ranges && req.has_header("Range")) {
            const std::string r = req.get_header_value("Range");
            if (r.rfind("bytes=", 0) == 0 && r.back() == '-') {
                from = std::stoull(r.substr(6, r.size() - 7));
                if (from >= f.body.size()) {
                    res.status = 416;
                    return;
                }
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(f.body.size() - 1) + "/" +
                                                    std::to_string(f.body.size()));
            }
        }
        auto body = std::make_shared<std::string>(f.body.substr(from));
        const std::size_t cut = f.cut ? std::min(*f.cut, body->size()) : body->size();
        const bool stall = f.stall;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [this, body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink & sink) {
                                     if (offset < cut) {
                                         const std::size_t n = std::min<std::size_t>(cut - offset, 16384);
                                         return sink.write(body->data() + offset, n);
                                     }
                                     if (stall) {
                                         std::unique_lock lock(m_);
                                         cv_.wait(lock, [&] { return released_; });
                                     }
                                     return offset >= body->size();  // false drops the connection
                                 });
    }

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, File> files_;
    std::vector<Seen> seen_;
};

}  // namespace ossler_test
