// What the agent endpoint's fuzz targets share: the endpoint's folders in a
// scratch folder of this run, and the test that leaves out the calls of the
// tools that read files or run programs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mcp/exchange.h"
#include "mcp/rpc.h"

namespace mcp_fuzz {

// The folders of the endpoint, in a scratch folder removed when the run ends.
inline const mcp::Folders & folders() {
    namespace fs = std::filesystem;
    static const mcp::Folders f = [] {
        fs::path d = fs::temp_directory_path() / ("ossler-fuzz-mcp-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        // Removed when the run ends (the path outlives the handler: it is
        // made before the handler is registered).
        static const fs::path made = d;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return mcp::Folders{d};
    }();
    return f;
}

// Whether any text in the value names a tool that reads files or runs programs.
inline bool names_outside_work(const mcp::RpcJson & v) {
    if (v.is_string()) {
        const auto & s = v.get_ref<const std::string &>();
        return s.find("transcribe_file") != std::string::npos || s.find("summarize") != std::string::npos;
    }
    if (v.is_object())
        for (const auto & [key, value] : v.items())
            if (names_outside_work(value)) return true;
    if (v.is_array())
        for (const auto & value : v)
            if (names_outside_work(value)) return true;
    return false;
}

}  // namespace mcp_fuzz
