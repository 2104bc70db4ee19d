/*
 * Runs one program to its end while a detached thread drains its output, since a child that fills
 * an unread pipe would stall. The calling thread polls every 50 ms for the child's end, the
 * deadline or a cancellation. Once the child has started, each return passes through
 * harness::finish. A nonzero exit code still yields the output, with success false.
 */
#include "agents/capture.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "harness/drain.h"
#include "platform/pipe_watch.h"
#include "platform/text.h"

namespace agents {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<Captured> capture_in(const std::string & program, const std::vector<std::string> & args,
                                   const std::filesystem::path & folder, const harness::EnvPairs & env, int limit_seconds,
                                   harness::Runs & registry) {
    const auto start = Clock::now();
    platform::Command cmd{program, args, {}, env};
    auto control = harness::Control::create();
    harness::Spawned sp =
        harness::spawn(cmd, harness::SpawnOptions{false, folder.string(), true}, control, registry);
    if (sp.kind != harness::StartKind::Started) return std::nullopt;
    const pid_t pid = sp.child.pid;
    if (sp.child.out < 0) {
        harness::kill_all(*control);
        harness::finish(pid, *control);
        return std::nullopt;
    }

    // Shared with the detached reader, which may outlive this call when an escaped process keeps
    // the pipe open.
    auto reader = std::make_shared<harness::Drain>();
    const platform::PipeWatch watch(sp.child.out);
    try {
        std::thread(harness::drain_pipe, sp.child.out, reader).detach();
    } catch (...) {
        ::close(sp.child.out);
        // Without a reader the child could block on a full pipe, so it is stopped rather than
        // awaited.
        harness::kill_all(*control);
        harness::finish(pid, *control);
        return std::nullopt;
    }

    // Counted from before the spawn, so a slow start uses up part of the limit.
    const auto deadline = start + std::chrono::seconds(limit_seconds);
    for (;;) {
        const int ended = platform::ended_unreaped(pid, false);
        if (ended == 1 || (ended < 0 && errno != EINTR)) {
            const auto status = harness::finish(pid, *control);
            // A child ended by application exit gives no answer either.
            if (!status || control->closed()) return std::nullopt;
            // What is left of the group has ended, so the pipe closes unless
            // a process escaped the group; the reader is not waited for then.
            harness::wait_drained({{reader.get(), &watch}});
            Captured out;
            {
                std::lock_guard lock(reader->m);
                if (platform::valid_utf8(reader->bytes)) out.text = reader->bytes;
            }
            out.success = *status == 0;
            return out;
        }
        // Tested after the child's end, so a child that ended during the last sleep still counts,
        // even past the deadline.
        if (Clock::now() > deadline || control->closed()) {
            harness::kill_all(*control);
            harness::finish(pid, *control);
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace agents
