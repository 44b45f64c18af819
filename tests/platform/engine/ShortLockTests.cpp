// The lock of the socket records and the workers' queues: it excludes, also when its
// holders are preempted and its waiters have gone to sleep, and it wakes them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "threading/ShortLock.h"

namespace {

using Halvrin::System::Threading::Internal::ShortLock;

// Threads add to a plain counter under the lock; a lost update shows as a short total.
// Holding the lock across a yield now and then sends the spinning waiters to sleep, so
// that the sleeping and waking path is taken too.
TEST(ShortLockTest, ExcludesUnderContentionAndWakesSleepers)
{
    struct Case {
        const char* what;
        int threads;
        int rounds;
        int yieldEvery; // 0: never
    };
    const Case cases[] = {
        { "two threads, short holds", 2, 200000, 0 },
        { "eight threads, short holds", 8, 50000, 0 },
        { "eight threads, holders that yield", 8, 5000, 3 },
    };
    for (const Case& c : cases) {
        ShortLock lock;
        long counter = 0;
        std::atomic<bool> go { false };
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (int round = 0; round < c.rounds; ++round) {
                    std::lock_guard guard(lock);
                    const long seen = counter;
                    if (c.yieldEvery != 0 && round % c.yieldEvery == 0)
                        std::this_thread::yield();
                    counter = seen + 1;
                }
            });
        }
        go.store(true);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(counter, static_cast<long>(c.threads) * c.rounds) << c.what;
    }
}

} // namespace
