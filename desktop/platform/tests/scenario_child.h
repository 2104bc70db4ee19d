// Tests that run their own program again in a session of its own (a bus, a
// keyring daemon or a Secret Service the test run's session must not be
// turned into): the program sees a mode variable before any test starts,
// runs the scenario of that mode and exits with its outcome, which the test
// that started it reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace ossler_test {

// In the program run again (`variable` set), runs `scenario` with the
// variable's value and exits with its code before any test starts; in the
// test run, answers 0. For a namespace-scope constant that the tests name,
// so that it is kept.
template <class F>
int run_scenario_if_child(const char * variable, F scenario) {
    const char * mode = std::getenv(variable);
    if (!mode) return 0;
    const int code = scenario(std::string(mode));
    std::fflush(stdout);
    std::_Exit(code);
}

// What a scenario prints: one line per check.
struct Checks {
    bool ok = true;
    void operator()(bool cond, const std::string & what) {
        std::printf("%s %s\n", cond ? "ok  " : "FAIL", what.c_str());
        ok = ok && cond;
    }
};

// This program's own file, to run it again.
inline std::string self_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The scenario's run ended by itself with exit code 0; else why not, with
// what it printed.
inline ::testing::AssertionResult scenario_passed(const platform::Result<platform::Finished> & ran) {
    if (!ran) return ::testing::AssertionFailure() << ran.error();
    if (!ran->exited || ran->code != 0) return ::testing::AssertionFailure() << ran->out << ran->err;
    return ::testing::AssertionSuccess();
}

}  // namespace ossler_test
