// The scripted scenarios: each runs one piece of the library end to end on loopback,
// from creating its handles to destroying every one of them, and records in the
// RunRecord how each call fared. A scenario works the same whether or not something
// fails under it: it checks every result, stops waiting for what a failure has ruled
// out, and always tears down what it built.
#pragma once

#include <string>
#include <vector>

#include "RunRecord.h"

namespace Halvrin::Testing::Faults {

struct Scenario {
    const char* name;
    void (*run)(RunRecord& run);
};

// TCP: acceptor and connector on one pool, an echo of two sends (copied data and a
// block), the client's close, the destruction of both owners and the pool.
void TcpEcho(RunRecord& run);

// The same echo, but no link is closed by the program: destroying the acceptor closes
// the server's link, and the connector's destruction finds the client's link closing.
void TcpEchoClosedByOwners(RunRecord& run);

// The same echo, closed by the server with CloseWhenSent once it has queued the last
// byte: the client must get the whole echo before the close.
void TcpEchoClosedWhenSent(RunRecord& run);

// The same echo, with the client shutting its sending side down right after its sends:
// the server's link writes the whole echo after the client's end before it closes.
void TcpEchoClientHalfCloses(RunRecord& run);

// The same echo with every send written in parts of 128 bytes, each part resumed from
// a pool thread with a record of its own.
void TcpEchoInParts(RunRecord& run);

// The same echo, then three more links connected and left open: the connector's
// destruction closes them, newest first, also those not yet reported open.
void TcpEchoWithIdleLinks(RunRecord& run);

// The same with one filter chain of two filters on the links of both ends (one passes
// events on, one copies the data into blocks of its own both ways), connected with
// ConnectEx.
void FilteredTcpEcho(RunRecord& run);

// UDP: two datagram links, two datagrams sent one way and echoed back, stop, destroy.
void DatagramEcho(RunRecord& run);

// The same, with the echoer stopping itself from its received callback after its
// second echo; the scenario's own Stop then finds it stopped.
void DatagramEchoStoppedFromCallback(RunRecord& run);

// Both with the echoer holding a group of one socket per pool thread on its port.
void DatagramEchoOnSocketGroup(RunRecord& run);
void DatagramEchoOnSocketGroupStoppedFromCallback(RunRecord& run);

} // namespace Halvrin::Testing::Faults
