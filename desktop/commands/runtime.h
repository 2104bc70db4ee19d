// The async runtime of the commands: one task per call. Short tasks run on a
// fixed pool of workers; work that may block for long (a decode, a summary,
// a dialog, an agent run) runs on a second pool that grows with demand, so
// it never holds up the workers that answer the other commands.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace commands {

class Runtime {
public:
    // core_threads 0 means one per processor this process may use, at least 2.
    explicit Runtime(std::size_t core_threads = 0, std::size_t blocking_max = 512);
    ~Runtime();  // runs what is queued, then joins every worker

    Runtime(const Runtime &) = delete;
    Runtime & operator=(const Runtime &) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);

    // The process-wide runtime (never torn down, so that exit does not wait
    // for a running summary).
    static Runtime & shared();

private:
    class Pool;
    std::unique_ptr<Pool> core_, blocking_;
};

}  // namespace commands
