#pragma once
// The level graphs' arrays are filled by the pool right after they are
// sized: zero-filling them first would touch every page on one thread, and
// room reserved beyond what is written would be touched for nothing.
#include "encoder/buffer.hpp"

namespace dolvi::leiden {

using encoder::Buffer;

}  // namespace dolvi::leiden
