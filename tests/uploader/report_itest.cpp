// Card reports against the Varnex stand-in and moto_server: the post's answers, and final
// reports that storage or the server did not take, kept and sent again.

#include "qz_uploader/report.hpp"

#include "base/error.hpp"
#include "base/http/http.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qz::uploader::report {
namespace {

// The outcome as (accepted, text), the form these cases were written in.
std::pair<bool, std::string> answer(const varnex::Outcome& post) {
    return {post.accepted(), post.text()};
}
// An unset post stays unset, so a test can tell "no post was tried" from "the post was refused",
// which is a pair with false in it.
std::optional<std::pair<bool, std::string>> answer(const std::optional<varnex::Outcome>& post) {
    if (!post) return std::nullopt;
    return answer(*post);
}

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "report-token-SECRET";
// Serves both as the path of the report URL and as the path that replies are scripted for; the two
// must agree or a scripted reply would not be met.
constexpr const char* REPORTS = "/projects/p1/ingest/reports";
using Answer = std::pair<bool, std::string>;

// Equal arguments give equal documents, so the tests call it again to get the expected value
// instead of keeping the one they sent.
Json card_report(std::string card, bool ok = true) {
    return Json{{"schema", CARD_SCHEMA},
                {"uploader_version", "0.1.2"},
                {"host", "dit-cart"},
                {"card", std::move(card)},
                {"manifest", {{"format", "mhl1"}, {"source", "A001.mhl"}}},
                {"bucket", "qz-ingest"},
                {"prefix", "projects/p1/ocf/DAY03/"},
                {"started_at", "2026-09-21T14:13:20+00:00"},
                {"finished_at", "2026-09-21T14:13:25+00:00"},
                {"summary", {{"ok", ok}}},
                {"files", Json::array()}};
}

class PostReport : public ::testing::Test {
protected:
    // The server is started before its URL is copied into the credentials. UnsentReports inherits
    // this setup and replaces only the storage side.
    PostReport() : server_({.token = TOKEN}) {
        server_.start();
        creds_.bucket = "qz-ingest";
        creds_.prefix = "projects/p1/ocf/DAY03/";
        creds_.report_url = server_.url() + REPORTS;
        creds_.api_token = TOKEN;
    }

    standin::varnex::Server server_;
    std::shared_ptr<http::Transport> transport_ = std::make_shared<http::CurlTransport>();
    Credentials creds_;
};

TEST_F(PostReport, AnswersOfTheServer) {
    // The ñ sits before the cut to tell characters from bytes. The expected text has 6 characters
    // of "<html>", 100 x, one ñ and 13 y, which is 120 characters but 121 bytes in UTF-8.
    const std::string html = "<html>" + std::string(100, 'x') + "ñ" + std::string(100, 'y') + "</html>";
    struct Row {
        std::string name;
        std::optional<Reply> reply;  // unset: the stand-in's own route
        std::string token;
        Answer want;
    };
    // The text is the status code, then a space and the detail if there is one. In the padded
    // case, the separator and the two leading spaces of the detail give three spaces, while the
    // trailing ones are trimmed.
    const std::vector<Row> rows = {
        {"accepted by the route", std::nullopt, TOKEN, {true, "200"}},
        {"any 2xx is accepted", Reply::json(201, Json::object()), TOKEN, {true, "201"}},
        {"409 with a JSON detail", Reply::detail(409, "day already closed"), TOKEN, {false, "409 day already closed"}},
        {"500 with an empty body", Reply{.status = 500, .content_type = "text/plain"}, TOKEN, {false, "500"}},
        {"JSON object without detail", Reply::json(422, Json{{"error", "x"}}), TOKEN, {false, "422"}},
        {"HTML cut to 120 characters",
         Reply{.status = 502, .body = html, .content_type = "text/html"},
         TOKEN,
         {false, "502 <html>" + std::string(100, 'x') + "ñ" + std::string(13, 'y')}},
        {"detail padded with spaces", Reply::detail(400, "  bad card  "), TOKEN, {false, "400   bad card"}},
        {"302 is not followed", Reply::redirect(302, REPORTS), TOKEN, {false, "302"}},
        {"the server checks the bearer", std::nullopt, "another-token", {false, "401 session_expired"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, requests of earlier rows would add to the count below. That count of one
        // also proves that the 302 was not followed, since following it would send a second
        // request.
        server_.clear_requests();
        if (row.reply) server_.script("POST", REPORTS, *row.reply);
        auto creds = creds_;
        creds.api_token = row.token;
        EXPECT_EQ(answer(post_report(card_report("A001"), creds, transport_)), row.want);
        const auto sent = server_.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + row.token);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
        EXPECT_EQ(sent[0].json(), card_report("A001"));
    }
    EXPECT_EQ(server_.last_report("p1", "DAY03", "A001"), card_report("A001"));
}

TEST_F(PostReport, NetworkFailuresPropagate) {
    auto creds = creds_;
    // The port is picked as free, so nothing should answer the connection. The failure comes out
    // as an exception, unlike a refusal by the server, which is returned as an outcome.
    creds.report_url = fmt::format("http://127.0.0.1:{}{}", standin::s3::free_loopback_port(), REPORTS);
    EXPECT_THROW(post_report(card_report("A001"), creds, transport_), http::HttpError);
    creds.report_url = "http://varnex.example.com/projects/p1/ingest/reports";
    // The message is checked because HttpError alone would not tell this refusal from a failed
    // connection like the one above.
    EXPECT_THAT([&] { post_report(card_report("A001"), creds, transport_); },
                ::testing::ThrowsMessage<http::HttpError>(HasSubstr("only https is allowed")));
}

// Storage on moto, the server the stand-in: a final report that one of them did not take keeps
// a marker until a retry gets it through, and a retry sends only what is missing.
class UnsentReports : public PostReport {
protected:
    // One moto server lives through the whole suite, so whatever a test creates there is still
    // present for the next one.
    static void SetUpTestSuite() { moto_ = new standin::s3::MotoServer(); }
    static void TearDownTestSuite() {
        delete moto_;
        moto_ = nullptr;
    }

    UnsentReports() : state_(dir_.path()) {
        ::setenv("QZ_S3_ENDPOINT", moto_->endpoint().c_str(), 1);
        // Each test gets a bucket name of its own, from qz-reports-1 on, because the moto server
        // is shared. The bucket is not created here: until a test calls create_bucket, storage
        // refuses the report, which is how these tests make it fail.
        bucket_ = fmt::format("qz-reports-{}", ++buckets_);
        creds_.access_key_id = "testing";
        creds_.secret_access_key = "testing";
        creds_.session_token = "testing";
        creds_.region = "us-east-1";
        creds_.bucket = bucket_;
        // The client is made last, once the endpoint variable and all the credentials are in
        // place.
        client_ = make_s3_client(creds_);
    }
    // The variable belongs to the whole process, so leaving it set would carry the endpoint over
    // into other tests.
    ~UnsentReports() override { ::unsetenv("QZ_S3_ENDPOINT"); }

    std::string stored(const std::string& key) { return client_->get_object({.bucket = bucket_, .key = key}).body; }
    DeliverOptions options() { return {.transport = transport_, .log = log_.sink()}; }

    static inline standin::s3::MotoServer* moto_ = nullptr;
    static inline int buckets_ = 0;
    std::string bucket_;
    // Must stay declared before state_, which is built from its path: members are constructed in
    // this order and destroyed in reverse, so the folder outlives the state.
    test::TempDir dir_;
    state::State state_;
    std::shared_ptr<s3::Client> client_;
    test::CapturedLog log_;
};

TEST_F(UnsentReports, KeptUntilStorageAndServerTakeThem) {
    const auto report = card_report("A001");
    const auto key = "projects/p1/ocf/DAY03/_reports/A001.json";
    // This reply covers only the first post. The retry further down gets the route's own 200
    // without any change to the server.
    server_.script("POST", REPORTS, Reply{.status = 503, .body = "maintenance", .content_type = "text/plain"});

    // The bucket does not exist yet and the server is down for maintenance.
    const auto first = deliver_report(report, state_, creds_, *client_, options());
    EXPECT_EQ(first.path, state_.dir() / "reports" / "A001.json");
    EXPECT_EQ(base::read_json_file(first.path), report);
    EXPECT_FALSE(first.key);
    // value_or turns an unset error into a plain mismatch here instead of an exception that would
    // end the test.
    EXPECT_THAT(first.store_error.value_or(""), StartsWith("NoSuchBucket"));
    EXPECT_EQ(answer(first.post), (Answer{false, "503 maintenance"}));
    EXPECT_TRUE(first.unsent);
    auto unsent = unsent_reports(state_);
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].card, "A001");
    EXPECT_EQ(unsent[0].report_path, first.path);
    // store and post say what is still owed to each destination. Both failed, so both are set.
    EXPECT_TRUE(unsent[0].store);
    EXPECT_TRUE(unsent[0].post);
    EXPECT_THAT(unsent[0].error, HasSubstr("not posted: 503 maintenance"));
    EXPECT_TRUE(fs::exists(state_.dir() / "reports" / "A001.unsent"));
    // The order matters: storage is tried before the server, and a failure of the first does not
    // keep the second from being tried.
    EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("Report A001: not stored: NoSuchBucket"),
                                          "Report A001: not posted: 503 maintenance"));

    // The server is back; storage is not.
    auto second = retry_unsent(state_, creds_, *client_, options());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(answer(second[0].post), (Answer{true, "200"}));
    EXPECT_TRUE(second[0].unsent);
    EXPECT_EQ(server_.last_report("p1", "DAY03", "A001"), report);
    unsent = unsent_reports(state_);
    ASSERT_EQ(unsent.size(), 1u);
    // The retry rewrote the marker with only what is left, so the post that got through is not
    // owed any more.
    EXPECT_TRUE(unsent[0].store);
    EXPECT_FALSE(unsent[0].post);

    // Storage is there now: the copy goes up, the server is not asked again.
    moto_->create_bucket(bucket_);
    // Forgets the two posts made so far, so that the empty list below proves that this retry made
    // none.
    server_.clear_requests();
    auto third = retry_unsent(state_, creds_, *client_, options());
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].key, key);
    // Unset means that no post was tried, because the marker no longer asked for one; it is not a
    // refusal.
    EXPECT_FALSE(third[0].post);
    EXPECT_FALSE(third[0].unsent);
    EXPECT_THAT(server_.requests(), IsEmpty());
    // The object holds the report in dump_json's default form, on one line, whatever the layout of
    // the copy on disk.
    EXPECT_EQ(stored(key), base::dump_json(report));
    EXPECT_THAT(unsent_reports(state_), IsEmpty());
    EXPECT_FALSE(fs::exists(state_.dir() / "reports" / "A001.unsent"));
    EXPECT_THAT(retry_unsent(state_, creds_, *client_, options()), IsEmpty());
}

// The materials report is evidence of the loose files, not a card: it is never posted, not even
// by a retry.
TEST_F(UnsentReports, MaterialsReportIsStoredNeverPosted) {
    // The credentials do have a report URL and a token here, so the missing post comes from the
    // kind of report and not from a missing endpoint.
    const Json report{{"schema", MATERIALS_SCHEMA}, {"card", "_materiales"}, {"summary", {{"ok", true}}}};
    const auto first = deliver_report(report, state_, creds_, *client_, options());
    EXPECT_EQ(first.path, state_.dir() / "reports" / "_materiales.json");
    EXPECT_TRUE(first.unsent);
    EXPECT_FALSE(first.post);
    auto unsent = unsent_reports(state_);
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_TRUE(unsent[0].store);
    EXPECT_FALSE(unsent[0].post);

    moto_->create_bucket(bucket_);
    const auto again = retry_unsent(state_, creds_, *client_, options());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].key, "projects/p1/ocf/DAY03/_reports/_materiales.json");
    EXPECT_FALSE(again[0].post);
    EXPECT_THAT(unsent_reports(state_), IsEmpty());
    // No request was cleared in this test, so the empty list covers the first delivery as well as
    // the retry.
    EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(UnsentReports, ANewDeliveryReplacesTheMarker) {
    server_.script("POST", REPORTS, Reply::detail(500, "database down"));
    moto_->create_bucket(bucket_);
    // The scripted 500 is used up by this delivery, which leaves the marker of A001 owing only the
    // post. A002, delivered next, is accepted and leaves none.
    EXPECT_TRUE(deliver_report(card_report("A001", false), state_, creds_, *client_, options()).unsent);
    EXPECT_TRUE(deliver_report(card_report("A002"), state_, creds_, *client_, options()).post->accepted());
    ASSERT_EQ(unsent_reports(state_).size(), 1u);
    EXPECT_FALSE(unsent_reports(state_)[0].store);

    // The card was processed again and its new report got through: nothing is left to retry,
    // and the older report is never sent over it.
    const auto sent = deliver_report(card_report("A001"), state_, creds_, *client_, options());
    EXPECT_FALSE(sent.unsent);
    EXPECT_THAT(unsent_reports(state_), IsEmpty());
    EXPECT_EQ(server_.day_record("p1", "DAY03")["status"], "queued");
}

TEST_F(UnsentReports, AMarkerWhoseReportIsGoneIsDropped) {
    server_.script("POST", REPORTS, Reply::detail(500, "database down"));
    moto_->create_bucket(bucket_);
    const auto first = deliver_report(card_report("A001"), state_, creds_, *client_, options());
    ASSERT_TRUE(first.unsent);
    // Removes the report but not its marker. A retry sends the copy on disk, so with that gone the
    // marker can never be satisfied.
    fs::remove(first.path);
    // The dropped marker yields no delivery in the result; the log line is the only trace of it.
    EXPECT_THAT(retry_unsent(state_, creds_, *client_, options()), IsEmpty());
    EXPECT_TRUE(log_.contains(fmt::format("Report A001: {} is gone; nothing left to send", first.path.string())));
    EXPECT_THAT(unsent_reports(state_), IsEmpty());
}

// A report that cannot be kept on disk still goes to storage and the server.
TEST_F(UnsentReports, AReportThatCannotBeWrittenIsStillSent) {
    moto_->create_bucket(bucket_);
    // A regular file at the folder's path makes it impossible to create the folder, and so to
    // write the report in it.
    test::write_file(state_.dir() / "reports", "a file where the folder goes");
    const auto sent = deliver_report(card_report("A001"), state_, creds_, *client_, options());
    EXPECT_TRUE(sent.path.empty());
    EXPECT_THAT(sent.write_error.value_or(""), HasSubstr((state_.dir() / "reports").string()));
    EXPECT_EQ(sent.key, "projects/p1/ocf/DAY03/_reports/A001.json");
    EXPECT_EQ(answer(sent.post), (Answer{true, "200"}));
    // A marker is needed only while a destination is missing. Both took the report, so the failed
    // write is told by write_error alone and leaves nothing to retry.
    EXPECT_FALSE(sent.unsent);
    EXPECT_EQ(server_.last_report("p1", "DAY03", "A001"), card_report("A001"));
}

}  // namespace
}  // namespace qz::uploader::report
