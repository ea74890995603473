/*
 * Tests GMemoryStream, GExternalAllocateStream and LoadStreamFromFile. A GMemoryStream tracks
 * size, position and capacity separately, and the capacity it reports is always the need rounded
 * up to 8192. Growth by writes moves the buffer underneath geometrically through GrowthStorage, so
 * filling a stream copies its bytes only a few times. GExternalAllocateStream grows only through
 * process-wide allocate and free functions, which is why the External and Loader fixtures remove
 * them after each test. LoadStreamFromFile writes a file's bytes at the stream's position and
 * reports open or read failures as EStreamSome. When the stream cannot grow it lets std::bad_alloc
 * or EStreamNoMemory through.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/memory_stream.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Takes the valid bytes from Data up to Size, whatever the position.
std::string Contents(GStream& stream) { return std::string(reinterpret_cast<char*>(stream.Data()), stream.Size()); }

// No buffer exists until the first write, and one byte then takes a single step of 8192.
TEST(GMemoryStream, NewStreamIsEmptyAndGrowsInSteps) {
    GMemoryStream stream;
    EXPECT_EQ(stream.Data(), nullptr);
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);
    EXPECT_EQ(stream.Capacity(), 0u);
    EXPECT_EQ(stream.Write("a", 1), 1u);
    EXPECT_EQ(stream.Capacity(), 8192u);
    EXPECT_EQ(stream.Size(), 1u);
    EXPECT_EQ(stream.Position(), 1u);
}

// Reserve rounds up to a multiple of 8192: 8193 becomes 16384, 24577 becomes 32768, and 0
// allocates nothing.
TEST(GMemoryStream, ReserveRoundsUpToTheGrowthStep) {
    struct Case {
        uint32_t reserve;
        uint32_t capacity;
    };
    for (const Case c : {Case{8192, 8192}, Case{8193, 16384}, Case{1, 8192}, Case{0, 0}, Case{24577, 32768}}) {
        GMemoryStream stream;
        stream.Reserve(c.reserve);
        EXPECT_EQ(stream.Capacity(), c.capacity) << c.reserve;
    }
    GMemoryStream stream;
    stream.Reserve(16384);
    uint8_t* data = stream.Data();
    stream.Reserve(100);  // not above the capacity: nothing happens
    EXPECT_EQ(stream.Data(), data);
    EXPECT_EQ(stream.Capacity(), 16384u);
}

// Reserve keeps the bytes already written, and 100000 rounds up to 13 steps, 106496.
TEST(GMemoryStream, GrowthKeepsTheValidBytes) {
    GMemoryStream stream;
    stream.WriteString("header");
    stream.Reserve(100000);
    EXPECT_EQ(Contents(stream), "header");
    EXPECT_EQ(stream.Capacity(), 106496u);
}

// The sized constructor sets the size to 1024 with the position at 0, and allocates one step.
TEST(GMemoryStream, SizedConstructor) {
    GMemoryStream stream(1024);
    EXPECT_EQ(stream.Size(), 1024u);
    EXPECT_EQ(stream.Capacity(), 8192u);
    EXPECT_EQ(stream.Position(), 0u);
}

// Read returns only what lies between the position and the size: from 6 in ten bytes that is 4,
// and a position past the size reads 0.
TEST(GMemoryStream, ReadStopsAtTheSize) {
    GMemoryStream stream;
    stream.WriteString("0123456789");
    stream.Seek(6);
    char out[10] = {};
    EXPECT_EQ(stream.Read(out, 10), 4u);
    EXPECT_EQ(std::string(out, 4), "6789");
    EXPECT_EQ(stream.Position(), 10u);
    stream.Seek(50);
    EXPECT_EQ(stream.Read(out, 10), 0u);
}

// Writing at 100 with size 10 extends the size to the write's end, 105, and the first ten bytes
// keep their values.
TEST(GMemoryStream, WriteBeyondTheSizeExtendsIt) {
    GMemoryStream stream;
    stream.WriteString("0123456789");
    stream.Seek(100);
    stream.Write("abcde", 5);
    EXPECT_EQ(stream.Size(), 105u);
    EXPECT_EQ(stream.Position(), 105u);
    EXPECT_EQ(std::memcmp(stream.PointerAt(100), "abcde", 5), 0);
    EXPECT_EQ(std::memcmp(stream.Data(), "0123456789", 10), 0);
}

// SetSize pulls a position beyond the new size down to it (8 to 5) and leaves a lower one (2)
// alone when the size grows. Clear resets size and position but keeps the capacity.
TEST(GMemoryStream, SetSizeClearAndWriteString) {
    GMemoryStream stream;
    EXPECT_EQ(stream.WriteString("abc"), 3u);
    EXPECT_EQ(stream.Size(), 3u);  // no NUL
    stream.WriteString("defgh");
    stream.SetSize(5);
    EXPECT_EQ(stream.Size(), 5u);
    EXPECT_EQ(stream.Position(), 5u);
    stream.Seek(2);
    stream.SetSize(7);
    EXPECT_EQ(stream.Position(), 2u);
    stream.Clear();
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);
    EXPECT_EQ(stream.Capacity(), 8192u);
}

// Count 0 copies the whole source from its start, ignoring the source position of 4, and appends
// at the target's position. A count copies from the source's position instead: from 2, "CDE"
// overwrites target bytes 1 to 3 and the size stays 8.
TEST(GMemoryStream, CopyFromWithZeroTakesTheWholeSource) {
    GMemoryStream source;
    source.WriteString("ABCDEF");
    source.Seek(4);
    GMemoryStream target;
    target.WriteString("xy");
    EXPECT_EQ(target.CopyFrom(source, 0), 6u);
    EXPECT_EQ(Contents(target), "xyABCDEF");
    EXPECT_EQ(target.Position(), 8u);

    source.Seek(2);
    target.Seek(1);
    EXPECT_EQ(target.CopyFrom(source, 3), 3u);
    EXPECT_EQ(Contents(target), "xCDECDEF");
    EXPECT_EQ(target.Position(), 4u);
}

// Attach takes the given length as the size and lowers the position from 10 to 4 so it stays
// within it.
TEST(GMemoryStream, AttachLowersSizeAndPosition) {
    GMemoryStream stream;
    stream.WriteString("0123456789");
    uint8_t* own = stream.Data();
    uint8_t* other = new uint8_t[4];
    stream.Attach(other, 4);
    EXPECT_EQ(stream.Data(), other);
    EXPECT_EQ(stream.Size(), 4u);
    EXPECT_EQ(stream.Position(), 4u);
    delete[] own;  // Attach leaves the old buffer to its owner
}

// Ends past 4 GiB are refused before anything is touched.
TEST(GMemoryStream, RequestsPast32BitsFailAndLeaveTheStream) {
    // Position 0xFFFFFFFF plus two bytes ends past 2^32, so size, capacity and position all stay
    // as they were. Reserve and CopyFrom at that position fail the same way.
    GMemoryStream stream;
    stream.WriteString("keep");
    stream.Seek(0xFFFFFFFFu);
    EXPECT_THROW(stream.Write("ab", 2), std::bad_alloc);
    EXPECT_EQ(stream.Size(), 4u);
    EXPECT_EQ(stream.Capacity(), 8192u);
    EXPECT_EQ(stream.Position(), 0xFFFFFFFFu);
    EXPECT_THROW(stream.Reserve(0xFFFFFFFFu), std::bad_alloc);  // rounds up past 32 bits
    EXPECT_EQ(Contents(stream), "keep");
    GMemoryStream source;
    source.WriteString("xyz");
    source.Seek(0);
    EXPECT_THROW(stream.CopyFrom(source, 3), std::bad_alloc);
    EXPECT_EQ(Contents(stream), "keep");
}

// However the buffer grows underneath, the capacity shown is the need rounded up to 8192.
uint32_t InSteps(uint64_t n) { return static_cast<uint32_t>((n + 8191) / 8192 * 8192); }

// Builds n bytes that vary with the index and with each 512-byte block, so a misplaced or repeated
// block shows in a comparison. Each test passes its own seed.
std::string Pattern(std::size_t n, unsigned seed) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i * 131 + (i >> 9) + seed);
    return bytes;
}

// Pieces of 1450 bytes do not divide 8192, so the size crosses step borders at varying offsets.
// After every write the reported capacity must equal the size rounded up, even though the buffer
// grows geometrically.
TEST(GMemoryStream, EveryWriteShowsTheCapacityOfStepGrowth) {
    const std::string bytes = Pattern(3'000'000, 1);
    GMemoryStream stream;
    for (std::size_t at = 0; at < bytes.size(); at += 1450) {
        const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(1450, bytes.size() - at));
        stream.Write(bytes.data() + at, n);
        ASSERT_EQ(stream.Capacity(), InSteps(stream.Size())) << "after " << stream.Size() << " bytes";
    }
    EXPECT_EQ(stream.Position(), 3'000'000u);
    EXPECT_EQ(Contents(stream), bytes);
}

// 20000 bytes report 24576, and 12000000 reserved reports 12001280 (1465 steps) with the written
// bytes kept. One byte written at 12001280 then needs one more step, 12009472.
TEST(GMemoryStream, ReserveAfterGrowthStillRoundsToTheStep) {
    GMemoryStream stream;
    const std::string bytes = Pattern(20000, 2);
    stream.Write(bytes.data(), 20000);
    EXPECT_EQ(stream.Capacity(), 24576u);
    stream.Reserve(24576);  // not above the capacity
    EXPECT_EQ(stream.Capacity(), 24576u);
    stream.Reserve(24577);
    EXPECT_EQ(stream.Capacity(), 32768u);
    stream.Reserve(100000);
    EXPECT_EQ(stream.Capacity(), 106496u);
    stream.Reserve(12'000'000);
    EXPECT_EQ(stream.Capacity(), 12'001'280u);
    EXPECT_EQ(stream.Size(), 20000u);
    EXPECT_EQ(Contents(stream), bytes);
    // Writing on past a large reservation goes on in steps from there.
    stream.Seek(12'001'280);
    stream.Write("x", 1);
    EXPECT_EQ(stream.Capacity(), 12'009'472u);
    EXPECT_EQ(std::memcmp(stream.Data(), bytes.data(), bytes.size()), 0);
}

// An attached buffer holds just what it was attached with: the next growth must leave it.
TEST(GMemoryStream, GrowthAfterAttachLeavesTheSmallBuffer) {
    GMemoryStream stream;
    // The 100000 bytes leave a buffer of more than one step. The capacity of 8192 after Attach
    // shows the stream then allocated anew and did not reuse the old buffer.
    stream.Write(Pattern(100000, 3).data(), 100000);  // the buffer underneath now holds more
    uint8_t* own = stream.Data();
    uint8_t* small = new uint8_t[16];
    std::memcpy(small, "0123456789abcdef", 16);
    stream.Attach(small, 16);
    stream.Write("XYZ", 3);
    EXPECT_NE(stream.Data(), small);
    EXPECT_EQ(stream.Capacity(), 8192u);
    EXPECT_EQ(Contents(stream), "0123456789abcdefXYZ");
    delete[] own;
}

// Heap bytes behind the stream's buffer.
std::size_t Allocated(GMemoryStream& stream) { return malloc_usable_size(stream.Data()); }

// A reservation takes the capacity it reports, also after writes grew the buffer underneath;
// a heap chunk carries less than a page of rounding on top.
TEST(GMemoryStream, AReservationTakesJustTheCapacityItReports) {
    struct Case {
        uint32_t written;
        uint32_t reserve;
        uint32_t capacity;
    };
    const Case cases[] = {
        {0, 1, 8192},
        {0, 16384, 16384},
        {0, 262144, 262144},
        {0, 12'000'000, 12'001'280},
        {100'000, 12'000'000, 12'001'280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " written, then " + std::to_string(c.reserve));
        const std::string bytes = Pattern(c.written, 6);
        GMemoryStream stream;
        stream.Write(bytes.data(), c.written);
        stream.Reserve(c.reserve);
        EXPECT_EQ(stream.Capacity(), c.capacity);
        // malloc_usable_size is at least the request. The bound of capacity plus 4096 shows a
        // reservation allocated about its own capacity, even after earlier writes grew the buffer
        // geometrically.
        EXPECT_GE(Allocated(stream), c.capacity);
        EXPECT_LT(Allocated(stream), c.capacity + 4096);
        EXPECT_EQ(Contents(stream), bytes);
    }
    // The sized constructor allocates one step, not more.
    GMemoryStream sized(1024);
    EXPECT_LT(Allocated(sized), 8192u + 4096);
}

// Filling a stream by writes moves its buffer a few times, not once per step of 8192 bytes.
TEST(GMemoryStream, WritesGrowTheBufferAFewTimesOnly) {
    const std::string bytes = Pattern(3'000'000, 7);
    GMemoryStream stream;
    std::vector<uint8_t*> buffers;
    for (std::size_t at = 0; at < bytes.size(); at += 1450) {
        stream.Write(bytes.data() + at, static_cast<uint32_t>(std::min<std::size_t>(1450, bytes.size() - at)));
        // A pointer from Data that differs from the last one counts as a move. 3000000 bytes in
        // steps of 8192 would be 367 moves, against the 8 at most allowed here.
        if (buffers.empty() || buffers.back() != stream.Data())
            buffers.push_back(stream.Data());
    }
    EXPECT_LE(buffers.size(), 8u);
    EXPECT_EQ(Contents(stream), bytes);
}

// The buffer sizes of growth by writes, past 2 GiB too, where no test allocates them.
TEST(GMemoryStream, GrowthByWritesIsGeometricUpToTheLargestCapacity) {
    struct Case {
        uint32_t needed;
        uint32_t storage;
    };
    // GrowthStorage depends on the need alone: 8193 gets 24576 (3 steps), 12001281 gets 33546240
    // (4095 steps), and every need from 2147475457 up gets the largest capacity, 524287 steps.
    // That is the largest multiple of 8192 below 2^32.
    const Case cases[] = {
        {1, 8192},
        {8192, 8192},
        {8193, 24576},
        {12'001'281, 33'546'240},
        {2'147'475'456, 2'147'475'456},
        {2'147'475'457, 4'294'959'104},
        {3'221'225'472, 4'294'959'104},
        {4'294'959'104, 4'294'959'104},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GMemoryStream::GrowthStorage(c.needed), c.storage) << c.needed;
    EXPECT_EQ(GMemoryStream::kMaxCapacity, 4'294'959'104u);

    // One byte past the buffer each time, from empty to the largest capacity: every buffer is at
    // least twice the one before, and all copies together come to less than the last buffer.
    uint64_t copied = 0;
    uint32_t storage = 0;
    int growths = 0;
    while (storage < GMemoryStream::kMaxCapacity) {
        const uint32_t next = GMemoryStream::GrowthStorage(storage + 1);
        ASSERT_GE(uint64_t{next}, 2 * uint64_t{storage}) << "after " << storage;
        ASSERT_EQ(next % GMemoryStream::kGrowthStep, 0u);
        copied += storage;
        storage = next;
        // Starting from one step and at least doubling each time, the largest capacity is reached
        // within 19 growths. The bound ends the loop if it never is.
        ASSERT_LT(++growths, 20);
    }
    EXPECT_LT(copied, uint64_t{storage});
}

// The external allocation functions.

int frees = 0;

// Allocate function: it receives the count needed, returns a buffer, and reports the count granted
// through the same pointer. This one grants twice the request.
void Doubling(uint8_t** buffer, uint32_t* count) {
    *count *= 2;
    *buffer = new uint8_t[*count];
}
// Grants no buffer, so the growth fails.
void Failing(uint8_t** buffer, uint32_t*) { *buffer = nullptr; }
// Reports one byte less than was asked, which the stream must treat as a failed allocation.
void TooSmall(uint8_t** buffer, uint32_t* count) {
    *count -= 1;
    *buffer = new uint8_t[*count + 1];
}
// Counts each buffer the stream gives back, then deletes it.
void ArrayFree(uint8_t* buffer) {
    ++frees;
    delete[] buffer;
}

// The allocate and free functions stay installed for the whole process, so each test starts with
// frees at 0, and both functions are removed after it.
class External : public ::testing::Test {
protected:
    void SetUp() override { frees = 0; }
    void TearDown() override {
        SetExternalAllocateFunc(nullptr);
        SetExternalFreeFunc(nullptr);
    }
};

// Without an allocate function, growth throws std::bad_alloc and the stream stays empty with no
// buffer.
TEST_F(External, NoAllocateFunctionIsBadAlloc) {
    GExternalAllocateStream stream;
    EXPECT_THROW(stream.Write("a", 1), std::bad_alloc);
    EXPECT_EQ(stream.Data(), nullptr);
    EXPECT_EQ(stream.Size(), 0u);
}

// A write asks for the end it needs: 1 is granted 2, then 4 (three bytes from position 1) is
// granted 8.
TEST_F(External, DoublingFunctionGivesCapacityTwoForOneByte) {
    SetExternalAllocateFunc(Doubling);
    SetExternalFreeFunc(ArrayFree);
    {
        GExternalAllocateStream stream;
        stream.Write("a", 1);
        EXPECT_EQ(stream.Capacity(), 2u);
        stream.Write("bcd", 3);
        EXPECT_EQ(stream.Capacity(), 8u);
        EXPECT_EQ(Contents(stream), "abcd");
        EXPECT_EQ(frees, 2);  // the null first buffer and the 2-byte one
    }
    EXPECT_EQ(frees, 3);  // the destructor hands back the last buffer
}

// "ab" asked for 2 and got 4, and "cdefgh" needs 8. Each bad function makes the write throw
// EStreamNoMemory with code 0 and flag 1. Buffer, capacity, position and contents stay as they
// were.
TEST_F(External, FailedOrShortAllocationKeepsTheOldContents) {
    for (ExternalAllocateFunc bad : {Failing, TooSmall}) {
        SetExternalAllocateFunc(Doubling);
        SetExternalFreeFunc(ArrayFree);
        GExternalAllocateStream stream;
        stream.WriteString("ab");
        uint8_t* data = stream.Data();
        SetExternalAllocateFunc(bad);
        try {
            stream.WriteString("cdefgh");
            FAIL() << "no throw";
        } catch (const EStreamNoMemory& e) {
            EXPECT_STREQ(e.what(), "memory not allocated");
            EXPECT_EQ(e.Code(), 0);
            EXPECT_EQ(e.Flag(), 1);
        }
        EXPECT_EQ(stream.Data(), data);
        EXPECT_EQ(stream.Capacity(), 4u);
        EXPECT_EQ(stream.Position(), 2u);
        EXPECT_EQ(Contents(stream), "ab");
    }
}

// 0xFFFFFFF0 plus 17 ends one byte past 2^32. The external stream throws EStreamNoMemory for this
// and keeps "ab".
TEST_F(External, EndPast32BitsIsNoMemory) {
    SetExternalAllocateFunc(Doubling);
    SetExternalFreeFunc(ArrayFree);
    GExternalAllocateStream stream;
    stream.WriteString("ab");
    stream.Seek(0xFFFFFFF0u);
    EXPECT_THROW(stream.Write("0123456789abcdefg", 17), EStreamNoMemory);
    EXPECT_EQ(Contents(stream), "ab");
}

// LoadStreamFromFile

class Loader : public ::testing::Test {
protected:
    // Some tests install allocate functions; the next test in this process starts without them.
    void TearDown() override {
        SetExternalAllocateFunc(nullptr);
        SetExternalFreeFunc(nullptr);
    }
    // Writes the bytes to a new binary file in the fixture's temporary folder and returns its
    // path.
    std::string Write(const std::string& name, const std::string& bytes) {
        const fs::path path = temp_.Path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    TempDir temp_;
};

// CR, LF and 0x1A among the bytes show the file is loaded with no text translation. The position
// ends at 20000 and the capacity at 24576.
TEST_F(Loader, LoadsEveryByteAndGrowsAsTheStreamDoes) {
    std::string bytes(20000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + (i >> 8));
    bytes[100] = '\r';
    bytes[101] = '\n';
    bytes[102] = '\x1a';
    GMemoryStream stream;
    LoadStreamFromFile(stream, Write("big.bin", bytes));
    EXPECT_EQ(stream.Size(), 20000u);
    EXPECT_EQ(stream.Position(), 20000u);
    EXPECT_EQ(stream.Capacity(), 24576u);
    EXPECT_EQ(Contents(stream), bytes);
}

// Five bytes take two growths, because the loader's requests follow the capacity and not the file
// size.
TEST_F(Loader, ExternalStreamGrowsOneByteAtATime) {
    SetExternalAllocateFunc(Doubling);
    SetExternalFreeFunc(ArrayFree);
    GExternalAllocateStream stream;
    LoadStreamFromFile(stream, Write("five", "12345"));
    EXPECT_EQ(Contents(stream), "12345");
    EXPECT_EQ(stream.Capacity(), 6u);  // 1 -> 2, 3 -> 6
}

// The same capacities whichever way the stream reached its size.
TEST_F(Loader, CapacityAfterWritesReserveOrLoadIsTheSizeInSteps) {
    enum class Way { Writes, Reserve, Load };
    struct Case {
        Way way;
        uint32_t bytes;
        uint32_t capacity;
    };
    // Writes arrive in 1450-byte pieces, Reserve asks for the size in one call, and Load reads the
    // file. Each must end at the size rounded up, e.g. 1000000 to 1007616 (123 steps) and 5000001
    // to 5005312 (611 steps).
    const Case cases[] = {
        {Way::Writes, 1, 8192},
        {Way::Writes, 8192, 8192},
        {Way::Writes, 8193, 16384},
        {Way::Writes, 20000, 24576},
        {Way::Writes, 1'000'000, 1'007'616},
        {Way::Writes, 5'000'001, 5'005'312},
        {Way::Reserve, 1, 8192},
        {Way::Reserve, 8192, 8192},
        {Way::Reserve, 8193, 16384},
        {Way::Reserve, 20000, 24576},
        {Way::Reserve, 1'000'000, 1'007'616},
        {Way::Reserve, 5'000'001, 5'005'312},
        {Way::Load, 1, 8192},
        {Way::Load, 8192, 8192},
        {Way::Load, 8193, 16384},
        {Way::Load, 20000, 24576},
        {Way::Load, 1'000'000, 1'007'616},
        {Way::Load, 5'000'001, 5'005'312},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.way)) + ": " + std::to_string(c.bytes));
        const std::string bytes = Pattern(c.bytes, c.bytes);
        GMemoryStream stream;
        switch (c.way) {
        case Way::Writes:
            for (uint32_t at = 0; at < c.bytes; at += 1450)
                stream.Write(bytes.data() + at, std::min<uint32_t>(1450, c.bytes - at));
            break;
        case Way::Reserve:
            stream.Reserve(c.bytes);
            stream.Write(bytes.data(), c.bytes);
            break;
        case Way::Load: LoadStreamFromFile(stream, Write("file", bytes)); break;
        }
        EXPECT_EQ(stream.Capacity(), c.capacity);
        EXPECT_EQ(stream.Size(), c.bytes);
        EXPECT_EQ(stream.Position(), c.bytes);
        EXPECT_EQ(Contents(stream), bytes);
    }
}

// The hardware upload's way: a reservation first, then a file larger than it.
TEST_F(Loader, FileLargerThanTheReservationGrowsInSteps) {
    // 30000 reserved reports 32768, and the 40000-byte file then needs five steps, 40960. Behind
    // "head" the need is 40004, still five steps.
    const std::string bytes = Pattern(40000, 4);
    GMemoryStream stream;
    stream.Reserve(30000);
    EXPECT_EQ(stream.Capacity(), 32768u);
    LoadStreamFromFile(stream, Write("larger", bytes));
    EXPECT_EQ(stream.Capacity(), 40960u);
    EXPECT_EQ(Contents(stream), bytes);

    GMemoryStream after;  // a load that starts behind bytes already there
    after.WriteString("head");
    LoadStreamFromFile(after, Write("after", bytes));
    EXPECT_EQ(after.Capacity(), InSteps(40004));
    EXPECT_EQ(Contents(after), "head" + bytes);
}

// The external stream asks its allocate function for one byte past the capacity each time the
// load fills it, also across the loader's own reading blocks.
std::vector<uint32_t> asked;
// Records each count asked for before granting twice it.
void RecordingDoubling(uint8_t** buffer, uint32_t* count) {
    asked.push_back(*count);
    Doubling(buffer, count);
}

// Traced: capacity 0 asks 1 and gets 2, then asks 3 and gets 6, asks 7 and gets 14, and so on
// until the capacity reaches 200000. Each growth frees the buffer before it, the first null one
// included, so frees equals the number of requests while the stream still lives.
TEST_F(Loader, ExternalStreamAsksOneBytePastTheCapacityEachTime) {
    SetExternalAllocateFunc(RecordingDoubling);
    SetExternalFreeFunc(ArrayFree);
    asked.clear();
    frees = 0;
    const std::string bytes = Pattern(200000, 5);
    {
        GExternalAllocateStream stream;
        LoadStreamFromFile(stream, Write("external", bytes));
        EXPECT_EQ(Contents(stream), bytes);
        std::vector<uint32_t> expected;
        for (uint32_t capacity = 0; capacity < bytes.size(); capacity = (capacity + 1) * 2)
            expected.push_back(capacity + 1);
        EXPECT_EQ(asked, expected);
        EXPECT_EQ(stream.Capacity(), (expected.back()) * 2);
        EXPECT_EQ(frees, static_cast<int>(expected.size()));
    }
    SetExternalAllocateFunc(nullptr);
    SetExternalFreeFunc(nullptr);
}

// An empty file changes neither contents nor position. A load starts at the position, so from 2
// "XYZ" replaces "ad" and the size grows to 5.
TEST_F(Loader, StartsAtThePositionAndLeavesEmptyFilesAlone) {
    GMemoryStream stream;
    stream.WriteString("head");
    LoadStreamFromFile(stream, Write("empty", ""));
    EXPECT_EQ(Contents(stream), "head");
    EXPECT_EQ(stream.Position(), 4u);
    stream.Seek(2);
    LoadStreamFromFile(stream, Write("xyz", "XYZ"));
    EXPECT_EQ(Contents(stream), "heXYZ");
}

// A missing file and a folder both throw EStreamSome "load error" with flag 1, and the stream
// keeps its contents.
TEST_F(Loader, MissingFileOrFolderIsLoadError) {
    for (const std::string& path : {(temp_.Path() / "missing").string(), temp_.Path().string()}) {
        GMemoryStream stream;
        stream.WriteString("kept");
        try {
            LoadStreamFromFile(stream, path);
            FAIL() << "no throw for " << path;
        } catch (const EStreamSome& e) {
            EXPECT_STREQ(e.what(), "load error");
            EXPECT_EQ(e.Flag(), 1);
        }
        EXPECT_EQ(Contents(stream), "kept");
    }
}

// A read failure after a successful open has its own message, distinct from the open failure's
// "load error".
TEST_F(Loader, ReadFailureAfterOpeningIsEndOfRead) {
    // Opens as a regular file, and reading its first page fails with EIO.
    GMemoryStream stream;
    try {
        LoadStreamFromFile(stream, "/proc/self/mem");
        FAIL() << "no throw";
    } catch (const EStreamSome& e) {
        EXPECT_STREQ(e.what(), "on end of read file");
    }
}

// With no allocate function, the growth failure reaches the caller as std::bad_alloc.
TEST_F(Loader, ReserveFailureDuringLoadPassesThrough) {
    GExternalAllocateStream stream;  // no allocate function
    EXPECT_THROW(LoadStreamFromFile(stream, Write("one", "1")), std::bad_alloc);
}

// A file that no stream can hold fails at once, before a byte is read, as the growth would fail
// at its end: the sparse files take no room on disk and none in memory.
TEST_F(Loader, AFilePastTheLargestCapacityFailsAtOnce) {
    const fs::path path = temp_.Path() / "huge.bin";
    std::ofstream(path, std::ios::binary).put('x');
    // Sizes one past the largest capacity and past 2^32 both throw std::bad_alloc. The stream
    // keeps its bytes and its capacity of one step.
    for (const uint64_t size : {uint64_t{GMemoryStream::kMaxCapacity} + 1, uint64_t{5'000'000'000}}) {
        SCOPED_TRACE(size);
        fs::resize_file(path, size);
        GMemoryStream stream;
        stream.WriteString("kept");
        EXPECT_THROW(LoadStreamFromFile(stream, path.string()), std::bad_alloc);
        EXPECT_EQ(Contents(stream), "kept");
        EXPECT_EQ(stream.Capacity(), 8192u);
    }
    // A load that starts behind bytes already there counts them too.
    fs::resize_file(path, GMemoryStream::kMaxCapacity);
    GMemoryStream behind;
    behind.WriteString("head");
    EXPECT_THROW(LoadStreamFromFile(behind, path.string()), std::bad_alloc);
    EXPECT_EQ(Contents(behind), "head");

    // The external stream reports the same case as EStreamNoMemory and receives no bytes.
    SetExternalAllocateFunc(Doubling);
    SetExternalFreeFunc(ArrayFree);
    fs::resize_file(path, 5'000'000'000);
    GExternalAllocateStream external;
    EXPECT_THROW(LoadStreamFromFile(external, path.string()), EStreamNoMemory);
    EXPECT_EQ(external.Size(), 0u);
}

TEST_F(Loader, ALoadAskedToStopEndsAsAFailedRead) {
    const std::string bytes = Pattern(3 * 1024 * 1024 + 5, 8);
    const std::string path = Write("long", bytes);
    int asked = 0;
    GMemoryStream stream;
    try {
        // The callback is asked whether to go on, and here it returns false on its second call.
        // The file is long enough for that call to come before the end, and the stop throws the
        // same message as a read failure.
        LoadStreamFromFile(stream, path, [&] { return ++asked < 2; });
        FAIL() << "no throw";
    } catch (const EStreamSome& e) {
        EXPECT_STREQ(e.what(), "on end of read file");
    }
    EXPECT_EQ(asked, 2);
    // What was read before the stop stays, as after a read error.
    ASSERT_GT(stream.Size(), 0u);
    ASSERT_LT(stream.Size(), bytes.size());
    EXPECT_EQ(Contents(stream), bytes.substr(0, stream.Size()));
    EXPECT_EQ(stream.Position(), stream.Size());

    asked = 0;
    GMemoryStream whole;
    // A callback that always returns true lets the whole file load.
    LoadStreamFromFile(whole, path, [&] { return ++asked > 0; });
    EXPECT_GT(asked, 0);
    EXPECT_EQ(Contents(whole), bytes);
}

}  // namespace
