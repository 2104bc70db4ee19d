// How the threads of one CPU graph node share its work: the custom products
// own it (products/node_share.h), and the blocks and families use it too.
#pragma once

#include "products/node_share.h"
