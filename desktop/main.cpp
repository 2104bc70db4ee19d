// ossler-desktop: the desktop meeting assistant.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "refine/temp_folder.h"
#include "root/run.h"
#include "root/startup.h"
#include "shell/hooks.h"
#include "updates/install.h"

int main(int argc, char ** argv) {
    if (launch::wants_engine_check(argc, argv)) {
        launch::print_engine_check();
        return 0;
    }
    // An update install that a crash or a kill stopped half-way is finished
    // or undone before the program's other files are used.
    updates::finish_interrupted_install(updates::program_dir());
    // Copies of meeting audio that jobs of a killed run left behind go once
    // the program has started, beside the window.
    shell::on_setup(shell::SetupStep::Leftovers, "refine::sweep_temp_folders",
                    [] { std::thread(refine::sweep_temp_folders).detach(); });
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
