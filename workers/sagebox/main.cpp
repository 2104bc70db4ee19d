// sagebox: asks the on-device language model for a text or a summary.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol.h"

int main(int argc, char ** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string input;
    if (!args.empty() && args.front() == "--respond")
        input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    const sagebox::Run r = sagebox::run(args, input, sagebox::system_model());
    std::fputs(r.err.c_str(), stderr);
    std::fwrite(r.out.data(), 1, r.out.size(), stdout);
    std::fflush(stdout);
    return r.code;
}
