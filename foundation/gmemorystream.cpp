/*
 * Implements byte streams over one buffer: a heap buffer grown in whole steps, a buffer from the
 * two process-wide allocate and free functions, and a file load into either. Reads and writes
 * share the size, position and capacity; writes first make room through the stream's Reserve,
 * which only enlarges and keeps the valid bytes.
 */
#include "foundation/gmemorystream.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "foundation/gexception.h"

namespace {

constexpr uint64_t kMaxBytes = std::numeric_limits<uint32_t>::max();

ExternalAllocateFunc external_allocate = nullptr;
ExternalFreeFunc external_free = nullptr;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// GBaseMemoryStream

void GBaseMemoryStream::Attach(uint8_t* buffer, uint32_t capacity) {
    data_ = buffer;
    capacity_ = capacity;
    // Clamps size and position so they never point past the attached buffer.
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
    // At or past the end nothing is copied and 0 is returned; a position set beyond the size by
    // Seek stays where it is.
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
        Reserve(static_cast<uint32_t>(end));
}

uint32_t GBaseMemoryStream::Write(const void* source, uint32_t n) {
    // Summed in 64 bits so that a position near 4 GiB plus n cannot wrap into a small end;
    // MakeRoom throws before any byte is copied.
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
    // A count of 0 means the whole source, read from its start.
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
    Reserve(n);
    size_ = n;
}

// GMemoryStream

GMemoryStream::GMemoryStream(uint32_t n) { Resize(n); }

GMemoryStream::~GMemoryStream() {
    delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void GMemoryStream::Reserve(uint32_t n) {
    if (n <= capacity_)
        return;
    // The capacity is n rounded up to whole growth steps: with step s, n = 1 gives s and n = s + 1
    // gives 2s.
    const uint64_t capacity = uint64_t{growth_step_} * ((uint64_t{n} + growth_step_ - 1) / growth_step_);
    if (capacity > kMaxBytes)
        TooLarge();
    // If array new throws, data_ and the capacity are still the old ones.
    uint8_t* buffer = new uint8_t[capacity];
    if (size_ > 0)
        std::memcpy(buffer, data_, size_);
    delete[] data_;
    data_ = buffer;
    capacity_ = static_cast<uint32_t>(capacity);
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
    // Kept so that data_ can be restored on failure and the stream keeps its contents.
    uint8_t* const old = data_;
    // Without an allocate function the failure is std::bad_alloc, not the stream's own exception.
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
    // The capacity taken is what the function reports, which may be more than was asked.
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

void LoadStreamFromFile(GBaseMemoryStream& stream, const std::string& path) {
    // FileCloser closes the file on every exit, whether by return or by throw.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    struct stat info;
    // A folder opens for reading here but is no file to load.
    if (!file || fstat(fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode))
        throw EStreamSome(0, "load error", 1);

    uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        std::size_t done = 0;
        while (done < got) {
            uint32_t position = stream.Position();
            // Grows exactly as a byte-by-byte load would: one byte past the capacity at a time.
            if (position >= stream.Capacity()) {
                // A position of 4 GiB - 1 leaves no next byte that fits in 32 bits.
                if (position == kMaxBytes)
                    throw std::bad_alloc();
                // For a heap stream Reserve rounds up to whole steps, so each call adds a step or
                // more of room, which the copy below fills before asking again.
                stream.Reserve(position + 1);
            }
            const std::size_t room = stream.Capacity() - position;
            const std::size_t n = std::min(room, got - done);
            std::memcpy(stream.PointerAt(position), chunk + done, n);
            done += n;
            stream.Seek(position + static_cast<uint32_t>(n));
            if (stream.Position() > stream.Size())
                stream.Resize(stream.Position());
        }
        // A short read is either the end of the file, which finishes the load, or a read error,
        // which throws with the bytes read so far already in the stream.
        if (got < sizeof chunk) {
            if (std::ferror(file.get()))
                throw EStreamSome(0, "on end of read file", 1);
            return;
        }
    }
}
