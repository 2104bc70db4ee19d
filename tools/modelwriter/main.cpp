// ossler-modelwriter: writes a model file of a registered family profile.
//
//   ossler-modelwriter --list
//   ossler-modelwriter --profile NAME --out PATH [--seed N] [--real-size]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modelwriter.h"

// Returns 0 on success, 2 for bad arguments or an unknown profile, and 1 when writing fails. A
// repeated option overrides the earlier one.
int main(int argc, char ** argv) {
    std::string profile, out;
    modelwriter::ProfileOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--list") {
            for (const auto & n : modelwriter::profile_names()) {
                // The lookup cannot give null here, since the names come from the same registry
                // and nothing erases entries from it.
                std::printf("%s\t%s\n", n.c_str(), modelwriter::find_profile(n)->description.c_str());
            }
            return 0;
        }
        // An option that needs a value matches only if another argument follows, so a trailing
        // --out falls through to the usage message and exit code 2.
        if (a == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--seed" && i + 1 < argc) {
            // strtoull yields 0 for text that does not begin with a number, so such a seed acts as
            // 0.
            options.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--real-size") {
            options.real_size = true;
        } else {
            std::fprintf(stderr, "usage: ossler-modelwriter --list | --profile NAME --out PATH [--seed N] [--real-size]\n");
            return 2;
        }
    }
    if (profile.empty() || out.empty()) {
        std::fprintf(stderr, "usage: ossler-modelwriter --list | --profile NAME --out PATH [--seed N] [--real-size]\n");
        return 2;
    }
    if (!modelwriter::find_profile(profile)) {
        std::fprintf(stderr, "ossler-modelwriter: unknown profile %s (see --list)\n", profile.c_str());
        return 2;
    }
    if (!modelwriter::write_profile(profile, out, options)) {
        std::fprintf(stderr, "ossler-modelwriter: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
