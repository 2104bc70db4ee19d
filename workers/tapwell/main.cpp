// tapwell: writes the computer's sound output as 16 kHz mono 16-bit samples.
#include <cstdio>

int main() {
    std::fprintf(stderr, "tapwell: system audio capture\n");
    return 0;
}
