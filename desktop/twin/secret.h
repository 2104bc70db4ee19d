// The browser view's secrets: 32 bytes from the system's random source as
// 64 lower-case hexadecimal characters. They live only in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.h"

namespace twin {

// Fails with "OS CSPRNG unavailable" when the random source fails.
platform::Result<std::string> secret();

namespace testing {
// Replaces the random source (nullptr: the system's getentropy again).
void set_entropy(std::function<bool(void * buffer, std::size_t size)> source);
}  // namespace testing

}  // namespace twin
