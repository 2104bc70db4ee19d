// ossler-desktop: the desktop meeting assistant.
#include <cstdio>
#include <string>
#include <variant>

#include "assets/context.h"
#include "launch/startup.h"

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
    std::fputs("[shell] this build has no window yet; the launch settings are valid\n", stderr);
    return 0;
}
