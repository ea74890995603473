/*
 * Checks GException's message cap, its three constructor forms, copying, and that stream errors
 * can be caught through their base classes.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/exceptions.h"

namespace {

// 254 characters is the cap: 254 come back whole, while 300 are cut to the first 254, and the 'c'
// at index 253 proves the 254th character is the last one kept.
TEST(GException, KeepsAtMost254Characters) {
    const std::string exact(254, 'a');
    EXPECT_EQ(std::string(GException(exact).what()), exact);

    std::string longer(300, 'b');
    longer[253] = 'c';
    const GException cut(longer);
    EXPECT_EQ(std::string(cut.what()), longer.substr(0, 254));
    EXPECT_EQ(std::string(cut.what()).back(), 'c');
}

// The (code, flag) form leaves the text empty, the text-only form sets code and flag to 0, and the
// full form takes code, text and flag in that order.
TEST(GException, ConstructorFormsSetCodeAndFlag) {
    const GException bare(17, 3);
    EXPECT_STREQ(bare.what(), "");
    EXPECT_EQ(bare.Code(), 17);
    EXPECT_EQ(bare.Flag(), 3);

    const GException message("boom");
    EXPECT_EQ(message.Code(), 0);
    EXPECT_EQ(message.Flag(), 0);

    const GException full(-5, "full", 1);
    EXPECT_STREQ(full.what(), "full");
    EXPECT_EQ(full.Code(), -5);
    EXPECT_EQ(full.Flag(), 1);
}

TEST(GException, CopiesCarryTextFlagAndCode) {
    // One object per constructor form, one with a message over the cap.
    const GException forms[] = {GException(std::string(300, 'x')), GException(9, 2), GException(-1, "m", 255)};
    for (const GException& original : forms) {
        const GException copy(original);
        EXPECT_STREQ(copy.what(), original.what());
        EXPECT_EQ(copy.Flag(), original.Flag());
        EXPECT_EQ(copy.Code(), original.Code());
        EXPECT_NE(copy.what(), original.what());  // own storage, not a pointer into the original
    }
}

// EStreamSome is caught as GException, EStreamNoMemory as EStreamException, and EStreamNoMemory as
// std::exception.
TEST(GException, StreamFailuresAreCaughtAsTheRoot) {
    try {
        throw EStreamSome(0, "load error", 1);
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(), "load error");
        EXPECT_EQ(e.Flag(), 1);
    }
    try {
        throw EStreamNoMemory(0, "memory not allocated", 1);
    } catch (const EStreamException& e) {
        EXPECT_STREQ(e.what(), "memory not allocated");
    }
    EXPECT_THROW(throw EStreamNoMemory(0, "x", 1), std::exception);
}

}  // namespace
