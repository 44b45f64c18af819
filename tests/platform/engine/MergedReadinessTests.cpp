// The io_uring engine's collection of readiness reports: a descriptor reported several
// times in one collection comes out once, with every bit it was reported with, in the
// place of its first report; other descriptors, and the transfers stored between the
// reports, keep their places.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/uring/MergedReadiness.h"

namespace {

using Halvrin::System::Engine::MergedReadiness;
using Halvrin::System::Engine::PollEvent;

struct Report {
    std::uint64_t token;
    unsigned int readiness;
};

TEST(MergedReadinessTest, ReportsEachDescriptorOnceWithAllItsBits)
{
    struct Case {
        const char* what;
        std::vector<Report> in;
        std::vector<Report> out;
    };
    const Case cases[] = {
        { "distinct descriptors keep their order", { { 7, 1 }, { 3, 2 }, { 9, 1 } }, { { 7, 1 }, { 3, 2 }, { 9, 1 } } },
        { "a repeated report joins the first", { { 5, 1 }, { 6, 1 }, { 5, 2 }, { 5, 1 } }, { { 5, 3 }, { 6, 1 } } },
        // 1, 234 and 611 hash to one slot, 0 and 233 to another: they probe past each other.
        { "descriptors whose slots meet stay apart",
            { { 1, 1 }, { 234, 2 }, { 611, 1 }, { 1, 4 }, { 611, 2 }, { 0, 1 }, { 233, 2 } },
            { { 1, 5 }, { 234, 2 }, { 611, 3 }, { 0, 1 }, { 233, 2 } } },
    };
    for (const Case& c : cases) {
        PollEvent events[8] {};
        MergedReadiness merged(events, 8);
        int count = 0;
        for (const Report& report : c.in)
            merged.Add(report.token, report.readiness, count);
        ASSERT_EQ(count, static_cast<int>(c.out.size())) << c.what;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(events[i].token, c.out[i].token) << c.what << ", place " << i;
            EXPECT_EQ(events[i].readiness, c.out[i].readiness) << c.what << ", place " << i;
        }
    }
}

// A transfer's report stored between two readiness reports keeps its place, and a
// later report of the first descriptor still finds that one's place.
TEST(MergedReadinessTest, ReportsStoredBetweenKeepTheirPlaces)
{
    PollEvent events[8] {};
    MergedReadiness merged(events, 8);
    int count = 0;
    merged.Add(11, 1, count);
    events[count++] = { 1ull << 63, 42, 0 };
    merged.Add(11, 2, count);
    merged.Add(12, 1, count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(events[0].token, 11u);
    EXPECT_EQ(events[0].readiness, 3u);
    EXPECT_EQ(events[1].readiness, 42u);
    EXPECT_EQ(events[2].token, 12u);
}

// A collection asked for more places than it can track stores no more than that.
TEST(MergedReadinessTest, CapacityIsBoundedByWhatItTracks)
{
    PollEvent events[MergedReadiness::MostReports + 8] {};
    EXPECT_EQ(MergedReadiness(events, 16).Capacity(), 16);
    EXPECT_EQ(MergedReadiness(events, MergedReadiness::MostReports + 8).Capacity(), MergedReadiness::MostReports);
}

} // namespace
