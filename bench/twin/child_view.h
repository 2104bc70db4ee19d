// The browser view in a child process, as it would serve a browser from
// another process: the child reports "<port> <cookie secret>" on one pipe
// and runs until the other pipe closes.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "twin/view.h"

namespace twin_bench {

// A private home, data folder and (empty) vault in a new temporary folder
// "<name>-XXXXXX", set in the environment that the view's child inherits;
// nullopt when the folder cannot be made.
inline std::optional<std::filesystem::path> private_home(const std::string & name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    const std::filesystem::path root(tmpl);
    std::filesystem::create_directories(root / "vault");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data-home").c_str(), 1);
    ::setenv("TAVELLE_OSSLER_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("TAVELLE_OSSLER_VAULT_DIR", (root / "vault").c_str(), 1);
    return root;
}

struct ChildView {
    pid_t pid = -1;
    int hold = -1;       // the write end of the pipe that keeps the child running
    std::string base;    // "http://127.0.0.1:<port>"
    std::string cookie;  // the cookie of the view's session

    // Closes the hold pipe and reaps the child.
    void stop() const {
        ::close(hold);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// Starts the view in a child; nullopt when a pipe or the fork failed or the
// child reported no port. `say_why`: the child prints why its view did not
// start.
inline std::optional<ChildView> start_child_view(bool say_why) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        twin::View::Options o;
        o.services.routes = &commands::main_dispatcher().routes();
        auto view = twin::View::open(std::move(o));
        if (!view) {
            if (say_why) std::fprintf(stderr, "the view did not start: %s\n", view.error().c_str());
            ::_exit(2);
        }
        const std::string line = std::to_string((*view)->port()) + " " + (*view)->twin()->cookie_secret() + "\n";
        (void)!::write(report[1], line.data(), line.size());
        char b;
        while (::read(hold[0], &b, 1) > 0) {
        }
        (*view)->stop();
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    std::string line;
    char b;
    while (::read(report[0], &b, 1) == 1 && b != '\n') line += b;
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    return ChildView{.pid = child,
                     .hold = hold[1],
                     .base = "http://127.0.0.1:" + line.substr(0, blank),
                     .cookie = "tavelle_twin=" + line.substr(blank + 1)};
}

}  // namespace twin_bench
