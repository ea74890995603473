#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pool_allocator.h"

namespace {

constexpr std::size_t kLink = sizeof(void*);
constexpr std::size_t kUsable = 8192 - kLink;

template <std::size_t N>
struct Blob {
    unsigned char bytes[N];
};

void* LinkOf(const unsigned char* chunk) {
    void* link;
    std::memcpy(&link, chunk + kUsable, sizeof link);
    return link;
}

TEST(Pool_Static, HandsOutCellsFromTheTopOfAChunkDown) {
    Pool_Static<char> pool;
    const std::size_t cell = kLink;  // a char cell is one pointer wide
    const std::size_t cells = kUsable / cell;
    ASSERT_EQ(pool.CellSize(), cell);
    ASSERT_EQ(pool.CellsPerChunk(), cells);

    auto* first = reinterpret_cast<unsigned char*>(pool.Allocate(1));
    unsigned char* chunk = first - (cells - 1) * cell;
    EXPECT_EQ(LinkOf(chunk), nullptr);  // the first chunk links to none

    auto* second = reinterpret_cast<unsigned char*>(pool.Allocate(1));
    EXPECT_EQ(second, first - cell);
    for (std::size_t i = 2; i < cells; ++i)
        EXPECT_EQ(reinterpret_cast<unsigned char*>(pool.Allocate(1)), first - i * cell);

    // One more than a chunk holds starts a second chunk, linked to the first.
    auto* next = reinterpret_cast<unsigned char*>(pool.Allocate(1));
    unsigned char* second_chunk = next - (cells - 1) * cell;
    EXPECT_EQ(LinkOf(second_chunk), chunk);
}

TEST(Pool_Static, ChunkLayoutForAWideElement) {
    Pool_Static<Blob<24>> pool;
    const std::size_t cells = kUsable / 24;
    EXPECT_EQ(pool.CellsPerChunk(), cells);
    auto* top = reinterpret_cast<unsigned char*>(pool.Allocate(1));
    unsigned char* chunk = top - (cells - 1) * 24;
    std::memset(top, 0xAB, 24);  // writing the top cell must not touch the link
    EXPECT_EQ(LinkOf(chunk), nullptr);
    EXPECT_LE((cells - 1) * 24 + 24, kUsable);
}

TEST(Pool_Static, GivenBackCellIsTheNextHandedOut) {
    Pool_Static<Blob<12>> pool;  // a cell that is not pointer-aligned
    Blob<12>* a = pool.Allocate(1);
    Blob<12>* b = pool.Allocate(1);
    pool.Deallocate(a, 1);
    pool.Deallocate(b, 1);
    EXPECT_EQ(pool.Allocate(1), b);
    EXPECT_EQ(pool.Allocate(1), a);
}

TEST(Pool_Static, OtherCountsGoToTheHeapAndLeaveTheFreeList) {
    Pool_Static<int> pool;
    int* cell = pool.Allocate(1);
    pool.Deallocate(cell, 1);
    int* array = pool.Allocate(2);
    int* empty = pool.Allocate(0);
    array[0] = array[1] = 7;
    EXPECT_NE(array, cell);
    EXPECT_EQ(pool.Allocate(1), cell);  // still first in the free list
    pool.Deallocate(array, 2);
    pool.Deallocate(empty, 0);
}

TEST(Pool_Static, RefusesElementsWiderThanAChunkHolds) {
    EXPECT_NO_THROW({
        Pool_Static<Blob<kUsable>> pool;
        EXPECT_EQ(pool.CellsPerChunk(), 1u);
        Blob<kUsable>* a = pool.Allocate(1);
        Blob<kUsable>* b = pool.Allocate(1);
        EXPECT_NE(a, b);
    });
    try {
        Pool_Static<Blob<kUsable + 1>> pool;
        FAIL() << "no throw";
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(), "Pool_Static: size of element is too big");
        EXPECT_EQ(e.Code(), 0);
        EXPECT_EQ(e.Flag(), 0);
    }
}

// Threads that take and give back cells of one pool at the same moments. Each marks a cell as its
// own past the link bytes when it gets it and clears the mark when it gives it back: a cell handed
// to two holders at once, or a free list that lost or doubled a cell, shows as a mark found set.
TEST(Pool_Static, ThreadsSharingOnePoolNeverHoldTheSameCell) {
    using Cell = Blob<kLink + 8>;
    constexpr int kThreads = 8;
    constexpr int kRounds = 25000;
    constexpr int kHeld = 8;
    Pool_Static<Cell> pool;
    const std::size_t cells = pool.CellsPerChunk();
    auto mark = [](Cell* cell) { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(cell->bytes + kLink)); };
    // One chunk, every mark clear; the threads never hold more cells than it has.
    std::vector<Cell*> all;
    for (std::size_t i = 0; i < cells; ++i) {
        all.push_back(pool.Allocate(1));
        mark(all.back()).store(0);
    }
    for (Cell* cell : all)
        pool.Deallocate(cell, 1);
    static_assert(kThreads * kHeld < kUsable / (kLink + 8));

    std::barrier together(kThreads);
    std::vector<int> clashes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t mine = t + 1;
            Cell* held[kHeld];
            together.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                for (Cell*& cell : held) {
                    cell = pool.Allocate(1);
                    clashes[t] += mark(cell).exchange(mine) != 0;
                }
                for (Cell* cell : held) {
                    clashes[t] += mark(cell).exchange(0) != mine;
                    pool.Deallocate(cell, 1);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(clashes[t], 0) << "thread " << t;
    // Every cell came back once: the chunk is handed out again whole, each cell once.
    std::vector<Cell*> again;
    for (std::size_t i = 0; i < cells; ++i)
        again.push_back(pool.Allocate(1));
    std::sort(again.begin(), again.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(again, all);
}

TEST(Pool_Static, ProgramWidePoolIsOnePerType) {
    EXPECT_EQ(&Pool_Static<double>::Instance(), &Pool_Static<double>::Instance());
    gallocator_static<double> a;
    gallocator_static<long> b;
    EXPECT_TRUE(a == gallocator_static<double>(b));
    double* cell = a.allocate(1);
    a.deallocate(cell, 1);
    EXPECT_EQ(gallocator_static<double>().allocate(1), cell);  // any instance reaches the same pool
    a.deallocate(cell, 1);
}

TEST(gallocator_static, ServesAMapThroughRebind) {
    std::map<int, gstring_static, std::less<int>, gallocator_static<std::pair<const int, gstring_static>>> map;
    for (int i = 0; i < 5000; ++i)
        map[i] = std::to_string(i * 7).c_str();
    for (int i = 0; i < 5000; i += 2)
        map.erase(i);
    ASSERT_EQ(map.size(), 2500u);
    for (int i = 1; i < 5000; i += 2)
        ASSERT_STREQ(map.at(i).c_str(), std::to_string(i * 7).c_str());
}

TEST(gstring_static, BehavesAsAStandardString) {
    gstring_static text("getreg?page=");
    text += NumberToText(3u, 10);
    text += ";reg=";
    text.append(200, 'z');  // well past the short-string buffer
    EXPECT_EQ(text.substr(0, 13), "getreg?page=3");
    EXPECT_EQ(text.size(), 13u + 5u + 200u);
    gstring_static copy = text;
    copy.resize(13);
    EXPECT_EQ(copy, "getreg?page=3");
}

TEST(NumberToText, RadixTable) {
    struct Case {
        uint32_t value;
        int radix;
        const char* text;
    };
    const Case cases[] = {
        {255, 16, "ff"},
        {255, 8, "377"},
        {255, 10, "255"},
        {255, 2, "255"},
        {255, 0, "255"},
        {0, 16, "0"},
        {0, 8, "0"},
        {4294967295u, 10, "4294967295"},
        {4294967295u, 16, "ffffffff"},
        {4294967295u, 8, "37777777777"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NumberToText(c.value, c.radix), c.text) << c.value << " radix " << c.radix;
    EXPECT_EQ(NumberToText(uint8_t{200}, 10), "200");
    EXPECT_EQ(NumberToText(uint8_t{200}, 16), "c8");
    EXPECT_EQ(NumberToText(uint8_t{8}, 8), "10");
}

TEST(IntToDecimalText, SignedDecimal) {
    EXPECT_EQ(IntToDecimalText(-1), "-1");
    EXPECT_EQ(IntToDecimalText(0), "0");
    EXPECT_EQ(IntToDecimalText(2147483647), "2147483647");
    EXPECT_EQ(IntToDecimalText(-2147483647 - 1), "-2147483648");
}

}  // namespace
