#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A byte stream over one buffer, with a size and a current position.
class GStream {
public:
    virtual ~GStream() = default;
    virtual void Attach(uint8_t* buffer, uint32_t capacity) = 0;
    virtual uint8_t* Data() = 0;
    virtual void Seek(uint32_t position) = 0;
    virtual uint32_t Position() const = 0;
    virtual void SetSize(uint32_t n) = 0;
    virtual uint32_t Size() const = 0;
    virtual uint32_t Read(void* destination, uint32_t n) = 0;
    virtual uint32_t Write(const void* source, uint32_t n) = 0;
    virtual uint32_t WriteString(const char* text) = 0;
    virtual uint32_t CopyFrom(GStream& source, uint32_t n) = 0;
    virtual uint32_t Capacity() const = 0;
    virtual void Clear() = 0;
};

// A stream over one contiguous buffer; the concrete streams say where the buffer comes from.
// Ends and capacities are computed in 64 bits: a request past 4 GiB fails (TooLarge) before
// anything is touched, so no copy can land outside the buffer.
class GBaseMemoryStream : public GStream {
public:
    GBaseMemoryStream() = default;
    GBaseMemoryStream(const GBaseMemoryStream&) = delete;
    GBaseMemoryStream& operator=(const GBaseMemoryStream&) = delete;

    void Attach(uint8_t* buffer, uint32_t capacity) override;
    uint8_t* Data() override { return data_; }
    void Seek(uint32_t position) override { position_ = position; }
    uint32_t Position() const override { return position_; }
    void SetSize(uint32_t n) override;
    uint32_t Size() const override { return size_; }
    uint32_t Read(void* destination, uint32_t n) override;
    uint32_t Write(const void* source, uint32_t n) override;
    uint32_t WriteString(const char* text) override;
    uint32_t CopyFrom(GStream& source, uint32_t n) override;
    uint32_t Capacity() const override { return capacity_; }
    void Clear() override { size_ = position_ = 0; }

    virtual void Reserve(uint32_t n) = 0;
    virtual void Resize(uint32_t n);
    virtual uint8_t* PointerAt(uint32_t offset) { return data_ + offset; }

protected:
    // Makes the capacity at least n for bytes the stream is about to hold (a write, a larger
    // size, a load); the same as Reserve unless a stream grows its buffer ahead of its capacity.
    virtual void Grow(uint32_t n) { Reserve(n); }
    // Told that the stream is about to hold n bytes from its start, so that a buffer can be made
    // large enough at once; the capacity it reports stays as it is. Raises TooLarge when the
    // stream can never hold n bytes; a buffer it cannot get now is no failure.
    virtual void Expect(uint64_t n);
    friend void LoadStreamFromFile(GBaseMemoryStream& stream, const std::string& path,
                                   const std::function<bool()>& keepLoading);
    // Raised for a request whose size or end does not fit in 32 bits.
    [[noreturn]] virtual void TooLarge() const = 0;
    // Makes room for a write that ends at `end`.
    void MakeRoom(uint64_t end);

    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t position_ = 0;
    uint32_t capacity_ = 0;
};

// A stream whose buffer comes from the heap (array new) and whose capacity grows in whole steps
// of 8192 bytes. A reservation takes just the capacity it reports; when writes outgrow the
// buffer, the buffer itself grows about four times at a time beneath that capacity, so that a
// stream filled step by step costs time linear in its size, not one copy of everything per step.
class GMemoryStream final : public GBaseMemoryStream {
public:
    static constexpr uint32_t kGrowthStep = 8192;
    // The largest capacity: the last whole step below 4 GiB.
    static constexpr uint32_t kMaxCapacity = 0xFFFFFFFFu / kGrowthStep * kGrowthStep;

    GMemoryStream() = default;
    explicit GMemoryStream(uint32_t n);
    ~GMemoryStream() override;

    void Attach(uint8_t* buffer, uint32_t capacity) override;
    void Reserve(uint32_t n) override;

    // The buffer size that growth by writes gives a stream that must hold `needed` bytes
    // (at most kMaxCapacity): never below `needed`, about four times it, at every size.
    static uint32_t GrowthStorage(uint32_t needed);

private:
    [[noreturn]] void TooLarge() const override;
    void Grow(uint32_t n) override;
    void Expect(uint64_t n) override;
    // The capacity in whole steps for n bytes; TooLarge past kMaxCapacity.
    uint32_t StepsFor(uint32_t n) const;
    // Replaces the buffer by one of at least `needed` bytes, keeping the valid bytes.
    void GrowStorage(uint32_t needed);
    // Moves the valid bytes into `buffer`, which holds `storage` bytes, and makes it the buffer.
    void Replace(uint8_t* buffer, uint32_t storage);

    uint32_t growthStep_ = kGrowthStep;
    // Bytes the buffer really holds; never below the capacity, which is all the stream shows.
    uint32_t storage_ = 0;
};

// The allocate function stores a new buffer (or null) in *buffer and may raise *count to what
// it really provides; the free function releases such a buffer, or nothing for null.
using ExternalAllocateFunc = void (*)(uint8_t** buffer, uint32_t* count);
using ExternalFreeFunc = void (*)(uint8_t* buffer);

// A stream whose storage comes from the two process-wide functions.
class GExternalAllocateStream final : public GBaseMemoryStream {
public:
    GExternalAllocateStream() = default;
    ~GExternalAllocateStream() override;

    void Reserve(uint32_t n) override;

private:
    [[noreturn]] void TooLarge() const override;
};

void SetExternalAllocateFunc(ExternalAllocateFunc function);
void SetExternalFreeFunc(ExternalFreeFunc function);

// Reads the whole file into the stream, starting at the stream's position. A file larger than
// the stream can ever hold fails at once, as its growth would. keepLoading, when given, is asked
// after every mebibyte read whether to go on: false stops the load as a failed read.
void LoadStreamFromFile(GBaseMemoryStream& stream, const std::string& path,
                        const std::function<bool()>& keepLoading = nullptr);
