// sagebox: asks the on-device language model for a text or a summary.
#include <cstdio>

int main() {
    std::fprintf(stderr, "usage: sagebox --check | --respond\n");
    return 2;
}
