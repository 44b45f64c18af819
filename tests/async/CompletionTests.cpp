// The completion path: the holder's set-up, queueing records as work items, and
// DispatchCompletion turning an overlapped address back into its record.
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "Async/AsyncIOTaskHolder.h"
#include "Async/DispatchCompletion.h"
#include "AsyncTestSupport.h"
#include "System/Diagnostics.h"
#include "System/TestSwitches.h"

namespace Halvrin::Network::AsyncTests {
namespace {

namespace Diagnostics = System::Diagnostics;
using Impl::AsyncIOTaskHolder;
using Impl::DispatchCompletion;

// Exercises completion by two routes: DispatchCompletion called directly on the test thread with a
// record's overlapped, and AsyncIOTaskHolder::Queue, after which a pool worker completes the
// record. On both routes a ProbeResult writes what it saw into a ProbeReport that outlives it, and
// the test reads that report. The direct tests can read it at once, since completion and
// destruction both happen inside the call, while the queue tests first wait for the destroyed
// signal. Set-up and argument failures are told apart by the code left as the last error.
struct HolderCase {
    const char* name;
    bool withPool;
    bool withFunction;
    unsigned int expectedCode;
};

void PrintTo(const HolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class HolderSetUp : public PoolTest, public testing::WithParamInterface<HolderCase> { };

// When both arguments are missing the expected code is InvalidHandle, the same as for a missing
// pool alone, so the pool's absence takes precedence over the function's.
TEST_P(HolderSetUp, RefusesWhatIsMissingWithItsCode)
{
    const HolderCase& c = GetParam();
    Diagnostics::SetLastError(ErrorCode::Success);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_THROW((AsyncIOTaskHolder { c.withFunction ? &DispatchCompletion : nullptr, c.withPool ? pool_ : nullptr }),
        std::exception);
    EXPECT_EQ(Diagnostics::GetLastError(), c.expectedCode);
}

INSTANTIATE_TEST_SUITE_P(Cases, HolderSetUp,
    testing::Values(HolderCase { "NoPoolNoFunction", false, false, ErrorCode::InvalidHandle },
        HolderCase { "NoPool", false, true, ErrorCode::InvalidHandle },
        HolderCase { "NoFunction", true, false, ErrorCode::InvalidArgument }),
    [](const testing::TestParamInfo<HolderCase>& info) { return info.param.name; });

TEST(AsyncResult, RefusesAnInvalidSocket)
{
    ProbeReport report;
    Diagnostics::SetLastError(ErrorCode::Success);
    EXPECT_THROW((ProbeResult { Sockets::INVALID_SOCKET, report }), std::exception);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidSocket);
}

TEST(AsyncResult, OverlappedStartsZeroed)
{
    ProbeReport report;
    // The value 1 gets past the constructor's refusal of INVALID_SOCKET, and no I/O is started on
    // it, so no real socket is needed.
    auto record = std::make_unique<ProbeResult>(Sockets::SOCKET { 1 }, report);
    const Sockets::_OVERLAPPED zero {};
    EXPECT_EQ(std::memcmp(record->GetOverlapped(), &zero, sizeof(zero)), 0);
    // DispatchCompletion is given nothing but the overlapped's address, so this way back must give
    // exactly the record it came from.
    EXPECT_EQ(Impl::AsyncResult::FromOverlapped(record->GetOverlapped()), record.get());
}

// A null overlapped is what a pool hands over for a wake-up that carries no operation:
// nothing may be completed or destroyed for it, and the thread's last error is left
// as it was, whatever the status says.
TEST(DispatchCompletion, NullOverlappedDoesNothing)
{
    ProbeReport report;
    // A raw pointer, because the last dispatch of the test destroys the record; a smart pointer
    // would delete it a second time.
    auto* record = new ProbeResult(Sockets::SOCKET { 1 }, report);
    for (const unsigned int status : { 0u, 10054u }) {
        SCOPED_TRACE(status);
        Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_NO_THROW(DispatchCompletion(status, 5, nullptr));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::NotReady);
        EXPECT_EQ(report.completions, 0);
        EXPECT_EQ(report.destroyed.Count(), 0);
    }
    // The record that was there all along still completes, once, when its own
    // overlapped comes.
    DispatchCompletion(0, 7, record->GetOverlapped());
    EXPECT_EQ(report.completions, 1);
    EXPECT_EQ(report.bytes, 7u);
    EXPECT_EQ(report.destroyed.Count(), 1);
}

TEST(DispatchCompletion, CompletesWithTheBytesAndDestroysTheRecord)
{
    ProbeReport report;
    auto* record = new ProbeResult(Sockets::SOCKET { 1 }, report);
    // A nonzero status with 42 bytes still reaches Complete as 42, so a record cannot learn of a
    // failure from the byte count's route alone.
    DispatchCompletion(10054, 42, record->GetOverlapped());
    EXPECT_EQ(report.bytes, 42u) << "the status is not looked at";
    EXPECT_EQ(report.completions, 1);
    EXPECT_EQ(report.destroyed.Count(), 1);
}

TEST(DispatchCompletion, RecordIsDestroyedAndTheExceptionStopsWhenCompleteThrows)
{
    ProbeReport report;
    report.throwFromComplete = true;
    auto* record = new ProbeResult(Sockets::SOCKET { 1 }, report);
    // The probe counts and signals before it throws, so one completion is still seen. The
    // exception has to end inside the call: on the queue route it would surface on a worker, out
    // of the test's reach.
    EXPECT_NO_THROW(DispatchCompletion(0, 3, record->GetOverlapped()));
    EXPECT_EQ(report.completions, 1);
    EXPECT_EQ(report.destroyed.Count(), 1);
}

class QueueTest : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        holder_ = std::make_unique<AsyncIOTaskHolder>(&DispatchCompletion, pool_);
    }
    void TearDown() override
    {
        // Switches go back first, so that a refusal still armed cannot reach a later test. The
        // holder then goes before the pool it was built on.
        System::Testing::ResetAll();
        holder_.reset();
        PoolTest::TearDown();
    }

    std::unique_ptr<AsyncIOTaskHolder> holder_;
};

TEST_F(QueueTest, QueuedRecordCompletesWithNoBytesOnAPoolThreadAndIsDestroyed)
{
    auto* record = new ProbeResult(Sockets::SOCKET { 1 }, report_);
    ASSERT_TRUE(holder_->Queue(record));
    // Once Queue has returned true the record belongs to the pool, so the test looks at the report
    // alone. Destruction is the last thing the probe signals, so the fields Complete wrote are
    // final by then.
    ASSERT_TRUE(report_.destroyed.WaitFor(1));
    EXPECT_EQ(report_.completions, 1);
    EXPECT_EQ(report_.bytes, 0u);
    EXPECT_TRUE(report_.completedOnPoolThread);
}

TEST_F(QueueTest, RefusedQueueLeavesTheRecordWithTheCaller)
{
    // A refused record is still the caller's to delete, which the unique_ptr does.
    auto record = std::make_unique<ProbeResult>(Sockets::SOCKET { 1 }, report_);
    // One refusal is armed, so the first Queue uses it up and the second goes through.
    System::Testing::RefuseNextWorkItems(1);
    EXPECT_FALSE(holder_->Queue(record.get()));
    // A work item that was refused never runs: a second record queued after it
    // completes, and the first still has not.
    ProbeReport& laterReport = NewReport();
    ASSERT_TRUE(holder_->Queue(new ProbeResult(Sockets::SOCKET { 1 }, laterReport)));
    ASSERT_TRUE(laterReport.destroyed.WaitFor(1));
    EXPECT_EQ(report_.completions, 0);
    EXPECT_EQ(report_.destroyed.Count(), 0);
    record.reset();
    EXPECT_EQ(report_.destroyed.Count(), 1);
}

TEST_F(QueueTest, NullRecordIsRefused)
{
    EXPECT_FALSE(holder_->Queue(nullptr));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    char buffer[1];
    EXPECT_FALSE(holder_->PostRecv(nullptr, buffer, 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(holder_->PostSend(nullptr, buffer, 1));
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::InvalidArgument);
}

} // namespace
} // namespace Halvrin::Network::AsyncTests
