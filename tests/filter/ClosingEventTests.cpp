// The closing event on real links: the program's Close runs the closing hooks before
// the socket closes, so that what a hook sends reaches the peer ahead of the end of
// the connection; a filter without the hook passes the event on; the event comes once,
// and not at all for a close that the link makes itself.
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "FilterHooks.h"
#include "FilteredLinkFixture.h"
#include "Network/FilterExtensions.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network::Testing {
namespace {

struct Farewell {
    const char* text;
    std::atomic<int> calls { 0 };
};

// User data: a Farewell. Sends its text towards the socket, then passes the event on.
void SendFarewell(Filter::_Handle* prev, Link::_Handle* link, void* data)
{
    auto* farewell = static_cast<Farewell*>(data);
    farewell->calls.fetch_add(1);
    const auto size = static_cast<unsigned int>(std::strlen(farewell->text));
    System::SmartHeap::_Block* block = System::SmartHeap::Alloc(size);
    std::memcpy(block, farewell->text, size);
    Filter::DoOnSend(prev, link, block, size);
    Filter::DoOnLinkClosing(prev, link);
}

class ClosingEvent : public FilteredLinkFixture { };

TEST_F(ClosingEvent, ProgramsCloseSendsTheHooksFarewellsAheadOfTheEndThroughFiltersWithoutTheHook)
{
    // Socket side first: the event starts at the application end and travels out, past
    // a filter that has no closing hook, to both farewells in turn.
    Farewell outer { "<outer>" };
    Farewell inner { "<inner>" };
    Filter::_Handle* socketSide = NewFilter("outer");
    FilterHooks::PassEverything(socketSide);
    Filter::SetOnLinkClosing(socketSide, &SendFarewell, &outer);
    Filter::_Handle* middle = NewFilter("plain");
    FilterHooks::PassEverything(middle);
    Filter::_Handle* applicationSide = NewFilter("inner");
    FilterHooks::PassEverything(applicationSide);
    Filter::SetOnLinkClosing(applicationSide, &SendFarewell, &inner);
    OpenLink();

    ASSERT_TRUE(Link::Send(link_, "data", 4));
    EXPECT_TRUE(Link::Close(link_));
    EXPECT_FALSE(Link::Close(link_));
    const std::string expected = "data<inner><outer>";
    // Asks for one byte more than was sent: fewer come, since the connection ends.
    const std::vector<unsigned char> got = PeerReceive(Peer(), expected.size() + 1);
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    EXPECT_TRUE(closed_.WaitFor(1));
    EXPECT_EQ(outer.calls.load(), 1);
    EXPECT_EQ(inner.calls.load(), 1);
}

TEST_F(ClosingEvent, CloseAfterThePeersEndHasNoClosingEvent)
{
    Farewell farewell { "<late>" };
    Filter::_Handle* filter = NewFilter("farewell");
    FilterHooks::PassEverything(filter);
    Filter::SetOnLinkClosing(filter, &SendFarewell, &farewell);
    OpenLink();

    // The peer goes away; the link closes by itself when its receive sees the end.
    ASSERT_TRUE(Link::Recv(link_, 16));
    Sockets::shutdown(Peer(), Sockets::SD_SEND);
    ASSERT_TRUE(closed_.WaitFor(1));
    EXPECT_FALSE(Link::Close(link_));
    EXPECT_EQ(farewell.calls.load(), 0);
}

} // namespace
} // namespace Halvrin::Network::Testing
