// A stand-in sagebox for the on-device engine: --check prints the file
// "check"; each --respond keeps its request as "request.N" and prints
// "reply.N", or "reply" when there is none for that turn.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../platform/tests/temp_dir.h"
#include "refine/helper.h"

namespace ossler_test {

// Script and test meet through files in one temporary folder: the test writes the answers, the
// script writes the requests and a running count.
class FakeSagebox {
public:
    FakeSagebox() {
        const std::string d = dir_.path().string();
        // The stream is a temporary, so the file is closed at the end of this statement, before it
        // is made executable. The script holds the folder path in single quotes, so the path must
        // contain none.
        std::ofstream(dir_ / "sagebox") << "#!/bin/sh\nd='" << d
                                        << "'\n"
                                           "if [ \"$1\" = \"--check\" ]; then cat \"$d/check\"; exit 0; fi\n"
                                           "n=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
                                           "cat > \"$d/request.$n\"\n"
                                           "echo $((n + 1)) > \"$d/count\"\n"
                                           "if [ -f \"$d/reply.$n\" ]; then cat \"$d/reply.$n\"; else cat \"$d/reply\"; fi\n";
        ::chmod((dir_ / "sagebox").c_str(), 0755);
        check(R"({"available": true, "contextSize": 4096})");
        reply(R"({"text": "{\"summary\": \"S\"}"})");
        // This setting outlives the object, so the destructor takes it back while the folder
        // member still exists.
        refine::testing::set_helper_folder(dir_.path());
    }
    ~FakeSagebox() { refine::testing::set_helper_folder(std::nullopt); }

    void check(const std::string & line) { std::ofstream(dir_ / "check") << line << "\n"; }
    void reply(const std::string & line) { std::ofstream(dir_ / "reply") << line << "\n"; }
    // Turns count from 0: reply_at(1, ...) answers the second --respond.
    void reply_at(int n, const std::string & line) { std::ofstream(dir_ / ("reply." + std::to_string(n))) << line << "\n"; }
    void remove() { std::filesystem::remove(dir_ / "sagebox"); }

    // Counts from request.0 up to the first missing number. A --check exits before a request is
    // written, so it does not count.
    int requests() const {
        int n = 0;
        while (std::filesystem::exists(dir_ / ("request." + std::to_string(n)))) ++n;
        return n;
    }
    nlohmann::json request(int n) const {
        std::ifstream in(dir_ / ("request." + std::to_string(n)));
        return nlohmann::json::parse(in);
    }

private:
    TempDir dir_;
};

}  // namespace ossler_test
