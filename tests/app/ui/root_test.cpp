// The root's routing: the page for every session status and both page flags of the controller.

#include "qz_uploader_app/ui/root.hpp"

#include <gtest/gtest.h>

namespace qz::app {
namespace {

// The status is decided first, and the two flags count once the session is signed in. Of the
// flags, the local run wins over the dashboard.
TEST(Root, RoutingTable) {
    struct Row {
        SessionStatus status;
        bool localRun, dashboard;
        PageKind page;
    };
    using S = SessionStatus;
    using P = PageKind;
    // Rows with flags set before sign-in prove that leftover flags are ignored: loading with both
    // true still gives the loading page.
    const Row rows[] = {
        {S::loading, false, false, P::loading},  {S::loading, true, true, P::loading},
        {S::signedOut, false, false, P::signIn}, {S::signedOut, true, true, P::signIn},
        {S::needsCode, false, false, P::signIn}, {S::needsCode, true, false, P::signIn},
        {S::signedIn, false, false, P::setup},   {S::signedIn, false, true, P::dashboard},
        {S::signedIn, true, false, P::localRun}, {S::signedIn, true, true, P::localRun},
    };
    for (const Row& row : rows) {
        // Names the failing combination, with the status as its enum number.
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.status) << " local " << row.localRun << " dashboard "
                                        << row.dashboard);
        EXPECT_EQ(routeFor(row.status, row.localRun, row.dashboard), row.page);
    }
    EXPECT_EQ(pageObjectName(P::signIn), "page.signin");
}

}  // namespace
}  // namespace qz::app
