#pragma once

// Checks for the tests of the full camera client against the in-process camera emulator.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "camera/image_fetch.h"
#include "tests/camera/camera_setup.h"
#include "tests/camera/camera_support.h"
#include "tests/fakecam/fake_camera.h"

namespace client_test {

// The call raises E with exactly this message.
template <typename E>
inline void ExpectThrow(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace client_test
