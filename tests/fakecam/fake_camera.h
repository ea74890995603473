#pragma once

// A camera on a UDP port, as the system's cameras behave on the wire: TFTP with the "blksize" option
// acknowledgement and raw data, register pages in both command sets, the discovery reply, its picture
// behind a trailer with its MAC address, plus faults on demand and a log of everything it saw and sent. It serves on
// its own thread from construction until Stop() or destruction; every member may be called from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakecam/camera_image.h"
#include "tests/fakecam/camera_picture.h"
#include "tests/fakecam/camera_upgrade.h"
#include "tests/fakecam/fault_rule.h"
#include "tests/fakecam/model_preset.h"
#include "tests/fakecam/register_store.h"
#include "tests/fakecam/transfer_log.h"
#include "tests/fakecam/udp_socket.h"

namespace fakecam {

using Mac = std::array<std::uint8_t, 6>;

// The probe text that a discovery datagram carries, followed by the byte 1.
inline constexpr std::string_view kProbeText = "Quorvane_Velmira-KR4020";
inline constexpr std::uint8_t kProbeByte = 1;
inline constexpr std::uint8_t kAddressReply = 1;

struct CameraOptions {
    std::string address = "127.0.0.1";  // "0.0.0.0" listens on every interface and hears broadcasts
    std::uint16_t port = 0;             // 0: a free port, see FakeCamera::Port()
    Mac mac{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    std::string preset = "4020";  // see FindPreset()
    // IPv4 in the discovery reply; empty: the address the probe arrived on.
    std::string reportedAddress;
    // Source of kOtherAddress faults; empty: 127.0.0.2 (the camera then has to be on loopback).
    std::string otherAddress;
    // true: transfers are answered from the service port itself instead of a port of their own.
    bool answerFromServicePort = false;
    // The camera's own resend of an unanswered DATA, OACK or ACK; 0: it resends only when the peer
    // repeats its previous packet.
    std::chrono::milliseconds retransmit{0};
    std::uint32_t maxRetransmits = 3;
    // A transfer whose peer stays silent this long is given up.
    std::chrono::milliseconds idleLimit{3000};
    // How long a finished write still acknowledges a repeat of its last block.
    std::chrono::milliseconds linger{1000};
    std::uint32_t largestBlockSize = kLargestBlockSize;
};

class FakeCamera final {
public:
    // Binds the service socket and starts serving; throws std::runtime_error or std::invalid_argument.
    explicit FakeCamera(CameraOptions options = {});
    ~FakeCamera();
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    void Stop();

    std::string Address() const { return address_; }
    std::uint16_t Port() const { return port_; }

    // Registers as the camera holds them. SetRegister of register 127 selects the page.
    std::uint16_t Register(int page, std::uint8_t reg) const;
    void SetRegister(int page, std::uint8_t reg, std::uint16_t value);
    int Page() const;
    void SelectPage(int page);
    std::uint8_t ChosenRegister() const;

    // Writes the preset's registers and takes its text personality; throws std::invalid_argument.
    void ApplyPreset(const std::string& name);
    void SetTextCommands(TextCommands text);
    TextCommands GetTextCommands() const;
    void SetMac(const Mac& mac);
    Mac GetMac() const;

    // What "image?" answers from now on; until then, and after ClearImage, the camera sends its own
    // picture (see OwnPicture) with its MAC address in the trailer.
    void SetImage(CameraImage image);
    void ClearImage();

    void AddFault(FaultRule rule);
    void ClearFaults();

    // How the camera restarts after each accepted commit (see CameraUpgrade).
    void SetCommitResponses(std::vector<CommitResponse> responses);
    std::vector<std::uint16_t> FirmwareWords() const;
    std::vector<CommitRecord> Commits() const;
    std::vector<Bytes> HardwareImages() const;
    void ClearUpgradeRecords();
    // True while the camera restarts after a commit and answers nothing.
    bool Restarting() const;

    std::vector<TransferRecord> Transfers() const { return log_.Transfers(); }
    std::vector<PacketRecord> Packets() const { return log_.Packets(); }
    void ClearLog() { log_.Clear(); }
    const TransferLog& Log() const { return log_; }
    // Waits until at least `count` transfers were logged and none of them is running any more.
    bool WaitForTransfers(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until no transfer runs and no delayed datagram is pending.
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

private:
    struct Session;
    struct Scheduled;
    struct Answer;
    struct Route;

    void Serve();
    void Wake() const;
    int NextTimeout(std::chrono::steady_clock::time_point now) const;

    void OnServiceDatagram(const Datagram& datagram);
    void OnRequest(const Datagram& datagram, const Request& request);
    void OnProbe(const Datagram& datagram);
    void OnSessionDatagram(Session& session, const Datagram& datagram);
    void OnAck(Session& session, std::uint16_t block);
    void OnData(Session& session, std::uint16_t block, std::span<const std::uint8_t> payload);
    void OnTimers(std::chrono::steady_clock::time_point now);

    Answer ReadAnswer(const std::string& name);
    Answer WriteAccepted(const std::string& name) const;
    Answer WriteDone(const std::string& name, const Bytes& data);
    Answer TextCommand(const std::string& name);
    Answer StoreRegister(int page, std::uint8_t reg, std::uint16_t value);

    // Sends through the fault rules; false when a rule turned it into an ERROR packet.
    bool Emit(const Route& route, PacketKind kind, std::optional<std::uint16_t> block, Bytes bytes);
    bool EmitInSession(Session& session, PacketKind kind, std::optional<std::uint16_t> block, Bytes bytes);
    void SendNow(const std::shared_ptr<UdpSocket>& socket, const sockaddr_in& to, const Bytes& bytes,
                 PacketRecord record);
    void SendBlock(Session& session);
    void EndSession(Session& session, Outcome outcome, std::uint16_t code = 0, const std::string& text = {});
    void LogIncoming(const Datagram& datagram, const UdpSocket& socket, PacketKind kind, std::uint64_t transfer,
                     const std::string& name, const std::string& fault);

    const CameraOptions options_;
    std::shared_ptr<UdpSocket> service_;
    std::string address_;
    std::uint16_t port_ = 0;
    in_addr otherAddress_{};
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    RegisterStore registers_;
    TextCommands text_ = TextCommands::kAnswer;
    Mac mac_{};
    std::optional<CameraImage> image_;
    CameraUpgrade upgrade_;
    FaultBook faults_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<Scheduled> scheduled_;
    TransferLog log_;

    std::thread thread_;
};

}  // namespace fakecam
