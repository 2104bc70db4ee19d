// The main thread: every change of the window and of the status item runs
// there. Other threads post work to it, and wait only where they need an
// answer.
//
// Until the shell attaches its event loop (and in programs and tests that
// run none), posted work runs at once on the calling thread. After the loop
// has ended, posts fail and waiting callers get no answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace platform {

// Called by the shell on the main thread when its event loop starts / ends.
void attach_main_loop();
void detach_main_loop();

bool on_main_thread();

// Runs `fn` on the main thread without waiting. False when it cannot be
// posted (the loop has ended).
bool post_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for it (at once when already on
// the main thread). False when the main thread could not be asked.
bool run_main(const std::function<void()> & fn);

// run_main with an answer; none when the main thread could not be asked.
template <class T>
std::optional<T> call_main(const std::function<T()> & fn) {
    std::optional<T> out;
    if (!run_main([&] { out = fn(); })) return std::nullopt;
    return out;
}

}  // namespace platform
