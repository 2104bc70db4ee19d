#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace platform {

namespace {

enum class Loop { None, Running, Ended };

std::atomic<Loop> g_loop{Loop::None};
std::atomic<std::thread::id> g_main_id{};

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto * p = static_cast<Posted *>(data);
    try {
        p->fn();
    } catch (...) {
        // Work posted to the main thread must not end the event loop.
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted *>(data); }

}  // namespace

void attach_main_loop() {
    g_main_id.store(std::this_thread::get_id());
    g_loop.store(Loop::Running);
}

void detach_main_loop() { g_loop.store(Loop::Ended); }

bool on_main_thread() {
    return g_loop.load() == Loop::None || g_main_id.load() == std::this_thread::get_id();
}

bool post_main(std::function<void()> fn) {
    switch (g_loop.load()) {
        case Loop::None: {
            Posted now{std::move(fn)};
            run_posted(&now);
            return true;
        }
        case Loop::Ended: return false;
        case Loop::Running: break;
    }
    if (g_main_id.load() == std::this_thread::get_id()) {
        Posted now{std::move(fn)};
        run_posted(&now);
        return true;
    }
    // Always through a source that the main thread dispatches: invoking on
    // the default context would run the work on this thread whenever the
    // main thread does not hold the context at that moment (before its loop
    // starts, after it returns), and GTK is not to be touched from here.
    // Sources of one priority run in the order they were attached.
    GSource * source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Posted{std::move(fn)}, free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

bool run_main(const std::function<void()> & fn) {
    const Loop state = g_loop.load();
    if (state == Loop::Ended) return false;
    if (on_main_thread()) {
        fn();
        return true;
    }
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool started = false, done = false, abandoned = false;
    };
    auto wait = std::make_shared<Wait>();
    // `fn` lives on this caller's stack: the task runs it only while the
    // caller still waits, and the caller gives up only before it started.
    auto task = [wait, &fn] {
        {
            std::lock_guard lock(wait->m);
            if (wait->abandoned) return;
            wait->started = true;
        }
        try {
            fn();
        } catch (...) {
            // Caught so that the waiting caller is woken and the event loop
            // goes on; said, since the caller only learns that it ran.
            std::fputs("[main thread] work a caller waited for ended with an exception\n", stderr);
        }
        std::lock_guard lock(wait->m);
        wait->done = true;
        wait->cv.notify_all();
    };
    if (!post_main(task)) return false;
    std::unique_lock lock(wait->m);
    while (!wait->done) {
        wait->cv.wait_for(lock, std::chrono::milliseconds(50));
        if (!wait->done && !wait->started && g_loop.load() == Loop::Ended) {
            wait->abandoned = true;
            return false;
        }
    }
    return true;
}

}  // namespace platform
