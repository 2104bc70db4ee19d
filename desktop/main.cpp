// ossler-desktop: the desktop meeting assistant.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "assets/context.h"
#include "commands/dispatcher.h"
#include "launch/startup.h"
#include "twin/twin.h"

int main(int argc, char ** argv) {
    if (launch::wants_engine_check(argc, argv)) {
        launch::print_engine_check();
        return 0;
    }
    if (const int code = launch::check_or_explain(); code != 0) return code;
    // The application context (configuration, permissions, embedded interface) on its own 8 MiB thread.
    const auto context = assets::build_context_on_thread();
    if (const auto * failed = std::get_if<std::string>(&context)) {
        std::fprintf(stderr, "%s\n", failed->c_str());
        return 101;
    }
    // Test seam: open the browser view's one-time link once after setup, so
    // that end-to-end tests can drive the program from a browser.
    const char * seam = std::getenv("OSSLER_TEST_OPEN_IN_BROWSER");
    if (seam && std::string(seam) == "1") {
        commands::main_dispatcher().invoke("open_in_browser", {}, nullptr, [](commands::Answer a) {
            if (!a.ok) std::fprintf(stderr, "[shell] open_in_browser failed: %s\n", a.json.c_str());
        });
        // No window yet: the program stays up for the browser view until a
        // signal ends it.
        for (;;) ::pause();
    }
    std::fputs("[shell] this build has no window yet; the launch settings are valid\n", stderr);
    return 0;
}
