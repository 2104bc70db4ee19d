// ossler-desktop: the desktop meeting assistant.
#include <cstdio>

#include "launch/startup.h"

int main(int argc, char ** argv) {
    if (launch::wants_engine_check(argc, argv)) {
        launch::print_engine_check();
        return 0;
    }
    if (const int code = launch::check_or_explain(); code != 0) return code;
    std::fputs("[shell] this build has no window yet; the launch settings are valid\n", stderr);
    return 0;
}
