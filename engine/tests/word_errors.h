// The word error rate of a transcript against what was said, as the speech
// tests measure it: words are runs of letters and digits, compared in lower
// case; punctuation is dropped and white space separates words.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace speech_test {

inline std::vector<std::string> normalized_words(const std::string & text) {
    std::string clean;
    for (unsigned char c : text) {
        if (std::isalnum(c)) clean.push_back(static_cast<char>(std::tolower(c)));
        if (std::isspace(c)) clean.push_back(' ');
    }
    std::istringstream in(clean);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Words changed, missing or added over the words said; an empty reference
// gives 0 against an empty hypothesis and 1 against any other.
inline double word_error_rate(const std::string & reference, const std::string & hypothesis) {
    const auto r = normalized_words(reference);
    const auto h = normalized_words(hypothesis);
    std::vector<std::size_t> prev(h.size() + 1), cur(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= r.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= h.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return r.empty() ? (h.empty() ? 0.0 : 1.0) : static_cast<double>(prev[h.size()]) / static_cast<double>(r.size());
}

}  // namespace speech_test
