/*
 * Checks the camera register client without a camera. The first tests check that every EKR
 * exception class carries its message, code 0 and flag 1 through its base classes and through
 * copies. The rest check what a new RecordingClient and its pool of transfer clients hold by
 * default, how the pool rotates, and how timeout and host changes reach each pool client. The last
 * tests check that out-of-range register and page values throw before any state changes, and that
 * page selection in text mode sends nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "camera/register_transport.h"
#include "tests/camera/camera_support.h"

namespace {

using camera_test::RecordingClient;

// Runs camera_test::InstallStreamAllocator once, before any test in this binary.
class Environment : public ::testing::Environment {
public:
    void SetUp() override { camera_test::InstallStreamAllocator(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Reads the message through E, EKRException and GException and then through a copy of E, so the
// text, code 0 and flag 1 must survive both the base-class view and copying.
template <typename E>
void ExpectFamilyMember(const E& e, const char* text) {
    const EKRException& as_base = e;
    EXPECT_STREQ(as_base.what(), text);
    EXPECT_EQ(as_base.Code(), 0);
    EXPECT_EQ(as_base.Flag(), 1);
    const GException& as_root = e;
    EXPECT_STREQ(as_root.what(), text);
    const E copy = e;
    EXPECT_STREQ(copy.what(), text);
    EXPECT_EQ(copy.Code(), 0);
    EXPECT_EQ(copy.Flag(), 1);
}

TEST(EKRException, FamilyCarriesMessageCodeZeroAndFlagOne) {
    ExpectFamilyMember(EKRException("last packet is too short!"), "last packet is too short!");
    ExpectFamilyMember(EKRParameterOutOfRange("register value must be less then 65536"),
                       "register value must be less then 65536");
    ExpectFamilyMember(EKRParameterUnknown("cpLIGHTING is unknown"), "cpLIGHTING is unknown");
    // A default-constructed EKRParameterUnknown must report an empty message, not a null pointer.
    ExpectFamilyMember(EKRParameterUnknown(), "");
    ExpectFamilyMember(EKRCameraUnknown("type of camera is unknown"), "type of camera is unknown");
    ExpectFamilyMember(EKRNotSupported("parameter is not supported"), "parameter is not supported");
}

TEST(EKRException, NarrowClassesAreCaughtAsTheFamilyAndTheRoot) {
    try {
        throw EKRNotSupported("parameter is not supported");
    } catch (const EKRException& e) {
        EXPECT_EQ(typeid(e), typeid(EKRNotSupported));
    }
    try {
        throw EKRCameraUnknown("Version of camera is unknown");
    } catch (const GException& e) {
        EXPECT_STREQ(e.what(), "Version of camera is unknown");
    }
}

// 400 characters is more than the root class keeps, so what() returns only the first
// GException::kMaxText of them.
TEST(EKRException, LongMessageIsCutAtTheRootsLimit) {
    const std::string text(400, 'x');
    EKRException e(text);
    EXPECT_EQ(std::string(e.what()), text.substr(0, GException::kMaxText));
}

TEST(KR4020ClientBase, ConstructionDefaults) {
    RecordingClient client;
    EXPECT_EQ(client.OwnerTag(), 1);
    EXPECT_TRUE(client.IsBinaryMode());
    EXPECT_EQ(client.GetPage(), 0);
    EXPECT_EQ(client.GetBlockSize(), 1450);
    EXPECT_STREQ(client.GetHost().c_str(), "127.0.0.1");

    KR4020ClientBase::Client& pool = client.Pool();
    EXPECT_EQ(pool.Count(), 4u);
    EXPECT_EQ(pool.Index(), 0);
    EXPECT_EQ(pool.GetTimeout(), 500);
    EXPECT_EQ(pool.GetMaxRetries(), 3);
    EXPECT_EQ(pool.GetBlockSize(), 1450);
    for (uint32_t i = 0; i < pool.Count(); ++i) {
        SCOPED_TRACE(i);
        auto& c = pool.At(i);
        EXPECT_EQ(c.GetBlockSize(), 1450u);
        EXPECT_EQ(c.Peer().Text(), "127.0.0.1");
        EXPECT_EQ(ntohs(c.Peer().sin_port), 69);
        EXPECT_EQ(c.ReceiveTimeout().tv_sec, 0);
        EXPECT_EQ(c.ReceiveTimeout().tv_usec, 500000);
    }
}

// Asking for 0 clients still gives a pool of 1, so Next stays on index 0. With 4 clients, Next
// moves 0 to 1, 2, 3, back to 0, then 1 and 2, and Current then is At(2).
TEST(KR4020ClientBase, PoolOfZeroHoldsOneClientAndRotationWraps) {
    RecordingClient single(0);
    EXPECT_EQ(single.Pool().Count(), 1u);
    single.Pool().Next();
    EXPECT_EQ(single.Pool().Index(), 0);

    RecordingClient four;
    std::vector<int32_t> seen;
    for (int i = 0; i < 6; ++i) {
        four.Pool().Next();
        seen.push_back(four.Pool().Index());
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 0, 1, 2}));
    EXPECT_EQ(&four.Pool().Current(), &four.Pool().At(2));
}

// 1000 ms splits into tv_sec 1 and tv_usec 0 on every pool client.
TEST(KR4020ClientBase, TimeoutGoesToEveryPoolClient) {
    RecordingClient client;
    client.SetTimeout(1000);
    EXPECT_EQ(client.Pool().GetTimeout(), 1000);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(client.Pool().At(i).ReceiveTimeout().tv_sec, 1);
        EXPECT_EQ(client.Pool().At(i).ReceiveTimeout().tv_usec, 0);
    }
}

// The block sizes are set to 512 first, so the test can see whether SetHost puts the 1450 default
// back. The same host text leaves them at 512; a new host resets them to 1450 and points every
// client at the new address on port 69.
TEST(KR4020ClientBase, HostChangeReappliesBlockSizeAndSameTextDoesNothing) {
    RecordingClient client;
    for (uint32_t i = 0; i < 4; ++i)
        client.Pool().At(i).SetBlockSize(512);

    client.SetHost("127.0.0.1");
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(client.Pool().At(i).GetBlockSize(), 512u);

    client.SetHost("10.1.2.3");
    EXPECT_STREQ(client.GetHost().c_str(), "10.1.2.3");
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(client.Pool().At(i).GetBlockSize(), 1450u);
        EXPECT_EQ(client.Pool().At(i).Peer().Text(), "10.1.2.3");
        EXPECT_EQ(ntohs(client.Pool().At(i).Peer().sin_port), 69);
    }
}

// Refused values never reach the pool, so no transfer starts (the default host has no camera).
TEST(KR4020ClientBase, ValuesAboveSixteenBitsAreRefusedBeforeAnythingChanges) {
    // Both modes are covered because the range check must come before any mode-specific send. A
    // pool index still at 0 shows that Next was never called. SetPage(-1) must be refused as well
    // as 65536.
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        RecordingClient client;
        client.SetBinaryMode(binary);
        client.SetTimeout(1);
        try {
            client.SetRegister(5, 65536);
            FAIL() << "no exception";
        } catch (const EKRParameterOutOfRange& e) {
            EXPECT_STREQ(e.what(), "register value must be less then 65536");
        }
        EXPECT_THROW(client.SetRegister(127, 70000), EKRParameterOutOfRange);
        EXPECT_EQ(client.GetPage(), 0);
        EXPECT_THROW(client.SetPage(65536), EKRParameterOutOfRange);
        EXPECT_THROW(client.SetPage(-1), EKRParameterOutOfRange);
        EXPECT_EQ(client.GetPage(), 0);
        EXPECT_TRUE(client.transfers.empty());
        EXPECT_EQ(client.Pool().Index(), 0);
    }
}

// In text mode register 127 is the page register too: SetPage(3) and then SetRegister(127, 6) only
// change the client's page, ending at 6.
TEST(KR4020ClientBase, TextModePageSelectSendsNothing) {
    RecordingClient client;
    client.SetBinaryMode(false);
    client.SetPage(3);
    client.SetRegister(127, 6);
    EXPECT_EQ(client.GetPage(), 6);
    EXPECT_TRUE(client.transfers.empty());
}

}  // namespace
