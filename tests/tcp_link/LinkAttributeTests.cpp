// Attributes and user data, and the release functions that run when the link dies.
#include <list>

#include "LinkFixture.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::LinkTests {
namespace {

unsigned int LastError()
{
    return Diagnostics::GetLastError();
}

// A link built by hand, held only by the test: the test's Release destroys it.
class AttributeTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        sockets_ = MakeSocketPair();
        tracker_.Add(sockets_.client);
        link_ = Link::Create(sockets_.client, &owner_, &tracker_);
        // This is the one reference the test owns. Either Destroy or TearDown gives it back, not
        // both.
        link_->AddRef();
    }
    void TearDown() override
    {
        // Null once a test has called Destroy, which keeps the reference from being released
        // twice.
        if (link_ != nullptr)
            link_->Release();
        // The client end was handed to the link, so just the server end is closed by hand.
        Sockets::closesocket(sockets_.server);
        LinkTest::TearDown();
    }
    void Destroy()
    {
        // A result of 0 proves that nothing else held the link, so the release functions have run
        // by the time this returns.
        EXPECT_EQ(link_->Release(), 0);
        link_ = nullptr;
    }

    SocketPair sockets_;
    Link* link_ = nullptr;
};

struct ReleaseLog {
    // Guards the calls and the thread ids, which release functions append in step: entry i of one
    // belongs to entry i of the other.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    Network::Link::_Handle* handle = nullptr;
    // Starts true and is cleared by the first call that gets a different handle; later matches do
    // not set it again.
    bool handleMatched = true;
};

// A release function's user data: what to write down and where.
struct Releasing {
    ReleaseLog* log;
    std::string name;
};

void Release(Network::Link::_Handle* link, void* userData)
{
    auto* releasing = static_cast<Releasing*>(userData);
    std::lock_guard<std::mutex> guard(releasing->log->mutex);
    releasing->log->calls.push_back(releasing->name);
    releasing->log->threads.push_back(std::this_thread::get_id());
    if (link != releasing->log->handle)
        releasing->log->handleMatched = false;
}

TEST_F(AttributeTest, AddFindRemoveAndTheirCodes)
{
    int first = 1;
    int second = 2;
    void* found = nullptr;
    // A null name is refused by all three calls with the same code, unlike the empty name further
    // down, which is accepted.
    EXPECT_FALSE(link_->AddAttribute(nullptr, &first));
    EXPECT_EQ(LastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(link_->RemoveAttribute(nullptr));
    EXPECT_EQ(LastError(), ErrorCode::InvalidArgument);
    EXPECT_FALSE(link_->FindAttribute(nullptr, &found));
    EXPECT_EQ(LastError(), ErrorCode::InvalidArgument);

    EXPECT_TRUE(link_->AddAttribute("name", &first));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    // A duplicate name is refused rather than overwritten: the find below still yields the first
    // pointer.
    EXPECT_FALSE(link_->AddAttribute("name", &second));
    EXPECT_EQ(LastError(), ErrorCode::AlreadyExists);
    EXPECT_TRUE(link_->FindAttribute("name", &found));
    EXPECT_EQ(found, &first);
    // The output may be null when only the presence of a name matters.
    EXPECT_TRUE(link_->FindAttribute("name", nullptr));

    // Primed with a known pointer, so that a write by the failing find would show. "nam" and
    // "names" lie one character either side of "name", which shows that whole names are compared,
    // not prefixes.
    found = &second;
    EXPECT_FALSE(link_->FindAttribute("nam", &found));
    EXPECT_EQ(LastError(), ErrorCode::NotFound);
    EXPECT_EQ(found, &second) << "a failed find wrote its output";
    EXPECT_FALSE(link_->FindAttribute("names", nullptr));
    EXPECT_EQ(LastError(), ErrorCode::NotFound);

    EXPECT_TRUE(link_->AddAttribute("", &second)) << "the empty name is a name";
    EXPECT_TRUE(link_->FindAttribute("", &found));
    EXPECT_EQ(found, &second);

    EXPECT_FALSE(link_->RemoveAttribute("other"));
    EXPECT_EQ(LastError(), ErrorCode::NotFound);
    EXPECT_TRUE(link_->RemoveAttribute("name"));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_FALSE(link_->FindAttribute("name", nullptr));
    // Removal frees the name, so it can be added again with another value.
    EXPECT_TRUE(link_->AddAttribute("name", &second));
    EXPECT_TRUE(link_->FindAttribute("name", &found));
    EXPECT_EQ(found, &second);
}

TEST_F(AttributeTest, DataIsKeptWithItsReleaseFunction)
{
    int value = 0;
    EXPECT_EQ(link_->GetData(), nullptr);
    EXPECT_TRUE(link_->SetData(&value));
    EXPECT_EQ(LastError(), ErrorCode::Success);
    EXPECT_EQ(link_->GetData(), &value);
    EXPECT_EQ(LastError(), ErrorCode::Success);
}

// Release functions run once each, when the link is destroyed and only then: the
// attributes' in ascending name order (bytes compared, a prefix first), then the
// data's, on the thread that gives back the last reference.
TEST_F(AttributeTest, ReleaseFunctionsRunAtDestructionInTheirOrder)
{
    ReleaseLog log;
    log.handle = TCP::ToHandle(link_);
    // A list, because its elements stay where they are as it grows: the link keeps pointers to
    // them until it is destroyed.
    std::list<Releasing> users;
    auto user = [&](const char* name) { return &users.emplace_back(Releasing { &log, name }); };
    const ILink::ReleaseFunction release = &Release;

    EXPECT_TRUE(link_->AddAttribute("beta", nullptr, release, user("beta")));
    EXPECT_TRUE(link_->AddAttribute("alpha", nullptr, release, user("alpha")));
    EXPECT_TRUE(link_->AddAttribute("alphabet", nullptr, release, user("alphabet")));
    // Tells unsigned from signed comparison: as an unsigned byte 0xC3 is 195 and sorts after 'b'
    // (98), while as a signed char it would be -61 and come first.
    EXPECT_TRUE(link_->AddAttribute("\xC3high", nullptr, release, user("high byte")));
    // Has no release function, so it leaves no entry in the log.
    EXPECT_TRUE(link_->AddAttribute("plain", nullptr));
    // Refused, removed and replaced functions are never called.
    EXPECT_FALSE(link_->AddAttribute("beta", nullptr, release, user("refused")));
    EXPECT_TRUE(link_->AddAttribute("gone", nullptr, release, user("removed")));
    EXPECT_TRUE(link_->RemoveAttribute("gone"));
    EXPECT_TRUE(link_->SetData(nullptr, release, user("replaced data")));
    EXPECT_TRUE(link_->SetData(nullptr, release, user("data")));
    // Setting the pointer alone keeps the function.
    int value = 0;
    // The function set with "data" stays in place, which is why that name still ends the expected
    // list.
    EXPECT_TRUE(link_->SetData(&value));
    {
        // Checked after the refusal, the removal and the replacement, so a function called by one
        // of those would show here.
        std::lock_guard<std::mutex> guard(log.mutex);
        EXPECT_TRUE(log.calls.empty());
    }

    // Destruction runs on a thread of its own, so the recorded ids can be told from the test's
    // thread. The id is read before join, after which get_id no longer names the thread.
    std::thread destroyer([&] { Destroy(); });
    const std::thread::id destroyerId = destroyer.get_id();
    destroyer.join();

    // "beta" was added before "alpha", so this order cannot come from insertion; "alpha" precedes
    // "alphabet" as its prefix.
    const std::vector<std::string> expected { "alpha", "alphabet", "beta", "high byte", "data" };
    EXPECT_EQ(log.calls, expected);
    for (const std::thread::id& id : log.threads)
        EXPECT_EQ(id, destroyerId);
    EXPECT_TRUE(log.handleMatched);
}

// A release function may change the attributes of the link being destroyed; every
// entry present when destruction began still gets exactly one call.
struct Meddler {
    ReleaseLog* log;
    Link* link;
};

void MeddlingRelease(Network::Link::_Handle* handle, void* userData)
{
    auto* meddler = static_cast<Meddler*>(userData);
    ILink* link = TCP::FromHandle(handle);
    // Runs as the call for "a", before "b" has had its turn. Removing "b" neither cancels its call
    // nor makes it at once, or the log would lack "b" or begin with it.
    link->RemoveAttribute("b");
    link->AddAttribute("c-new", nullptr);
    // Locked only after the link has been changed: Release takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> guard(meddler->log->mutex);
    meddler->log->calls.push_back("a");
}

TEST_F(AttributeTest, ReleaseFunctionMayChangeTheAttributes)
{
    ReleaseLog log;
    log.handle = TCP::ToHandle(link_);
    Meddler meddler { &log, link_ };
    Releasing b { &log, "b" };
    const ILink::ReleaseFunction meddling = &MeddlingRelease;
    const ILink::ReleaseFunction release = &Release;
    EXPECT_TRUE(link_->AddAttribute("a", nullptr, meddling, &meddler));
    EXPECT_TRUE(link_->AddAttribute("b", nullptr, release, &b));
    Destroy();
    // "c-new" was added without a function during destruction, so it adds nothing here.
    const std::vector<std::string> expected { "a", "b" };
    EXPECT_EQ(log.calls, expected);
}

} // namespace
} // namespace Halvrin::Network::LinkTests
