// The table of tricky addresses (tricky.json beside this file) for C++
// tests, with the two ports filled in: {sp} the meeting service's on
// 127.0.0.1, {xp} the stand-in's on 127.0.0.2. The interface's tests read the
// same file.
#pragma once

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ossler_test {

struct TrickyAddress {
    std::string address;
    std::optional<std::string> href;  // the one reading; nothing: refused
    std::string why;
};

inline std::vector<TrickyAddress> tricky_addresses(const std::string & sp = "4500", const std::string & xp = "47001") {
    const std::string path = std::string(OSSLER_SOURCE_DIR) + "/tests/addresses/tricky.json";
    std::ifstream in(path);
    const auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (doc.is_discarded() || !doc.contains("cases")) throw std::runtime_error("cannot read " + path);
    const auto fill = [&](std::string s) {
        for (const auto & [key, value] : {std::pair<std::string, std::string>{"{sp}", sp}, {"{xp}", xp}})
            for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) s.replace(at, key.size(), value);
        return s;
    };
    std::vector<TrickyAddress> out;
    for (const auto & c : doc["cases"]) {
        TrickyAddress t{fill(c["address"].get<std::string>()), std::nullopt, c["why"].get<std::string>()};
        if (c["href"].is_string()) t.href = fill(c["href"].get<std::string>());
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace ossler_test
