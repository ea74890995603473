// One TFTP read or write with the program's own client, for bench/tftp:
//   tftp_transfer get|put HOST PORT BLKSIZE REMOTE LOCAL
//   tftp_transfer get-memory HOST PORT BLKSIZE REMOTE LOCAL RESERVE
// The streams are prepared as the program's callers prepare them: reads go into an externally
// allocated stream whose allocate function doubles the count (the main window's), writes come
// from a memory stream reserved for the whole file (the hardware upload's way). get-memory reads
// into a GMemoryStream reserved for RESERVE bytes beforehand, none when 0 (the image fetch's way).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/memory_stream.h"
#include "network/tftp_client.h"

namespace {

void AllocateDoubled(uint8_t** buffer, uint32_t* count) {
    const uint64_t doubled = uint64_t{*count} * 2;
    *count = doubled > 0xFFFFFFFFu ? *count : static_cast<uint32_t>(doubled);
    *buffer = new uint8_t[*count];
}

void FreeArray(uint8_t* buffer) { delete[] buffer; }

bool Save(GStream& stream, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    const bool written = file != nullptr && std::fwrite(stream.Data(), 1, stream.Size(), file) == stream.Size();
    if (file != nullptr)
        std::fclose(file);
    if (!written)
        std::fprintf(stderr, "cannot write %s\n", path);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const bool memory = argc == 8 && std::strcmp(argv[1], "get-memory") == 0;
    if (!memory && (argc != 7 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "put") != 0))) {
        std::fprintf(stderr, "usage: %s get|put HOST PORT BLKSIZE REMOTE LOCAL\n", argv[0]);
        std::fprintf(stderr, "       %s get-memory HOST PORT BLKSIZE REMOTE LOCAL RESERVE\n", argv[0]);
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
        } else if (memory) {
            GMemoryStream stream;
            stream.Reserve(static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10)));
            client.Get(argv[5], stream);
            if (!Save(stream, argv[6]))
                return 1;
        } else {
            GExternalAllocateStream stream;
            client.Get(argv[5], stream);
            if (!Save(stream, argv[6]))
                return 1;
        }
    } catch (const GException& e) {
        std::fprintf(stderr, "%s failed: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
