#pragma once

// A camera client of the second layer talking to the in-process camera emulator, and the register
// writes that the emulator saw, read back from its transfer log.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "camera/identification.h"
#include "tests/camera/camera_support.h"
#include "tests/fakecam/fake_camera.h"

namespace knowledge_test {

// The register streams of every test executable take their storage from the test allocator.
class Environment : public ::testing::Environment {
public:
    void SetUp() override { camera_test::InstallStreamAllocator(); }
};
inline const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// One register write as the camera took it.
struct Write {
    int page;
    int reg;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Write& w) {
    return out << "(" << w.page << ", " << w.reg << ", " << w.value << ")";
}

// A client whose record and kept fields a test can set without an identification.
class Client final : public KR4020ClientInherit1 {
public:
    explicit Client(uint16_t port) : KR4020ClientInherit1(1) {
        for (uint32_t i = 0; i < Pool().Count(); ++i)
            Pool().At(i).SetPort(port);
        SetTimeout(1000);  // roomy: only the fault tests wait it out
    }

    void Use(uint32_t model, uint32_t version, uint32_t register118 = 5) {
        camera_ = Camera(model, version);
        camera_.register118 = register118;
    }
    Camera& Record() { return camera_; }
    int32_t& SensorLeft() { return sensorLeft_; }
    int32_t& SensorTop() { return sensorTop_; }
    int32_t& SensorWidth() { return sensorWidth_; }
    int32_t& SensorHeight() { return sensorHeight_; }
    int32_t& BwLeft() { return bwLeft_; }
    int32_t& BwWidth() { return bwWidth_; }
    int32_t& Lighting() { return lighting_; }
    int32_t ImageWidthField() const { return imageWidth_; }
    int32_t ImageHeightField() const { return imageHeight_; }
    int32_t QualityField() const { return quality_; }
    int32_t ResolutionField() const { return resolution_; }

    void OnCameraChanged() override { ++changes; }
    int changes = 0;
};

inline uint32_t NumberAfter(std::string_view name, std::string_view key) {
    const auto at = name.find(key);
    if (at == std::string_view::npos)
        return 0xFFFFFFFF;
    uint32_t value = 0;
    const char* begin = name.data() + at + key.size();
    std::from_chars(begin, name.data() + name.size(), value);
    return value;
}

// The register writes in order, page selects left out. A binary write lands on the page that the
// last binary page select chose (-1 before any in the log).
inline std::vector<Write> Writes(const fakecam::FakeCamera& camera) {
    std::vector<Write> out;
    int page = -1;
    for (const auto& t : camera.Transfers()) {
        if (t.name == "reg_set" && t.payload.size() >= 3) {
            const int reg = t.payload[0];
            const uint32_t value = t.payload[1] * 256u + t.payload[2];
            if (reg == 127) {
                page = static_cast<int>(value);
            } else {
                out.push_back({page, reg, value});
            }
        } else if (t.name.rfind("setreg?", 0) == 0) {
            out.push_back({static_cast<int>(NumberAfter(t.name, "page=")),
                           static_cast<int>(NumberAfter(t.name, ";reg=")), NumberAfter(t.name, ";val=")});
        }
    }
    return out;
}

// Every request as text: "reg_set 127=3", "reg_sset 122", "reg_get", or the text request name.
inline std::vector<std::string> Requests(const fakecam::FakeCamera& camera) {
    std::vector<std::string> out;
    for (const auto& t : camera.Transfers()) {
        if (t.name == "reg_set" && t.payload.size() >= 3) {
            out.push_back("reg_set " + std::to_string(t.payload[0]) + "=" +
                          std::to_string(t.payload[1] * 256u + t.payload[2]));
        } else if (t.name == "reg_sset" && !t.payload.empty()) {
            out.push_back("reg_sset " + std::to_string(t.payload[0]));
        } else {
            out.push_back(t.name);
        }
    }
    return out;
}

}  // namespace knowledge_test
