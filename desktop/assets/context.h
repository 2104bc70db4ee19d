// The application context the shell reads at start-up: configuration,
// permission table and embedded interface files. Built once, read-only after.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "assets/asset_table.h"
#include "assets/config.h"
#include "assets/permissions.h"

namespace assets {

struct AppContext {
    const AppConfig * config = nullptr;
    const Capability * capability = nullptr;
    std::span<const Asset> assets;
};

// Builds and checks the context: the configuration must be whole, the page
// "/index.html" present and every embedded file must unpack to its size.
// Throws std::runtime_error with the reason when the build is broken.
AppContext build_context();

// The stack size of the thread the context is built on.
inline constexpr std::size_t kContextStack = 8u << 20;

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. Answers the context, or the text of what failed (the thread could
// not start, or the context is broken); the caller ends with exit code 101.
std::variant<AppContext, std::string> build_context_on_thread();

}  // namespace assets
