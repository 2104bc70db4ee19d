// Looking up a model's tensors one after another, the first failure stopping
// the rest (loader/tensor_lookup.h), under the kit's name.
#pragma once

#include "loader/tensor_lookup.h"

namespace transcribe::kit {

using weights::TensorLookup;

}  // namespace transcribe::kit
