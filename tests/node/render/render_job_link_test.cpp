// The render job runs inside Resolve's own scripting host too, so its library reaches no HTTP,
// SQLite or S3: the program that links it alone needs none of their libraries.

#include "base/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RenderJobLibrary, LinksNoHttpSqliteOrS3) {
    const auto readelf = qz::base::find_program("readelf");
    if (!readelf) GTEST_SKIP() << "readelf missing";
    const auto r =
        qz::base::run_process({readelf->string(), "-d", QZ_RENDER_JOB_PROBE}, {.timeout = std::chrono::seconds(30)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("libpython3.11"));  // the embedding side links Python
    EXPECT_THAT(r.out, Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.out, Not(HasSubstr("libsqlite3")));
    EXPECT_THAT(r.out, Not(HasSubstr("libssl")));
    EXPECT_THAT(r.out, Not(HasSubstr("libsecret")));
}

}  // namespace
