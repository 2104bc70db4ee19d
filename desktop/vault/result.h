// Vault operations report through the program's one result type: a value or
// the message the user sees (already in the active locale, or a fixed English
// sentence for developer-facing refusals). Status is ok or one message.
#pragma once

#include "platform/result.h"

namespace vault {

using platform::Failure;
using platform::Result;
using platform::Status;
using platform::fail;

}  // namespace vault
