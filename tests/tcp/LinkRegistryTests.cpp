// The registry of live links: the order in which shutting down closes them, links
// that come and go while it does, and links that register once it has begun.
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "TCP/LinkRegistry.h"

namespace Halvrin::Network {
namespace {

using Impl::IEndpoint;
using Impl::ILinkConfig;
using Impl::TCP::ILink;
using Impl::TCP::LinkRegistry;
using Impl::TCP::ReadStreamRecord;

// A link that only counts its references and remembers when it was asked to close.
class FakeLink final : public ILink {
public:
    FakeLink(int id, std::vector<int>& closeOrder)
        : id_(id)
        , closeOrder_(closeOrder)
    { }

    int References() const { return references_; }
    int Closes() const { return closes_; }
    // Runs inside Close, as a link whose closed notification runs at once would.
    std::function<void()> onClose;

    void Lock() override { }
    void Unlock() override { }
    int AddRef() override { return ++references_; }
    int Release() override { return --references_; }
    bool Close() override
    {
        ++closes_;
        closeOrder_.push_back(id_);
        if (onClose)
            onClose();
        return closes_ == 1;
    }
    IEndpoint* GetLocalEndpoint() override { return nullptr; }
    IEndpoint* GetRemoteEndpoint() override { return nullptr; }
    bool Send(System::SmartHeap::_Block*, unsigned int) override { return false; }
    bool Send(System::SmartHeap::_Block*) override { return false; }
    bool Send(const void*, unsigned int) override { return false; }
    bool Recv(unsigned int) override { return false; }
    bool SetData(void*, const ReleaseFunction&, void*) override { return true; }
    bool SetData(void*) override { return true; }
    void* GetData() override { return nullptr; }
    bool AddAttribute(const char*, void*, const ReleaseFunction&, void*) override { return false; }
    bool AddAttribute(const char*, void*) override { return false; }
    bool RemoveAttribute(const char*) override { return false; }
    bool FindAttribute(const char*, void**) override { return false; }
    ReadStreamRecord* LockReadStream() override { return nullptr; }
    bool UnlockReadStream() override { return true; }
    void DeliverLinkOpened() override { }
    void DeliverLinkClosed() override { }
    void DeliverSend(System::SmartHeap::_Block*, unsigned int) override { }
    void DeliverReceived(System::SmartHeap::_Block*, unsigned int) override { }
    ILinkConfig* GetConfig() override { return nullptr; }

private:
    int id_;
    std::vector<int>& closeOrder_;
    int references_ = 0;
    int closes_ = 0;
};

class LinkRegistryTest : public ::testing::Test {
protected:
    FakeLink& MakeLink()
    {
        links_.push_back(std::make_unique<FakeLink>(static_cast<int>(links_.size()), closeOrder_));
        return *links_.back();
    }

    // The registry goes first, giving back what it still holds to links that exist.
    std::vector<int> closeOrder_;
    std::vector<std::unique_ptr<FakeLink>> links_;
    LinkRegistry registry_;
};

TEST_F(LinkRegistryTest, HoldsOneReferencePerRegisteredLink)
{
    FakeLink& link = MakeLink();
    registry_.Register(&link);
    EXPECT_EQ(link.References(), 1);
    EXPECT_EQ(registry_.Count(), 1u);
    EXPECT_TRUE(registry_.Unregister(&link));
    EXPECT_EQ(link.References(), 0);
    EXPECT_FALSE(registry_.Unregister(&link)) << "a link is unregistered once";
    EXPECT_EQ(registry_.Count(), 0u);
}

TEST_F(LinkRegistryTest, ShuttingDownClosesNewestFirstAndKeepsTheLinksRegistered)
{
    for (int i = 0; i < 5; ++i)
        registry_.Register(&MakeLink());
    // Taking links out in the middle does not disturb the order of the others.
    registry_.Unregister(links_[1].get());
    registry_.Unregister(links_[3].get());

    registry_.CloseAll();
    EXPECT_EQ(closeOrder_, (std::vector<int> { 4, 2, 0 }));
    EXPECT_EQ(registry_.Count(), 3u) << "links leave when their closed hooks run, not before";
    for (const int id : { 0, 2, 4 }) {
        EXPECT_EQ(links_[id]->References(), 1) << "only the registry's reference is left on link " << id;
        EXPECT_TRUE(registry_.Unregister(links_[id].get()));
    }
}

TEST_F(LinkRegistryTest, LinksThatLeaveWhileShuttingDownAreSkipped)
{
    for (int i = 0; i < 6; ++i)
        registry_.Register(&MakeLink());
    // Closing link 4 runs the closed hooks of itself and of the next one to be closed
    // (3) at once; closing 1 takes out the one after it (0).
    links_[4]->onClose = [&] {
        registry_.Unregister(links_[4].get());
        registry_.Unregister(links_[3].get());
    };
    links_[1]->onClose = [&] { registry_.Unregister(links_[0].get()); };

    registry_.CloseAll();
    EXPECT_EQ(closeOrder_, (std::vector<int> { 5, 4, 2, 1 }));
    EXPECT_EQ(registry_.Count(), 3u);
}

TEST_F(LinkRegistryTest, ALinkThatRegistersWhileShuttingDownIsClosedAtOnce)
{
    FakeLink& early = MakeLink();
    FakeLink& duringClose = MakeLink();
    registry_.Register(&early);
    early.onClose = [&] { registry_.Register(&duringClose); };
    registry_.CloseAll();
    EXPECT_EQ(closeOrder_, (std::vector<int> { 0, 1 }));

    // Also when nothing was registered when shutting down began.
    FakeLink& late = MakeLink();
    LinkRegistry empty;
    empty.CloseAll();
    EXPECT_TRUE(empty.IsShuttingDown());
    empty.Register(&late);
    EXPECT_EQ(late.Closes(), 1);
    EXPECT_EQ(late.References(), 1) << "still registered until its closed hook runs";
    EXPECT_TRUE(empty.Unregister(&late));
}

TEST_F(LinkRegistryTest, ManyLinksComeAndGoInAnyOrder)
{
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i)
        registry_.Register(&MakeLink());
    for (int i = 0; i < count; i += 2)
        EXPECT_TRUE(registry_.Unregister(links_[i].get()));
    registry_.CloseAll();
    ASSERT_EQ(closeOrder_.size(), static_cast<std::size_t>(count / 2));
    for (std::size_t i = 0; i < closeOrder_.size(); ++i)
        EXPECT_EQ(closeOrder_[i], count - 1 - 2 * static_cast<int>(i));
    for (int i = count - 1; i >= 0; i -= 2)
        EXPECT_TRUE(registry_.Unregister(links_[i].get()));
    EXPECT_EQ(registry_.Count(), 0u);
}

} // namespace
} // namespace Halvrin::Network
