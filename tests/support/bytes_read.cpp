/*
 * Returns the rchar count from /proc/self/io, or -1 when no such pair parses.
 */
#include "tests/support/bytes_read.h"

#include <fstream>
#include <string>

long long BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return -1;
}
