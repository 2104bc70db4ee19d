// Runs some of a test's work in a child of fork() where no thread can start (as
// under a limit on the tasks of a user or a container), for the tests of
// what the engine does when its threads are refused.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace engine_test {

// Forks; the child runs `before` while threads still start (a nonzero return
// is the child's exit code), then makes every thread start fail, as when
// other programs take the tasks meanwhile, runs `child` and exits with what
// it returns. `code` is the child's exit code: 3 or 4 where the threads
// could not be made to fail (4: the system grants a stack of any size, for
// the caller to skip on), else what `before` or `child` returned. Call it
// inside ASSERT_NO_FATAL_FAILURE: a child that did not exit fails the test.
template <typename Before, typename Child>
void exit_code_when_threads_stop(Before && before, Child && child, int & code) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (const int e = before()) ::_exit(e);
        if (const int e = make_every_thread_start_fail()) ::_exit(e);
        ::_exit(child());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    code = WEXITSTATUS(status);
}

// The same where no thread starts from the child's first step on.
template <typename Child>
void exit_code_without_threads(Child && child, int & code) {
    exit_code_when_threads_stop([] { return 0; }, child, code);
}

}  // namespace engine_test
