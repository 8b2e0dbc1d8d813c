// The CDN transport against the Varnex stand-in's signing route and its loopback CDN: the
// CDN's misbehaviours as one table (outcome, requests, re-signing), resuming from the files an
// earlier attempt left (and refusing those of another object), batches of 500 keys, unsigned
// keys and refusals, the expiry margin, and a child process killed by SIGKILL halfway whose
// rerun asks only for the chunks it had not finished.

#include "qz_dailies_node/pipeline/cdn.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_uploader/hashing.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/memory_s3.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <thread>

namespace qz::node::cdn {
namespace {

namespace fs = std::filesystem;
using base::Json;
using standin::varnex::Reply;
using standin::varnex::Server;
using test::error_of;

// Object keys start with this prefix while a file's rel_path leaves it out, so object() builds
// both forms of one name: the key ends in A001/clip1.mov and the relative path is A001/clip1.mov.
const std::string PREFIX = "projects/p1/ocf/DAY01/";
const std::string SIGN_ROUTE = "/projects/p1/ingest/download-urls";

// The content depends on position, so a chunk written at the wrong offset shows up in a
// comparison. The i / 251 term breaks the 256-byte period that i * 31 would have alone: with seed
// 0, byte 0 is 0 and byte 256 is 7936 + 1 masked to 1. Byte 1000, the start of the second chunk,
// is 27. Another seed shifts the whole pattern, so two objects of one size still differ.
std::string bytes_of(std::size_t size, int seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251 + seed) & 0xff);
    return out;
}

// Each test gets its own server, temporary folder, log and sleeper, so request counts and recorded
// waits start from zero. Transports built by a test are its locals and keep a raw pointer to the
// sleeper, which is sound because the fixture outlives them.
class Cdn : public ::testing::Test {
protected:
    void SetUp() override {
        i18n::set_language("en");
        server.start();
    }
    void TearDown() override { i18n::set_language(); }

    // Fills in what a test did not set. A chunk still equal to the library's CHUNK counts as not
    // set and becomes 1000 bytes, so small objects split into several chunks; a test cannot ask
    // for CHUNK itself through this helper. The base URL gets a trailing slash on purpose of the
    // route checks: signs() finds requests only if the transport joins its path without doubling
    // that slash.
    std::unique_ptr<CdnTransport> transport(CdnOptions o = {}) {
        if (!o.sleeper) o.sleeper = &sleeper;
        if (!o.log) o.log = log.sink();
        if (o.chunk == CHUNK) o.chunk = 1000;
        return std::make_unique<CdnTransport>(server.url() + "/", "tok", "p1", "DAY01", std::move(o));
    }
    // Publishes the object at the CDN and describes it with the same key and size, so what the
    // transport is told agrees with what the server holds. A mismatch would turn each later check
    // into a size error.
    fetch::RemoteFile object(const std::string& name, std::size_t size, int seed = 0) {
        const std::string key = PREFIX + "A001/" + name;
        server.put_cdn_object(key, bytes_of(size, seed));
        return {key, size, "A001/" + name};
    }
    // Counts signing requests since the last clear_requests(). Tests that clear before prepare()
    // therefore count its first signing too, while those that clear afterwards see only the
    // signings made during the download.
    std::size_t signs() const { return server.requests_to("POST", SIGN_ROUTE).size(); }

    Server server{{.token = "tok"}};
    test::TempDir dir;
    test::CapturedLog log;
    // Stands in for real waiting and records each back-off, which lets the tests check the length
    // and number of waits without spending them.
    test::FakeSleeper sleeper;
};

// With 1000-byte chunks, 2500 bytes make three: 0-999, 1000-1999 and 2000-2499. A chunk gets at
// most four attempts, and a chunk that gives up does not stop the others. A fault on every answer
// thus costs 3 * 4 = 12 requests. Four 403s hit only the first chunk, which costs 4 + 1 + 1 = 6
// requests and three signings after the one in prepare(), since the last 403 has no further
// attempt to sign for.
TEST_F(Cdn, Knobs) {
    struct Row {
        std::string name;
        Server::CdnKnobs knobs;
        std::size_t size = 2500;
        std::string error;  // {key} stands for the key
        std::size_t gets = 0;
        // Includes the signing made by prepare(), so 1 means the download itself never asked for
        // new URLs.
        std::size_t signs = 1;
    };
    // Failures are expected to name the first chunk even when all three fail, so this text opens
    // the error of each failing row.
    const std::string first = "no se pudo bajar {key} [0-999]: ";
    // A whole body is refused when 2500 bytes arrive for a 1000-byte range, but accepted for the
    // 800-byte object, whose single chunk is the whole object. The check is therefore on the
    // length received against the chunk's length.
    const std::vector<Row> rows = {
        {"clean", {}, 2500, "", 3, 1},
        {"403 twice, signed again each time", {.forbid_next = 2}, 2500, "", 5, 3},
        {"403 on every attempt", {.forbid_next = 4}, 2500, first + "CloudFront respondió 403 para {key}", 6, 4},
        {"a whole body for a range",
         {.whole_body = true},
         2500,
         first + "rango incompleto (2500 de 1000 bytes) para {key}",
         12,
         1},
        {"a whole body for the only chunk", {.whole_body = true}, 800, "", 1, 1},
        {"short bodies", {.body_delta = -10}, 2500, first + "rango incompleto (990 de 1000 bytes) para {key}", 12, 1},
        {"long bodies", {.body_delta = 10}, 2500, first + "rango incompleto (1010 de 1000 bytes) para {key}", 12, 1},
        {"another range",
         {.range_shift = 1000},
         2500,
         first + "CloudFront respondió el rango bytes 1000-1999/2500 en vez de bytes 0-999 para {key}",
         12,
         1},
        {"a cut connection", {.cut = true}, 2500, first + "GET http://127.0.0.1:", 12, 1},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.set_cdn(row.knobs);
        // Cleared before prepare(), not after it, because the expected signing counts include the
        // request that prepare() sends.
        server.clear_requests();
        ++n;
        // A new name for each row keeps the .part and state files left by a failing row from being
        // resumed by the next one.
        const auto file = object(fmt::format("clip{}.mov", n), row.size, n);
        // One worker makes the request order fixed. With more, the 403s handed out by forbid_next
        // could be shared among chunks, and neither the counts nor the chunk named in the error
        // would be certain.
        auto cdn = transport({.concurrency = 1});
        cdn->prepare({file});
        const fs::path local = dir / fmt::format("clip{}.mov", n);
        std::uint64_t progress = 0;
        const std::string error =
            error_of([&] { cdn->download(file, local, [&](std::uint64_t b) { progress += b; }, {}); });
        // The pattern is put together at run time, so it needs fmt::runtime to pass fmt's
        // compile-time check. An empty pattern stays empty, which is how a row says that it
        // expects success.
        const auto expected = fmt::format(fmt::runtime(row.error), fmt::arg("key", file.key));
        if (row.error.empty()) {
            EXPECT_EQ(error, test::NO_ERROR);
            EXPECT_TRUE(base::read_file(local) == bytes_of(row.size, n));
            // An exact sum shows that refused attempts are not reported as progress: the row with
            // two 403s sends five requests yet still adds up to the object's size.
            EXPECT_EQ(progress, row.size);
            EXPECT_FALSE(fs::exists(local.string() + ".part"));
            EXPECT_FALSE(fs::exists(local.string() + ".chunks.json"));
        } else {
            // Only the beginning is compared, since the cut connection's text goes on with the
            // server's port and details that change between runs.
            EXPECT_TRUE(error.starts_with(expected)) << error << "\n" << expected;
            EXPECT_FALSE(fs::exists(local));
            EXPECT_TRUE(fs::exists(local.string() + ".part"));
        }
        EXPECT_EQ(server.cdn_ranges(file.key).size(), row.gets);
        EXPECT_EQ(signs(), row.signs);
    }
    server.set_cdn({});
    // Waits of 1, 2 and 3 s after failed attempts.
    const auto waits = sleeper.sleeps();
    // The waits of all rows lie in one list, and a row that recovers early leaves fewer than
    // three, so the 1, 2, 3 sequence is searched at any offset. Writing the bound as i + 2 < size
    // keeps it right for a list shorter than three, where size - 2 would wrap around.
    bool one_two_three = false;
    for (std::size_t i = 0; i + 2 < waits.size(); ++i)
        one_two_three =
            one_two_three || (waits[i] == std::chrono::seconds(1) && waits[i + 1] == std::chrono::seconds(2) &&
                              waits[i + 2] == std::chrono::seconds(3));
    EXPECT_TRUE(one_two_three);
}

// Four 403s use up the attempts of chunk 0 while chunks 1 and 2 succeed, so the state left behind
// has a gap at its start. Resuming must go by the listed indexes, not by how many chunks are done.
TEST_F(Cdn, FailedObjectResumesWithTheChunksItLacks) {
    const auto file = object("resume.mov", 2500);
    server.set_cdn({.forbid_next = 4});
    auto cdn = transport({.concurrency = 1});
    cdn->prepare({file});
    const fs::path local = dir / "resume.mov";
    EXPECT_NE(error_of([&] { cdn->download(file, local, {}, {}); }), test::NO_ERROR);
    // The text is compared exactly: total size, chunk length and zero-based chunk indexes. The
    // first two let a later attempt tell whether the indexes still mean the same byte ranges.
    EXPECT_EQ(base::read_file(local.string() + ".chunks.json"), R"({"size":2500,"chunk":1000,"done":[1,2]})");
    server.set_cdn({});
    server.clear_requests();
    std::vector<std::uint64_t> progress;
    cdn->download(file, local, [&](std::uint64_t b) { progress.push_back(b); }, {});
    // Only chunk 0 is requested, although the same transport goes on without a second prepare()
    // and has to use the URLs it already holds or sign for itself.
    EXPECT_EQ(server.cdn_ranges(file.key), std::vector<std::string>{"bytes=0-999"});
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{2000, 1000}));
    EXPECT_TRUE(base::read_file(local) == bytes_of(2500));
}

// Resume data is taken whole or not at all. In each row something disagrees with the 2500-byte
// object in 1000-byte chunks, and even an index that would be valid, such as 0 beside the
// impossible 7, earns no credit: all three chunks are fetched again.
TEST_F(Cdn, ResumeFilesOfAnotherObjectStartOver) {
    struct Row {
        std::string name;
        // No value means that no state file lies beside the .part.
        std::optional<std::string> state;
        std::size_t part_size;
    };
    const std::vector<Row> rows = {
        {"another chunk size", R"({"size":2500,"chunk":500,"done":[0,1]})", 2500},
        {"another object size", R"({"size":3000,"chunk":1000,"done":[0,1]})", 2500},
        {"chunks outside the object", R"({"size":2500,"chunk":1000,"done":[0,7]})", 2500},
        {"a part of another size", R"({"size":2500,"chunk":1000,"done":[0,1]})", 100},
        {"a part without state", std::nullopt, 2500},
        {"an unreadable state", "{not json", 2500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = object("over.mov", 2500, 7);
        const fs::path local = dir / "over.mov";
        // The filler differs from the object's content, so a range wrongly taken as done would
        // fail the final comparison.
        test::write_file(local.string() + ".part", std::string(row.part_size, 'Z'));
        if (row.state)
            test::write_file(local.string() + ".chunks.json", *row.state);
        else
            fs::remove(local.string() + ".chunks.json");
        server.clear_requests();
        auto cdn = transport({.concurrency = 1});
        cdn->prepare({file});
        std::vector<std::uint64_t> progress;
        cdn->download(file, local, [&](std::uint64_t b) { progress.push_back(b); }, {});
        EXPECT_EQ(server.cdn_ranges(file.key).size(), 3u);
        // A fresh start reports one value per chunk with no opening credit for earlier work, and
        // the last chunk is the 500-byte remainder.
        EXPECT_EQ(progress, (std::vector<std::uint64_t>{1000, 1000, 500}));
        EXPECT_TRUE(base::read_file(local) == bytes_of(2500, 7));
        fs::remove(local);
    }
}

TEST_F(Cdn, ALinkAtThePartIsRefusedAndItsTargetUntouched) {
    struct Row {
        std::string name;
        std::optional<std::string> state;  // beside the link
    };
    // The link's target is 2500 bytes long, the size of a valid .part, so the refusal cannot come
    // from a size mismatch. The second row adds a state that would be accepted beside a regular
    // .part, which shows that the link is checked even when chunks are said to be done.
    const std::vector<Row> rows = {
        {"nothing done yet", std::nullopt},
        {"a state naming chunks done", R"({"size":2500,"chunk":1000,"done":[0,1]})"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The number goes up inside this call and the lines below use the new value. Each row
        // needs a fresh name because create_symlink throws when something already has that name,
        // and the link stays in place after the refusal.
        const auto file = object(fmt::format("linked{}.mov", ++n), 2500);
        const fs::path local = dir / fmt::format("linked{}.mov", n);
        const fs::path target = test::write_file(dir / "outside" / fmt::format("{}.bin", n), std::string(2500, 'T'));
        fs::create_symlink(target, local.string() + ".part");
        if (row.state) test::write_file(local.string() + ".chunks.json", *row.state);
        server.clear_requests();
        auto cdn = transport({.concurrency = 1});
        cdn->prepare({file});
        EXPECT_EQ(error_of([&] { cdn->download(file, local, {}, {}); }),
                  "cannot write " + local.string() + ".part: a link stands there (not followed)");
        EXPECT_EQ(base::read_file(target), std::string(2500, 'T'));
        EXPECT_TRUE(fs::is_symlink(local.string() + ".part"));
        EXPECT_FALSE(fs::exists(local));
        // The refusal comes before any range is requested, so no data is fetched that could not be
        // stored.
        EXPECT_TRUE(server.cdn_ranges(file.key).empty());
    }
}

TEST_F(Cdn, ZeroBytesNeedNoRequest) {
    const auto file = object("empty.mov", 0);
    auto cdn = transport();
    cdn->prepare({file});
    // Cleared after prepare(), so the check covers the download alone: an empty object needs
    // neither a range request nor a new signing, yet still leaves an empty file.
    server.clear_requests();
    cdn->download(file, dir / "empty.mov", {}, {});
    EXPECT_TRUE(fs::exists(dir / "empty.mov"));
    EXPECT_EQ(fs::file_size(dir / "empty.mov"), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Cdn, SigningInBatchesAndItsRefusals) {
    std::vector<std::string> keys;
    // At 500 keys per request, 1200 keys go out as 500, 500 and 200, and the answers are merged
    // into one map.
    for (int i = 0; i < 1200; ++i) keys.push_back(fmt::format("{}A001/f{:04d}.mov", PREFIX, i));
    const auto urls = signed_urls(server.url(), "tok", "p1", "DAY01", keys);
    EXPECT_EQ(urls.urls.size(), 1200u);
    EXPECT_FALSE(urls.expires_at.empty());
    const auto sent = server.requests_to("POST", SIGN_ROUTE);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].json()["keys"].size(), 500u);
    EXPECT_EQ(sent[1].json()["keys"].size(), 500u);
    EXPECT_EQ(sent[2].json()["keys"].size(), 200u);
    EXPECT_EQ(sent[2].json()["day"], "DAY01");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

    server.clear_requests();
    EXPECT_TRUE(signed_urls(server.url(), "tok", "p1", "DAY01", {}).urls.empty());
    EXPECT_TRUE(server.requests().empty());

    // The refused keys are given in the order 3, 1, 2, 0, but the error lists 0, 1, 2. It states
    // the full count of four and names just the first three, which keeps the message short for a
    // large batch.
    server.set_cdn({.unsigned_keys = {keys[3], keys[1], keys[2], keys[0]}});
    EXPECT_EQ(error_of([&] {
                  signed_urls(server.url(), "tok", "p1", "DAY01", {keys.begin(), keys.begin() + 6});
              }),
              fmt::format("Varnex no firmó 4 clave(s): ['{}', '{}', '{}']", keys[0], keys[1], keys[2]));
    server.set_cdn({});

    server.script("POST", SIGN_ROUTE, Reply::detail(403, "no access to this project"));
    EXPECT_EQ(error_of([&] { signed_urls(server.url(), "tok", "p1", "DAY01", {keys[0]}); }),
              "Varnex no firmó las URL (403): no access to this project");
    // Valid JSON of the wrong shape with status 200 counts as an answer that signed nothing, so
    // the error names the key instead of reporting a parse failure.
    server.script("POST", SIGN_ROUTE, Reply{.status = 200, .body = "[1, 2]"});
    EXPECT_EQ(error_of([&] { signed_urls(server.url(), "tok", "p1", "DAY01", {keys[0]}); }),
              fmt::format("Varnex no firmó 1 clave(s): ['{}']", keys[0]));
    // A refused prepare ends before any file is fetched.
    server.script("POST", SIGN_ROUTE, Reply::detail(401, "session_expired"));
    const auto file = object("refused.mov", 10);
    EXPECT_EQ(error_of([&] { transport()->prepare({file}); }), "Varnex no firmó las URL (401): session_expired");
}

// A refusal no retry can change ends the day's download at the first file: ten files refused
// the same way cost one file's attempts, not ten.
TEST_F(Cdn, ARefusalForGoodFailsTheDownloadOnce) {
    struct Row {
        std::string name;
        Server::CdnKnobs knobs;
        std::string signed_base;  // the signing answer's URLs start here; empty: the stand-in's own
        std::string error;        // how the first file's failure begins ({key} for its key)
        std::size_t gets = 0;     // object requests the CDN received in all
        std::size_t waits = 0;    // back-off waits in all
    };
    // In the first row 1000 refusals outlast the 12 attempts, so no chunk can recover; each of
    // three chunks waits between its four attempts, which gives 9 waits. The two address rows
    // expect zero requests and zero waits, because the URL is refused before anything is sent.
    const std::vector<Row> rows = {
        {"403 on every attempt, each URL signed anew",
         {.forbid_next = 1000},
         "",
         "no se pudo bajar {key} [0-999]: CloudFront respondió 403 para {key}",
         12,  // the first file's three chunks, four attempts each
         9},
        {"an http address off loopback",
         {},
         "http://qz-cdn.invalid/",
         "no se pudo bajar {key}: refused address http://qz-cdn.invalid/",
         0,
         0},
        {"a file: address", {}, "file:///etc/", "no se pudo bajar {key}: bad address file:///etc/", 0, 0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ++n;
        server.set_cdn(row.knobs);
        server.clear_requests();
        // Drops the standing signing answer set by an earlier row, which would otherwise hand out
        // that row's keys and addresses.
        server.clear_scripts();
        fetch::RemoteDay day{.bucket = "qz-ingest", .prefix = PREFIX};
        Json urls = Json::object();
        for (int i = 0; i < 10; ++i) {
            day.files.push_back(object(fmt::format("r{}_{}.mov", n, i), 2500, i));
            urls[day.files.back().key] = row.signed_base + day.files.back().rel_path;
        }
        // Without a base the server signs for itself. With one, the same answer is set for as many
        // signing requests as come, so signing again cannot lead to a usable address.
        if (!row.signed_base.empty())
            server.always("POST", SIGN_ROUTE, Reply::json(200, Json{{"urls", urls}, {"expires_at", ""}}));
        // The sleeper keeps the waits of earlier rows, so only the growth of its list belongs to
        // this one.
        const auto before = sleeper.sleeps().size();
        test::MemoryS3 s3;
        auto cdn = transport({.concurrency = 1});
        const fs::path dest = dir / fmt::format("day{}", n);
        const fetch::DownloadResult got =
            fetch::download_day(s3, day, dest, {.log = log.sink(), .transport = cdn.get()});
        // download_day reports the failure in its result instead of throwing. All ten files count
        // as failed, although only the first was tried.
        EXPECT_EQ(got.files, 0);
        EXPECT_EQ(got.failed.size(), 10u);
        std::size_t gets = 0;
        for (const auto& f : day.files) gets += server.cdn_ranges(f.key).size();
        EXPECT_EQ(gets, row.gets);
        EXPECT_EQ(sleeper.sleeps().size() - before, row.waits);
        const std::string first =
            fmt::format(fmt::runtime("  Download failed for {path}: " + row.error),
                        fmt::arg("path", day.files[0].rel_path), fmt::arg("key", day.files[0].key));
        bool said = false;
        for (const auto& line : log.lines()) said = said || line.starts_with(first);
        EXPECT_TRUE(said) << first;
        EXPECT_TRUE(log.contains("  9 more file(s) not downloaded: "));
        EXPECT_FALSE(log.contains("Download failed for " + day.files[1].rel_path));
    }
    server.clear_scripts();
    server.set_cdn({});
}

TEST_F(Cdn, TokenProviderIsAskedBeforeEachSigning) {
    // The server now accepts only the new token, while transport() builds with the old one, so a
    // signing succeeds only if the provider's answer is used.
    server.set_token("renewed");
    const auto file = object("token.mov", 10);
    std::optional<std::string> current;
    // The lambda captures by reference, so each later change of current reaches the transport
    // without building another one. No value makes it fall back on the token it was built with.
    auto cdn = transport({.token_provider = [&] { return current; }});
    EXPECT_NE(error_of([&] { cdn->prepare({file}); }), test::NO_ERROR);  // the stored token is refused
    current = "renewed";
    cdn->prepare({file});
    EXPECT_TRUE(log.contains("URLs signed by Varnex for 1 file(s) (via CloudFront)"));
    current = "";  // an empty answer keeps the stored token
    cdn->download(file, dir / "token.mov", {}, {});
    EXPECT_EQ(server.requests_to("POST", SIGN_ROUTE).back().header("Authorization"), "Bearer renewed");
}

TEST_F(Cdn, ExpiryMargin) {
    // Starts at the real time because the server dates its expiry by the real clock; the 5 s
    // tolerance below covers the time the request takes.
    test::FakeClock clock(base::system_clock().now());
    auto cdn = transport({.clock = &clock});
    const auto a = object("a.mov", 10);
    const auto b = object("b.mov", 10);
    const auto c = object("c.mov", 10);
    cdn->prepare({a, b, c});
    EXPECT_NEAR(cdn->expiry(), std::chrono::duration<double>(clock.now().time_since_epoch()).count() + 3600, 5);
    cdn->download(a, dir / "a.mov", {}, {});
    EXPECT_EQ(signs(), 1u);
    // The URLs live 3600 s, so moving on by 3310 s leaves 290 s, inside the margin though not yet
    // expired. The new signing covers b alone, not the other prepared files.
    clock.advance(std::chrono::seconds(3600 - 290));  // within 300 s of the expiry
    cdn->download(b, dir / "b.mov", {}, {});
    EXPECT_EQ(signs(), 2u);
    EXPECT_EQ(server.requests_to("POST", SIGN_ROUTE).back().json()["keys"], Json::array({b.key}));

    // Without a known expiry URLs are never stale by time.
    server.set_cdn({.omit_expiry = true});
    auto unknown = transport({.clock = &clock});
    unknown->prepare({c});
    // Zero means unknown, and must not be read as a time in 1970, which would make each URL look
    // expired.
    EXPECT_EQ(unknown->expiry(), 0);
    clock.advance(std::chrono::hours(24 * 30));
    server.clear_requests();
    unknown->download(c, dir / "c.mov", {}, {});
    EXPECT_EQ(signs(), 0u);
}

// The first three forms are one instant, since 01:00 at +01:00 is midnight UTC. A time without a
// zone is read as local, so its expected value comes from mktime: tm_year counts from 1900, and
// tm_isdst = -1 lets the library decide on summer time. Text that is no date gives 0, the same
// value as an unknown expiry.
TEST(ExpirySeconds, Forms) {
    EXPECT_EQ(expiry_seconds("2026-01-01T00:00:00Z"), 1767225600.0);
    EXPECT_EQ(expiry_seconds("2026-01-01T00:00:00+00:00"), 1767225600.0);
    EXPECT_EQ(expiry_seconds("2026-01-01T01:00:00+01:00"), 1767225600.0);
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_isdst = -1;
    EXPECT_EQ(expiry_seconds("2026-01-01T00:00:00"), static_cast<double>(std::mktime(&local)));
    EXPECT_EQ(expiry_seconds(""), 0);
    EXPECT_EQ(expiry_seconds("soon"), 0);
}

// The stop is requested from the progress callback, so at least one of the five chunks is complete
// by then. Stopping throws instead of returning, and leaves the state file for a later attempt.
TEST_F(Cdn, StopLeavesTheResumeFiles) {
    const auto file = object("stop.mov", 5000);
    auto cdn = transport({.concurrency = 1});
    cdn->prepare({file});
    std::stop_source stop;
    const fs::path local = dir / "stop.mov";
    EXPECT_THROW(cdn->download(
                     file, local, [&](std::uint64_t) { stop.request_stop(); }, stop.get_token()),
                 base::Interrupted);
    // The chunk told to progress is in the state; a worker may have finished one more meanwhile.
    const auto state = base::read_json_file(local.string() + ".chunks.json");
    EXPECT_EQ(state["size"], 5000);
    ASSERT_FALSE(state["done"].empty());
    EXPECT_EQ(state["done"][0], 0);
    EXPECT_LT(state["done"].size(), 5u);
    EXPECT_FALSE(fs::exists(local));
}

// A child downloading 10 chunks of 1 MiB is killed by SIGKILL once 5 are on disk; the rerun
// asks for the other 5 only, and the object comes out whole.
TEST_F(Cdn, KillAndResume) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string source = bytes_of(10 * MiB, 3);
    const std::string key = PREFIX + "A001/big.mov";
    server.put_cdn_object(key, source);
    // The sixth chunk is held: the child cannot fetch past the five it records before it is
    // killed, however slow its disk syncs are against the loopback.
    server.set_cdn({.hold_from = 5 * MiB});
    const fs::path local = dir / "big.mov";
    const fs::path marker = dir / "marker";
    base::BackgroundProcess child({QZ_CDN_CHILD, server.url(), "tok", "p1", "DAY01", key, std::to_string(10 * MiB),
                                   local.string(), std::to_string(MiB), "5", marker.string()},
                                  {}, dir / "child.log");
    // The loop ends on the marker, on the child's exit or after 60 s, so a child that fails early
    // does not cost the full wait. The assertion then prints its log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && child.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker)) << base::read_file(dir / "child.log");
    // SIGKILL cannot be caught, so the child gets no chance to tidy up: what the rerun finds is
    // what was written to disk while the child was still downloading.
    ASSERT_TRUE(child.send_signal(SIGKILL));
    child.wait(std::chrono::seconds(10));
    EXPECT_EQ(base::read_file(local.string() + ".chunks.json"),
              fmt::format(R"({{"size":{},"chunk":{},"done":[0,1,2,3,4]}})", 10 * MiB, MiB));

    // Lifts the hold at 5 MiB; the rerun needs just those later ranges.
    server.set_cdn({});
    server.clear_requests();
    std::vector<std::uint64_t> progress;
    std::mutex mutex;
    // Built directly because it needs its own options. The chunk must match the child's 1 MiB, or
    // the saved state would count as another layout and all ten chunks would be fetched.
    CdnTransport rerun(server.url(), "tok", "p1", "DAY01", {.concurrency = 2, .chunk = MiB});
    const fetch::RemoteFile file{key, 10 * MiB, "A001/big.mov"};
    rerun.prepare({file});
    rerun.download(file, local,
                   [&](std::uint64_t b) {
                       std::lock_guard lock(mutex);
                       progress.push_back(b);
                   },
                   {});
    auto ranges = server.cdn_ranges(key);
    std::ranges::sort(ranges);
    std::vector<std::string> expected;
    // For i = 5 this is bytes=5242880-6291455, as HTTP ranges include their last byte. Both lists
    // are sorted as text because two workers may send their requests in either order.
    for (std::uint64_t i = 5; i < 10; ++i) expected.push_back(fmt::format("bytes={}-{}", i * MiB, (i + 1) * MiB - 1));
    std::ranges::sort(expected);
    EXPECT_EQ(ranges, expected);
    ASSERT_FALSE(progress.empty());
    // The first report credits the five chunks already on disk, before any new chunk is counted.
    EXPECT_EQ(progress.front(), 5 * MiB);
    auto sha = uploader::hashing::new_hasher("sha256");
    sha->update(source);
    // Hashing the whole file checks the chunks written by the killed child together with those of
    // the rerun.
    EXPECT_EQ(uploader::hashing::file_hashes(local, {"sha256"}).at("sha256"), sha->hexdigest());
    EXPECT_FALSE(fs::exists(local.string() + ".chunks.json"));
}

}  // namespace
}  // namespace qz::node::cdn
