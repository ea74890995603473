/*
 * Tests GSysCriticalSection: that it excludes other threads, that its holder may enter again and
 * must leave as often as it entered, and that Enter blocks until the holder leaves. Probes run on
 * a separate thread, because the holder's own TryEnter succeeds by re-entry.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundation/critical_section.h"

namespace {

// Runs TryEnter on a new thread and waits for its answer. If the probe took the lock, it leaves
// again, so the probe does not change the lock's state.
bool TryFromAnotherThread(GCriticalSection& lock) {
    return std::async(std::launch::async,
                      [&lock] {
                          const bool taken = lock.TryEnter();
                          if (taken)
                              lock.Leave();
                          return taken;
                      })
        .get();
}

TEST(GSysCriticalSection, TryEnterFailsWhileAnotherThreadHoldsIt) {
    GSysCriticalSection lock;
    lock.Enter();
    EXPECT_FALSE(TryFromAnotherThread(lock));
    lock.Leave();
    EXPECT_TRUE(TryFromAnotherThread(lock));
}

TEST(GSysCriticalSection, TheHolderMayEnterAgainAndLeavesAsOften) {
    GSysCriticalSection lock;
    lock.Enter();
    EXPECT_TRUE(lock.TryEnter());
    lock.Leave();
    EXPECT_FALSE(TryFromAnotherThread(lock));  // still held once
    lock.Leave();
    EXPECT_TRUE(TryFromAnotherThread(lock));
}

TEST(GSysCriticalSection, EnterWaitsForTheHolder) {
    GSysCriticalSection lock;
    std::promise<void> held, release;
    std::thread holder([&] {
        lock.Enter();
        held.set_value();
        release.get_future().wait();
        lock.Leave();
    });
    held.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] {
        lock.Enter();
        lock.Leave();
    });
    // After 50 ms the waiter must still be blocked inside Enter; setting release then lets the
    // holder leave, and get() confirms the waiter got in.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    waiter.get();
    holder.join();
}

}  // namespace
