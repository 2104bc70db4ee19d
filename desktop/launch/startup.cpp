#include "launch/startup.h"

#include <cstdio>
#include <cstring>

#include "launch/launch.h"

namespace launch {

bool wants_engine_check(int argc, const char * const * argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--engine-check") == 0) return true;
    return false;
}

std::string engine_check_text(const std::optional<engine::Engine> & found) {
    if (!found) return "engine NOT found (no model on any candidate path)\n";
    return "engine ready\n  flavor: " + found->flavor + " (in-process)\n  cli:    " +
           (found->cli ? found->cli->string() : std::string("none (in-process only)")) + "\n  model:  " +
           found->model.string() + "\n";
}

void print_engine_check() {
    const std::string text = engine_check_text(engine::resolve());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int check_or_explain() {
    // The web view of this system keeps a run's web storage apart on every
    // version, so the data-folder variable needs no version gate here.
    if (auto s = check(process_env(), nullptr); !s) {
        const std::string line = "Tavelle Ossler did not start. " + s.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }
    return 0;
}

}  // namespace launch
