// ossler-desktop: the desktop meeting assistant.
#include <unistd.h>

#include <cstdio>

#include "root/startup.h"
#include "root/run.h"

int main(int argc, char ** argv) {
    if (launch::wants_engine_check(argc, argv)) {
        launch::print_engine_check();
        return 0;
    }
    shell::RunOptions options;
    options.argc = argc;
    options.argv = argv;
    const int code = shell::run(options);
    // Background threads (the async runtime, the icon ticker, readers of
    // child processes) may still run; the exit hooks have stopped their
    // work, so the process ends here without tearing down shared state
    // under them.
    std::fflush(nullptr);
    ::_exit(code);
}
