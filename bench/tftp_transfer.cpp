// One TFTP read or write with the program's own client, for bench/tftp:
//   tftp_transfer get|put HOST PORT BLKSIZE REMOTE LOCAL
// The streams are prepared as the program's callers prepare them: reads go into an externally
// allocated stream whose allocate function doubles the count (the main window's), writes come
// from a memory stream reserved for the whole file (the hardware upload's way), since a memory
// stream grows in steps of 8192 bytes.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/gmemorystream.h"
#include "network/gidtftpclient.h"

namespace {

void AllocateDoubled(uint8_t** buffer, uint32_t* count) {
    const uint64_t doubled = uint64_t{*count} * 2;
    *count = doubled > 0xFFFFFFFFu ? *count : static_cast<uint32_t>(doubled);
    *buffer = new uint8_t[*count];
}

void FreeArray(uint8_t* buffer) { delete[] buffer; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "put") != 0)) {
        std::fprintf(stderr, "usage: %s get|put HOST PORT BLKSIZE REMOTE LOCAL\n", argv[0]);
        return 2;
    }
    const bool put = std::strcmp(argv[1], "put") == 0;
    SetExternalAllocateFunc(AllocateDoubled);
    SetExternalFreeFunc(FreeArray);
    try {
        GIdTFTPClient client;
        client.SetHost(argv[2]);
        client.SetPort(static_cast<uint16_t>(std::atoi(argv[3])));
        client.SetBlockSize(static_cast<uint32_t>(std::atoi(argv[4])));
        client.SetReceiveTimeout(1000);
        if (put) {
            GMemoryStream stream;
            struct stat info;
            if (stat(argv[6], &info) == 0)
                stream.Reserve(static_cast<uint32_t>(info.st_size));
            LoadStreamFromFile(stream, argv[6]);
            stream.Seek(0);
            client.Put(stream, argv[5]);
        } else {
            GExternalAllocateStream stream;
            client.Get(argv[5], stream);
            std::FILE* file = std::fopen(argv[6], "wb");
            const bool written = file != nullptr && std::fwrite(stream.Data(), 1, stream.Size(), file) == stream.Size();
            if (file != nullptr)
                std::fclose(file);
            if (!written) {
                std::fprintf(stderr, "cannot write %s\n", argv[6]);
                return 1;
            }
        }
    } catch (const GException& e) {
        std::fprintf(stderr, "%s failed: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
