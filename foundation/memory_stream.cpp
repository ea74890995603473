#include "foundation/memory_stream.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "foundation/exceptions.h"

namespace {

constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

ExternalAllocateFunc external_allocate = nullptr;
ExternalFreeFunc external_free = nullptr;

// A large buffer asks for transparent huge pages: filling it then takes one page fault per
// huge page instead of one per 4 KiB page, and on a fresh buffer those faults cost more than the
// copying. Only a hint: when it is refused, nothing changes.
constexpr uint64_t kHugeAdviceFrom = 2 * 1024 * 1024;

void AdviseHugePages(uint8_t* buffer, uint64_t bytes) {
    if (bytes < kHugeAdviceFrom)
        return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~(page - 1);
    if (begin < end)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Buffer sizes for growth by writes come in rungs of 8192 x 4^k less one step, up to the largest
// capacity. Growing four times at a time copies each byte about once and a third at most. One step
// below the power of two, buffer and heap header stay within it: glibc keeps chunks below its
// mapping threshold (at most 32 MiB) for reuse, while 32 MiB plus a header would be a fresh
// mapping every time. Past 2 GiB the next rung would not fit in 32 bits: the largest capacity is
// the last one, so growth stays geometric up to the end.
constexpr uint64_t kRungFactor = 4;

// Loads read and report their progress in pieces of this size.
constexpr std::size_t kLoadChunk = 1 << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// GBaseMemoryStream

void GBaseMemoryStream::Attach(uint8_t* buffer, uint32_t capacity) {
    data_ = buffer;
    capacity_ = capacity;
    if (size_ > capacity_)
        size_ = capacity_;
    if (position_ > size_)
        position_ = size_;
}

void GBaseMemoryStream::SetSize(uint32_t n) {
    Resize(n);
    if (position_ > n)
        position_ = n;
}

uint32_t GBaseMemoryStream::Read(void* destination, uint32_t n) {
    if (position_ >= size_)
        return 0;
    const uint32_t count = std::min(n, size_ - position_);
    if (count > 0)
        std::memcpy(destination, data_ + position_, count);
    position_ += count;
    return count;
}

void GBaseMemoryStream::MakeRoom(uint64_t end) {
    if (end > kMaxBytes)
        TooLarge();
    if (end > capacity_)
        Grow(static_cast<uint32_t>(end));
}

uint32_t GBaseMemoryStream::Write(const void* source, uint32_t n) {
    const uint64_t end = uint64_t{position_} + n;
    MakeRoom(end);
    if (n > 0)
        std::memcpy(data_ + position_, source, n);
    position_ = static_cast<uint32_t>(end);
    if (position_ > size_)
        size_ = position_;
    return n;
}

uint32_t GBaseMemoryStream::WriteString(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length > kMaxBytes)
        TooLarge();
    return Write(text, static_cast<uint32_t>(length));
}

uint32_t GBaseMemoryStream::CopyFrom(GStream& source, uint32_t n) {
    if (n == 0) {
        source.Seek(0);
        n = source.Size();
    }
    const uint64_t end = uint64_t{position_} + n;
    MakeRoom(end);
    if (n > 0)
        source.Read(data_ + position_, n);
    position_ = static_cast<uint32_t>(end);
    if (position_ > size_)
        size_ = position_;
    return n;
}

void GBaseMemoryStream::Resize(uint32_t n) {
    Grow(n);
    size_ = n;
}

void GBaseMemoryStream::Expect(uint64_t n) {
    if (n > kMaxBytes)
        TooLarge();
}

// GMemoryStream

GMemoryStream::GMemoryStream(uint32_t n) {
    Reserve(n);
    size_ = n;
}

GMemoryStream::~GMemoryStream() {
    delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = storage_ = 0;
}

void GMemoryStream::Attach(uint8_t* buffer, uint32_t capacity) {
    GBaseMemoryStream::Attach(buffer, capacity);
    storage_ = capacity;
}

uint32_t GMemoryStream::GrowthStorage(uint32_t needed) {
    constexpr uint64_t step = kGrowthStep;
    uint64_t power = step;
    while (std::max(step, power - step) < needed)
        power *= kRungFactor;
    return static_cast<uint32_t>(std::min<uint64_t>(std::max(step, power - step), kMaxCapacity));
}

uint32_t GMemoryStream::StepsFor(uint32_t n) const {
    const uint64_t capacity = uint64_t{growthStep_} * ((uint64_t{n} + growthStep_ - 1) / growthStep_);
    if (capacity > kMaxCapacity)
        TooLarge();
    return static_cast<uint32_t>(capacity);
}

void GMemoryStream::Reserve(uint32_t n) {
    if (n <= capacity_)
        return;
    const uint32_t capacity = StepsFor(n);
    // A reservation is a size the caller knows: just that, with no room for growth on top.
    if (capacity > storage_)
        Replace(new uint8_t[capacity], capacity);
    capacity_ = capacity;
}

void GMemoryStream::Grow(uint32_t n) {
    if (n <= capacity_)
        return;
    const uint32_t capacity = StepsFor(n);
    if (capacity > storage_)
        GrowStorage(capacity);
    capacity_ = capacity;
}

void GMemoryStream::GrowStorage(uint32_t needed) {
    uint8_t* buffer = nullptr;
    uint32_t storage = GrowthStorage(needed);
    if (storage > needed)
        buffer = new (std::nothrow) uint8_t[storage];
    // Without room for the whole rung, the exact need; only its failure is a failed growth.
    if (buffer == nullptr) {
        storage = needed;
        buffer = new uint8_t[storage];
    }
    Replace(buffer, storage);
}

void GMemoryStream::Expect(uint64_t n) {
    if (n > kMaxCapacity)
        TooLarge();
    if (n <= storage_)
        return;
    // The size is known: just that. Without the memory the stream grows as usual, and fails there
    // if it must.
    const uint32_t storage = StepsFor(static_cast<uint32_t>(n));
    if (uint8_t* buffer = new (std::nothrow) uint8_t[storage])
        Replace(buffer, storage);
}

void GMemoryStream::Replace(uint8_t* buffer, uint32_t storage) {
    AdviseHugePages(buffer, storage);
    if (size_ > 0)
        std::memcpy(buffer, data_, size_);
    delete[] data_;
    data_ = buffer;
    storage_ = storage;
}

void GMemoryStream::TooLarge() const { throw std::bad_alloc(); }

// GExternalAllocateStream

GExternalAllocateStream::~GExternalAllocateStream() {
    if (external_free)
        external_free(data_);
}

void GExternalAllocateStream::Reserve(uint32_t n) {
    if (n <= capacity_)
        return;
    uint8_t* const old = data_;
    if (!external_allocate)
        throw std::bad_alloc();
    const uint32_t requested = n;
    external_allocate(&data_, &n);
    if (data_ == nullptr || n < requested) {
        // A short buffer is not ours to keep, but it came from the allocate function: give it back.
        if (data_ != nullptr && data_ != old && external_free)
            external_free(data_);
        data_ = old;
        TooLarge();
    }
    capacity_ = n;
    if (size_ > 0)
        std::memcpy(data_, old, size_);
    if (external_free)
        external_free(old);
}

void GExternalAllocateStream::TooLarge() const { throw EStreamNoMemory(0, "memory not allocated", 1); }

void SetExternalAllocateFunc(ExternalAllocateFunc function) { external_allocate = function; }

void SetExternalFreeFunc(ExternalFreeFunc function) { external_free = function; }

// LoadStreamFromFile

void LoadStreamFromFile(GBaseMemoryStream& stream, const std::string& path, const std::function<bool()>& keepLoading) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    struct stat info;
    // A folder opens for reading here but is no file to load.
    if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode))
        throw EStreamSome(0, "load error", 1);
    // The file's size as the folder reports it; the reading below still goes to the real end.
    if (S_ISREG(info.st_mode) && info.st_size > 0)
        stream.Expect(uint64_t{stream.Position()} + static_cast<uint64_t>(info.st_size));

    std::vector<uint8_t> chunk(kLoadChunk);
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        std::size_t done = 0;
        while (done < got) {
            uint32_t position = stream.Position();
            // Grows exactly as a byte-by-byte load would: one byte past the capacity at a time.
            if (position >= stream.Capacity()) {
                if (position == kMaxBytes)
                    stream.TooLarge();
                stream.Grow(position + 1);
            }
            const std::size_t room = stream.Capacity() - position;
            const std::size_t n = std::min(room, got - done);
            std::memcpy(stream.PointerAt(position), chunk.data() + done, n);
            done += n;
            stream.Seek(position + static_cast<uint32_t>(n));
            if (stream.Position() > stream.Size())
                stream.Resize(stream.Position());
        }
        if (got < chunk.size()) {
            if (std::ferror(file.get()))
                throw EStreamSome(0, "on end of read file", 1);
            return;
        }
        if (keepLoading && !keepLoading())
            throw EStreamSome(0, "on end of read file", 1);
    }
}
