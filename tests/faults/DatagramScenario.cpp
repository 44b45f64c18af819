// The datagram scenario: a sender and an echoing receiver on loopback. The sender
// sends one datagram of copied data and one from a block; the receiver sends each
// back to its sender from its received callback.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Network/DatagramLink.h"
#include "Network/DatagramLinkExtensions.h"
#include "Network/Endpoint.h"
#include "Scenarios.h"
#include "System/SmartHeap.h"
#include "System/ThreadPool.h"

namespace Halvrin::Testing::Faults {
namespace {

namespace Net = ::Halvrin::Network;
namespace DatagramLink = Net::DatagramLink;
namespace Endpoint = Net::Endpoint;
namespace ErrorCode = Net::ErrorCode;
namespace SmartHeap = ::Halvrin::System::SmartHeap;
namespace ThreadPool = ::Halvrin::System::Threading::ThreadPool;

constexpr unsigned int kRecvSize = 2048;

struct DatagramRun {
    DatagramRun(RunRecord& record, bool stopsItself)
        : run(record)
        , echoerStopsItself(stopsItself)
    { }

    RunRecord& run;
    // The echoer stops itself from its callback once it has echoed both datagrams.
    const bool echoerStopsItself;
    std::atomic<int> echoed { 0 };
    // Echo callbacks that have returned, their own Stop included: the teardown waits
    // for the callback of every echo that came back, so that a Stop made by that
    // callback is not overtaken by the teardown's.
    std::atomic<int> echoCallbacksDone { 0 };
    std::mutex mutex;
    std::vector<std::string> echoes; // what came back to the sender
};

DatagramRun& Of(void* userData)
{
    return *static_cast<DatagramRun*>(userData);
}

void EchoBack(DatagramLink::_Handle* link, Endpoint::_Handle* const sender, SmartHeap::_Block* datagram,
    unsigned int size, void* userData)
{
    DatagramRun& datagrams = Of(userData);
    // The block form: the link takes its own use of the block it was handed.
    const bool sent = Checked(datagrams.run, "DatagramLink::Send (echo, block)",
        { ErrorCode::OutOfMemory, ErrorCode::Failed, ErrorCode::NotStarted }, MayThrow::BadAlloc,
        [&] { return DatagramLink::Send(link, sender, datagram, size); });
    // From its own callback Stop closes the socket and returns at once. On Linux the
    // echo just sent was written in the post (the socket's buffer has room for it);
    // under Winsock it may still be pending, and the close then cancels it.
    if (sent && datagrams.echoerStopsItself && ++datagrams.echoed == 2)
        Checked(datagrams.run, "DatagramLink::Stop (from its own callback)", {}, MayThrow::No,
            [&] { return DatagramLink::Stop(link); });
    ++datagrams.echoCallbacksDone;
    datagrams.run.Changed();
}

void Collect(
    DatagramLink::_Handle*, Endpoint::_Handle* const, SmartHeap::_Block* datagram, unsigned int size, void* userData)
{
    DatagramRun& datagrams = Of(userData);
    {
        std::lock_guard<std::mutex> guard(datagrams.mutex);
        datagrams.echoes.emplace_back(reinterpret_cast<const char*>(datagram), size);
    }
    datagrams.run.Changed();
}

// Starts `link` on a port the system picks, bound at once; the port, read back, or 0.
unsigned short StartOnAnyPort(RunRecord& run, DatagramLink::_Handle* link, const char* call)
{
    if (!Checked(run, call, { ErrorCode::BindFailed, ErrorCode::InvalidSocket, ErrorCode::Failed }, MayThrow::No,
            [&] { return DatagramLink::StartOnAnyPort(link); }))
        return 0;
    unsigned short port = 0;
    Checked(run, "DatagramLink::GetLocalPort", {}, MayThrow::No, [&] {
        port = DatagramLink::GetLocalPort(link);
        return port != 0;
    });
    return port;
}

bool PostRecv(RunRecord& run, DatagramLink::_Handle* link, const char* call)
{
    return Checked(run, call, { ErrorCode::OutOfMemory, ErrorCode::Failed }, MayThrow::BadAlloc,
        [&] { return DatagramLink::Recv(link, kRecvSize); });
}

void Exchange(DatagramRun& datagrams, DatagramLink::_Handle* sender, DatagramLink::_Handle* echoer,
    Endpoint::_Handle* echoerAddress, int echoerSockets)
{
    RunRecord& run = datagrams.run;
    // Two receives on each side, posted before anything is sent; on each socket of an
    // echoer's group, since both datagrams come from one sender and so reach one of them.
    for (int i = 0; i < 2; ++i) {
        if (!PostRecv(run, sender, "DatagramLink::Recv (sender)"))
            return;
        for (int socket = 0; socket < echoerSockets; ++socket) {
            if (!PostRecv(run, echoer, "DatagramLink::Recv (echoer)"))
                return;
        }
    }
    const std::string copied(600, 'd');
    const std::string blocked(400, 'e');
    std::vector<std::string> sent;
    if (Checked(
            run, "DatagramLink::Send (copied)", { ErrorCode::OutOfMemory, ErrorCode::Failed }, MayThrow::BadAlloc, [&] {
                return DatagramLink::Send(
                    sender, echoerAddress, copied.data(), static_cast<unsigned int>(copied.size()));
            }))
        sent.push_back(copied);
    if (SmartHeap::_Block* block = SmartHeap::Alloc(static_cast<unsigned int>(blocked.size()))) {
        std::memcpy(block, blocked.data(), blocked.size());
        if (Checked(run, "DatagramLink::Send (block)", { ErrorCode::Failed }, MayThrow::BadAlloc,
                [&] { return DatagramLink::Send(sender, echoerAddress, block); }))
            sent.push_back(blocked);
        SmartHeap::Free(block);
    } else {
        run.Ended("the scenario's own block could not be allocated");
    }

    // On loopback nothing is lost on the way: a datagram whose every call succeeded
    // must come back.
    run.WaitFor("the echoed datagrams", [&] {
        std::lock_guard<std::mutex> guard(datagrams.mutex);
#ifdef _WIN32
        // Winsock may still hold an echo in an overlapped send when the echoer's Stop
        // from its callback closes the socket, and the close cancels it (Stop completes
        // what is still posted with 0 bytes): there, only the echoer's callbacks are
        // waited for, and what came back is checked below.
        if (datagrams.echoerStopsItself)
            return datagrams.echoCallbacksDone.load() >= static_cast<int>(sent.size());
#endif
        return datagrams.echoes.size() >= sent.size()
            && datagrams.echoCallbacksDone.load() >= static_cast<int>(datagrams.echoes.size());
    });
    // Copied out first: the record is not told anything while the mutex is held, since
    // its waits take the two locks the other way round.
    std::vector<std::string> echoes;
    {
        std::lock_guard<std::mutex> guard(datagrams.mutex);
        echoes = datagrams.echoes;
    }
    for (const std::string& echo : echoes) {
        if (echo != copied && echo != blocked)
            run.Problem("a datagram came back changed (" + std::to_string(echo.size()) + " bytes)");
    }
    if (echoes.size() > sent.size())
        run.Problem("more datagrams came back than were sent");
}

void RunDatagramEcho(RunRecord& run, bool echoerStopsItself, bool group = false)
{
    DatagramRun datagrams(run, echoerStopsItself);
    ThreadPool::_Handle* pool = ThreadPool::CreateHandle(2);
    if (pool == nullptr) {
        run.Ended("ThreadPool::CreateHandle gave null");
        return;
    }
    DatagramLink::_Handle* echoer = CheckedCreate<DatagramLink::_Handle>(
        run, "DatagramLink::CreateHandle (echoer)", [&] { return DatagramLink::CreateHandle(pool); });
    DatagramLink::_Handle* sender = echoer == nullptr
        ? nullptr
        : CheckedCreate<DatagramLink::_Handle>(
            run, "DatagramLink::CreateHandle (sender)", [&] { return DatagramLink::CreateHandle(pool); });
    Endpoint::_Handle* echoerAddress = nullptr;
    if (sender != nullptr) {
        DatagramLink::SetOnReceived(echoer, EchoBack, &datagrams);
        DatagramLink::SetOnReceived(sender, Collect, &datagrams);
        if (group)
            Checked(run, "DatagramLink::SetSocketGroup", {}, MayThrow::No,
                [&] { return DatagramLink::SetSocketGroup(echoer, 0); });
        const unsigned short port = StartOnAnyPort(run, echoer, "DatagramLink::StartOnAnyPort (echoer)");
        if (port != 0 && StartOnAnyPort(run, sender, "DatagramLink::StartOnAnyPort (sender)") != 0)
            echoerAddress = CheckedCreate<Endpoint::_Handle>(run, "Endpoint::CreateHandle",
                [&] { return Endpoint::CreateHandle("127.0.0.1", port, Net::IP::Version::IPv4); });
    }
    if (echoerAddress != nullptr)
        Exchange(
            datagrams, sender, echoer, echoerAddress, group ? static_cast<int>(ThreadPool::GetThreadCount(pool)) : 1);

    run.BeginTeardown();
    // Stop answers NotStarted for a link whose Start failed; DestroyHandle always
    // succeeds and waits for every receive, send and callback.
    for (DatagramLink::_Handle* link : { sender, echoer }) {
        if (link != nullptr)
            Checked(run, "DatagramLink::Stop", { ErrorCode::NotStarted }, MayThrow::No,
                [&] { return DatagramLink::Stop(link); });
        Checked(run, "DatagramLink::DestroyHandle", {}, MayThrow::No, [&] {
            DatagramLink::DestroyHandle(link);
            return true;
        });
    }
    Checked(run, "Endpoint::DestroyHandle", {}, MayThrow::No, [&] {
        Endpoint::DestroyHandle(echoerAddress);
        return true;
    });
    ThreadPool::DestroyHandle(pool);
}

} // namespace

void DatagramEcho(RunRecord& run)
{
    RunDatagramEcho(run, false);
}

void DatagramEchoStoppedFromCallback(RunRecord& run)
{
    RunDatagramEcho(run, true);
}

void DatagramEchoOnSocketGroup(RunRecord& run)
{
    RunDatagramEcho(run, false, true);
}

void DatagramEchoOnSocketGroupStoppedFromCallback(RunRecord& run)
{
    RunDatagramEcho(run, true, true);
}

} // namespace Halvrin::Testing::Faults
