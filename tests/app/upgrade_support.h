#pragma once

// The real window for the upgrade and register-state commands: its open dialog answered by the
// test, its waits on a clock the test drives, its current folder a folder of the test's own, and
// cameras listed in it as Find Cameras would list them.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "app/clock.h"
#include "tests/app/window_support.h"
#include "tests/fakecam/fake_camera.h"

namespace window_test {

inline constexpr int32_t kTransferTimeoutMs = 150;

// The register writes a camera took, in the order it took them: "P/R=V" for register R of page P
// (a binary write goes to the page the camera last selected), "select P" for a binary page select,
// and the name of any other file written to it ("j_set").
inline std::vector<std::string> WritesSeen(const fakecam::FakeCamera& camera) {
    std::vector<std::string> writes;
    int page = -1;
    for (const auto& t : camera.Transfers()) {
        if (t.name.rfind("setreg?", 0) == 0) {
            unsigned p = 0, r = 0, v = 0;
            if (std::sscanf(t.name.c_str(), "setreg?page=%u;reg=%u;val=%u;", &p, &r, &v) == 3)
                writes.push_back(std::to_string(p) + "/" + std::to_string(r) + "=" + std::to_string(v));
            else
                writes.push_back(t.name);
        } else if (t.name == "reg_set" && t.payload.size() == 3) {
            const int reg = t.payload[0];
            const int value = t.payload[1] << 8 | t.payload[2];
            if (reg == 127) {
                page = value;
                writes.push_back("select " + std::to_string(value));
            } else {
                writes.push_back(std::to_string(page) + "/" + std::to_string(reg) + "=" + std::to_string(value));
            }
        } else if (t.opcode == fakecam::kOpWrite && t.name != "reg_set" && t.name != "reg_sset") {
            writes.push_back(t.name);
        }
    }
    return writes;
}

// Requests of this name that reached the camera, answered or not.
inline std::size_t Heard(const fakecam::FakeCamera& camera, const std::string& name) {
    std::size_t n = 0;
    for (const auto& p : camera.Packets())
        n += p.direction == fakecam::Direction::kIn && p.kind == fakecam::PacketKind::kRequest && p.name == name;
    return n;
}

// Requests of any name that reached the camera.
inline std::size_t Requests(const fakecam::FakeCamera& camera) {
    std::size_t n = 0;
    for (const auto& p : camera.Packets())
        n += p.direction == fakecam::Direction::kIn && p.kind == fakecam::PacketKind::kRequest;
    return n;
}

class UpgradeWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        home_ = std::filesystem::current_path();
        std::filesystem::create_directories(Dir());
        std::filesystem::current_path(Dir());
        SetOpenDialogHook([this](const OpenDialogRequest& request) -> std::optional<std::string> {
            dialogs.push_back(request);
            return chosen;
        });
        Start();
        Form().SetClock(clock);
        Form().CameraClient().SetTimeout(kTransferTimeoutMs);
    }

    void TearDown() override {
        WindowTest::TearDown();
        if (!home_.empty())
            std::filesystem::current_path(home_);
    }

    // The folder the test's files and the saved state files go to; the process's current folder.
    std::filesystem::path Dir() const { return data_.Path() / "work"; }
    TTntForm2& Warning() { return *TntForm2; }

    // Register traffic of the window's camera client goes to this port of each camera's address.
    void UsePort(uint16_t port) {
        KR4020Client& client = Form().CameraClient();
        for (uint32_t i = 0; i < client.Pool().Count(); ++i)
            client.Pool().At(i).SetPort(port);
    }

    // Lists a camera as Find Cameras would; the list is rebuilt, so every tick is gone after it.
    const TTntForm1::Camera& List(const std::string& ip, const std::array<uint8_t, 6>& mac, uint32_t model = 4020) {
        KR4020AddrInherit addr;
        in_addr parsed{};
        inet_pton(AF_INET, ip.c_str(), &parsed);
        std::memcpy(addr.ip, &parsed, 4);
        std::copy(mac.begin(), mac.end(), addr.mac);
        const auto [entry, inserted] = Form().Cameras.emplace(addr, KR4020ClientInherit1::Camera(model, 1));
        Form().RebuildCameraList();
        return *entry;
    }
    void Tick(const TTntForm1::Camera& camera) { camera.Row->SetChecked(true); }
    // The address fields show the camera, so the command adds no typed-in camera.
    void Target(const TTntForm1::Camera& camera) { Form().ShowCameraIp(camera); }
    // One camera listed, ticked and in the address fields: the command's one target.
    const TTntForm1::Camera* ListTarget(const std::string& ip, const std::array<uint8_t, 6>& mac) {
        const TTntForm1::Camera& camera = List(ip, mac);
        Tick(camera);
        Target(camera);
        return &camera;
    }

    std::filesystem::path WriteFile(const std::filesystem::path& relative, const std::string& content) {
        const std::filesystem::path path = Dir() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string Status() { return StatusText(); }
    std::string Result(const TTntForm1::Camera& camera) const { return camera.Row->SubItems().at(5); }

    // What the window shows at every turn of its message loop once "Are you sure ?" was answered.
    struct Seen {
        bool visible;
        int progress;
        std::string status;
    };
    // Answers the next close question with Yes and, from then on, records into `seen` until the
    // timer that it hands back goes.
    std::unique_ptr<QTimer> WatchAfterYes(std::vector<Seen>& seen) {
        answer_ = IDYES;
        auto answered = std::make_shared<bool>(false);
        SetMessageBoxHook([this, answered](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            *answered = true;
            return answer_;
        });
        auto sampler = std::make_unique<QTimer>();
        sampler->setInterval(0);
        QObject::connect(sampler.get(), &QTimer::timeout, [this, answered, &seen] {
            if (*answered)
                seen.push_back(
                    {Form().Visible() && !Form().Handle()->isMinimized(), Form().ProgressBar.Position(), Status()});
        });
        sampler->start();
        return sampler;
    }

    static constexpr TColor kBlue = 16711680;
    static constexpr TColor kRed = 255;

    TestClock clock;
    std::optional<std::string> chosen;
    std::vector<OpenDialogRequest> dialogs;

private:
    std::filesystem::path home_;
};

}  // namespace window_test
