#pragma once

// Bytes this process has read through read() and its kin so far (rchar of /proc/self/io), or -1
// where the system does not count them.
long long BytesRead();
