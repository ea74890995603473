/*
 * Checks that StrToInt accepts decimal and hex texts and refuses everything else, and that the
 * class library's exceptions can be caught as their root class and as std::exception.
 */
#include <gtest/gtest.h>

#include "platform/classlib/sysutils.h"

namespace {

struct Good {
    const char* text;
    int value;
};

TEST(StrToInt, AcceptsDecimalAndHexForms) {
    // A hex text fills all 32 bits and wraps into the signed range ("$FFFFFFFF" gives -1). Decimal
    // texts must stay within int, and the lowest is written as -2147483647 - 1 because 2147483648
    // does not fit in an int.
    const Good cases[] = {
        {"0", 0},
        {"42", 42},
        {"  42", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"$FF", 255},
        {"$ff", 255},
        {"xA", 10},
        {"X10", 16},
        {"0x1f", 31},
        {"0X1F", 31},
        {"$FFFFFFFF", -1},
        {"$7FFFFFFF", 2147483647},
        {"-$10", -16},
        {" $1", 1},
    };
    for (const Good& c : cases)
        EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

TEST(StrToInt, RefusesOtherTextsWithTheLibraryMessage) {
    // Leading spaces are skipped, but a trailing space or a tab is refused. Nine hex digits
    // ("$123456789") are more than 32 bits.
    const char* cases[] = {"",           " ",           "+",          "-",   "$",   "0x",   "12 ", "1a",
                           "2147483648", "-2147483649", "$123456789", "\t5", "1.5", "0x-1", "--1", "$G"};
    for (const char* text : cases) {
        try {
            StrToInt(text);
            // This line runs only when StrToInt throws nothing.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("'") + text + "' is not a valid integer value");
        }
    }
}

TEST(ClassLibExceptions, AreCaughtAsTheRootAndAsStdException) {
    EXPECT_THROW(throw EAccessViolation("IP"), Exception);
    try {
        throw ERegistryException("bad type");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "bad type");
    }
}

}  // namespace
