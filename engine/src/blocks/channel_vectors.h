// The channel loops of the CPU kernels live with the products, which share
// them with the convolution and attention kernels here.
#pragma once

#include "products/channel_vectors.h"
