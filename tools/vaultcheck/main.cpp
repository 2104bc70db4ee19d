// vaultcheck <vault-dir> <id>: checks one session of a vault folder against
// the stored formats (note, sidecar, refine record, recordings).
#include <cstdio>
#include <cstring>

#include "format_checker.h"

int main(int argc, char ** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: vaultcheck <vault-dir> <id>\n");
        return 2;
    }
    const auto report = vaultcheck::check_session(argv[1], argv[2]);
    if (report.ok()) {
        std::printf("%s: ok\n", argv[2]);
        return 0;
    }
    for (const auto & p : report.problems) std::printf("%s: %s\n", argv[2], p.c_str());
    return 1;
}
