// The null-handle rows against the export list: every function the library publishes
// has a row, and every row calls a function the library publishes, so that an export
// added without its row, or a row left behind by a removed export, fails here.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "NullHandleRows.h"

namespace Halvrin::Network {
namespace {

using namespace NullHandleTesting;

NullHandleRows EveryRow(NullHandleArguments& arguments)
{
    NullHandleRows rows;
    for (const auto family : { FrameRows, ConnectionRows, FilterRows, DatagramRows, LinkRows, LinkExtensionRows }) {
        NullHandleRows familyRows = family(arguments);
        rows.insert(rows.end(), familyRows.begin(), familyRows.end());
    }
    return rows;
}

TEST(NullHandleCoverage, EveryExportedFunctionHasARow)
{
    NullHandleArguments arguments;
    std::set<std::string> covered;
    for (const NullHandleRow& row : EveryRow(arguments))
        covered.insert(ExportOf(row));
    const std::vector<std::string> exported = ExportedSignatures();
    ASSERT_FALSE(exported.empty()) << "the export list was not read";
    for (const std::string& signature : exported)
        EXPECT_EQ(covered.count(signature), 1u) << "no null-handle row for " << signature;
}

TEST(NullHandleCoverage, EveryRowCallsAnExportedFunction)
{
    NullHandleArguments arguments;
    const std::vector<std::string> list = ExportedSignatures();
    const std::set<std::string> exported(list.begin(), list.end());
    EXPECT_EQ(exported.size(), list.size()) << "the export list names a function twice";
    for (const NullHandleRow& row : EveryRow(arguments))
        EXPECT_EQ(exported.count(ExportOf(row)), 1u) << "the row \"" << row.signature << "\" calls no export";
}

} // namespace
} // namespace Halvrin::Network
