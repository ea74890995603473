#pragma once

// The camera emulator on port 69 in the peer namespace and the camera client in the client's,
// joined through the fault bridge.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "camera/image_fetch.h"
#include "tests/camera/camera_support.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/faults/fault_net.h"

namespace faults {

template <typename Base = ::testing::Test>
class CameraUnderFaults : public Base {
protected:
    // The camera's TFTP port, as the camera knows it.
    static constexpr uint16_t kCameraPort = 69;

    // Skips where namespaces cannot be made; derived fixtures return when IsSkipped().
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        camera_test::InstallStreamAllocator();
        network_ = std::make_unique<FaultyNetwork>();
        network_->Lab().RunIn(network_->Peer(), [&] {
            fakecam::CameraOptions options;
            options.address = "0.0.0.0";
            options.port = kCameraPort;
            camera_ = std::make_unique<fakecam::FakeCamera>(options);
        });
    }

    void TearDown() override {
        client_.reset();
        camera_.reset();
        network_.reset();
    }

    // Every transfer of the client makes a new socket: all of them run in the client's namespace.
    void InClient(const std::function<void()>& body) { network_->Lab().RunIn(network_->Client(), body); }

    // The client aimed at the camera, with one time-out for transfers and images.
    void MakeClient(uint32_t timeoutMs) {
        InClient([&] {
            client_ = std::make_unique<KR4020Client>(1);
            client_->SetHost(kPeerAddress);
            client_->SetTimeout(static_cast<int32_t>(timeoutMs));
            client_->SetImageTimeout(timeoutMs);
        });
    }

    // The profile's faults, except that requests are never repeated: the camera takes a second
    // request from the same port for the end of the first transfer.
    void Impair(const Profile& profile) {
        Impairments impairments = profile.impairments;
        impairments.unrepeatedPort = kCameraPort;
        network_->Bridge().Set(impairments);
    }

    std::unique_ptr<FaultyNetwork> network_;
    std::unique_ptr<fakecam::FakeCamera> camera_;
    std::unique_ptr<KR4020Client> client_;
};

}  // namespace faults
