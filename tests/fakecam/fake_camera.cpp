/*
 * Runs a simulated network camera over UDP on its own thread. One service socket takes TFTP read
 * and write requests and discovery probes, and each accepted request becomes a Session, usually on
 * a fresh socket, that steps through DATA and ACK exchanges with timers for idling and resends.
 * Reads serve register words, text register commands and a picture; writes set or choose registers
 * or hand a hardware image to the upgrade logic. Outgoing datagrams and most incoming ones pass
 * through the fault rules, which can drop, copy, delay, reroute or replace them, and every
 * datagram is recorded in the log. Test threads and the serving thread share all state under one
 * mutex; the thread starts in the constructor and ends in Stop or the destructor.
 */
#include "tests/fakecam/fake_camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fakecam {
namespace {

using Clock = std::chrono::steady_clock;

// File names that clients request; each one is matched exactly or, for the two text commands, as a
// prefix.
constexpr std::string_view kRegSet = "reg_set";
constexpr std::string_view kRegSelect = "reg_sset";
constexpr std::string_view kRegGet = "reg_get";
constexpr std::string_view kGetReg = "getreg?";
constexpr std::string_view kSetReg = "setreg?";
constexpr std::string_view kImage = "image?";

// Exact payload sizes of the two register write files; any other size is refused as a bad register
// file.
constexpr std::size_t kRegSetLength = 3;
constexpr std::size_t kRegSelectLength = 1;

// Texts sent in ERROR packets and kept in the transfer log as errorText.
const char* const kTextNotFound = "File not found";
const char* const kTextBadRequest = "Illegal TFTP operation";
const char* const kTextBadOption = "blksize refused";
const char* const kTextBadRegisterFile = "bad register file";
const char* const kTextBadCommand = "bad register command";
const char* const kTextNoPage = "no such page";
const char* const kTextUnknownPeer = "Unknown transfer ID";
// The log's note on what a restarting camera did not hear.
const char* const kRestarting = "restarting";

// Finished writes stay to acknowledge a repeated last block; a busy peer must not pile them up.
constexpr std::size_t kMostLingering = 64;

// A start longer than text never matches, because substr then yields all of text, which is
// shorter.
bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Big-endian two-byte encoding; for example 300 becomes {0x01, 0x2C}.
Bytes Word(std::uint16_t value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }

// Compares only address and port, so a datagram from the same host but another port counts as a
// different peer.
bool SamePeer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Reads "key=" and a decimal number followed by ';' at the front of `text`, consuming them.
std::optional<std::uint32_t> TakeField(std::string_view& text, std::string_view key) {
    // On failure the key may already be consumed, but callers then reject the whole command, so
    // the partial state is never used.
    if (!StartsWith(text, key))
        return std::nullopt;
    text.remove_prefix(key.size());
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        // A ninth digit is refused, so at most 8 digits (99,999,999) are read and the value cannot
        // overflow 32 bits.
        if (digits == 9)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
        ++digits;
    }
    // A field needs at least one digit and a following ';'. For example "page=3;reg=7;" gives 3
    // and leaves "reg=7;".
    if (digits == 0 || digits == text.size() || text[digits] != ';')
        return std::nullopt;
    text.remove_prefix(digits + 1);
    return value;
}

// Read and write requests share one kind; the request's own opcode tells them apart later.
PacketKind KindOf(std::uint16_t opcode) {
    switch (opcode) {
    case kOpRead:
    case kOpWrite: return PacketKind::kRequest;
    case kOpData: return PacketKind::kData;
    case kOpAck: return PacketKind::kAck;
    case kOpError: return PacketKind::kError;
    case kOpOack: return PacketKind::kOack;
    default: return PacketKind::kOther;
    }
}

// A probe must match these bytes exactly; anything longer or shorter is not treated as a probe.
Bytes ProbeBytes() {
    Bytes probe(kProbeText.begin(), kProbeText.end());
    probe.push_back(kProbeByte);
    return probe;
}

}  // namespace

// One reply decision: data to serve or acknowledge, an ERROR with code and text, or kSilent,
// meaning no reply at all.
struct FakeCamera::Answer {
    enum class Kind : std::uint8_t { kData, kError, kSilent };
    Kind kind = Kind::kData;
    Bytes data;
    std::uint16_t code = 0;
    std::string text;

    static Answer Data(Bytes bytes) { return {Kind::kData, std::move(bytes), 0, {}}; }
    static Answer Error(std::uint16_t code, std::string text) { return {Kind::kError, {}, code, std::move(text)}; }
    static Answer Silent() { return {Kind::kSilent, {}, 0, {}}; }
};

// Where a datagram goes and what it belongs to.
struct FakeCamera::Route {
    // Either the shared service socket or a socket owned by one session; the shared_ptr keeps it
    // open while delayed copies still refer to it.
    std::shared_ptr<UdpSocket> socket;
    sockaddr_in to{};
    // Log id of the transfer; 0 for datagrams outside any transfer, such as probe replies or
    // errors to bad requests.
    std::uint64_t transfer = 0;
    std::string name;
};

struct FakeCamera::Session {
    Route route;
    bool write = false;
    std::uint32_t blockSize = kDefaultBlockSize;
    Bytes data;                   // read: the file served; write: what arrived so far
    std::uint32_t block = 0;      // read: block awaiting its ACK (0: the OACK); write: last block acknowledged
    std::uint32_t lastBlock = 0;  // read: number of the final, short block
    bool complete = false;        // kept a while after the end so that repeats are answered
    bool ended = false;           // to be removed
    PacketKind lastKind = PacketKind::kOther;
    std::optional<std::uint16_t> lastNumber;
    Bytes last;  // last datagram sent, for resends
    // Deadline after which an unfinished transfer is abandoned or a finished one is dropped; each
    // accepted datagram from the peer pushes it forward.
    Clock::time_point idleUntil;
    // Time to resend last; max means no resend is pending.
    Clock::time_point resendAt = Clock::time_point::max();
    // Resends of the current last datagram; reset when the transfer moves to a new block.
    std::uint32_t resends = 0;
};

// A datagram held back by a delay fault, with the log record it will carry when it is sent.
struct FakeCamera::Scheduled {
    Clock::time_point due;
    std::shared_ptr<UdpSocket> socket;
    sockaddr_in to{};
    Bytes bytes;
    PacketRecord record;
};

FakeCamera::FakeCamera(CameraOptions options) : options_(std::move(options)) {
    // The service socket is bound first so that port_ reports the real port even when
    // options_.port asks for any.
    const in_addr bound = ParseAddress(options_.address);
    service_ = std::make_shared<UdpSocket>(bound, options_.port);
    // Replies to a broadcast probe leave by the same socket.
    const int on = 1;
    setsockopt(service_->Fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    address_ = options_.address;
    port_ = service_->Port();
    otherAddress_ = ParseAddress(options_.otherAddress.empty() ? "127.0.0.2" : options_.otherAddress);
    if (!options_.reportedAddress.empty())
        ParseAddress(options_.reportedAddress);

    // An unknown preset throws before the pipe or thread exist, so nothing needs cleaning up.
    auto preset = FindPreset(options_.preset);
    if (!preset)
        throw std::invalid_argument("unknown model preset: " + options_.preset);
    for (const PresetRegister& r : preset->registers)
        registers_.Set(r.page, r.reg, r.value);
    text_ = preset->text;
    mac_ = options_.mac;

    // The pipe lets another thread interrupt the serving thread's poll; both ends are non-blocking
    // so neither a full pipe nor an empty drain can block.
    int pipeFds[2];
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Started last, so every member the thread reads is set up before it runs.
    thread_ = std::thread([this] { Serve(); });
}

FakeCamera::~FakeCamera() {
    // Stop joins the thread before the pipe closes, because the thread polls and reads wakeRead_.
    Stop();
    close(wakeRead_);
    close(wakeWrite_);
}

void FakeCamera::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex because Serve checks it under the same lock, both before and after
        // poll.
        stopping_ = true;
    }
    // Without the wake byte, a poll with no timer due would wait forever and join would hang.
    Wake();
    if (thread_.joinable())
        thread_.join();
}

void FakeCamera::Wake() const {
    const char byte = 1;
    // A failed write is ignored: it can only fail when the pipe is already full, and then a wake
    // is already pending.
    [[maybe_unused]] ssize_t ignored = write(wakeWrite_, &byte, 1);
}

// All register accessors take the mutex because the serving thread changes registers while it
// handles datagrams.
std::uint16_t FakeCamera::Register(int page, std::uint8_t reg) const {
    std::lock_guard lock(mutex_);
    return registers_.Get(page, reg);
}

void FakeCamera::SetRegister(int page, std::uint8_t reg, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    if (!registers_.Set(page, reg, value))
        throw std::out_of_range("no register page " + std::to_string(value));
}

int FakeCamera::Page() const {
    std::lock_guard lock(mutex_);
    return registers_.Page();
}

void FakeCamera::SelectPage(int page) {
    std::lock_guard lock(mutex_);
    if (page < 0 || !registers_.SelectPage(static_cast<std::uint32_t>(page)))
        throw std::out_of_range("no register page " + std::to_string(page));
}

std::uint8_t FakeCamera::ChosenRegister() const {
    std::lock_guard lock(mutex_);
    return registers_.Chosen();
}

// The preset is looked up before the lock; registers and text behaviour change, while the MAC and
// image are kept.
void FakeCamera::ApplyPreset(const std::string& name) {
    auto preset = FindPreset(name);
    if (!preset)
        throw std::invalid_argument("unknown model preset: " + name);
    std::lock_guard lock(mutex_);
    for (const PresetRegister& r : preset->registers)
        registers_.Set(r.page, r.reg, r.value);
    text_ = preset->text;
}

void FakeCamera::SetTextCommands(TextCommands text) {
    std::lock_guard lock(mutex_);
    text_ = text;
}

TextCommands FakeCamera::GetTextCommands() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void FakeCamera::SetMac(const Mac& mac) {
    std::lock_guard lock(mutex_);
    mac_ = mac;
}

Mac FakeCamera::GetMac() const {
    std::lock_guard lock(mutex_);
    return mac_;
}

void FakeCamera::SetImage(CameraImage image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
}

void FakeCamera::ClearImage() {
    std::lock_guard lock(mutex_);
    image_.reset();
}

void FakeCamera::SetCommitResponses(std::vector<CommitResponse> responses) {
    std::lock_guard lock(mutex_);
    upgrade_.SetResponses(std::move(responses));
}

std::vector<std::uint16_t> FakeCamera::FirmwareWords() const {
    std::lock_guard lock(mutex_);
    return upgrade_.FirmwareWords();
}

std::vector<CommitRecord> FakeCamera::Commits() const {
    std::lock_guard lock(mutex_);
    return upgrade_.Commits();
}

std::vector<Bytes> FakeCamera::HardwareImages() const {
    std::lock_guard lock(mutex_);
    return upgrade_.HardwareImages();
}

void FakeCamera::ClearUpgradeRecords() {
    std::lock_guard lock(mutex_);
    upgrade_.ClearRecords();
}

bool FakeCamera::Restarting() const {
    std::lock_guard lock(mutex_);
    return upgrade_.Silent(Clock::now());
}

void FakeCamera::AddFault(FaultRule rule) {
    std::lock_guard lock(mutex_);
    faults_.Add(std::move(rule));
}

void FakeCamera::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.Clear();
}

// True once at least count transfers are logged and none of them is still running; the log
// evaluates the predicate until it holds or the timeout passes.
bool FakeCamera::WaitForTransfers(std::size_t count, std::chrono::milliseconds timeout) const {
    return log_.WaitForTransfers(
        [count](const std::vector<TransferRecord>& transfers) {
            return transfers.size() >= count && std::none_of(transfers.begin(), transfers.end(), [](const auto& t) {
                       return t.outcome == Outcome::kRunning;
                   });
        },
        timeout);
}

// Checks every 2 ms. Finished sessions that linger to answer repeats do not count as busy, but
// delayed datagrams still waiting to go out do.
bool FakeCamera::WaitUntilIdle(std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            const bool running =
                std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->complete; });
            if (!running && scheduled_.empty())
                return true;
        }
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// ---- the serving thread ----

int FakeCamera::NextTimeout(Clock::time_point now) const {
    // The earliest of all delayed datagrams, session idle and resend deadlines and the upgrade
    // wake time decides how long poll may sleep.
    Clock::time_point next = Clock::time_point::max();
    for (const Scheduled& s : scheduled_)
        next = std::min(next, s.due);
    for (const auto& session : sessions_)
        next = std::min({next, session->idleUntil, session->resendAt});
    if (auto wake = upgrade_.WakeAt())
        next = std::min(next, *wake);
    // -1 tells poll to wait with no timeout, until a socket or the wake pipe becomes readable.
    if (next == Clock::time_point::max())
        return -1;
    if (next <= now)
        return 0;
    // Round up so that the timer has passed when poll returns.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

// Each pass builds the poll set under the lock, releases the lock while waiting so test threads
// can use the camera, then handles sockets and timers under the lock again.
void FakeCamera::Serve() {
    std::vector<pollfd> fds;
    std::vector<Session*> polled;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // Slot 0 is the wake pipe and slot 1 the service socket; session sockets follow, so
            // polled[i] belongs to fds[i + 2].
            fds.assign({{wakeRead_, POLLIN, 0}, {service_->Fd(), POLLIN, 0}});
            polled.clear();
            for (const auto& session : sessions_) {
                // Sessions that answer from the service socket get their datagrams through
                // OnServiceDatagram instead.
                if (session->route.socket == service_)
                    continue;
                fds.push_back({session->route.socket->Fd(), POLLIN, 0});
                // Sessions are held by unique_ptr, so sessions pushed while handling do not move
                // these; ended ones are erased only at the end of the pass.
                polled.push_back(session.get());
            }
            timeout = NextTimeout(Clock::now());
        }
        // A signal interrupting poll only starts another pass; any other poll failure stops the
        // serving thread.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            return;

        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        // Drains every pending wake byte, so several wakes cost only one pass.
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        // Runs before any datagram is handled, so the upgrade's restart state is current when
        // Silent is checked.
        upgrade_.WakeIfDue(registers_, Clock::now());
        // A failure here (no socket to be had, say) costs one datagram, never the serving thread.
        try {
            if (fds[1].revents != 0)
                while (auto datagram = service_->Receive())
                    OnServiceDatagram(*datagram);
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (fds[i + 2].revents == 0)
                    continue;
                Session& session = *polled[i];
                // Reads until the socket is empty or the session ends, so datagrams after the end
                // are not handled.
                while (!session.ended) {
                    auto datagram = session.route.socket->Receive();
                    if (!datagram)
                        break;
                    OnSessionDatagram(session, *datagram);
                }
            }
            OnTimers(Clock::now());
        } catch (const std::exception& e) {
            PacketRecord failure;
            failure.fault = std::string("camera failure: ") + e.what();
            log_.AddPacket(std::move(failure));
        }
        // Removed only here, after all handling, so no pointer in polled or reference held by a
        // handler is left dangling in this pass.
        std::erase_if(sessions_, [](const auto& session) { return session->ended; });
    }
}

// Checked in order: the restart silence, then requests, then an exact probe, then a peer's running
// transfer when sessions share this socket; anything else is logged and ignored.
void FakeCamera::OnServiceDatagram(const Datagram& datagram) {
    const std::uint16_t opcode = OpcodeOf(datagram.bytes);
    // While the upgrade keeps the camera silent, everything on the service socket is logged with
    // the restarting note and gets no reply.
    if (upgrade_.Silent(Clock::now())) {
        LogIncoming(datagram, *service_, KindOf(opcode), 0, {}, kRestarting);
        return;
    }
    if (opcode == kOpRead || opcode == kOpWrite) {
        if (auto request = ParseRequest(datagram.bytes)) {
            OnRequest(datagram, *request);
        } else {
            LogIncoming(datagram, *service_, PacketKind::kRequest, 0, {}, {});
            Route route{service_, datagram.from, 0, {}};
            // A malformed request gets an ERROR but starts no transfer, so its route carries
            // transfer 0.
            Emit(route, PacketKind::kError, kErrIllegalOperation, BuildError(kErrIllegalOperation, kTextBadRequest));
        }
        return;
    }
    if (datagram.bytes == ProbeBytes()) {
        OnProbe(datagram);
        return;
    }
    if (options_.answerFromServicePort) {
        for (const auto& session : sessions_) {
            if (!session->ended && SamePeer(session->route.to, datagram.from)) {
                OnSessionDatagram(*session, datagram);
                return;
            }
        }
    }
    LogIncoming(datagram, *service_, KindOf(opcode), 0, {}, {});
}

// Starts a transfer: ends the peer's older transfers, logs the new one, decides the answer,
// negotiates the block size, then sends OACK, ACK 0 or DATA 1.
void FakeCamera::OnRequest(const Datagram& datagram, const Request& request) {
    std::string fault;
    // A dropped request starts no transfer and is logged with transfer 0.
    if (faults_.DropIncoming(PacketKind::kRequest, request.name, std::nullopt, fault)) {
        LogIncoming(datagram, *service_, PacketKind::kRequest, 0, request.name, fault);
        return;
    }
    // A client that asks again from the same port has given up on its earlier transfer.
    std::size_t lingering = 0;
    // Finished sessions from other peers are counted, so the cap below can be applied.
    for (const auto& session : sessions_) {
        if (session->ended)
            continue;
        if (SamePeer(session->route.to, datagram.from)) {
            if (session->complete)
                session->ended = true;
            else
                EndSession(*session, Outcome::kAbandoned);
        } else if (session->complete) {
            ++lingering;
        }
    }
    // Ends finished sessions, oldest first, until fewer than kMostLingering remain. For example 64
    // lingering become 63 before the new transfer is added.
    for (auto it = sessions_.begin(); lingering >= kMostLingering && it != sessions_.end(); ++it) {
        if ((*it)->ended || !(*it)->complete)
            continue;
        (*it)->ended = true;
        --lingering;
    }

    const bool write = request.opcode == kOpWrite;
    auto session = std::make_unique<Session>();
    session->write = write;
    // A fresh socket on the local address the request arrived on gives the transfer its own port,
    // unless all replies must come from the service port.
    session->route.socket = options_.answerFromServicePort ? service_ : std::make_shared<UdpSocket>(datagram.local, 0);
    session->route.to = datagram.from;
    session->route.name = request.name;

    TransferRecord record;
    record.opcode = request.opcode;
    record.name = request.name;
    record.mode = request.mode;
    record.blockSizeAsked = request.Option(kBlockSizeOption);
    record.peerAddress = AddressText(datagram.from.sin_addr);
    record.peerPort = ntohs(datagram.from.sin_port);
    record.localAddress = AddressText(session->route.socket->Address());
    record.localPort = session->route.socket->Port();
    // The transfer is logged before any answer is decided, so even silent or refused requests show
    // up as transfers.
    session->route.transfer = log_.BeginTransfer(record);
    LogIncoming(datagram, *service_, PacketKind::kRequest, session->route.transfer, request.name, {});

    Answer answer = write ? WriteAccepted(request.name) : ReadAnswer(request.name);
    // A silent answer leaves the transfer in the log marked kSilent; the session is never added,
    // so it is destroyed at the end of this function.
    if (answer.kind == Answer::Kind::kSilent) {
        log_.UpdateTransfer(session->route.transfer, [](TransferRecord& r) { r.outcome = Outcome::kSilent; });
        return;
    }

    std::optional<std::uint32_t> granted;
    // Block size is negotiated only for transfers that proceed; a request that gets an ERROR
    // ignores the option.
    if (record.blockSizeAsked && answer.kind == Answer::Kind::kData) {
        granted = GrantBlockSize(*record.blockSizeAsked, options_.largestBlockSize);
        if (!granted)
            answer = Answer::Error(kErrOptionRefused, kTextBadOption);
    }
    if (answer.kind == Answer::Kind::kError) {
        // The ERROR goes out from the transfer's own socket; the session is not kept, so a reply
        // to it finds no transfer.
        Emit(session->route, PacketKind::kError, answer.code, BuildError(answer.code, answer.text));
        EndSession(*session, Outcome::kError, answer.code, answer.text);
        return;
    }

    session->blockSize = granted.value_or(kDefaultBlockSize);
    session->data = std::move(answer.data);
    // The camera fills whole blocks with the picture, so the size of the transfer decides its layout.
    if (!write && request.name == kImage)
        session->data = ImageAnswer(image_ ? *image_ : OwnPicture(registers_), registers_, mac_, session->blockSize);
    // The transfer always ends in a block shorter than blockSize. For example 1000 bytes at 512
    // end in block 2 with 488 bytes, and 1024 bytes end in an empty block 3.
    session->lastBlock = static_cast<std::uint32_t>(session->data.size() / session->blockSize + 1);
    session->idleUntil = Clock::now() + options_.idleLimit;
    log_.UpdateTransfer(session->route.transfer, [&](TransferRecord& r) {
        r.blockSize = session->blockSize;
        if (!write)
            r.payload = session->data;
    });

    // In the list before the first send, so that a fault that ends the transfer finds it.
    Session& started = *session;
    sessions_.push_back(std::move(session));
    // After an OACK, block stays 0: a read waits for ACK 0 before sending block 1, and a write
    // expects DATA 1.
    if (granted) {
        EmitInSession(started, PacketKind::kOack, std::nullopt,
                      BuildOack({{std::string(kBlockSizeOption), std::to_string(*granted)}}));
    } else if (write) {
        EmitInSession(started, PacketKind::kAck, 0, BuildAck(0));
    } else {
        started.block = 1;
        SendBlock(started);
    }
}

void FakeCamera::OnProbe(const Datagram& datagram) {
    std::string fault;
    const bool lost = faults_.DropIncoming(PacketKind::kProbe, {}, std::nullopt, fault);
    LogIncoming(datagram, *service_, PacketKind::kProbe, 0, {}, fault);
    if (lost)
        return;

    // Fault rules may supply their own discovery replies, which then replace the camera's own
    // reply.
    std::vector<Bytes> replies = faults_.Replies(PacketKind::kDiscoveryReply, {});
    if (replies.empty()) {
        // The reported address comes from options first, then the bound address, and when bound to
        // any address, the address the probe arrived on.
        in_addr reported = service_->Address();
        if (!options_.reportedAddress.empty())
            reported = ParseAddress(options_.reportedAddress);
        else if (reported.s_addr == htonl(INADDR_ANY))
            reported = datagram.local;
        // The reply is the probe text, the address-reply byte, the MAC and then the four address
        // bytes in network order.
        Bytes reply(kProbeText.begin(), kProbeText.end());
        reply.push_back(kAddressReply);
        reply.insert(reply.end(), mac_.begin(), mac_.end());
        const auto* ip = reinterpret_cast<const std::uint8_t*>(&reported.s_addr);
        reply.insert(reply.end(), ip, ip + 4);
        replies.push_back(std::move(reply));
    }
    Route route{service_, datagram.from, 0, {}};
    for (Bytes& reply : replies)
        Emit(route, PacketKind::kDiscoveryReply, std::nullopt, std::move(reply));
}

void FakeCamera::OnSessionDatagram(Session& session, const Datagram& datagram) {
    const std::uint16_t opcode = OpcodeOf(datagram.bytes);
    const PacketKind kind = KindOf(opcode);
    // A datagram from another peer on the transfer's socket gets an Unknown transfer ID ERROR, but
    // the transfer itself goes on.
    if (!SamePeer(datagram.from, session.route.to)) {
        LogIncoming(datagram, *session.route.socket, kind, session.route.transfer, session.route.name, {});
        Route stranger{session.route.socket, datagram.from, session.route.transfer, session.route.name};
        Emit(stranger, PacketKind::kError, kErrUnknownTransferId, BuildError(kErrUnknownTransferId, kTextUnknownPeer));
        return;
    }
    const std::optional<std::uint16_t> block = BlockOf(datagram.bytes);
    std::string fault;
    // The restart silence is checked after the peer check, so strangers are still refused during
    // it.
    if (upgrade_.Silent(Clock::now())) {
        LogIncoming(datagram, *session.route.socket, kind, session.route.transfer, session.route.name, kRestarting);
        return;
    }
    const bool lost = faults_.DropIncoming(kind, session.route.name, block, fault);
    LogIncoming(datagram, *session.route.socket, kind, session.route.transfer, session.route.name, fault);
    if (lost)
        return;

    // A finished session lingers only for options_.linger after each repeat, while a running one
    // gets the full idle limit.
    session.idleUntil = Clock::now() + (session.complete ? options_.linger : options_.idleLimit);
    switch (kind) {
    case PacketKind::kAck:
        if (block && !session.write)
            OnAck(session, *block);
        break;
    case PacketKind::kData:
        if (block && session.write)
            OnData(session, *block, std::span(datagram.bytes).subspan(4));
        break;
    case PacketKind::kError:
        // The peer gave up.
        if (!session.complete)
            EndSession(session, Outcome::kAbandoned, block.value_or(0));
        else
            session.ended = true;
        break;
    default: break;
    }
}

// Serves a read: the ACK for the outstanding block moves on or completes the transfer, and a
// repeat of the ACK before it triggers a resend.
void FakeCamera::OnAck(Session& session, std::uint16_t block) {
    if (session.complete)
        return;
    // Block numbers on the wire are 16 bits, so the count is cut to match. For example block 65536
    // is compared as 0.
    const auto outstanding = static_cast<std::uint16_t>(session.block);
    if (block == outstanding) {
        if (session.block == session.lastBlock) {
            session.complete = true;
            session.resendAt = Clock::time_point::max();
            log_.UpdateTransfer(session.route.transfer, [](TransferRecord& r) { r.outcome = Outcome::kDone; });
            // A finished read is ended at once, so unlike a write it does not linger to answer
            // repeats.
            session.ended = true;
            return;
        }
        ++session.block;
        session.resends = 0;
        SendBlock(session);
    } else if (session.block > 0 && block == static_cast<std::uint16_t>(session.block - 1)) {
        // The peer did not get the outstanding packet and says so by repeating its previous ACK.
        EmitInSession(session, session.lastKind, session.lastNumber, session.last);
    }
}

// Takes the next DATA of a write. A stray or repeated block gets no new data; a short block ends
// the file and sends the final ACK.
void FakeCamera::OnData(Session& session, std::uint16_t block, std::span<const std::uint8_t> payload) {
    // Cut to 16 bits like the peer's numbers, so block 65535 is followed by 0.
    const auto expected = static_cast<std::uint16_t>(session.block + 1);
    if (session.complete || block != expected) {
        // A repeat of the block acknowledged last means our ACK was lost.
        if (block == static_cast<std::uint16_t>(session.block) && session.lastKind == PacketKind::kAck)
            EmitInSession(session, PacketKind::kAck, block, session.last);
        return;
    }
    // A payload larger than the negotiated size ends the transfer with an ERROR.
    if (payload.size() > session.blockSize) {
        const std::string text = "block larger than blksize";
        Emit(session.route, PacketKind::kError, kErrIllegalOperation, BuildError(kErrIllegalOperation, text));
        EndSession(session, Outcome::kError, kErrIllegalOperation, text);
        return;
    }
    // Kept in session.data for WriteDone and copied into the log's payload as it arrives.
    session.data.insert(session.data.end(), payload.begin(), payload.end());
    ++session.block;
    session.resends = 0;
    log_.UpdateTransfer(session.route.transfer,
                        [&](TransferRecord& r) { r.payload.insert(r.payload.end(), payload.begin(), payload.end()); });

    if (payload.size() < session.blockSize) {
        // The camera acts on a written file when it is whole, before it acknowledges the last block.
        Answer answer = WriteDone(session.route.name, session.data);
        if (answer.kind == Answer::Kind::kSilent) {
            EndSession(session, Outcome::kSilent);
            return;
        }
        if (answer.kind == Answer::Kind::kError) {
            Emit(session.route, PacketKind::kError, answer.code, BuildError(answer.code, answer.text));
            EndSession(session, Outcome::kError, answer.code, answer.text);
            return;
        }
        // Marked complete before the ACK is sent so that, if a fault replaces the ACK with an
        // ERROR, the transfer's outcome is already set.
        session.complete = true;
        session.idleUntil = Clock::now() + options_.linger;
        log_.UpdateTransfer(session.route.transfer, [](TransferRecord& r) { r.outcome = Outcome::kDone; });
        EmitInSession(session, PacketKind::kAck, block, BuildAck(block));
        // Cleared after sending, because EmitInSession sets a resend time; the final ACK is sent
        // again only when the peer repeats its last DATA.
        session.resendAt = Clock::time_point::max();
        return;
    }
    EmitInSession(session, PacketKind::kAck, block, BuildAck(block));
}

void FakeCamera::SendBlock(Session& session) {
    // Block n starts at (n - 1) * blockSize. When the size is an exact multiple, the final block
    // starts at the end and gets length 0, which marks the end.
    const std::size_t offset = static_cast<std::size_t>(session.block - 1) * session.blockSize;
    const std::size_t length =
        offset < session.data.size() ? std::min<std::size_t>(session.blockSize, session.data.size() - offset) : 0;
    const auto block = static_cast<std::uint16_t>(session.block);
    EmitInSession(session, PacketKind::kData, block,
                  BuildData(block, std::span(session.data).subspan(std::min(offset, session.data.size()), length)));
}

// Sends delayed datagrams that are due, then ends idle sessions and resends the last datagram of
// sessions whose resend time has passed.
void FakeCamera::OnTimers(Clock::time_point now) {
    // Delayed datagrams go out in the order they fall due.
    std::stable_sort(scheduled_.begin(), scheduled_.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
    std::vector<Scheduled> due;
    // After the sort, the first entry not yet due splits the list; entries are moved out before
    // sending so the list is settled before sending begins.
    auto split = std::find_if(scheduled_.begin(), scheduled_.end(), [now](const auto& s) { return s.due > now; });
    std::move(scheduled_.begin(), split, std::back_inserter(due));
    scheduled_.erase(scheduled_.begin(), split);
    for (Scheduled& s : due)
        SendNow(s.socket, s.to, s.bytes, std::move(s.record));

    for (const auto& session : sessions_) {
        if (session->ended)
            continue;
        // Idle time takes precedence over resends; an unfinished transfer counts as abandoned,
        // while a finished one is quietly dropped.
        if (now >= session->idleUntil) {
            if (session->complete)
                session->ended = true;
            else
                EndSession(*session, Outcome::kAbandoned);
            continue;
        }
        if (now >= session->resendAt) {
            // With maxRetransmits 3 the datagram goes out four times in all; after that the
            // session waits silently until its idle deadline.
            if (session->resends >= options_.maxRetransmits) {
                session->resendAt = Clock::time_point::max();
                continue;
            }
            ++session->resends;
            EmitInSession(*session, session->lastKind, session->lastNumber, session->last);
        }
    }
}

// Only the first outcome is kept, so a later call cannot overwrite an error or completion already
// logged.
void FakeCamera::EndSession(Session& session, Outcome outcome, std::uint16_t code, const std::string& text) {
    session.ended = true;
    log_.UpdateTransfer(session.route.transfer, [&](TransferRecord& r) {
        if (r.outcome != Outcome::kRunning)
            return;
        r.outcome = outcome;
        r.errorCode = code;
        r.errorText = text;
    });
}

// ---- what the camera answers ----

FakeCamera::Answer FakeCamera::ReadAnswer(const std::string& name) {
    // Fault replies win over everything for reads of this name, and only their first entry is
    // served.
    std::vector<Bytes> replies = faults_.Replies(PacketKind::kData, name);
    if (!replies.empty())
        return Answer::Data(std::move(replies.front()));
    if (name == kRegGet)
        return Answer::Data(Word(registers_.Get(registers_.Page(), registers_.Chosen())));
    if (StartsWith(name, kGetReg) || StartsWith(name, kSetReg))
        return TextCommand(name);
    // Empty here; OnRequest builds the picture once the block size is known.
    if (name == kImage)
        return Answer::Data({});
    return Answer::Error(kErrFileNotFound, kTextNotFound);
}

// Handles text commands such as "setreg?page=2;reg=17;val=300;", where every field ends in ';' and
// nothing may follow. The reply is the register read back as two bytes.
FakeCamera::Answer FakeCamera::TextCommand(const std::string& name) {
    if (text_ == TextCommands::kSilent)
        return Answer::Silent();
    if (text_ == TextCommands::kError)
        return Answer::Error(kErrFileNotFound, kTextNotFound);

    const bool set = StartsWith(name, kSetReg);
    std::string_view rest(name);
    rest.remove_prefix(set ? kSetReg.size() : kGetReg.size());
    const auto page = TakeField(rest, "page=");
    const auto reg = TakeField(rest, "reg=");
    // A get has no value field, so 0 is used to pass the range check below.
    const auto value = set ? TakeField(rest, "val=") : std::optional<std::uint32_t>(0);
    // A malformed command or an out-of-range register or value is an illegal operation, while an
    // unknown page is an access violation.
    if (!page || !reg || !value || !rest.empty() || *reg > 255 || *value > 0xFFFF)
        return Answer::Error(kErrIllegalOperation, kTextBadCommand);
    if (!RegisterStore::ValidPage(*page))
        return Answer::Error(kErrAccessViolation, kTextNoPage);

    const int p = static_cast<int>(*page);
    const auto r = static_cast<std::uint8_t>(*reg);
    if (set) {
        Answer stored = StoreRegister(p, r, static_cast<std::uint16_t>(*value));
        if (stored.kind != Answer::Kind::kData)
            return stored;
    }
    return Answer::Data(Word(registers_.Get(p, r)));
}

// Both command sets write through here, so that registers with side effects behave alike in both.
FakeCamera::Answer FakeCamera::StoreRegister(int page, std::uint8_t reg, std::uint16_t value) {
    if (!registers_.Set(page, reg, value))
        return Answer::Error(kErrAccessViolation, kTextNoPage);
    // When the upgrade logic returns false, the write is stored but the request gets no reply.
    if (!upgrade_.OnRegisterWritten(registers_, page, reg, value, Clock::now()))
        return Answer::Silent();
    return Answer::Data({});
}

FakeCamera::Answer FakeCamera::WriteAccepted(const std::string& name) const {
    // Only these names can be written; other writes fail before any data is sent.
    if (name == kRegSet || name == kRegSelect || name == kHardwareImageName)
        return Answer::Data({});
    return Answer::Error(kErrFileNotFound, kTextNotFound);
}

FakeCamera::Answer FakeCamera::WriteDone(const std::string& name, const Bytes& data) {
    if (name == kRegSet) {
        // Three bytes: register number, then the value high byte first. For example {0x10, 0x01,
        // 0x2C} sets register 16 to 300 on the current page.
        if (data.size() != kRegSetLength)
            return Answer::Error(kErrIllegalOperation, kTextBadRegisterFile);
        return StoreRegister(registers_.Page(), data[0], static_cast<std::uint16_t>(data[1] << 8 | data[2]));
    }
    if (name == kRegSelect) {
        if (data.size() != kRegSelectLength)
            return Answer::Error(kErrIllegalOperation, kTextBadRegisterFile);
        // Chooses the register that later reads of the register file return.
        registers_.Choose(data[0]);
        return Answer::Data({});
    }
    if (name == kHardwareImageName) {
        upgrade_.OnHardwareImage(data);
        return Answer::Data({});
    }
    return Answer::Error(kErrFileNotFound, kTextNotFound);
}

// ---- sending and logging ----

bool FakeCamera::EmitInSession(Session& session, PacketKind kind, std::optional<std::uint16_t> block, Bytes bytes) {
    session.lastKind = kind;
    session.lastNumber = block;
    session.last = bytes;
    if (options_.retransmit.count() > 0)
        session.resendAt = Clock::now() + options_.retransmit;
    return Emit(session.route, kind, block, std::move(bytes));
}

// Applies the fault plan for one outgoing datagram and logs it; returns false when a fault
// replaced it with an ERROR.
bool FakeCamera::Emit(const Route& route, PacketKind kind, std::optional<std::uint16_t> block, Bytes bytes) {
    SendPlan plan = faults_.Outgoing(kind, route.name, block);
    bool kept = true;
    if (plan.error) {
        kind = PacketKind::kError;
        block = plan.error->first;
        bytes = BuildError(plan.error->first, plan.error->second);
        kept = false;
    }

    PacketRecord record;
    record.transfer = route.transfer;
    record.direction = Direction::kOut;
    record.kind = kind;
    record.opcode = kind == PacketKind::kDiscoveryReply ? 0 : OpcodeOf(bytes);
    record.block = block.value_or(0);
    record.name = route.name;
    record.bytes = bytes;
    record.peerAddress = AddressText(route.to.sin_addr);
    record.peerPort = ntohs(route.to.sin_port);
    record.fault = plan.note;

    std::shared_ptr<UdpSocket> socket = route.socket;
    try {
        // A fault may send from a new socket, on another port of the same address or on the other
        // address, so the peer sees an unexpected source.
        if (plan.source == SendPlan::Source::kOtherPort)
            socket = std::make_shared<UdpSocket>(route.socket->Address(), 0);
        if (plan.source == SendPlan::Source::kOtherAddress)
            socket = std::make_shared<UdpSocket>(otherAddress_, 0);
    } catch (const std::exception& e) {
        // When no such socket can be made, the datagram is logged with the failure and not sent.
        record.fault += std::string(" failed: ") + e.what();
        plan.drop = true;
    }
    record.localAddress = AddressText(socket->Address());
    record.localPort = socket->Port();

    if (plan.drop) {
        log_.AddPacket(std::move(record));
    } else {
        // Each copy carries the same record; delayed copies are queued and sent by OnTimers.
        for (std::uint32_t copy = 0; copy < plan.copies; ++copy) {
            if (plan.delay.count() > 0)
                scheduled_.push_back({Clock::now() + plan.delay, socket, route.to, bytes, record});
            else
                SendNow(socket, route.to, bytes, record);
        }
    }
    if (!kept && route.transfer != 0) {
        // The fault's ERROR ends the transfer, even one that had just finished.
        for (const auto& session : sessions_)
            if (session->route.transfer == route.transfer)
                session->ended = true;
        log_.UpdateTransfer(route.transfer, [&](TransferRecord& r) {
            r.outcome = Outcome::kError;
            r.errorCode = plan.error->first;
            r.errorText = plan.error->second;
        });
    }
    return kept;
}

// Hands the send to the log as a callback together with the record, so the record and the send
// stay together.
void FakeCamera::SendNow(const std::shared_ptr<UdpSocket>& socket, const sockaddr_in& to, const Bytes& bytes,
                         PacketRecord record) {
    log_.AddPacket(std::move(record), [&] { return socket->SendTo(to, bytes); });
}

// Records one received datagram; the socket gives the local port and the datagram gives the local
// address.
void FakeCamera::LogIncoming(const Datagram& datagram, const UdpSocket& socket, PacketKind kind, std::uint64_t transfer,
                             const std::string& name, const std::string& fault) {
    PacketRecord record;
    record.transfer = transfer;
    record.direction = Direction::kIn;
    record.kind = kind;
    record.opcode = kind == PacketKind::kProbe ? 0 : OpcodeOf(datagram.bytes);
    record.block = BlockOf(datagram.bytes).value_or(0);
    // Requests and probes carry no block number, so whatever BlockOf reads from them is replaced
    // by 0.
    if (kind == PacketKind::kRequest || kind == PacketKind::kProbe)
        record.block = 0;
    record.name = name;
    record.bytes = datagram.bytes;
    record.peerAddress = AddressText(datagram.from.sin_addr);
    record.peerPort = ntohs(datagram.from.sin_port);
    record.localAddress = AddressText(datagram.local);
    record.localPort = socket.Port();
    record.fault = fault;
    log_.AddPacket(std::move(record));
}

}  // namespace fakecam
