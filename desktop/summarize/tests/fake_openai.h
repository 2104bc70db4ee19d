// An OpenAI-compatible server for the endpoint engine's tests: it answers
// /models and /chat/completions under any base path with what the test set,
// and records what it was asked. It listens on 127.0.0.1, or on the given
// address (another address of this machine stands in for another computer).
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/listening_server.h"

namespace ossler_test {

class FakeOpenAi {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string type = "application/json";
        std::chrono::milliseconds delay{0};
    };
    struct Seen {
        std::string method, path, authorization, content_type, body;
    };

    explicit FakeOpenAi(std::string host = "127.0.0.1") : host_(std::move(host)) {
        auto handle = [this](const httplib::Request & rq, httplib::Response & res) {
            Reply r;
            {
                std::lock_guard lock(m_);
                seen_.push_back({rq.method, rq.path, rq.get_header_value("Authorization"), rq.get_header_value("Content-Type"),
                                 rq.body});
                r = rq.path.ends_with("/models") ? models : chat;
            }
            const auto until = std::chrono::steady_clock::now() + r.delay;
            while (std::chrono::steady_clock::now() < until && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            res.status = r.status;
            res.set_content(r.body, r.type.c_str());
        };
        http_.server().Get(".*", handle);
        http_.server().Post(".*", handle);
        http_.listen(host_);
    }
    ~FakeOpenAi() {
        stopping_ = true;
        http_.stop();
    }

    std::string base(const std::string & path = "/v1") const { return origin() + path; }
    std::string origin(const std::string & scheme = "http") const {
        return scheme + "://" + host_ + ":" + std::to_string(http_.port());
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(m_);
        seen_.clear();
    }
    void set(Reply models_reply, Reply chat_reply) {
        std::lock_guard lock(m_);
        models = std::move(models_reply);
        chat = std::move(chat_reply);
    }

    // A chat reply whose message content is `content`.
    static std::string chat_body(const std::string & content) {
        return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
    }

private:
    std::string host_;
    mutable std::mutex m_;
    Reply models{200, R"({"data":[{"id":"local-model"},{"id":"other"}]})"};
    Reply chat;
    std::vector<Seen> seen_;
    std::atomic<bool> stopping_{false};
    ListeningServer<> http_;
};

}  // namespace ossler_test
