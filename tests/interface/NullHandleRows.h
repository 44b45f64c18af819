// The null-handle rows of every exported function, and what runs and checks them.
//
// A row names the export it calls by its signature as the export list
// (tests/exports/expected_exports.txt) spells it, without the namespace prefixes
// "Halvrin::Network::" and "Halvrin::", so that a test can tell which exports have no
// row: every function the library publishes must have one. A row may add, after the
// signature, what it varies ("null arguments too").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Network/Types.h"
#include "System/Diagnostics.h"
#include "System/SmartHeap.h"

namespace Halvrin::Network::NullHandleTesting {

struct NullHandleRow {
    const char* signature;
    // Calls the export with a null handle (or, for one that takes none, with what it
    // does take); true when it returned what it must and left its outputs alone.
    std::function<bool()> callIsRefused;
    unsigned int expectedCode;
};

using NullHandleRows = std::vector<NullHandleRow>;

// Arguments that would be accepted with a real handle, so that only the handle can be
// what a row is refused for. Made by the constructor, given back by the destructor.
struct NullHandleArguments {
    NullHandleArguments();
    ~NullHandleArguments();
    NullHandleArguments(const NullHandleArguments&) = delete;
    NullHandleArguments& operator=(const NullHandleArguments&) = delete;

    Endpoint::_Handle* endpoint = nullptr; // 127.0.0.1 port 9
    System::SmartHeap::_Block* block = nullptr; // 4 bytes
    Filter::_Handle* filter = nullptr; // no hooks, no neighbours
    int value = 0;
};

// Each family's rows, in the order of the export list.
NullHandleRows FrameRows(NullHandleArguments& arguments); // Endpoint, Interrupter, LinkConfig
NullHandleRows ConnectionRows(NullHandleArguments& arguments); // Connector, Acceptor and its extension
NullHandleRows FilterRows(NullHandleArguments& arguments); // Filter, FilterChain
NullHandleRows DatagramRows(NullHandleArguments& arguments); // DatagramLink and its extension
NullHandleRows LinkRows(NullHandleArguments& arguments); // Link
NullHandleRows LinkExtensionRows(NullHandleArguments& arguments);

// For the functions that take no handle: whether `create()` made one and stored
// Success, which `destroy` then gives back.
template <class Create, class Destroy> bool MakesOneWithSuccess(Create create, Destroy destroy)
{
    auto* const made = create();
    const bool madeWithSuccess = made != nullptr && System::Diagnostics::GetLastError() == ErrorCode::Success;
    destroy(made);
    return madeWithSuccess;
}

// Runs every row, each after storing a code that none of them expects, so that each
// must store its own; a failure names the row.
void ExpectEveryRowRefused(const NullHandleRows& rows);

// The export a row calls: its signature up to the parenthesis that closes the
// parameter list, without what the row varies.
std::string ExportOf(const NullHandleRow& row);

// The signatures of the export list, in its order, without the namespace prefixes.
std::vector<std::string> ExportedSignatures();

} // namespace Halvrin::Network::NullHandleTesting
