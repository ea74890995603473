#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "foundation/critical_section.h"
#include "foundation/exceptions.h"

// A pool of equal cells for one element type, carved out of 8192-byte chunks. A chunk keeps
// the link to the chunk obtained before it in its last pointer-sized bytes; a free cell keeps
// the link to the next free cell in its first bytes, so a cell is at least one pointer wide.
template <typename T>
class Pool_Static final {
public:
    static constexpr std::size_t kChunkSize = 8192;
    static constexpr std::size_t kChunkUsable = kChunkSize - sizeof(void*);

    Pool_Static() : cellSize_(sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T)) {
        if (cellSize_ > kChunkUsable)
            throw GException("Pool_Static: size of element is too big");
    }

    ~Pool_Static() {
        while (chunks_) {
            Chunk* previous = chunks_->Previous();
            delete chunks_;
            chunks_ = previous;
        }
    }

    Pool_Static(const Pool_Static&) = delete;
    Pool_Static& operator=(const Pool_Static&) = delete;

    // The one pool of T in the program. It is built on first use and never destroyed, so it
    // outlives every static object that may still hand cells back at exit.
    static Pool_Static& Instance() {
        static Pool_Static* const pool = new Pool_Static();
        return *pool;
    }

    T* Allocate(std::size_t n) {
        if (n == 1) {
            GLockGuard hold(lock_);
            if (!free_)
                Refill();
            unsigned char* cell = free_;
            free_ = NextOf(cell);
            return reinterpret_cast<T*>(cell);
        }
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return reinterpret_cast<T*>(new char[n * sizeof(T)]);
    }

    void Deallocate(T* p, std::size_t n) {
        GLockGuard hold(lock_);
        if (n == 1) {
            unsigned char* cell = reinterpret_cast<unsigned char*>(p);
            SetNext(cell, free_);
            free_ = cell;
        } else {
            delete[] reinterpret_cast<char*>(p);
        }
    }

    std::size_t CellSize() const { return cellSize_; }
    std::size_t CellsPerChunk() const { return kChunkUsable / cellSize_; }

private:
    // A cell need not be pointer-aligned (its size is the element's), so links go through memcpy.
    static unsigned char* NextOf(const unsigned char* cell) {
        unsigned char* next;
        std::memcpy(&next, cell, sizeof next);
        return next;
    }
    static void SetNext(unsigned char* cell, unsigned char* next) { std::memcpy(cell, &next, sizeof next); }

    class Chunk {
    public:
        explicit Chunk(Chunk* previous) { SetPrevious(previous); }
        unsigned char* Cell(std::size_t i, std::size_t cell_size) { return bytes_ + i * cell_size; }
        Chunk* Previous() const {
            Chunk* previous;
            std::memcpy(&previous, bytes_ + kChunkUsable, sizeof previous);
            return previous;
        }

    private:
        void SetPrevious(Chunk* previous) { std::memcpy(bytes_ + kChunkUsable, &previous, sizeof previous); }
        alignas(std::max_align_t) unsigned char bytes_[kChunkSize];
    };

    void Refill() {
        chunks_ = new Chunk(chunks_);
        const std::size_t cells = CellsPerChunk();
        for (std::size_t i = 0; i < cells; ++i) {
            unsigned char* cell = chunks_->Cell(i, cellSize_);
            SetNext(cell, free_);
            free_ = cell;
        }
    }

    GSysCriticalSection lock_;
    const std::size_t cellSize_;
    Chunk* chunks_ = nullptr;
    unsigned char* free_ = nullptr;
};

// A stateless allocator over the program-wide pool of its element type.
template <typename T>
class gallocator_static {
public:
    using value_type = T;

    gallocator_static() noexcept = default;
    template <typename U>
    gallocator_static(const gallocator_static<U>&) noexcept {}

    T* allocate(std::size_t n) { return Pool_Static<T>::Instance().Allocate(n); }
    void deallocate(T* p, std::size_t n) { Pool_Static<T>::Instance().Deallocate(p, n); }

    template <typename U>
    bool operator==(const gallocator_static<U>&) const noexcept {
        return true;
    }
};

// The program's pooled string.
using gstring_static = std::basic_string<char, std::char_traits<char>, gallocator_static<char>>;

// The value in octal for radix 8, lower-case hexadecimal for 16, decimal for any other radix.
gstring_static NumberToText(uint32_t value, int radix);
gstring_static NumberToText(uint8_t value, int radix);
// The signed value in decimal.
gstring_static IntToDecimalText(int32_t value);
