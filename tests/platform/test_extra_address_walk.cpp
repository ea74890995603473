// The selection and walk that both the window and quillbeam-netadmin decide with.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include "platform/netadmin/extra_address_walk.h"

namespace {

namespace walk = extra_address_walk;

// inet_addr returns the address in network byte order, as the kernel and the walk keep it. Masking
// with & works the same in either order, so no conversion is needed anywhere below.
uint32_t Ip(const char* text) { return inet_addr(text); }

// inet_ntoa writes into one static buffer, and the std::string return copies it at once, so two
// calls in one expression do not share text.
std::string Text(uint32_t address) {
    in_addr value{address};
    return inet_ntoa(value);
}

TEST(ExtraAddressWalk, TheWiderMaskWins) {
    struct Row {
        const char* widest;
        const char* mask;
        const char* result;
    };
    const Row rows[] = {
        {"0.0.0.0", "255.255.255.0", "255.255.255.0"},   {"255.255.255.0", "255.255.0.0", "255.255.0.0"},
        {"255.255.0.0", "255.255.255.0", "255.255.0.0"}, {"255.255.255.0", "0.0.0.0", "255.255.255.0"},
        {"255.0.0.0", "255.255.255.252", "255.0.0.0"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Text(walk::Widen(Ip(row.widest), Ip(row.mask))), row.result) << row.widest << " " << row.mask;
}

TEST(ExtraAddressWalk, CandidatesSkipEveryUsedNetworkUnderTheWidestMask) {
    struct Row {
        std::vector<const char*> used;
        const char* widest;
        const char* first;  // empty: none
        const char* last;
        std::size_t count;
    };
    const Row rows[] = {
        {{"192.168.77.0"}, "255.255.255.0", "1.1.1.4", "1.1.1.35", 32},
        {{"1.1.1.0", "192.168.77.0"}, "255.255.255.0", "1.1.2.3", "1.1.2.34", 32},
        // Met in any order, below the first candidate or at it.
        {{"192.168.77.0", "1.1.2.0", "1.0.0.0", "1.1.1.0"}, "255.255.255.0", "1.1.3.3", "1.1.3.34", 32},
        {{"1.1.0.0", "192.168.0.0"}, "255.255.0.0", "1.2.0.3", "1.2.0.34", 32},
        {{"1.0.0.0", "2.0.0.0", "3.0.0.0", "172.0.0.0"}, "255.0.0.0", "4.0.0.3", "4.0.0.34", 32},
        {{}, "255.255.255.0", "", "", 0},
    };
    for (const Row& row : rows) {
        walk::Networks used;
        for (const char* network : row.used)
            used.insert(Ip(network));
        const std::vector<uint32_t> candidates = walk::Candidates(used, Ip(row.widest));
        // An ASSERT here ends the test before front() and back() are read on a vector of the wrong
        // size.
        ASSERT_EQ(candidates.size(), row.count) << row.first;
        // No candidates: front() on an empty vector is undefined, so the row stops here.
        if (row.count == 0)
            continue;
        EXPECT_EQ(Text(candidates.front()), row.first);
        EXPECT_EQ(Text(candidates.back()), row.last);
        // Every candidate, masked by the widest mask, must fall in a network that is not in use.
        for (const uint32_t candidate : candidates)
            EXPECT_EQ(used.count(candidate & Ip(row.widest)), 0u) << Text(candidate);
    }
    const walk::Networks used{Ip("192.168.1.0")};
    EXPECT_EQ(walk::NextFree(used, Ip("255.255.255.0"), Ip("223.255.255.254")), 0u);
    EXPECT_EQ(Text(walk::NextFree(used, Ip("255.255.255.0"), Ip("1.1.1.254"))), "1.1.2.3");
}

TEST(ExtraAddressWalk, OnlyAdaptersWhoseOneNetworkAnotherSharesAreSelected) {
    struct Row {
        const char* what;
        std::map<uint32_t, std::vector<std::pair<const char*, const char*>>> adapters;
        std::vector<uint32_t> single;
        std::vector<const char*> used;
    };
    const Row rows[] = {
        {"two on one network",
         {{2, {{"192.168.1.10", "255.255.255.0"}}}, {5, {{"192.168.1.11", "255.255.255.0"}}}},
         {2, 5},
         {"192.168.1.0"}},
        {"on different networks",
         {{2, {{"192.168.1.10", "255.255.255.0"}}}, {5, {{"10.9.0.1", "255.255.255.0"}}}},
         {},
         {"10.9.0.1", "192.168.1.0"}},
        {"one with two networks",
         {{2, {{"10.0.0.5", "255.0.0.0"}, {"192.168.1.5", "255.255.255.0"}}}, {5, {{"192.168.1.6", "255.255.255.0"}}}},
         {5},
         {"10.0.0.0", "192.0.0.0"}},
        {"one without an address", {{2, {{"192.168.1.10", "255.255.255.0"}}}, {5, {}}}, {}, {"192.168.1.0"}},
    };
    for (const Row& row : rows) {
        walk::Adapters adapters;
        // Zero starts the fold, since Widen treats 0 as no mask yet.
        uint32_t widest = 0;
        for (const auto& [index, addresses] : row.adapters) {
            // operator[] creates the adapter even when its row has no addresses, so the adapter
            // without an address still reaches Classify.
            walk::Adapter& adapter = adapters[index];
            for (const auto& [address, mask] : addresses) {
                adapter.addresses.push_back(Ip(address));
                adapter.widestMask = walk::Widen(adapter.widestMask, Ip(mask));
            }
            widest = walk::Widen(widest, adapter.widestMask);
        }
        walk::Networks used;
        // std::map yields its keys in ascending order, which is the order row.single lists them
        // in.
        std::map<uint32_t, uint32_t> single;
        walk::Classify(adapters, widest, used, single);
        std::vector<uint32_t> selected;
        for (const auto& entry : single)
            selected.push_back(entry.first);
        EXPECT_EQ(selected, row.single) << row.what;
        walk::Networks want;
        for (const char* network : row.used)
            want.insert(Ip(network) & widest);
        EXPECT_EQ(used, want) << row.what;
    }
}

}  // namespace
