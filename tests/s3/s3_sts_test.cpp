// The STS side of an ingest ticket that needs no server: its session names.
#include "qz_uploader/s3/sts.hpp"

#include "base/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::s3 {
namespace {

using ::testing::HasSubstr;

TEST(CliTicket, SessionNames) {
    EXPECT_EQ(ticket_session_name("DAY01"), "qz-ingest-DAY01");
    EXPECT_EQ(ticket_session_name("DAY12-U2_a+b=c,d.e@f"), "qz-ingest-DAY12-U2_a+b=c,d.e@f");
    const std::string day60(60, 'D');
    EXPECT_EQ(ticket_session_name(day60), "qz-ingest-" + std::string(54, 'D'));
    EXPECT_EQ(ticket_session_name(day60).size(), 64u);

    for (const std::string& bad :
         std::vector<std::string>{"", "DAY 01", "DAY/01", "DÍA01", "DAY01*", std::string(60, 'D') + "/x"}) {
        SCOPED_TRACE(bad);
        try {
            ticket_session_name(bad);
            ADD_FAILURE() << "accepted";
        } catch (const base::ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("invalid --day"));
            EXPECT_THAT(e.what(), HasSubstr("letters, digits and the characters _+=,.@-"));
        }
    }
}

}  // namespace
}  // namespace qz::s3
