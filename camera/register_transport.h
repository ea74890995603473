#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/memory_stream.h"
#include "foundation/pool_allocator.h"
#include "network/tftp_client.h"

// Any failure of the camera client that has no narrower class. Code 0, flag 1.
class EKRException : public GException {
public:
    explicit EKRException(std::string_view message) : GException(0, message, 1) {}
};

// A value outside its allowed range.
class EKRParameterOutOfRange final : public EKRException {
public:
    explicit EKRParameterOutOfRange(std::string_view message) : EKRException(message) {}
};

// A register value or argument with no defined meaning.
class EKRParameterUnknown final : public EKRException {
public:
    EKRParameterUnknown() : EKRException("") {}
    explicit EKRParameterUnknown(std::string_view message) : EKRException(message) {}
};

// An unknown camera model, firmware version or mode.
class EKRCameraUnknown final : public EKRException {
public:
    explicit EKRCameraUnknown(std::string_view message) : EKRException(message) {}
};

// A parameter or operation that the identified camera lacks.
class EKRNotSupported final : public EKRException {
public:
    explicit EKRNotSupported(std::string_view message) : EKRException(message) {}
};

// Root layer of the camera client: the camera's 16-bit registers, page by page, over TFTP.
// Every register command is one transfer (two for a binary read) on the next client of a small
// pool, so a transfer never starts on a socket that the previous one left waiting.
class KR4020ClientBase {
public:
    class Client;
    using PoolClient = GIdTFTPClientUse<KR4020ClientBase>;

    static constexpr uint32_t kMaxRegisterValue = 65535;
    static constexpr int32_t kDefaultBlockSize = 1450;
    static constexpr std::string_view kValueTooLarge = "register value must be less then 65536";
    static constexpr std::string_view kReplyTooShort = "last packet is too short!";

    KR4020ClientBase(int32_t owner_tag, uint32_t pool_size);
    virtual ~KR4020ClientBase();
    KR4020ClientBase(const KR4020ClientBase&) = delete;
    KR4020ClientBase& operator=(const KR4020ClientBase&) = delete;

    // Bound to the events of every pool client; the most derived layer's override runs.
    virtual void OnTransferStart(bool put);
    virtual void OnTransferConnected(bool put);
    virtual void OnTransferBlock(bool put, uint32_t block, uint32_t length);
    virtual void OnTransferEnd(bool put);
    virtual void OnTransferPacket(uint32_t block, uint32_t length);
    virtual void OnProgress(int32_t value);

    // A text equal to the current host changes nothing; another one re-applies the block size
    // and re-creates every pool client's socket.
    void SetHost(const gstring_static& host);
    void SetHost(const char* host) { SetHost(gstring_static(host)); }
    const gstring_static& GetHost() const;
    void SetTimeout(int32_t milliseconds);

    // Writes one register of the current page; register 127 selects the page.
    void SetRegister(uint8_t reg, uint32_t value);
    // Reads one register of the current page.
    uint32_t GetRegister(uint8_t reg);
    void SetPage(int32_t page);

    // Binary register mode uses the register files, text register mode the request names.
    bool IsBinaryMode() const { return binaryMode_; }
    void SetBinaryMode(bool binary) { binaryMode_ = binary; }
    int32_t GetPage() const { return page_; }
    int32_t GetBlockSize() const { return blockSize_; }
    int32_t OwnerTag() const { return ownerTag_; }

    Client& Pool() { return *pool_; }
    const Client& Pool() const { return *pool_; }

protected:
    int32_t ownerTag_;
    std::unique_ptr<Client> pool_;
    bool binaryMode_ = true;
    int32_t page_ = 0;
    int32_t blockSize_ = kDefaultBlockSize;
};

// The pool of TFTP clients, used in turn; all of them talk to one host and port.
class KR4020ClientBase::Client final {
public:
    static constexpr int32_t kDefaultTimeout = 500;
    static constexpr int32_t kMaxRetries = 3;

    Client(KR4020ClientBase* owner, uint32_t count);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Reads the remote file into the stream from its position, on the next pool client.
    void Get(const gstring_static& name, GStream& stream);
    // Writes the stream from its position as the remote file, on the next pool client.
    void Put(GStream& stream, const gstring_static& name);
    void Next();
    // The client of the latest transfer, or of the running one while its events fire.
    PoolClient& Current() { return *clients_[index_]; }
    PoolClient& At(uint32_t i) { return *clients_.at(i); }
    uint32_t Count() const { return count_; }
    int32_t Index() const { return index_; }

    void SetBlockSize(int32_t bytes);
    int32_t GetBlockSize() const { return blockSize_; }
    void SetTimeout(int32_t milliseconds);
    int32_t GetTimeout() const { return timeout_; }
    int32_t GetMaxRetries() const { return maxRetries_; }
    void SetHost(const gstring_static& host);
    const gstring_static& GetHost() const { return host_; }

private:
    KR4020ClientBase* owner_;
    int32_t blockSize_ = kDefaultBlockSize;
    uint32_t count_;
    int32_t index_ = 0;
    int32_t port_ = kTftpPort;
    int32_t timeout_ = kDefaultTimeout;
    const int32_t maxRetries_ = kMaxRetries;
    gstring_static host_{"127.0.0.1"};
    std::vector<std::unique_ptr<PoolClient>> clients_;
};
