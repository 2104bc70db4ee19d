// The interface's files, answered from the program's embedded table. A path
// that names no file gets the interface page, so that the single-page
// interface's own paths load it.
#pragma once

#include <string_view>

#include "platform/result.h"
#include "twin/http/server.h"

namespace twin {

// Answers a GET that no route took: 400 for a "." or ".." piece, else the
// file (or index.html) with its type; index.html is never cached, every
// other file is cached for a year as immutable.
platform::Status static_file(http::Exchange & ex, std::string_view path);

}  // namespace twin
