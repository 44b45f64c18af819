// The pool's own contract: work items once each on pool threads, in parallel, from
// anywhere (completions included), and a destruction that runs what is queued.
#include <mutex>
#include <set>

#include "EngineFixture.h"

namespace Halvrin::Testing {
namespace {

struct WorkCounter {
    std::atomic<int> runs { 0 };
    std::atomic<int> offPool { 0 };
    ThreadPool::_Handle* pool = nullptr;
    Signal done;
    std::mutex threadsLock;
    std::set<std::thread::id> threads;
};

void CountWork(unsigned int a, unsigned int b, void* context)
{
    auto* counter = static_cast<WorkCounter*>(context);
    if (!ThreadPool::IsPoolThread(counter->pool))
        counter->offPool.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(counter->threadsLock);
        counter->threads.insert(std::this_thread::get_id());
    }
    counter->runs.fetch_add(static_cast<int>(a + b));
    counter->done.Notify();
}

TEST_F(EngineTest, WorkItemsRunOnceEachOnPoolThreadsFromManyPosters)
{
    WorkCounter counter;
    counter.pool = pool;
    constexpr int Posters = 8;
    constexpr int PerPoster = 2000;
    std::vector<std::thread> posters;
    for (int i = 0; i < Posters; ++i)
        posters.emplace_back([&] {
            for (int k = 0; k < PerPoster; ++k)
                EXPECT_TRUE(ThreadPool::QueueWorkItem(pool, CountWork, 1, 0, &counter));
        });
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(counter.done.WaitFor(Posters * PerPoster));
    EXPECT_EQ(counter.runs.load(), Posters * PerPoster);
    EXPECT_EQ(counter.offPool.load(), 0);
    EXPECT_EQ(ThreadPool::GetThreadCount(pool), 4u);
}

struct Chain {
    ThreadPool::_Handle* pool = nullptr;
    std::atomic<int> remaining { 0 };
    Signal done;
};

void ChainStep(unsigned int, unsigned int, void* context)
{
    auto* chain = static_cast<Chain*>(context);
    if (chain->remaining.fetch_sub(1) > 1)
        EXPECT_TRUE(ThreadPool::QueueWorkItem(chain->pool, ChainStep, 0, 0, chain));
    else
        chain->done.Notify();
}

TEST_F(EngineTest, WorkItemsQueuedFromInsideWorkItemsRun)
{
    Chain chain;
    chain.pool = pool;
    chain.remaining = 10000;
    ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, ChainStep, 0, 0, &chain));
    // 10,000 hand-overs one after the other: under wine each goes through the wine
    // server, which on a loaded machine took longer than the usual limit.
    ASSERT_TRUE(chain.done.WaitFor(1, Limit(std::chrono::milliseconds(120000))));
    EXPECT_EQ(chain.remaining.load(), 0);
}

struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    Signal entered;

    // Lets every callback waiting at the gate go on.
    void Open()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        opened.notify_all();
    }
};

void WaitAtGate(unsigned int, unsigned int, void* context)
{
    auto* gate = static_cast<Gate*>(context);
    gate->entered.Notify();
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->opened.wait_for(guard, Limit(), [&] { return gate->open; });
}

TEST_F(EngineTest, ABlockedCallbackStallsOnlyItsOwnThread)
{
    // Three callbacks block; work queued behind them, from inside a blocked one too,
    // still runs on the fourth thread.
    Gate gate;
    WorkCounter counter;
    counter.pool = pool;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ThreadPool::QueueWorkItem(pool, WaitAtGate, 0, 0, &gate));
    EXPECT_TRUE(gate.entered.WaitFor(3)) << "each blocking callback has a thread of its own";
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(ThreadPool::QueueWorkItem(pool, CountWork, 1, 0, &counter));
    EXPECT_TRUE(counter.done.WaitFor(100));
    gate.Open();
    // The gate and the counter live on this stack: the pool runs out before they go.
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
}

// A receive whose completion waits at a gate.
struct GatedOperation : TestOperation {
    Gate* gate = nullptr;
    std::atomic<bool> left { false }; // the completion got past the gate (opened, or given up on)
};

void ExpectEachCompletedOnceWithOneByte(const std::vector<std::unique_ptr<TestOperation>>& operations)
{
    for (const auto& op : operations) {
        EXPECT_EQ(op->completions.load(), 1);
        EXPECT_EQ(op->bytes.load(), 1u);
    }
}

void WaitAtGateInCompletion(TestOperation& op)
{
    auto& gated = static_cast<GatedOperation&>(op);
    WaitAtGate(0, 0, gated.gate);
    gated.left = true;
}

TEST_F(EngineTest, ABlockedCompletionLeavesEveryOtherSocketServed)
{
    // Three completions block, so one thread of the four is left. Sockets bound to the
    // blocked threads, whose data arrives only now, still complete on it.
    constexpr int Blocked = 3;
    constexpr int Others = 8;
    std::vector<SocketPair> pairs;
    for (int i = 0; i < Blocked + Others; ++i) {
        pairs.push_back(SocketPair::Make());
        ASSERT_TRUE(Bind(pairs.back().b));
    }
    Gate gate;
    std::vector<std::unique_ptr<GatedOperation>> blocked;
    for (int i = 0; i < Blocked; ++i) {
        auto op = std::make_unique<GatedOperation>();
        op->buffer.assign(1, 0);
        op->pool = pool;
        op->gate = &gate;
        op->then = &WaitAtGateInCompletion;
        ASSERT_TRUE(PostRecv(pairs[i].b, *op));
        ASSERT_EQ(Sockets::send(pairs[i].a, "x", 1, 0), 1);
        blocked.push_back(std::move(op));
    }
    EXPECT_TRUE(gate.entered.WaitFor(Blocked));

    Signal done;
    std::vector<std::unique_ptr<TestOperation>> others;
    for (int i = Blocked; i < Blocked + Others; ++i) {
        others.push_back(MakeOperation(1, &done, i));
        ASSERT_TRUE(PostRecv(pairs[i].b, *others.back()));
        ASSERT_EQ(Sockets::send(pairs[i].a, "y", 1, 0), 1);
    }
    EXPECT_TRUE(done.WaitFor(Others)) << "every socket of a blocked thread is harvested by another";
    for (const auto& op : blocked)
        EXPECT_FALSE(op->left) << "the others completed while the three were still blocked";
    ExpectEachCompletedOnceWithOneByte(others);
    gate.Open();
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    for (const auto& op : blocked)
        EXPECT_EQ(op->completions.load(), 1);
    for (auto& pair : pairs)
        pair.Close();
}

TEST_F(EngineTest, ABlockedCompletionLeavesTheSocketsReadyWithItServed)
{
    // Sockets bound in turn to the four threads: every fourth shares the first one's
    // thread. Their data arrives together, so that their readiness is harvested in one
    // batch with the first one's, whose completion then blocks. The others of the
    // batch, waiting behind it on the blocked thread, still complete.
    constexpr int Threads = 4;
    constexpr int Others = 6;
    std::vector<SocketPair> pairs;
    for (int i = 0; i < Threads * (Others + 1); ++i) {
        pairs.push_back(SocketPair::Make());
        ASSERT_TRUE(Bind(pairs.back().b));
    }
    Gate gate;
    GatedOperation blocked;
    blocked.buffer.assign(1, 0);
    blocked.pool = pool;
    blocked.gate = &gate;
    blocked.then = &WaitAtGateInCompletion;
    ASSERT_TRUE(PostRecv(pairs[0].b, blocked));
    Signal done;
    std::vector<std::unique_ptr<TestOperation>> others;
    for (int i = 1; i <= Others; ++i) {
        others.push_back(MakeOperation(1, &done, i));
        ASSERT_TRUE(PostRecv(pairs[static_cast<std::size_t>(i * Threads)].b, *others.back()));
    }
    ASSERT_EQ(Sockets::send(pairs[0].a, "x", 1, 0), 1);
    for (int i = 1; i <= Others; ++i)
        ASSERT_EQ(Sockets::send(pairs[static_cast<std::size_t>(i * Threads)].a, "y", 1, 0), 1);
    EXPECT_TRUE(gate.entered.WaitFor(1));
    EXPECT_TRUE(done.WaitFor(Others)) << "the sockets ready with the blocked one are served by another thread";
    EXPECT_FALSE(blocked.left) << "the others completed while the first was still blocked";
    ExpectEachCompletedOnceWithOneByte(others);
    gate.Open();
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    EXPECT_EQ(blocked.completions.load(), 1);
    for (auto& pair : pairs)
        pair.Close();
}

TEST_F(EngineTest, DestructionRunsEverythingQueuedFirst)
{
    WorkCounter counter;
    counter.pool = pool;
    Chain chain;
    chain.pool = pool;
    chain.remaining = 500;
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, CountWork, 1, 0, &counter));
    ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, ChainStep, 0, 0, &chain));
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    EXPECT_EQ(counter.runs.load(), 5000);
    EXPECT_EQ(chain.remaining.load(), 0) << "work queued by work during destruction runs too";
}

TEST_F(EngineTest, DestructionCompletesOperationsStillPendingOnBoundSockets)
{
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(Bind(pair.a));
    Signal done;
    auto recv = MakeOperation(8, &done);
    ASSERT_TRUE(PostRecv(pair.a, *recv));
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    EXPECT_EQ(recv->completions.load(), 1);
    EXPECT_EQ(recv->bytes.load(), 0u);
    // The socket outlives the pool; posting on it now fails instead of reaching it.
    auto late = MakeOperation(8, &done);
    EXPECT_FALSE(PostRecv(pair.a, *late));
    pair.Close();
}

struct SelfDestroy {
    ThreadPool::_Handle* pool = nullptr;
    WorkCounter* counter = nullptr;
    Signal destroyed;
};

void DestroyFromInside(unsigned int, unsigned int, void* context)
{
    auto* self = static_cast<SelfDestroy*>(context);
    for (int i = 0; i < 100; ++i)
        ThreadPool::QueueWorkItem(self->pool, CountWork, 1, 0, self->counter);
    ThreadPool::DestroyHandle(self->pool);
    self->destroyed.Notify();
}

TEST_F(EngineTest, DestroyingThePoolFromItsOwnWorkerFinishesAfterTheCallback)
{
    WorkCounter counter;
    counter.pool = pool;
    SelfDestroy self;
    self.pool = pool;
    self.counter = &counter;
    ASSERT_TRUE(ThreadPool::QueueWorkItem(pool, DestroyFromInside, 0, 0, &self));
    ASSERT_TRUE(self.destroyed.WaitFor(1));
    ASSERT_TRUE(counter.done.WaitFor(100)) << "what the callback queued still runs";
    pool = nullptr; // destroyed by its own worker
}

TEST_F(EngineTest, DestroyingThePoolFromACompletionOfAnIdlePoolFinishes)
{
    // The only work of an idle pool is a completion that destroys it: the worker that
    // harvested it must finish the destruction instead of going back to wait. The
    // other pending receive, completed with 0 bytes by the destruction, shows that it
    // finished.
    SocketPair destroying = SocketPair::Make();
    SocketPair waiting = SocketPair::Make();
    ASSERT_TRUE(Bind(destroying.b));
    ASSERT_TRUE(Bind(waiting.b));
    Signal done;
    auto trigger = MakeOperation(1, nullptr);
    trigger->then = [](TestOperation& op) { ThreadPool::DestroyHandle(op.pool); };
    auto pending = MakeOperation(8, &done);
    ASSERT_TRUE(PostRecv(waiting.b, *pending));
    ASSERT_TRUE(PostRecv(destroying.b, *trigger));
    ASSERT_EQ(Sockets::send(destroying.a, "x", 1, 0), 1);
    pool = nullptr; // destroyed by its own worker
    ASSERT_TRUE(done.WaitFor(1)) << "the destruction finished and cancelled the other receive";
    EXPECT_EQ(pending->bytes.load(), 0u);
    EXPECT_EQ(trigger->completions.load(), 1);
    destroying.Close();
    waiting.Close();
}

TEST_F(EngineTest, RefusedWorkItemsNeverRun)
{
    WorkCounter counter;
    counter.pool = pool;
    System::Testing::RefuseNextWorkItems(2);
    EXPECT_FALSE(ThreadPool::QueueWorkItem(pool, CountWork, 1, 0, &counter));
    EXPECT_FALSE(ThreadPool::QueueWorkItem(pool, CountWork, 1, 0, &counter));
    EXPECT_TRUE(ThreadPool::QueueWorkItem(pool, CountWork, 1, 0, &counter));
    ASSERT_TRUE(counter.done.WaitFor(1));
    ThreadPool::DestroyHandle(pool);
    pool = nullptr;
    EXPECT_EQ(counter.runs.load(), 1);
    EXPECT_FALSE(ThreadPool::QueueWorkItem(nullptr, CountWork, 1, 0, &counter));
}

TEST(EnginePoolLifetime, ZeroThreadsMeansOnePerProcessorAndNullIsAccepted)
{
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(ThreadPool::GetThreadCount(pool), 1u);
    EXPECT_FALSE(ThreadPool::IsPoolThread(pool));
    ThreadPool::DestroyHandle(pool);
    ThreadPool::DestroyHandle(nullptr);
}

} // namespace
} // namespace Halvrin::Testing
