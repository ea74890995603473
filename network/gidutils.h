#pragma once

#include <cstdint>

#include "foundation/gmemorystream.h"

// Moves the stream's position past the zero bytes that start at it; returns how many it passed.
uint32_t SkipZeroBytes(GStream& stream);
