/*
 * Sends camera register writes and reads through a pool of transfer clients used in turn, in
 * either a binary mode or a text mode. Binary mode puts raw bytes under fixed request names. Text
 * mode packs page, register and value into the request name itself. SetPage and SetRegister keep
 * page_ current so text requests carry the right page, and GetRegister decodes a two-byte reply.
 * The nested Client keeps block size, timeout and host and passes each change to every pooled
 * client, and each Get or Put first advances to the next client.
 */
#include "camera/register_transport.h"

#include "camera/registers.h"

namespace {

constexpr int kDecimal = 10;
constexpr uint8_t kPageWithBlockedZero = 3;
constexpr uint8_t kRegisterWithBlockedZero = 78;

// Page 3 register 78 must never be written 0: the camera takes 1 instead.
uint32_t CameraSafeValue(int32_t page, uint8_t reg, uint32_t value) {
    // Example: page 3, register 78, value 0 becomes 1, while value 0 on page 2 passes unchanged.
    if (page == kPageWithBlockedZero && reg == kRegisterWithBlockedZero && value == 0)
        return 1;
    return value;
}

// Throws before any state changes, so a refused value leaves page_ as it was.
void CheckRegisterValue(uint32_t value) {
    if (value > KR4020ClientBase::kMaxRegisterValue)
        throw EKRParameterOutOfRange(KR4020ClientBase::kValueTooLarge);
}

}  // namespace

// KR4020ClientBase

KR4020ClientBase::KR4020ClientBase(int32_t owner_tag, uint32_t pool_size)
    : ownerTag_(owner_tag), pool_(std::make_unique<Client>(this, pool_size)) {
    // Every pooled client gets the same five handlers, and the handlers defined here do nothing.
    for (uint32_t i = 0; i < pool_->Count(); ++i) {
        PoolClient& client = pool_->At(i);
        client.SetOnTransferStart(&KR4020ClientBase::OnTransferStart);
        client.SetOnTransferConnected(&KR4020ClientBase::OnTransferConnected);
        client.SetOnBlock(&KR4020ClientBase::OnTransferBlock);
        client.SetOnTransferEnd(&KR4020ClientBase::OnTransferEnd);
        client.SetOnDataPacket(&KR4020ClientBase::OnTransferPacket);
    }
}

KR4020ClientBase::~KR4020ClientBase() = default;

void KR4020ClientBase::OnTransferStart(bool) {}
void KR4020ClientBase::OnTransferConnected(bool) {}
void KR4020ClientBase::OnTransferBlock(bool, uint32_t, uint32_t) {}
void KR4020ClientBase::OnTransferEnd(bool) {}
void KR4020ClientBase::OnTransferPacket(uint32_t, uint32_t) {}
void KR4020ClientBase::OnProgress(int32_t) {}

void KR4020ClientBase::SetHost(const gstring_static& host) {
    // An unchanged host returns early, so the owner's blockSize_ is pushed to the pool only on a
    // real host change.
    if (host == pool_->GetHost())
        return;
    pool_->SetBlockSize(blockSize_);
    pool_->SetHost(host);
}

const gstring_static& KR4020ClientBase::GetHost() const { return pool_->GetHost(); }

void KR4020ClientBase::SetTimeout(int32_t milliseconds) { pool_->SetTimeout(milliseconds); }

void KR4020ClientBase::SetRegister(uint8_t reg, uint32_t value) {
    CheckRegisterValue(value);
    // A page select sent straight through SetRegister still updates page_, and it does so before
    // CameraSafeValue, so the blocked-zero check sees the new page.
    if (reg == camera_registers::kPageSelectRegister)
        page_ = static_cast<int32_t>(value);
    value = CameraSafeValue(page_, reg, value);

    GExternalAllocateStream stream;
    if (binaryMode_) {
        // Only the low 16 bits travel, big-endian: value 0x012C for register 5 is sent as {5,
        // 0x01, 0x2C}.
        const uint8_t bytes[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
        stream.Write(bytes, sizeof bytes);
        // Rewinds so Put sends from the first byte.
        stream.Seek(0);
        pool_->Put(stream, "reg_set");
    } else if (reg != camera_registers::kPageSelectRegister) {
        // In text mode the page travels in every request, so a page select sends nothing.
        const gstring_static name = "setreg?page=" + NumberToText(static_cast<uint32_t>(page_), kDecimal) +
                                    ";reg=" + NumberToText(reg, kDecimal) + ";val=" + NumberToText(value, kDecimal) +
                                    ";";
        // Example: page 2, register 5, value 300 gives "setreg?page=2;reg=5;val=300;".
        pool_->Get(name, stream);
    }
}

uint32_t KR4020ClientBase::GetRegister(uint8_t reg) {
    GExternalAllocateStream stream;
    if (binaryMode_) {
        stream.Write(&reg, 1);
        stream.Seek(0);
        // A binary read takes two requests, and because Put and Get each call Next, they go to
        // different pooled clients when the pool has more than one.
        pool_->Put(stream, "reg_sset");
        // Empties the stream so the reply is not appended after the register byte.
        stream.SetSize(0);
        pool_->Get("reg_get", stream);
    } else {
        const gstring_static name = "getreg?page=" + NumberToText(static_cast<uint32_t>(page_), kDecimal) +
                                    ";reg=" + NumberToText(reg, kDecimal) + ";";
        pool_->Get(name, stream);
    }
    // A reply shorter than two bytes throws, and any bytes after the first two are ignored.
    if (stream.Size() < 2)
        throw EKRException(kReplyTooShort);
    uint8_t value[2] = {0, 0};
    stream.Seek(0);
    stream.Read(value, sizeof value);
    // Big-endian: bytes {0x01, 0x2C} give 1*256 + 44 = 300.
    return value[0] * 256u + value[1];
}

void KR4020ClientBase::SetPage(int32_t page) {
    // A refused page must not become the page that later text requests carry.
    if (page < 0)
        throw EKRParameterOutOfRange(kValueTooLarge);
    CheckRegisterValue(static_cast<uint32_t>(page));
    page_ = page;
    SetRegister(camera_registers::kPageSelectRegister, static_cast<uint32_t>(page));
}

// KR4020ClientBase::Client

KR4020ClientBase::Client::Client(KR4020ClientBase* owner, uint32_t count)
    : owner_(owner), count_(count == 0 ? 1 : count) {
    clients_.reserve(count_);
    for (uint32_t i = 0; i < count_; ++i) {
        auto client = std::make_unique<PoolClient>(owner_);
        client->SetBlockSize(static_cast<uint32_t>(blockSize_));
        client->SetReceiveTimeout(static_cast<uint32_t>(timeout_));
        client->SetMaxRetries(static_cast<uint32_t>(maxRetries_));
        client->SetHost(host_);
        client->SetPort(static_cast<uint16_t>(port_));
        clients_.push_back(std::move(client));
    }
}

KR4020ClientBase::Client::~Client() = default;

void KR4020ClientBase::Client::Get(const gstring_static& name, GStream& stream) {
    Next();
    clients_[index_]->Get(name, stream);
}

void KR4020ClientBase::Client::Put(GStream& stream, const gstring_static& name) {
    Next();
    clients_[index_]->Put(stream, name);
}

void KR4020ClientBase::Client::Next() {
    ++index_;
    // The index advances before use and wraps to 0 on reaching count_, which spreads requests
    // evenly over the pool.
    if (static_cast<uint32_t>(index_) == count_)
        index_ = 0;
}

void KR4020ClientBase::Client::SetBlockSize(int32_t bytes) {
    blockSize_ = bytes;
    for (auto& client : clients_)
        client->SetBlockSize(static_cast<uint32_t>(bytes));
}

void KR4020ClientBase::Client::SetTimeout(int32_t milliseconds) {
    for (auto& client : clients_)
        client->SetReceiveTimeout(static_cast<uint32_t>(milliseconds));
    timeout_ = milliseconds;
}

void KR4020ClientBase::Client::SetHost(const gstring_static& host) {
    // An unchanged host skips pushing it to every client.
    if (host == host_)
        return;
    for (auto& client : clients_)
        client->SetHost(host);
    host_ = host;
}
