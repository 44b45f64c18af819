// Datagrams to and from python's socket module, an end that shares no code with the
// library: what the link sends arrives byte for byte, and what it receives carries the
// sender's address.
#include "DatagramTestSupport.h"

namespace Halvrin::Testing::Datagram {
namespace {

using PythonPeerTest = DatagramTest;

// Covers a link started on port 0: it must accept receives before it has sent anything, and the
// port read back after the first send must be the one python sees as the source.
TEST_F(PythonPeerTest, LinkOnPortZeroSendsAndGetsTheEchoFromItsSender)
{
    PythonPeer peer("echo 3");
    ASSERT_NE(peer.Port(), 0) << "the python peer did not start";
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    ASSERT_TRUE(DL::Start(link, 0));
    // One receive for each expected echo; the longest, "echo:" plus 200 bytes, is 205 and fits in
    // 256.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(DL::Recv(link, 256));

    const LoopbackEndpoint to(peer.Port());
    // The explicit length 3 keeps the zero byte at the front; built from the literal alone, the
    // string would be empty and Send refuses size 0.
    const std::string payloads[] = { std::string("first"), std::string(200, 'x'), std::string("\0\1\2", 3) };
    for (const std::string& payload : payloads) {
        ASSERT_TRUE(DL::Send(link, to.Get(), payload.data(), static_cast<unsigned int>(payload.size())));
        ASSERT_EQ(Diagnostics::GetLastError(), ErrorCode::Success);
    }

    // Read only after the sends, because a link started on port 0 has no port before them.
    const unsigned short linkPort = PortOfLink(link);
    ASSERT_NE(linkPort, 0) << "the first send gives the socket a port";
    // The peer tells what it got, in order, from which port.
    for (const std::string& payload : payloads) {
        std::string hex;
        for (unsigned char c : payload) {
            // Two hex digits and the terminator. The loop's unsigned char keeps bytes from 0x80 up
            // from being sign-extended past two digits; the last payload becomes "000102".
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", c);
            hex += digits;
        }
        EXPECT_EQ(peer.ReadLine(), "got " + hex + " from " + std::to_string(linkPort));
    }
    EXPECT_EQ(peer.Finish(), 0);

    ASSERT_TRUE(collector.signal.WaitFor(3)) << "the echoes did not arrive";
    std::vector<std::string> echoes;
    for (const Received& item : collector.Items()) {
        EXPECT_EQ(item.senderAddress, "127.0.0.1");
        EXPECT_EQ(item.senderPort, peer.Port());
        EXPECT_EQ(item.size, item.data.size());
        EXPECT_EQ(item.blockSize, item.size) << "the block is shrunk to the datagram";
        echoes.push_back(item.data);
    }
    // Looks each echo up by content, so the test does not depend on the order in which the
    // receives complete.
    for (const std::string& payload : payloads)
        EXPECT_NE(std::find(echoes.begin(), echoes.end(), "echo:" + payload), echoes.end()) << payload;
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

TEST_F(PythonPeerTest, LinkOnAFixedPortReceivesWhatPythonSends)
{
    DL::_Handle* link = NewLink();
    Collector collector;
    ASSERT_TRUE(collector.Register(link));
    const unsigned short port = FreeUdpPort();
    ASSERT_TRUE(DL::Start(link, port));
    ASSERT_EQ(PortOfLink(link), port);
    constexpr int count = 5;
    // The receives are posted before the peer starts, so each of its five datagrams finds one
    // waiting.
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(DL::Recv(link, 64));

    PythonPeer peer("send " + std::to_string(port) + " " + std::to_string(count));
    ASSERT_NE(peer.Port(), 0) << "the python peer did not start";
    EXPECT_EQ(peer.ReadLine(), "sent");
    EXPECT_EQ(peer.Finish(), 0);

    ASSERT_TRUE(collector.signal.WaitFor(count)) << "python's datagrams did not arrive";
    std::vector<std::string> got;
    for (const Received& item : collector.Items()) {
        EXPECT_EQ(item.senderAddress, "127.0.0.1");
        EXPECT_EQ(item.senderPort, peer.Port());
        got.push_back(item.data);
    }
    // Arrival order is not checked. Sorting as text matches the numbers only while they have one
    // digit: "py:10" would come before "py:2".
    std::sort(got.begin(), got.end());
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)], "py:" + std::to_string(i));
    DL::DestroyHandle(link);
    EXPECT_EQ(BlocksInUse(), 0);
}

} // namespace
} // namespace Halvrin::Testing::Datagram
