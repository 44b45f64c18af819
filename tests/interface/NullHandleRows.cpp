#include "NullHandleRows.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Network/Endpoint.h"
#include "Network/Filter.h"
#include "System/Diagnostics.h"

namespace Halvrin::Network::NullHandleTesting {
namespace {

// The export list as the build carries it into this program: a raw string literal
// made from tests/exports/expected_exports.txt when the build is configured, so that
// the program needs no path to the sources (it may run under an emulator).
const char* const exportList =
#include "ExpectedExports.inc"
    ;

void RemoveAll(std::string& text, const std::string& part)
{
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
}

} // namespace

NullHandleArguments::NullHandleArguments()
    : endpoint(Endpoint::CreateHandle("127.0.0.1", 9, IP::Version::IPv4))
    , block(System::SmartHeap::Alloc(4))
    , filter(Filter::CreateHandle())
{
    EXPECT_NE(endpoint, nullptr);
    EXPECT_NE(block, nullptr);
    EXPECT_NE(filter, nullptr);
}

NullHandleArguments::~NullHandleArguments()
{
    Filter::DestroyHandle(filter);
    System::SmartHeap::Free(block);
    Endpoint::DestroyHandle(endpoint);
}

void ExpectEveryRowRefused(const NullHandleRows& rows)
{
    for (const NullHandleRow& row : rows) {
        SCOPED_TRACE(row.signature);
        System::Diagnostics::SetLastError(ErrorCode::NotReady);
        EXPECT_TRUE(row.callIsRefused());
        EXPECT_EQ(System::Diagnostics::GetLastError(), row.expectedCode);
    }
}

std::string ExportOf(const NullHandleRow& row)
{
    const std::string signature = row.signature;
    int depth = 0;
    for (std::string::size_type at = 0; at < signature.size(); ++at) {
        if (signature[at] == '(')
            ++depth;
        else if (signature[at] == ')' && --depth == 0)
            return signature.substr(0, at + 1);
    }
    return signature; // not a signature: it will match no export
}

std::vector<std::string> ExportedSignatures()
{
    std::vector<std::string> signatures;
    std::istringstream lines(exportList);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        RemoveAll(line, "Halvrin::Network::");
        RemoveAll(line, "Halvrin::");
        signatures.push_back(line);
    }
    return signatures;
}

} // namespace Halvrin::Network::NullHandleTesting
