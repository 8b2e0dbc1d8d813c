/*
 * Checks how upload credentials are read from a JSON object, refused, written back and timed, and
 * how a ticket file on disk becomes such credentials. Most tests take the valid object of
 * ticket_dict, change a key and hand it to Credentials::from_dict; the ticket tests write that
 * object into a temporary folder and go through TicketProvider. Where the moment matters a
 * FakeClock supplies it, and tickets served without one expire in 2099. Refusals are told apart by
 * exception type and mostly by their whole message, so rewording an error in the library means
 * changing the text here.
 */
#include "qz_uploader/credentials.hpp"

#include "base/iso_time.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

namespace qz::uploader {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The seven keys are the required ones; report_url and api_token are optional, so tests add them
// when they need them. The object is returned by value, so a test may erase or overwrite keys
// freely.
Json ticket_dict(std::string expiration = "2026-10-01T18:30:00Z") {
    return Json{{"access_key_id", "ASIAEXAMPLE"},
                {"secret_access_key", "s3cr3t-Key/with+chars"},
                {"session_token", "FwoGZXIvYXdzEXAMPLE-token"},
                {"expiration", std::move(expiration)},
                {"bucket", "qz-ingest"},
                {"prefix", "projects/p1/ocf/DAY01/"},
                {"region", "eu-west-1"}};
}

// Keeps only the instant of the parsed time and drops its offset, so two spellings of one moment
// compare equal: 18:30+02:00 and 16:30Z.
base::SysTime at(std::string_view iso) {
    return base::parse_iso(iso).instant;
}

// Instant and written text are checked apart because the offset has to survive to_dict:
// 18:30+02:00 is the instant 16:30Z, yet is written with +02:00 again. A prefix loses its outer
// slashes and gets one at the end, so "/projects/p1/ocf/DAY01//" ends in a single slash, and both
// "" and "///" become "/".
TEST(Credentials, FromDictReadsTimesAndPrefixes) {
    struct Row {
        std::string name;
        std::string expiration;
        std::string prefix;
        std::string want_instant;  // UTC
        std::string want_written;  // to_dict's "expiration"
        std::string want_prefix;
    };
    const std::vector<Row> rows = {
        {"Z read as +00:00", "2026-10-01T18:30:00Z", "projects/p1/ocf/DAY01/", "2026-10-01T18:30:00Z",
         "2026-10-01T18:30:00+00:00", "projects/p1/ocf/DAY01/"},
        {"no offset taken as UTC", "2026-10-01T18:30:00", "projects/p1/ocf/DAY01", "2026-10-01T18:30:00Z",
         "2026-10-01T18:30:00+00:00", "projects/p1/ocf/DAY01/"},
        {"offset kept", "2026-10-01T18:30:00+02:00", "/projects/p1/ocf/DAY01//", "2026-10-01T16:30:00Z",
         "2026-10-01T18:30:00+02:00", "projects/p1/ocf/DAY01/"},
        {"fraction kept", "2026-10-01T18:30:00.250000Z", "p", "2026-10-01T18:30:00.25Z",
         "2026-10-01T18:30:00.250000+00:00", "p/"},
        {"empty prefix becomes a slash", "2026-10-01T18:30:00Z", "", "2026-10-01T18:30:00Z",
         "2026-10-01T18:30:00+00:00", "/"},
        {"only slashes", "2026-10-01T18:30:00Z", "///", "2026-10-01T18:30:00Z", "2026-10-01T18:30:00+00:00", "/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json dict = ticket_dict(row.expiration);
        dict["prefix"] = row.prefix;
        const auto c = Credentials::from_dict(dict);
        EXPECT_EQ(c.expiration.instant, at(row.want_instant));
        EXPECT_EQ(c.prefix, row.want_prefix);
        EXPECT_EQ(c.to_dict()["expiration"], row.want_written);
        EXPECT_EQ(c.to_dict()["prefix"], row.want_prefix);
    }
}

// A key that is absent gives a LookupError, a key with an unusable value a ValueError. An
// exception of another type passes the catch and fails the test.
TEST(Credentials, FromDictRefusals) {
    for (const char* key :
         {"access_key_id", "secret_access_key", "session_token", "expiration", "bucket", "prefix", "region"}) {
        SCOPED_TRACE(key);
        Json dict = ticket_dict();
        dict.erase(key);
        try {
            Credentials::from_dict(dict);
            // FAIL returns from the test function, so the keys after an accepted one are not
            // tried. The tests that use ADD_FAILURE go on to their next row instead.
            FAIL() << "a missing key was accepted";
        } catch (const base::LookupError& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("missing key '{}'", key));
        }
    }
    struct Row {
        std::string name;
        std::string key;
        Json value;
        std::string want;
    };
    // null is refused for the bucket, while the message for report_url allows it: null there means
    // that there is no address.
    const std::vector<Row> rows = {
        {"unreadable time", "expiration", "next tuesday",
         "'expiration' is not a date and time (ISO 8601): 'next tuesday'"},
        {"time that is a number", "expiration", 1790000000, "'expiration' must be text"},
        {"secret that is not text", "secret_access_key", Json::array({"s3cr3t"}), "'secret_access_key' must be text"},
        {"null bucket", "bucket", nullptr, "'bucket' must be text"},
        {"report address that is a number", "report_url", 7, "'report_url' must be text or null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json dict = ticket_dict();
        dict[row.key] = row.value;
        try {
            Credentials::from_dict(dict);
            FAIL() << "a bad value was accepted";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), row.want);
            // This matters most for the secret given as an array: its text holds "s3cr3t", so a
            // message that quoted the value would be caught.
            EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t")));
        }
    }
    // An array has no keys at all, but the error is about the kind of value, not a LookupError for
    // the first missing key.
    EXPECT_THROW(Credentials::from_dict(Json::array()), base::ValueError);
}

// HTTP headers end at a line break, so a value with CR or LF placed in one could begin another
// header, as the x-amz-acl text would. Either character alone is enough for a refusal, as is NUL,
// and the optional fields are held to the same rule as the required ones.
TEST(Credentials, FieldsThatWouldAddRequestHeadersAreRefusedByName) {
    struct Row {
        std::string name;
        std::string key;
        std::string value;
    };
    std::vector<Row> rows;
    for (const char* key : {"access_key_id", "secret_access_key", "session_token", "bucket", "prefix", "region",
                            "report_url", "api_token"}) {
        rows.push_back({fmt::format("{} with CR LF and a header", key), key, "TOK\r\nx-amz-acl: public-read"});
        rows.push_back({fmt::format("{} with a bare LF", key), key, "TOK\nx-amz-acl: public-read"});
        rows.push_back({fmt::format("{} with a bare CR", key), key, "TOK\rx"});
        // The length 5 is needed: built from the bare literal, the string would stop at the NUL
        // and hold just "TOK", leaving nothing to refuse.
        rows.push_back({fmt::format("{} with NUL", key), key, std::string("TOK\0x", 5)});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json dict = ticket_dict();
        dict[row.key] = row.value;
        try {
            Credentials::from_dict(dict);
            ADD_FAILURE() << "the field was accepted";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("'{}' holds a line break or NUL", row.key));
            // The bad values all begin with TOK, so this shows that the message names the key
            // without quoting what it held.
            EXPECT_THAT(e.what(), Not(HasSubstr("TOK")));
        }
    }
}

// Whole segments between slashes are judged, not characters: "p.1" and "DAY01..2" pass, while "."
// and ".." are refused wherever they stand. The slash at the end of a prefix does not count as an
// empty segment, but the double slash in "projects//ocf" does.
TEST(Credentials, APrefixWithEmptyOrDotSegmentsIsRefused) {
    struct Row {
        std::string name;
        std::string prefix;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"the day's prefix", "projects/p1/ocf/DAY01/", true},
        {"dots inside names", "projects/p.1/ocf/DAY01..2/", true},
        {"a parent segment", "projects/p1/ocf/../", false},
        {"parents that climb out", "projects/p1/ocf/DAY01/../../../", false},
        {"a dot segment", "projects/./ocf/DAY01/", false},
        {"an empty segment", "projects//ocf/DAY01/", false},
        {"a lone parent", "..", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json dict = ticket_dict();
        dict["prefix"] = row.prefix;
        if (row.accepted) {
            EXPECT_NO_THROW(Credentials::from_dict(dict));
            EXPECT_NO_THROW(check_prefix(row.prefix));
            continue;
        }
        try {
            Credentials::from_dict(dict);
            ADD_FAILURE() << "the prefix was accepted";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), R"('prefix' has an empty, "." or ".." segment)");
        }
        // check_prefix must refuse the raw text by itself too, so that a prefix which did not come
        // through from_dict meets the same rule.
        EXPECT_THROW(check_prefix(row.prefix), base::ValueError);
    }
}

// The api_token is read into the object but never written by to_dict. Comparing the dumped text
// also fixes the order of the keys, the offset as it was given, and that a report_url without a
// value is written as null and not left out.
TEST(Credentials, ToDictWritesTheTicketFormWithoutTheApiToken) {
    Json dict = ticket_dict("2026-10-01T18:30:00+02:00");
    dict["api_token"] = "bearer-secret";
    dict["report_url"] = nullptr;
    const auto c = Credentials::from_dict(dict);
    EXPECT_EQ(c.api_token, "bearer-secret");
    EXPECT_EQ(c.report_url, std::nullopt);
    const Json out = c.to_dict();
    EXPECT_EQ(
        base::dump_json(out),
        R"({"access_key_id": "ASIAEXAMPLE", "secret_access_key": "s3cr3t-Key/with+chars", )"
        R"("session_token": "FwoGZXIvYXdzEXAMPLE-token", "expiration": "2026-10-01T18:30:00+02:00", )"
        R"("bucket": "qz-ingest", "prefix": "projects/p1/ocf/DAY01/", "region": "eu-west-1", "report_url": null})");
    EXPECT_FALSE(out.contains("api_token"));

    dict["report_url"] = "https://varnex.example/projects/p1/ingest/reports";
    EXPECT_EQ(Credentials::from_dict(dict).to_dict()["report_url"],
              "https://varnex.example/projects/p1/ingest/reports");
    // What to_dict writes has to be readable by from_dict again without moving the time:
    // 18:30+02:00 comes back as 16:30Z.
    EXPECT_EQ(Credentials::from_dict(Credentials::from_dict(dict).to_dict()).expiration.instant,
              at("2026-10-01T16:30:00Z"));
}

// Both limits include their own instant: with an expiration of 18:30, expiring starts at 18:10:00
// and expired at 18:30:00. Expiring stays true after the end, so code that asks only for expiring
// also notices credentials that have run out.
TEST(Credentials, ExpiredAndExpiring) {
    const auto c = Credentials::from_dict(ticket_dict("2026-10-01T18:30:00Z"));
    struct Row {
        std::string name;
        std::string now;
        bool expiring;
        bool expired;
    };
    const std::vector<Row> rows = {
        {"21 minutes before", "2026-10-01T18:09:00Z", false, false},
        {"exactly 20 minutes before", "2026-10-01T18:10:00Z", true, false},
        {"19 minutes before", "2026-10-01T18:11:00Z", true, false},
        {"one microsecond before", "2026-10-01T18:29:59.999999Z", true, false},
        {"at the instant", "2026-10-01T18:30:00Z", true, true},
        {"after", "2026-10-02T00:00:00Z", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock(at(row.now));
        EXPECT_EQ(c.expiring(clock), row.expiring);
        EXPECT_EQ(c.expired(clock), row.expired);
    }
    // The rows above are worked out from this margin. Whoever changes it has to move the rows
    // around 18:10 as well.
    EXPECT_EQ(REFRESH_MARGIN, std::chrono::minutes(20));
}

// GoogleTest builds a new fixture object for every test, so files written into dir_ by one test
// are not met by the next.
class TicketProviderTest : public ::testing::Test {
protected:
    // The name is the same on every call, so a later ticket replaces the earlier one within a
    // test. TicketProvider already fails in its constructor on a bad file, so write the ticket
    // before building the provider.
    std::filesystem::path write_ticket(const Json& dict) {
        return test::write_file(dir_ / "ticket.json", base::dump_json(dict, {.indent = 2}));
    }
    test::TempDir dir_;
};

// Unlike expiring(), the provider has no margin: a ticket with 19 minutes left is served, and the
// refusal starts at the instant itself. The message gives the file name without its folder and the
// time in UTC to the minute, so 18:30+02:00 is reported as 16:30 UTC.
TEST_F(TicketProviderTest, ServesUntilTheInstantThenTellsWhenItExpired) {
    struct Row {
        std::string name;
        std::string expiration;
        std::string now;
        std::string want_error;  // empty: served
    };
    const std::vector<Row> rows = {
        {"valid until its instant", "2026-10-01T18:30:00Z", "2026-10-01T18:29:59Z", ""},
        {"19 minutes left: still served", "2026-10-01T18:30:00Z", "2026-10-01T18:11:00Z", ""},
        {"expired at the instant", "2026-10-01T18:30:00Z", "2026-10-01T18:30:00Z",
         "The ticket ticket.json expired on 2026-10-01 18:30 UTC. Ask Varnex for a new one."},
        {"no offset read as UTC", "2026-10-01T18:30:00", "2026-10-01T18:30:01Z",
         "The ticket ticket.json expired on 2026-10-01 18:30 UTC. Ask Varnex for a new one."},
        {"offset converted to UTC", "2026-10-01T18:30:00+02:00", "2026-10-01T16:30:00Z",
         "The ticket ticket.json expired on 2026-10-01 16:30 UTC. Ask Varnex for a new one."},
        {"offset ahead of its UTC time", "2026-10-01T18:30:00+02:00", "2026-10-01T16:29:00Z", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock(at(row.now));
        TicketProvider provider(write_ticket(ticket_dict(row.expiration)), &clock);
        if (row.want_error.empty()) {
            EXPECT_EQ(provider.current().bucket, "qz-ingest");
            continue;
        }
        // The second call shows that the refusal is repeated with the same text and not given just
        // once.
        for (int call = 0; call < 2; ++call) {
            try {
                provider.current();
                ADD_FAILURE() << "an expired ticket was served";
            } catch (const CredentialsError& e) {
                EXPECT_EQ(std::string(e.what()), row.want_error);
            }
        }
    }
}

// from_dict alone keeps an api_token, so it is the way through a ticket file that drops it. The
// other optional field, report_url, must come through unchanged.
TEST_F(TicketProviderTest, IgnoresAnyApiTokenAndKeepsTheReportAddress) {
    Json dict = ticket_dict("2099-01-01T00:00:00Z");
    dict["api_token"] = "bearer-from-a-file";
    dict["report_url"] = "https://varnex.example/projects/p1/ingest/reports";
    TicketProvider provider(write_ticket(dict));
    const auto c = provider.current();
    EXPECT_EQ(c.api_token, std::nullopt);
    EXPECT_EQ(c.report_url, "https://varnex.example/projects/p1/ingest/reports");
    EXPECT_EQ(c.prefix, "projects/p1/ocf/DAY01/");
}

// The constructor itself throws for a missing, unreadable or incomplete ticket; current() is not
// needed to find out.
TEST_F(TicketProviderTest, BadTicketFiles) {
    EXPECT_THROW(TicketProvider(dir_ / "missing.json"), base::Error);
    try {
        // The text breaks off inside the secret's own string, where a parser's error could easily
        // quote the surrounding input. The message may name the file but not show that input.
        TicketProvider(test::write_file(dir_ / "ticket.json", R"({"secret_access_key": "s3cr3t-unterminated)"));
        FAIL() << "a ticket that is not JSON was read";
    } catch (const base::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("ticket.json: not valid JSON"));
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t")));
    }
    Json lacking = ticket_dict();
    lacking.erase("region");
    try {
        TicketProvider{write_ticket(lacking)};
        FAIL() << "a ticket without its region was read";
    } catch (const base::LookupError& e) {
        EXPECT_EQ(std::string(e.what()), "missing key 'region'");
    }
}

// read_credentials_file and the TicketProvider constructor have to give the same verdict and the
// same text for each path.
TEST_F(TicketProviderTest, OnlySmallRegularFilesAreRead) {
    const auto fifo = dir_ / "fifo.json";
    // Nothing opens the other end of this FIFO, so an ordinary blocking open for reading would
    // hang the test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = dir_ / "big.json";
    {
        // A valid ticket padded with white space past the limit.
        std::string text = base::dump_json(ticket_dict("2099-01-01T00:00:00Z"));
        // JSON allows white space after the value, so the size is the only reason left to refuse
        // this file.
        text.resize(MAX_CREDENTIALS_FILE + 1, ' ');
        test::write_file(big, text);
    }
    const auto at_limit = dir_ / "limit.json";
    {
        std::string text = base::dump_json(ticket_dict("2099-01-01T00:00:00Z"));
        text.resize(MAX_CREDENTIALS_FILE, ' ');
        test::write_file(at_limit, text);
    }
    std::filesystem::create_directory(dir_ / "folder.json");
    // The link leads to the file of exactly the limit, because the loop expects that size from
    // every path that can be read.
    std::filesystem::create_symlink(at_limit, dir_ / "link.json");
    struct Row {
        std::string name;
        std::filesystem::path path;
        std::string error;  // empty: read
    };
    // /dev/zero never ends and has no length to compare with the limit, so it has to be refused
    // for its kind. A link is judged by what it leads to.
    const std::vector<Row> rows = {
        {"a FIFO is refused without waiting for a writer", fifo,
         "cannot read " + fifo.string() + ": not a regular file"},
        {"an endless device", "/dev/zero", "cannot read /dev/zero: not a regular file"},
        {"a folder", dir_ / "folder.json", "cannot read " + (dir_ / "folder.json").string() + ": not a regular file"},
        {"one byte past 1 MiB", big, "cannot read " + big.string() + ": larger than 1 MiB"},
        {"exactly 1 MiB", at_limit, ""},
        {"a link to a regular file", dir_ / "link.json", ""},
        {"a missing file", dir_ / "missing.json",
         "cannot read " + (dir_ / "missing.json").string() + ": No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.error.empty()) {
            EXPECT_EQ(read_credentials_file(row.path).size(), MAX_CREDENTIALS_FILE);
            EXPECT_EQ(TicketProvider(row.path).current().bucket, "qz-ingest");
            continue;
        }
        for (const auto& read : std::vector<std::function<void()>>{[&] { read_credentials_file(row.path); },
                                                                   [&] { TicketProvider{row.path}; }}) {
            try {
                read();
                ADD_FAILURE() << "the file was read";
            } catch (const base::Error& e) {
                EXPECT_EQ(std::string(e.what()), row.error);
            }
        }
    }
}

// About 200 KB of open brackets stay under the file size limit, so the parser has to stop them. It
// must give up past 256 levels, before it reaches the missing end of the text and without
// exhausting the stack.
TEST_F(TicketProviderTest, ATicketNestedTooDeeplyIsNotJson) {
    std::string deep = R"({"access_key_id": )";
    for (int i = 0; i < 200000; ++i) deep += '[';
    const auto path = test::write_file(dir_ / "ticket.json", deep);
    try {
        // The braces matter: TicketProvider(path); would declare a new variable named path instead
        // of building a provider from it.
        TicketProvider{path};
        FAIL() << "a deep ticket was read";
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  path.string() + ": not valid JSON (invalid JSON: nested deeper than 256 levels)");
    }
}

// In the file the line break is a JSON escape and appears only once the text is parsed, so the
// check has to work on parsed values.
TEST_F(TicketProviderTest, ATicketWithAHeaderInItsTokenIsRefused) {
    Json dict = ticket_dict("2099-01-01T00:00:00Z");
    dict["session_token"] = "TOK\r\nx-amz-acl: public-read";
    try {
        TicketProvider{write_ticket(dict)};
        FAIL() << "the ticket was read";
    } catch (const base::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "'session_token' holds a line break or NUL");
    }
}

// The base class can be built, so it is not abstract; a provider without a source of its own shows
// up when current() is called, not at compile time.
TEST(CredentialProvider, TheBaseHasNoSource) {
    CredentialProvider base;
    try {
        base.current();
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_EQ(std::string(e.what()), "not implemented");
    }
}

}  // namespace
}  // namespace qz::uploader
