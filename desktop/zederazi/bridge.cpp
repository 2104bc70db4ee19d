#include "zederazi/bridge.h"

#include <sys/stat.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "i18n/i18n.h"
#include "platform/text.h"
#include "zederazi/worker.h"

namespace zederazi {

namespace fs = std::filesystem;

namespace {

// The running worker, if any. start() holds the lock while it looks and
// launches, stop() while it kills and waits, so the two never interleave.
// `answer` is what the start that launched the worker answers once it knows;
// a start that finds the worker running gives the same answer.
struct Child {
    std::mutex lock;
    std::shared_ptr<Worker> worker;
    std::shared_future<platform::Status> answer;
};

Child & child() {
    static Child c;
    return c;
}

struct Overrides {
    std::mutex lock;
    std::optional<fs::path> dir;
    std::chrono::milliseconds start_limit{10000};
};

Overrides & overrides() {
    static Overrides o;
    return o;
}

void drop_if_held(const std::shared_ptr<Worker> & w) {
    auto & c = child();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.worker == w) c.worker.reset();
}

platform::Failure failure(const std::string & reason) {
    return platform::fail(i18n::message("native.systemAudio.failed", {{"reason", reason}}));
}

// Waits for the launched worker to capture, end or stay silent past the
// limit, and gives start()'s answer.
platform::Status await_capture(const std::shared_ptr<Worker> & w, std::chrono::milliseconds limit) {
    switch (w->await_start(limit)) {
        case Worker::Startup::Capturing:
            return {};
        case Worker::Startup::Ended: {
            drop_if_held(w);
            if (w->stopped()) return {};  // stop() came first; nothing went wrong
            return failure(w->end_reason());
        }
        case Worker::Startup::Slow: {
            const std::string lines = w->error_lines();
            const bool asked = w->stopped();
            w->stop();
            drop_if_held(w);
            if (asked) return {};
            return failure("tapwell did not start capturing within " + std::to_string(limit.count()) + " ms" +
                           (lines.empty() ? "" : ": " + lines));
        }
    }
    return {};
}

}  // namespace

std::optional<fs::path> program_path() {
    {
        auto & o = overrides();
        std::lock_guard<std::mutex> g(o.lock);
        if (o.dir) return *o.dir / "tapwell";
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path() / "tapwell";
}

platform::Status start(commands::AppHandle app) {
    const auto program = program_path();
    struct stat st {};
    if (!program || ::stat(program->c_str(), &st) != 0) {
        return platform::fail("The tapwell executable is not built" +
                              (program ? " (" + platform::lossy_utf8(program->string()) + ")" : std::string()) +
                              ". Build it with scripts/run, which builds tapwell beside ossler-desktop.");
    }
    std::chrono::milliseconds limit;
    {
        auto & o = overrides();
        std::lock_guard<std::mutex> g(o.lock);
        limit = o.start_limit;
    }
    std::shared_ptr<Worker> w;
    std::promise<platform::Status> answered;
    std::shared_future<platform::Status> running;
    {
        auto & c = child();
        std::lock_guard<std::mutex> g(c.lock);
        // A worker that ended while its start is still deciding is that
        // start's to answer for; stopping it here would turn its failure
        // into "stopped".
        const bool decided = c.answer.valid() && c.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (c.worker && (!c.worker->ended() || !decided)) {
            running = c.answer;
        } else {
            // One that ended by itself: what it still had in its pipe is
            // not sent into the new worker's stream.
            if (c.worker) c.worker->stop();
            c.worker.reset();
            platform::Result<std::shared_ptr<Worker>> launched = platform::fail("");
            try {
                launched = Worker::launch(*program, std::move(app));
            } catch (const std::system_error & e) {
                return failure(std::string("tapwell could not be watched: ") + e.what());
            }
            if (!launched) return platform::fail(launched.error());
            c.worker = w = launched.value();
            c.answer = answered.get_future().share();
        }
    }
    // The worker may still be starting: its start answers for this one too.
    if (running.valid()) return running.get();
    const platform::Status answer = await_capture(w, limit);
    answered.set_value(answer);
    return answer;
}

void stop() {
    auto & c = child();
    std::lock_guard<std::mutex> g(c.lock);
    std::shared_ptr<Worker> w = std::move(c.worker);
    c.worker.reset();
    if (w) w->stop();
}

namespace testing {

void set_program_dir(std::optional<fs::path> dir) {
    auto & o = overrides();
    std::lock_guard<std::mutex> g(o.lock);
    o.dir = std::move(dir);
}

void set_start_limit(std::chrono::milliseconds limit) {
    auto & o = overrides();
    std::lock_guard<std::mutex> g(o.lock);
    o.start_limit = limit;
}

}  // namespace testing

}  // namespace zederazi
