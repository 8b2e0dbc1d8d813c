/*
 * Starts a MotoServer, makes a bucket and sends a small file through it with the aws command line,
 * up and back down, comparing the bytes at the end. It then stops the server and checks that a
 * further request fails.
 */
#include "standins/s3/moto.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::standin::s3 {
namespace {

// The fixture itself is proven with the AWS command line against the started server.
TEST(MotoServer, StoresAndReturnsAnObject) {
    MotoServer moto;
    moto.create_bucket("qz-test");
    test::TempDir dir;
    const auto src = test::write_file(dir / "clip.mov", "frame data");
    // The aws tool needs some credentials and a region before it sends a request; the timeout
    // keeps a hung copy from blocking the run.
    const base::ProcessOptions env{
        .timeout = std::chrono::seconds(60),
        .env = {{"AWS_ACCESS_KEY_ID", "test"}, {"AWS_SECRET_ACCESS_KEY", "test"}, {"AWS_DEFAULT_REGION", "us-east-1"}}};
    const auto put = base::run_process(
        {"aws", "--endpoint-url", moto.endpoint(), "s3", "cp", src.string(), "s3://qz-test/day/A001/clip.mov"}, env);
    ASSERT_EQ(put.exit_code, 0) << put.err;
    const auto get = base::run_process({"aws", "--endpoint-url", moto.endpoint(), "s3", "cp",
                                        "s3://qz-test/day/A001/clip.mov", (dir / "back").string()},
                                       env);
    ASSERT_EQ(get.exit_code, 0) << get.err;
    EXPECT_EQ(base::read_file(dir / "back"), "frame data");

    const int pid_port = moto.port();
    moto.stop();
    // A stopped server must give an error here, not a silent success.
    EXPECT_THROW(moto.create_bucket("after-stop"), base::Error);
    EXPECT_GT(pid_port, 0);
}

}  // namespace
}  // namespace qz::standin::s3
