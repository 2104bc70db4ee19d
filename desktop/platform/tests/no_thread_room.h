// For death tests of a process that can start no thread any more: its
// address space is limited to what it maps now and a little more, so a new
// thread's stack no longer fits while what is mapped already stays usable.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace ossler_test {

// Limits this process's address space to what it maps now plus 2 MiB. 0 when
// the limit is set; 3 when the mapped size cannot be read, 4 when the limit
// cannot be set (the exit codes of the death tests that call it).
inline int leave_no_room_for_a_thread() {
    long pages = 0;
    std::FILE * statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) return 3;
    std::fclose(statm);
    const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2u << 20);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    return 0;
}

}  // namespace ossler_test
