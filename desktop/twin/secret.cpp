/*
 * Draws 32 bytes and writes each as two digits, high half first, so 0x4f becomes "4f".
 */
#include "twin/secret.h"

#include <unistd.h>

#include <mutex>

namespace twin {

namespace {

std::mutex g_mu;
std::function<bool(void *, std::size_t)> g_source;

}  // namespace

platform::Result<std::string> secret() {
    unsigned char bytes[32];
    bool ok;
    {
        std::lock_guard lock(g_mu);
        // The lock is held while the source runs, so a replacement must not call secret or
        // set_entropy itself: the mutex is not recursive.
        ok = g_source ? g_source(bytes, sizeof bytes) : ::getentropy(bytes, sizeof bytes) == 0;
    }
    if (!ok) return platform::fail("OS CSPRNG unavailable");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

namespace testing {
void set_entropy(std::function<bool(void *, std::size_t)> source) {
    std::lock_guard lock(g_mu);
    g_source = std::move(source);
}
}  // namespace testing

}  // namespace twin
