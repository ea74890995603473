#pragma once

// The start of the helper's tests that run it as other users: a copy of quillbeam-netadmin with the
// file capability, as an install gives it, in a folder of the test's own, and the test's namespace
// with the machine's two adapters on one LAN. Each test builds its other hosts around it.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <net/if.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/netadmin/request.h"
#include "tests/netns/netns.h"
#include "tests/platform/raw_helper.h"
#include "tests/support/capabilities.h"
#include "tests/support/temp_dir.h"

class InstalledCopyTest : public netns::NamespaceTest {
public:
    void SetUp() override {
        netns::NamespaceTest::SetUp();
        if (IsSkipped())
            return;
        folder_ = std::make_unique<TempDir>();
        copy_ = folder_->Path() / netadmin::kProgramName;
        // What "setcap cap_net_admin+ep" gives an installed copy.
        if (std::string why; !CopyWithFileCapability(NETADMIN_PROGRAM, copy_, CAP_NET_ADMIN, why))
            GTEST_SKIP() << why;
        MustShell(kTwoAdaptersOnOneLan);
        qa_ = Index("qa");
        qb_ = Index("qb");
    }
    uint32_t Index(const std::string& device) const {
        netns::Enter in(ns_);
        return if_nametoindex(device.c_str());
    }
    // The copy, started in the test's namespace as `start` says.
    std::unique_ptr<RawHelper> StartCopy(const HelperStart& start) const {
        netns::Enter in(ns_);
        return std::make_unique<RawHelper>(copy_.string(), start);
    }
    void Must(const std::string& command) const { MustShell(command); }

    std::unique_ptr<TempDir> folder_;
    std::filesystem::path copy_;
    uint32_t qa_ = 0;
    uint32_t qb_ = 0;
};
