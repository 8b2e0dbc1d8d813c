// The whole hand-over end to end through the CDN stand-in with the server's notices.

#include "qz_dailies_node/pipeline/ocf.hpp"

#include "qz_dailies_node/pipeline/ocf_download.hpp"
#include "qz_dailies_node/pipeline/purge.hpp"
#include "tests/node/pipeline/ocf_fixture.hpp"

namespace qz::node::ocf {
namespace {

TEST_F(Ocf, EndToEndThroughTheCdnWithTheServersNotices) {
    upload_day();
    standin::varnex::Server varnex({.token = "tok", .s3_endpoint = moto_->endpoint(), .bucket = bucket});
    varnex.start();
    // The fixture's clips of 2600 and 900 bytes fall on both sides of the 1000-byte chunk, so one
    // file is larger than two chunks and another smaller than one.
    cdn::CdnTransport transport(varnex.url(), "tok", "p1", "DAY01", {.concurrency = 3, .chunk = 1000});
    const auto got = download_ocf(*client, bucket, "p1", "DAY01", dir / "arch", "QZ", {.transport = &transport});
    ASSERT_TRUE(got.ok()) << base::dump_json(got.report);
    EXPECT_EQ(got.report["download"]["via"], "cdn");
    EXPECT_TRUE(
        post_ocf_event(varnex.url(), "tok", "p1", "DAY01", varnex::OcfNotice::downloaded, got.report).accepted());

    // Another machine, another empty folder: the evidence comes from the bucket.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    // The purge is handed what the bucket holds, not got.report, so it depends on nothing the
    // download kept in memory or in its folder.
    const auto evidence = latest_download_report(*client, bucket, "p1", "DAY01");
    ASSERT_TRUE(evidence);
    const Json report = purge_ocf(*client, bucket, "p1", "DAY01", evidence).to_json();
    EXPECT_TRUE(report["ok"]) << base::dump_json(report);
    EXPECT_FALSE(report["forced"]);
    EXPECT_EQ(report["uncovered"], Json::array());
    EXPECT_TRUE(keys(prefix_of("DAY01")).empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The base URL ends in a slash here and in the first notice it does not; both must reach the
    // same route. The last argument comes back below as the event's force.
    EXPECT_TRUE(
        post_ocf_event(varnex.url() + "/", "tok", "p1", "DAY01", varnex::OcfNotice::deleted, report, false).accepted());

    const auto events = varnex.ocf_events("p1", "DAY01");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "downloaded");
    EXPECT_EQ(events[1].kind, "deleted");
    EXPECT_EQ(events[1].body["report"], report);
    EXPECT_EQ(events[1].body["force"], false);
    EXPECT_TRUE(events[1].body["host"].is_string());

    // A refusal comes back as its status and detail; nothing raises.
    varnex.script("POST", "/projects/p1/nimbara/days/DAY01/ocf/deleted",
                  standin::varnex::Reply::detail(409, "  ya hay un certificado  "));
    const varnex::Outcome refused =
        post_ocf_event(varnex.url(), "tok", "p1", "DAY01", varnex::OcfNotice::deleted, report);
    EXPECT_EQ(refused.kind, varnex::Outcome::Kind::refused);
    // The detail keeps its two leading spaces after the one that follows the status, which makes
    // three, while its trailing spaces are gone.
    EXPECT_EQ(refused.text(), "409   ya hay un certificado");
    const auto unreachable =
        post_ocf_event("http://127.0.0.1:1", "tok", "p1", "DAY01", varnex::OcfNotice::deleted, report);
    EXPECT_EQ(unreachable.kind, varnex::Outcome::Kind::unreachable) << "no answer is no refusal";
    EXPECT_FALSE(unreachable.accepted());
    EXPECT_FALSE(unreachable.text().empty());
    // Still the two accepted notices: neither the scripted 409 nor the call to the closed port
    // added an event.
    EXPECT_EQ(varnex.ocf_events("p1", "DAY01").size(), 2u);
}

}  // namespace
}  // namespace qz::node::ocf
