#pragma once

#include <pthread.h>

// The lock interface held by the pools and the settings store.
class GCriticalSection {
public:
    virtual ~GCriticalSection() = default;
    virtual void Enter() = 0;
    virtual bool TryEnter() = 0;
    virtual void Leave() = 0;
};

// A lock the holding thread may enter again (and must then leave as often).
class GSysCriticalSection final : public GCriticalSection {
public:
    // The spin count of the original form; a pthread mutex has none, it is kept as a figure.
    static constexpr unsigned kSpinCount = 128;

    GSysCriticalSection();
    ~GSysCriticalSection() override;
    GSysCriticalSection(const GSysCriticalSection&) = delete;
    GSysCriticalSection& operator=(const GSysCriticalSection&) = delete;

    void Enter() override;
    bool TryEnter() override;
    void Leave() override;

private:
    pthread_mutex_t mutex_;
};

// Holds a lock for one scope, so that a throw in between cannot leave it entered.
class GLockGuard final {
public:
    explicit GLockGuard(GCriticalSection& lock) : lock_(lock) { lock_.Enter(); }
    ~GLockGuard() { lock_.Leave(); }
    GLockGuard(const GLockGuard&) = delete;
    GLockGuard& operator=(const GLockGuard&) = delete;

private:
    GCriticalSection& lock_;
};
