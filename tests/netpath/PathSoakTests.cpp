// The soak across a delayed and lossy path: rounds of links between a connector in
// host a and an acceptor in host b, both ends sending random-sized messages of a
// checked stream at once, every pair closed by one end or the other once everything
// has arrived; then a last round cut off in the middle by destroying both owners,
// each destroy under a watchdog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CheckedPairs.h"
#include "Reliability.h"
#include "TestNetwork.h"
#include "TestSupport.h"

namespace Halvrin::Testing::NetPath {
namespace {

// A test scale above 1 selects the smaller load: fewer pairs per round and shorter streams.
constexpr bool kSanitized = HALVRIN_TEST_SCALE > 1;
constexpr int kPairsPerRound = kSanitized ? 40 : 100;
constexpr int kConnectThreads = 4;
constexpr int kSendThreads = 3;
constexpr unsigned short kPort = 7401;

// Program threads that send on every pair of a round until told to stop.
class Senders {
public:
    // The threads start in the constructor's body, after all members are ready. Each gets its own
    // seed, so seed 100 gives 100, 101 and 102. `pairs` is kept by reference and must outlive this
    // object.
    Senders(CheckedPairs& pairs, std::vector<Pair*> round, std::uint32_t seed)
        : pairs_(pairs)
        , round_(std::move(round))
    {
        for (int i = 0; i < kSendThreads; ++i)
            threads_.emplace_back([this, seed, i] { Run(seed + i); });
    }

    ~Senders() { Stop(); }

    // May be called more than once: the test stops the senders before reading their count, and the
    // destructor calls it again, when no thread is joinable any more.
    void Stop()
    {
        {
            // The flag changes under the lock, so a thread about to wait cannot miss it. The lock
            // is released before the joins because Run needs it to see the flag.
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
            changed_.notify_all();
        }
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

    // Final only once Stop has returned; until then the threads are still counting.
    long long Messages() const { return messages_.load(); }

private:
    // Each pass offers one message of 1 to 16384 bytes to both sides of every pair, 200 offers for
    // 100 pairs. All the threads walk the same list, so one pair can be sent on from several
    // threads at once.
    void Run(std::uint32_t seed)
    {
        std::mt19937 random(seed);
        std::uniform_int_distribution<unsigned int> size(1, 16 * 1024);
        for (;;) {
            bool sent = false;
            for (Pair* pair : round_) {
                for (Side side : { Side::Connecting, Side::Accepting }) {
                    if (pairs_.SendSome(*pair, side, size(random), 64 * 1024) > 0) {
                        sent = true;
                        ++messages_;
                    }
                }
            }
            // The flag is looked at once per pass, so Stop waits for the passes under way to
            // finish.
            std::unique_lock<std::mutex> guard(lock_);
            if (stop_)
                return;
            // Every stream is full or waiting for its peer: let the path drain a little.
            if (!sent)
                changed_.wait_for(guard, std::chrono::milliseconds(1), [this] { return stop_; });
        }
    }

    CheckedPairs& pairs_;
    std::vector<Pair*> round_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::atomic<long long> messages_ { 0 };
    std::vector<std::thread> threads_;
};

// Connects `count` pairs from several threads at once; the pairs that connected.
std::vector<Pair*> ConnectRound(
    CheckedPairs& pairs, int count, bool closeWhenDone, std::mt19937& random, std::atomic<long long>& failures)
{
    // Filled in the order in which connects finish, not by index, and pairs that failed are left
    // out.
    std::vector<Pair*> round;
    std::mutex roundLock;
    // Targets and closers are all drawn before the threads start: the generator is not made for
    // use from several threads, and this keeps the draws the same from run to run.
    std::vector<std::uint64_t> targets;
    std::vector<Side> closers;
    std::uniform_int_distribution<std::uint64_t> target(kSanitized ? 4096 : 8192, kSanitized ? 32768 : 98304);
    for (int i = 0; i < count; ++i) {
        // A pair that is not to close gets a target of 1,073,741,824 bytes, far more than it is
        // expected to carry before its owners are destroyed.
        targets.push_back(closeWhenDone ? target(random) : (1ULL << 30));
        closers.push_back(random() % 2 == 0 ? Side::Connecting : Side::Accepting);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnectThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread takes every fourth index: with 100 pairs, thread 1 connects 1, 5, 9 and
            // so on up to 97. No index is shared, and the two vectors are only read here.
            for (int i = t; i < count; i += kConnectThreads) {
                Pair* pair = pairs.Connect(targets[i], closers[i], closeWhenDone, 20000);
                // Taken after the connect has returned, so that connects overlap and only the list
                // is guarded.
                std::lock_guard<std::mutex> guard(roundLock);
                if (pair == nullptr)
                    ++failures;
                else
                    round.push_back(pair);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return round;
}

TEST(PathSoak, CheckedTrafficOverDelayAndLossThenOwnersDestroyed)
{
    HALVRIN_NETPATH_REQUIRE_NETWORK();
    TestNetwork network;
    ASSERT_TRUE(network.Ok()) << network.Error();
    // Each direction takes 20 ms give or take 5, so a round trip is around 40 ms.
    ASSERT_TRUE(network.Delay(20, 5));
    // Counted in thousandths: 10 is the 1% of the figure below.
    ASSERT_TRUE(network.Loss(10));

    CheckedPairs pairs(network, 4, kPort);
    ASSERT_TRUE(pairs.Ok());
    // A fixed seed repeats the stream lengths and the choice of closers; the timing still differs
    // between runs.
    std::mt19937 random(20261218);
    std::atomic<long long> connectFailures { 0 };
    long long bytes = 0, messages = 0, roundTripUnderLoad = -1, unfinished = 0;
    const auto start = std::chrono::steady_clock::now();

    // Three rounds in the suite; HALVRIN_RELIABILITY_FULL asks for twenty.
    const int rounds = Reliability::Count(3, 20);
    for (int roundNumber = 0; roundNumber < rounds; ++roundNumber) {
        std::vector<Pair*> round = ConnectRound(pairs, kPairsPerRound, true, random, connectFailures);
        // Rounds are 100 apart in their seeds and use three each, so no two sending threads of
        // these rounds draw the same sizes.
        Senders senders(pairs, round, static_cast<std::uint32_t>(roundNumber * 100));
        // Measured once, while the first round's senders are running.
        if (roundNumber == 0)
            roundTripUnderLoad = network.RoundTripMicros(20);
        const bool finished = Eventually(
            [&] {
                for (Pair* pair : round) {
                    if (!CheckedPairs::BothClosed(*pair))
                        return false;
                }
                return true;
            },
            Limit(std::chrono::seconds(120)));
        // Sending has to end before the message count is read and before the next round begins.
        senders.Stop();
        messages += senders.Messages();
        for (Pair* pair : round) {
            if (!CheckedPairs::BothClosed(*pair))
                ++unfinished;
            for (const PairEnd& end : pair->ends) {
                // Checked for both ends of every connected pair, even after a timeout. The count
                // must match exactly, and a pair with target 50,000 adds 100,000 to `bytes`.
                EXPECT_EQ(end.received.load(), pair->target) << "pair " << pair->number << " lost or gained bytes";
                bytes += static_cast<long long>(end.received.load());
            }
        }
        EXPECT_TRUE(finished) << unfinished << " pairs of round " << roundNumber << " never closed";
    }

    // The last round: streams that never end, cut off by destroying both owners while
    // data is in flight both ways.
    std::vector<Pair*> last = ConnectRound(pairs, kPairsPerRound, false, random, connectFailures);
    {
        Senders senders(pairs, last, 7);
        // Waits until every pair has received something in both directions, so the destruction
        // hits streams already carrying data. A timeout does not end the test; it goes on with
        // what is there.
        Eventually(
            [&] {
                for (Pair* pair : last) {
                    if (pair->ends[0].received == 0 || pair->ends[1].received == 0)
                        return false;
                }
                return true;
            },
            Limit(std::chrono::seconds(60)));
        // The sending threads must be gone before the owners are destroyed, or they would still be
        // calling SendSome on pairs being torn down.
        senders.Stop();
        messages += senders.Messages();
    }
    const auto destroyStart = std::chrono::steady_clock::now();
    pairs.DestroyOwners(Limit(std::chrono::seconds(60)));
    const auto destroyMs
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - destroyStart)
              .count();
    // Checked without waiting, so both ends of each pair must have been reported closed by the
    // time DestroyOwners returns.
    for (Pair* pair : last)
        EXPECT_TRUE(CheckedPairs::BothClosed(*pair)) << "pair " << pair->number << " outlived its owners";
    // A count of milliseconds, reported as `elapsed_ms`.
    const auto seconds
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(pairs.Corrupted(), 0) << "bytes arrived that the peer never sent there";
    EXPECT_EQ(pairs.Unmatched(), 0) << "links closed before their pair was known";
    EXPECT_EQ(connectFailures.load(), 0) << "connects failed within 20 s";
    EXPECT_EQ(pairs.Opened(), pairs.Closed()) << "every opened link is reported closed";
    // Pairs are counted as attempted, failed connects included: three rounds and the last give 400
    // at 100 each. The checked bytes leave out the last round, whose streams are cut off.
    Reliability::Figure("path soak, 20+-5 ms each way, 1% loss each way",
        { { "pairs", static_cast<long long>((rounds + 1) * kPairsPerRound) }, { "messages", messages },
            { "checked_bytes", bytes }, { "round_trip_us_under_load", roundTripUnderLoad },
            { "packets_dropped", network.Dropped() }, { "connect_failures", connectFailures.load() },
            { "destroy_ms", destroyMs }, { "elapsed_ms", seconds } });
}

} // namespace
} // namespace Halvrin::Testing::NetPath
