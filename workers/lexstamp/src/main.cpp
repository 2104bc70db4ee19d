// lexstamp: prints a transcript with word start and end times.
#include <cstdio>

int main() {
    std::fprintf(stderr, "usage: lexstamp --model <gguf> --audio <wav> [--lang <code>] [--mode <mode>]\n");
    return 2;
}
