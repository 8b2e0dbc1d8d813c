// The update check against a second Varnex stand-in playing the update server: version
// comparison, the manifest's fields, failures that keep the earlier update, the time limit,
// the cache-breaking `t` and dismissals across periodic checks.

#include "qz_uploader_app/state/update_checker.hpp"
#include "standins/varnex/server.hpp"
#include "tests/app/app_test.hpp"

#include <gtest/gtest.h>
#include <QSignalSpy>

namespace qz::app {
namespace {

using standin::varnex::Reply;

// Three parts count, compared as numbers, so 0.10.0 is above 0.2.38 although it sorts lower as
// text. Missing parts are zero: "0.3" is 0.3.0 and "0.2" is 0.2.0. A fourth part and a suffix
// after "-" or "+" change nothing, and blanks around the parts are ignored. "v1.0" and "0.2.x"
// come out lower, so a malformed version is not offered as an update.
TEST(CompareVersions, AgainstTheCurrentVersion) {
    struct Row {
        const char* version;
        int sign;
    };
    const std::vector<Row> rows = {
        {"0.2.38", 0}, {"0.2.38-beta", 0}, {"0.2.38+5", 0}, {"0.3", 1},     {"0.2.39", 1},
        {"1", 1},      {"0.2.38.1", 0},    {"v1.0", -1},    {"0.2.37", -1}, {" 0 . 2 . 40 ", 1},
        {"0.10.0", 1}, {"", -1},           {"0.2", -1},     {"0.2.x", -1},  {"0.2.38.9-rc1", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        const int result = compareVersions(row.version, "0.2.38");
        // The result is reduced to -1, 0 or 1 because the table relies on its sign, not on its
        // size.
        EXPECT_EQ((result > 0) - (result < 0), row.sign);
    }
    // The app's version is fixed here. Raising it means going through the rows above, the
    // manifests below that count as newer or the same, and the app_version in the commands of
    // upload_controller_test.cpp.
    EXPECT_EQ(appVersion(), "0.2.38");
    EXPECT_EQ(compareVersions("0.2.38"), 0);
}

class UpdateCheckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        server_.start();
    }

    UpdateChecker::Options options() {
        // The trailing slash is deliberate input: manifestAddress() must still come out with a
        // single slash before "ferrix". The fixed clock makes the value of `t` in the request
        // predictable.
        return {.server = server_.url() + "/", .nowMs = [] { return std::int64_t{1790000000123}; }};
    }

    base::Json manifest(const std::string& version) {
        return {{"version", version},
                {"url", server_.url() + "/ferrix/QZ-Ferrix-" + version + ".tar.gz"},
                {"notes", "Faster checks."},
                {"sha256", "AB12"}};
    }

    standin::varnex::Server server_{{.token = ""}};
};

TEST_F(UpdateCheckerTest, ANewerVersionIsKeptWithItsFields) {
    UpdateChecker checker(options());
    EXPECT_EQ(checker.manifestAddress(), server_.url() + "/ferrix/version.json");
    server_.set_update_manifest(manifest("0.2.39"));
    QSignalSpy changed(&checker, &Observable::changed);
    const auto found = test::await(checker.check());
    ASSERT_TRUE(found);
    const AppUpdate expected{"0.2.39", server_.url() + "/ferrix/QZ-Ferrix-0.2.39.tar.gz", "Faster checks.", "AB12"};
    EXPECT_EQ(*found, expected);
    EXPECT_EQ(checker.update(), expected);
    EXPECT_FALSE(checker.error());
    EXPECT_EQ(changed.count(), 2);
    // The `t` member carries the clock's milliseconds, so two checks at different times ask for
    // different addresses and a cache cannot answer with an old manifest.
    const auto seen = server_.requests_to("GET", "/ferrix/version.json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query_value("t"), "1790000000123");
}

// An answer that is well formed but offers nothing usable is a success without an update. It
// leaves no error, even where the url is missing, empty or not allowed.
TEST_F(UpdateCheckerTest, ManifestsThatAreNoUpdate) {
    struct Row {
        const char* name;
        base::Json manifest;
    };
    const std::vector<Row> rows = {
        {"the same version", manifest("0.2.38")},
        {"a suffix of the same version", manifest("0.2.38-beta")},
        {"a leading v", manifest("v1.0")},
        {"an empty url", {{"version", "0.3"}, {"url", ""}}},
        {"a null url", {{"version", "0.3"}, {"url", nullptr}}},
        {"no version", {{"url", server_.url() + "/ferrix/a.tar.gz"}}},
        {"a url over plain http elsewhere", {{"version", "0.3"}, {"url", "http://updates.example.com/a.tar.gz"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own checker and first finds 0.2.40. Without that earlier update an
        // empty update() at the end would prove nothing.
        UpdateChecker checker(options());
        server_.set_update_manifest(manifest("0.2.40"));
        ASSERT_TRUE(test::await(checker.check()));
        server_.set_update_manifest(row.manifest);
        EXPECT_FALSE(test::await(checker.check()));
        // A successful answer replaces the earlier update, also by none.
        EXPECT_FALSE(checker.update());
        EXPECT_FALSE(checker.error());
    }
}

// A failed check must return nothing, set its text and leave the update found before. The deeply
// nested body has to end as an ordinary parse error, not exhaust the stack, and the body of 2 <<
// 20 characters, 2 MiB, has to stop at the 1 MiB limit.
TEST_F(UpdateCheckerTest, FailuresKeepTheEarlierUpdate) {
    struct Row {
        const char* name;
        Reply reply;
        std::string error;
        std::chrono::milliseconds timeout{15'000};
    };
    const std::vector<Row> rows = {
        {"404", Reply::detail(404, "Not Found"), "Exception: HTTP 404"},
        {"a redirect answer is followed to its status", Reply::redirect(302, "/ferrix/nowhere.json"),
         "Exception: HTTP 404"},
        {"invalid JSON", Reply{.status = 200, .body = "{\"version\": "}, "the manifest is not valid JSON"},
        {"nested 300,000 deep",
         Reply{.status = 200, .body = "{\"version\": " + std::string(300000, '[') + std::string(300000, ']') + "}"},
         "the manifest is not valid JSON"},
        {"an answer of 2 MiB, read no further than 1 MiB",
         Reply{.status = 200, .body = "{\"notes\": \"" + std::string(2 << 20, 'x') + "\"}"},
         server_.url() + "/ferrix/version.json: answer larger than 1 MiB"},
        {"a list", Reply::json(200, {1, 2}), "the manifest is not a JSON object"},
        {"a text", Reply::json(200, "0.3"), "the manifest is not a JSON object"},
        {"no answer in time", Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)},
         "the update server did not answer within 300 ms", std::chrono::milliseconds(300)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto o = options();
        // The limit is 15 seconds except in the last row, where 300 ms stands against an answer
        // held back for 5 seconds. The first check of that row runs under the same 300 ms and must
        // succeed within it.
        o.timeout = row.timeout;
        UpdateChecker checker(o);
        server_.set_update_manifest(manifest("0.3"));
        ASSERT_TRUE(test::await(checker.check()));
        server_.script("GET", "/ferrix/version.json", row.reply);
        EXPECT_FALSE(test::await(checker.check()));
        EXPECT_EQ(checker.error(), row.error);
        ASSERT_TRUE(checker.update());
        EXPECT_EQ(checker.update()->version, "0.3");
        // The scripted reply has stood in for the manifest at this path. It is removed so that the
        // next row's first check finds version 0.3 again.
        server_.clear_scripts();
    }
}

TEST_F(UpdateCheckerTest, OnlyTlsOrLoopbackAddressesAreAsked) {
    UpdateChecker checker({.server = "http://updates.example.com"});
    EXPECT_FALSE(test::await(checker.check()));
    EXPECT_EQ(checker.error(), "only https addresses are used: http://updates.example.com/ferrix/version.json");

    // The rule holds for the target of a redirect as well: the first address is the loopback
    // server and is asked, the second is refused, and the error names the address refused.
    server_.script("GET", "/ferrix/version.json", Reply::redirect(302, "http://updates.example.com/version.json"));
    UpdateChecker redirected(options());
    EXPECT_FALSE(test::await(redirected.check()));
    EXPECT_EQ(redirected.error(), "only https addresses are used: http://updates.example.com/version.json");
}

TEST_F(UpdateCheckerTest, TheServerComesFromTheEnvironment) {
    // The variable belongs to the whole process, so it is unset again before the default is
    // checked, and the tests that follow do not inherit it.
    qputenv("QZ_UPDATE_URL", "https://updates.test.example");
    EXPECT_EQ(UpdateChecker().manifestAddress(), "https://updates.test.example/ferrix/version.json");
    qunsetenv("QZ_UPDATE_URL");
    EXPECT_EQ(updateServer(), "https://updates.varnex.example.com");
}

// The short period lets several automatic checks run within the test. They may replace the update
// but must not bring back a dismissed notice; check(true), the manual one, does.
TEST_F(UpdateCheckerTest, ADismissalLastsUntilAManualCheck) {
    auto o = options();
    o.period = std::chrono::milliseconds(30);
    UpdateChecker checker(o);
    server_.set_update_manifest(manifest("0.2.39"));
    checker.start();
    ASSERT_TRUE(test::spinUntil([&] { return checker.update().has_value(); }));
    checker.dismiss();
    EXPECT_TRUE(checker.dismissed());
    server_.set_update_manifest(manifest("0.2.40"));
    // Periodic checks see the newer version and leave the dismissal.
    ASSERT_TRUE(test::spinUntil([&] { return checker.update() && checker.update()->version == "0.2.40"; }));
    const auto asked = server_.requests_to("GET", "/ferrix/version.json").size();
    // More than asked + 2 means at least three further requests, so the dismissal is seen to
    // outlast several checks and not just one that was already under way.
    ASSERT_TRUE(test::spinUntil([&] { return server_.requests_to("GET", "/ferrix/version.json").size() > asked + 2; }));
    EXPECT_TRUE(checker.dismissed());
    checker.dispose();
    // After dispose() a check fails with its own text, yet the manual call still lifts the
    // dismissal.
    EXPECT_FALSE(test::await(checker.check(true)));
    EXPECT_EQ(checker.error(), "the update check is closed");
    EXPECT_FALSE(checker.dismissed());

    UpdateChecker manual(options());
    // A dismissal is possible before any update is known, and the manual check clears it in the
    // same way.
    manual.dismiss();
    ASSERT_TRUE(test::await(manual.check(true)));
    EXPECT_FALSE(manual.dismissed());
}

}  // namespace
}  // namespace qz::app
