/*
 * Advances a stream one byte at a time past leading zero bytes, stopping at a nonzero byte or the
 * stream's end.
 */
#include "network/gidutils.h"

uint32_t SkipZeroBytes(GStream& stream) {
    uint32_t skipped = 0;
    while (stream.Position() < stream.Size() && stream.Data()[stream.Position()] == 0) {
        stream.Seek(stream.Position() + 1);
        ++skipped;
    }
    return skipped;
}
