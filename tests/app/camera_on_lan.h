#pragma once

// An in-process camera of the emulator in a namespace of its own, plugged into a switch of the lab:
// it hears the broadcast probe and serves port 69 of its address, with its fault rules and its log.

#include <memory>
#include <string>

#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"

inline std::unique_ptr<fakecam::FakeCamera> CameraOnLan(netns::Lab& lab, const std::string& lan,
                                                        const std::string& address,
                                                        fakecam::CameraOptions options = {}) {
    const std::string ns = lab.AddNamespace("cam");
    lab.Attach(lan, ns, address + "/24");
    std::unique_ptr<fakecam::FakeCamera> camera;
    lab.RunIn(ns, [&] {
        options.address = "0.0.0.0";
        options.port = 69;
        camera = std::make_unique<fakecam::FakeCamera>(options);
    });
    return camera;
}
