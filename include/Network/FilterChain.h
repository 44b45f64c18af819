// Filter chains: a named, ordered line of filters through which every TCP link of a
// connector or acceptor passes its opened, closed, send and received events.
//
// The order of the line is the order of addition: the first filter added stands next
// to the socket, the last one next to the application. Received data and the opened
// event travel from the first filter to the last, data to send and the closed event
// from the last to the first; at the far end the chain's own end filter hands the event
// back to the link, which then does what it does without a chain. An empty chain
// behaves exactly like no chain.
//
// Threads. The chain takes no lock. Links read it on many threads at once, so change
// it (Add, Remove) only while no link can raise an event on it: before it is handed to
// Connector::CreateHandle or Acceptor::CreateHandle, or after those have been stopped
// and their links have closed. The chain must outlive every connector and acceptor
// created with it.
//
// Every function stores a code of ErrorCode as the calling thread's last error. A null
// handle gives InvalidHandle and false or null (DestroyHandle accepts null and gives
// Success).
#pragma once

#include "Network/Export.h"
#include "Network/Types.h"

namespace Halvrin::Network::FilterChain {

// A new, empty chain. Null with OutOfMemory when memory is exhausted.
HALVRIN_NETWORK_API _Handle* CreateHandle();

// Destroys a chain without touching its filters, which belong to the program and may
// be destroyed before or after it. A filter that is to join another chain is removed
// from this one first: otherwise it keeps naming neighbours of the destroyed chain
// and Add refuses it as standing in a chain. Null is accepted. Always Success.
HALVRIN_NETWORK_API void DestroyHandle(_Handle* chain);

// Adds `filter` under `name` at the application end of the line. Names are
// NUL-terminated byte strings compared byte for byte (case matters; the empty name is
// a name). InvalidArgument for a null name or filter; AlreadyExists when the name is
// taken or the filter already stands in a chain (this one or another), and nothing is
// changed then.
HALVRIN_NETWORK_API bool Add(_Handle* chain, const char* name, Filter::_Handle* filter);

// Takes the filter of that name out of the line (its neighbours are joined and it is
// left with none) without destroying it. InvalidArgument for a null name, NotFound.
HALVRIN_NETWORK_API bool Remove(_Handle* chain, const char* name);

// The very filter handle that was added under `name`; null with InvalidArgument for a
// null name, null with NotFound when no filter has that name.
HALVRIN_NETWORK_API Filter::_Handle* Find(_Handle* chain, const char* name);

} // namespace Halvrin::Network::FilterChain
