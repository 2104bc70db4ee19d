// Runs of the built program for the tests that need all of it: started with
// the test's environment and its standard error in a file, ended by SIGTERM
// and reaped; a fake opener that keeps the browser view's link it is handed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/atomic_file.h"

extern char ** environ;

namespace ossler_test {

// Starts `program` without arguments in this process's environment, its
// standard error written to `err_file`: posix_spawn's answer (0 when it
// started, with `pid` set).
inline int start_program(const std::string & program, const std::string & err_file, pid_t & pid) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char * argv[] = {const_cast<char *>(program.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return spawned;
}

// Asks a started program to end (SIGTERM) and reaps it: its wait status.
inline int end_program(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// An xdg-open in `bin` (put first on PATH for the program) that appends each
// link it is handed to `opened`, where a real one would open a browser.
inline bool write_fake_opener(const std::filesystem::path & bin, const std::filesystem::path & opened) {
    std::filesystem::create_directories(bin);
    return bool(platform::write_file_atomic(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n", 0755));
}

// What the fake opener was handed, once it was handed anything; "" when
// nothing came within `limit` (a generous bound that only ends a hang).
inline std::string opened_link(const std::filesystem::path & opened, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string link = platform::read_file(opened).value_or("");
        if (!link.empty() || std::chrono::steady_clock::now() >= until) return link;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace ossler_test
