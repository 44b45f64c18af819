// Wake-ups held back by the submitting thread (HoldWakes): whatever is handed over
// meanwhile (work items, the receives a close cancels) still runs exactly once on a
// pool thread, at the latest once the outermost hold is released; a hold of another
// pool holds nothing back for this one.
#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

struct Counted {
    std::atomic<int> runs { 0 };
    std::atomic<bool> onPoolThread { true };
    ThreadPool::_Handle* pool = nullptr;
    Signal done;
};

void CountRun(unsigned int, unsigned int, void* context)
{
    auto& counted = *static_cast<Counted*>(context);
    if (!ThreadPool::IsPoolThread(counted.pool))
        counted.onPoolThread = false;
    counted.runs.fetch_add(1);
    counted.done.Notify();
}

struct HoldCase {
    const char* name;
    int holds; // nested holds of the pool, each released
    bool otherPool; // the hold is of another pool
};

TEST_F(EngineTest, WorkHandedOverWhileWakesAreHeldRunsOnceEach)
{
    const HoldCase cases[] = {
        { "one hold", 1, false },
        { "nested holds", 3, false },
        { "a hold of another pool", 1, true },
    };
    ThreadPool::_Handle* other = ThreadPool::CreateHandle(1);
    ASSERT_NE(other, nullptr);
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool::_Handle* held = c.otherPool ? other : pool;
        Counted counted;
        counted.pool = pool;
        constexpr int Items = 200;
        for (int i = 0; i < c.holds; ++i)
            ThreadPool::HoldWakes(held);
        for (int i = 0; i < Items; ++i)
            ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, CountRun, 0, 0, &counted));
        // Receives cancelled by their socket's close while the wake-ups are held.
        SocketPair pair = SocketPair::Make();
        ASSERT_TRUE(Bind(pair.b));
        Signal cancelledDone;
        std::vector<std::unique_ptr<TestOperation>> receives;
        ASSERT_TRUE(PostReceives(pair.b, 4, cancelledDone, receives));
        pair.Close();
        for (int i = 0; i < c.holds; ++i)
            ThreadPool::ReleaseWakes(held);

        ASSERT_TRUE(counted.done.WaitFor(Items));
        ASSERT_TRUE(cancelledDone.WaitFor(4));
        EXPECT_EQ(counted.runs.load(), Items);
        EXPECT_TRUE(counted.onPoolThread.load());
        for (auto& op : receives) {
            EXPECT_EQ(op->completions.load(), 1);
            EXPECT_EQ(op->bytes.load(), 0u);
            EXPECT_TRUE(op->onPoolThread.load());
        }
    }
    ThreadPool::DestroyHandle(other);
}

TEST_F(EngineTest, HoldingAndReleasingWakesOfNoPoolDoesNothing)
{
    ThreadPool::HoldWakes(nullptr);
    ThreadPool::ReleaseWakes(nullptr);
    // A release without a hold holds nothing back afterwards either.
    ThreadPool::ReleaseWakes(pool);
    Counted counted;
    counted.pool = pool;
    ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, CountRun, 0, 0, &counted));
    ASSERT_TRUE(counted.done.WaitFor(1));
    EXPECT_EQ(counted.runs.load(), 1);
}

} // namespace
} // namespace Halvrin::Testing
