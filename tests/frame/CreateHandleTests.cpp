// How creating a handle turns allocation failures and constructor exceptions into the
// last error, for the families and for the shared creation helper itself.
#include <new>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Frame/HandleLifetime.h"
#include "Network/Endpoint.h"
#include "Network/Interrupter.h"
#include "System/Diagnostics.h"
#include "System/TestSwitches.h"

namespace Halvrin::Network {
namespace {

namespace Diagnostics = System::Diagnostics;
namespace Testing = System::Testing;

// Allocation failures are armed through the heap switches or thrown by a constructor, and each
// creation is then judged by the returned pointer, the last error and the count of live
// allocations. The first tests go through the exported Endpoint and Interrupter functions, while
// the parameterized one calls the creation helper directly with Probe, which builds or throws as
// its case asks. The last error and the switches outlive a single call, so a differing code is
// planted before the result is checked, and this fixture resets the switches after its test.
class CreateHandleFailures : public testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so a failure still armed cannot reach the next
    // test.
    void TearDown() override { Testing::ResetAll(); }
};

TEST_F(CreateHandleFailures, ExhaustedHeapGivesOutOfMemoryAndNull)
{
    // Made before any failure is armed, because the copy row needs a live handle to copy from.
    Endpoint::_Handle* source = Endpoint::CreateHandle("1.2.3.4", 5, IP::Version::IPv4);
    ASSERT_NE(source, nullptr);

    struct Row {
        const char* name;
        bool (*createsNothing)(Endpoint::_Handle* source);
    };
    const Row rows[] = {
        { "Endpoint from text",
            [](Endpoint::_Handle*) { return Endpoint::CreateHandle("1.2.3.4", 5, IP::Version::IPv4) == nullptr; } },
        { "Endpoint copy", [](Endpoint::_Handle* from) { return Endpoint::CreateHandle(from) == nullptr; } },
        { "Interrupter", [](Endpoint::_Handle*) { return Interrupter::CreateHandle() == nullptr; } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The source is already counted here, so an equal count afterwards means the failed
        // creation kept nothing.
        const long liveBefore = Testing::LiveHeapAllocations();
        Diagnostics::SetLastError(ErrorCode::InvalidHandle);
        Testing::FailNextAllocations(Testing::Heap::MPHeap, 1);
        EXPECT_TRUE(row.createsNothing(source));
        EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::OutOfMemory);
        EXPECT_EQ(Testing::LiveHeapAllocations(), liveBefore);
        // A count of zero disarms the heap even if the row never used up its failure.
        Testing::FailNextAllocations(Testing::Heap::MPHeap, 0);
    }
    Endpoint::DestroyHandle(source);
}

TEST(DestroyHandle, NullIsAcceptedAndGivesSuccess)
{
    Diagnostics::SetLastError(ErrorCode::InvalidHandle);
    Endpoint::DestroyHandle(nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    Diagnostics::SetLastError(ErrorCode::InvalidHandle);
    Interrupter::DestroyHandle(nullptr);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
}

// A family of its own for the helper: its constructor stores a code and throws what
// the test asks for, the way a constructor that cannot set up does.
struct _ProbeHandle;

class IProbe : public Impl::TL::SmallObject<IProbe> {
public:
    virtual ~IProbe() = default;
};

enum class Outcome { Builds, ThrowsBadAlloc, ThrowsLogicError, ThrowsInteger };

int probesAlive = 0;

class Probe final : public IProbe {
public:
    explicit Probe(Outcome outcome)
    {
        // Planted before the outcome is chosen, so the test can tell that the helper overwrites it
        // on success as well as after a throw.
        Diagnostics::SetLastError(ErrorCode::InvalidSocket);
        switch (outcome) {
        case Outcome::Builds:
            break;
        case Outcome::ThrowsBadAlloc:
            throw std::bad_alloc();
        case Outcome::ThrowsLogicError:
            throw std::logic_error("cannot set up");
        case Outcome::ThrowsInteger:
            // An int does not derive from std::exception, so only a catch-all handler can turn it
            // into Failed.
            throw 42;
        }
        // Reached only when construction succeeds; C++ runs no destructor for an object whose
        // constructor threw, so the count stays balanced.
        ++probesAlive;
    }
    ~Probe() override { --probesAlive; }
};

} // namespace
} // namespace Halvrin::Network

namespace Halvrin::Network::Impl {
// Must be visible before the first use of the helper with _ProbeHandle, which is only declared and
// serves as a tag for IProbe.
template <> struct InterfaceOf<Network::_ProbeHandle> {
    using Type = IProbe;
};
} // namespace Halvrin::Network::Impl

namespace Halvrin::Network {
namespace {

struct HelperCase {
    Outcome outcome;
    unsigned int expectedCode;
};

void PrintTo(const HelperCase& c, std::ostream* out)
{
    // Indexed by the enumerator's value, so the order must follow Outcome: ThrowsLogicError is 2
    // and picks the third name.
    const char* names[] = { "Builds", "ThrowsBadAlloc", "ThrowsLogicError", "ThrowsInteger" };
    *out << names[static_cast<int>(c.outcome)];
}

class CreateHandleHelper : public testing::TestWithParam<HelperCase> { };

TEST_P(CreateHandleHelper, MapsTheOutcomeAndReturnsTheMemory)
{
    const long liveBefore = System::Testing::LiveHeapAllocations();
    _ProbeHandle* handle = Impl::CreateHandle<_ProbeHandle, Probe>(GetParam().outcome);
    EXPECT_EQ(Diagnostics::GetLastError(), GetParam().expectedCode) << "the constructor's own code is replaced";
    EXPECT_EQ(handle != nullptr, GetParam().outcome == Outcome::Builds);
    EXPECT_EQ(probesAlive, handle != nullptr ? 1 : 0);
    // In the three throwing cases the handle is null, so this also covers destroying nothing.
    Impl::DestroyHandle(handle);
    EXPECT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    EXPECT_EQ(probesAlive, 0);
    EXPECT_EQ(System::Testing::LiveHeapAllocations(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CreateHandleHelper,
    testing::Values(HelperCase { Outcome::Builds, ErrorCode::Success },
        HelperCase { Outcome::ThrowsBadAlloc, ErrorCode::OutOfMemory },
        HelperCase { Outcome::ThrowsLogicError, ErrorCode::Failed },
        HelperCase { Outcome::ThrowsInteger, ErrorCode::Failed }));

} // namespace
} // namespace Halvrin::Network
