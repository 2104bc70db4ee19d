#include "root/startup.h"

#include <cstdio>
#include <cstring>

#include "i18n/i18n.h"
#include "launch/launch.h"
#include "platform/ownership.h"
#include "platform/text.h"
#include "settings/settings.h"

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

void supply_modules() { i18n::set_stored_locale(settings::stored_locale); }

void print_engine_check() {
    supply_modules();
    const std::string text = engine_check_text(engine::resolve());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int check_or_explain() {
    // The web view of this system keeps a run's web storage apart on every
    // version, so the data-folder variable needs no version gate here.
    auto s = check(process_env(), nullptr);
    // The data folder's files name programs to run (agents.json, llm.json),
    // the services the account token goes to and the folders the Ossler
    // reads: whoever may write them can run programs as this user.
    if (s) {
        const std::filesystem::path data = settings::data_dir();
        if (const auto why = platform::others_may_change(data)) {
            const std::string dir = platform::lossy_utf8(data.string());
            s = platform::fail("Other users of this computer could change its data folder " + dir + ": " + *why +
                               ". Make the folder yours alone (for example with chmod 700), or name another one in " +
                               kDataDirVar + ".");
        }
    }
    if (!s) {
        const std::string line = "Tavelle Ossler did not start. " + s.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }
    return 0;
}

}  // namespace launch
