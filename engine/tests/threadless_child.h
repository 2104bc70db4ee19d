// Runs some of a test's work in a child of fork() where no thread can start (as
// under a limit on the tasks of a user or a container), for the tests of
// what the engine does when its threads are refused.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace engine_test {

// Forks; the child makes every thread start fail, runs `child` and exits with
// what it returns. `code` is the child's exit code: 3 or 4 where the threads
// could not be made to fail (4: the system grants a stack of any size, for
// the caller to skip on), else what `child` returned. Call it inside
// ASSERT_NO_FATAL_FAILURE: a child that did not exit fails the test.
template <typename Child>
void exit_code_without_threads(Child && child, int & code) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (const int e = make_every_thread_start_fail()) ::_exit(e);
        ::_exit(child());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    code = WEXITSTATUS(status);
}

}  // namespace engine_test
