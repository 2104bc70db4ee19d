// ossler-desktop: the desktop meeting assistant.
#include <cstdio>
#include <cstring>

#include "transcribe.h"

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: ossler-desktop [--engine-check]\n");
            return 0;
        }
    }
    std::printf("Ossler %s started (speech engine %s)\n", OSSLER_VERSION, transcribe_version());
    return 0;
}
