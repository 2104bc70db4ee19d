// The element types the loaders accept for a weight, by the weight's role
// (loader/tensor_types.h), under the kit's names.
#pragma once

#include "loader/tensor_types.h"

namespace transcribe::kit {

using weights::f32_types;
using weights::kernel_types;
using weights::matrix_types;

}  // namespace transcribe::kit
