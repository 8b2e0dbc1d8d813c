// The node's run settings: defaults, the default bucket and the session token (also replaced by
// another thread while runs read it).

#include "qz_dailies_node/pipeline/settings.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace qz::node::settings {
namespace {

namespace fs = std::filesystem;

// Designated initialisers name the four leading fields, so every other field keeps its member
// default, which is what the tests below read. The defaults are evaluated anew at each call.
NodeConfig config(const std::string& work = "/tmp/qz-node-test") {
    return NodeConfig{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work};
}

TEST(NodeConfig, FourLeadingFieldsGiveEveryDefault) {
    const NodeConfig c = config();
    EXPECT_FALSE(c.server);
    EXPECT_FALSE(c.token.get());
    EXPECT_FALSE(c.templates_dir);
    EXPECT_TRUE(c.report_to_varnex);
    EXPECT_TRUE(c.deliver_drive);
    EXPECT_EQ(c.drive_root, "Dailies");
    EXPECT_TRUE(c.deliver_vistello);
    EXPECT_EQ(via_text(c.via), "auto");
    EXPECT_FALSE(c.session);
    EXPECT_FALSE(c.app_version);
    EXPECT_EQ(c.vistello_root, "Dailies");
    // Compared with the function and not with a literal, so the check also holds when the
    // environment names another bucket.
    EXPECT_EQ(c.bucket, default_bucket());
    EXPECT_EQ(c.region, "us-east-1");
    EXPECT_FALSE(c.profile);
    EXPECT_FALSE(c.project_name);
    EXPECT_EQ(resolve_mode_text(c.resolve_mode), "auto");
    EXPECT_TRUE(c.fetch);
    EXPECT_TRUE(c.deliver);
    EXPECT_FALSE(c.force);
    EXPECT_FALSE(c.require_audio);
    EXPECT_FALSE(c.keep_ocf);
    // The size-only answer is derived from verify_mode: it is false here because the default mode
    // is full.
    EXPECT_FALSE(c.verify_size_only());
    EXPECT_EQ(verify_mode_text(c.verify_mode), "full");
    EXPECT_FALSE(c.before_finish);
    EXPECT_FALSE(c.preverified);
    EXPECT_FALSE(c.resume);
    EXPECT_FALSE(c.sync_rules);
    EXPECT_FALSE(c.scene_picks);
    EXPECT_FALSE(c.on_progress);
    EXPECT_EQ(c.concurrency, 8);
    EXPECT_EQ(c.part_size_mib, 64);
    EXPECT_EQ(c.wait_minutes, 240.0);
    // part_size() gives bytes while the field holds MiB: 64 * 1024 * 1024 = 67108864.
    EXPECT_EQ(c.part_size(), 67108864u);
    EXPECT_FALSE(c.auth_token());
}

TEST(NodeConfig, ModeTextsBothWays) {
    struct Row {
        std::string name, text;
        std::optional<std::string> back;  // the text the value reads back as; none: outside the set
    };
    // The parameters are generic so one loop serves three unrelated enums: `named` turns a text
    // into an optional value, and `text` turns the value back.
    const auto check = [](const std::vector<Row>& rows, auto named, auto text) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const auto value = named(row.text);
            // A fatal assertion returns from this lambda only, so a failure ends the current table
            // and the next check() still runs. It also guards the reads of *value and *row.back.
            ASSERT_EQ(value.has_value(), row.back.has_value());
            if (value) {
                EXPECT_EQ(text(*value), *row.back);
            }
        }
    };
    // This set folds case, so "CDN" is accepted and reads back as "cdn". Empty text is rejected
    // and does not mean auto.
    check(
        {
            {"via auto", "auto", "auto"},
            {"via cdn", "cdn", "cdn"},
            {"via s3", "s3", "s3"},
            {"via in capitals", "CDN", "cdn"},
            {"via empty", "", std::nullopt},
            {"via another word", "bucket", std::nullopt},
        },
        via_named, via_text);
    // Unlike the set above, capitals are refused here: "SKIP" gives no value.
    check(
        {
            {"resolve auto", "auto", "auto"},
            {"resolve manual", "manual", "manual"},
            {"resolve skip", "skip", "skip"},
            {"resolve in capitals", "SKIP", std::nullopt},
            {"resolve empty", "", std::nullopt},
        },
        resolve_mode_named, resolve_mode_text);
    check(
        {
            {"verify trust", "trust", "trust"},
            {"verify deferred", "deferred", "deferred"},
            {"verify full", "full", "full"},
            {"verify in capitals", "Full", std::nullopt},
            {"verify another word", "fast", std::nullopt},
        },
        verify_mode_named, verify_mode_text);
}

// The switch matters only when the text is full or unknown. "full" with the switch becomes trust,
// while "deferred" with it stays deferred. An unknown or empty text falls back to full without the
// switch and to trust with it. Afterwards verify_size_only() is true for trust and deferred and
// false for full.
TEST(NodeConfig, VerifyModeWithTheSizeOnlySwitch) {
    struct Row {
        std::string mode;
        bool size_only;
        std::string want_mode;
        bool want_size_only;
    };
    const std::vector<Row> rows = {
        {"trust", false, "trust", true},      {"deferred", false, "deferred", true}, {"full", false, "full", false},
        {"full", true, "trust", true},        {"fast", false, "full", false},        {"", true, "trust", true},
        {"deferred", true, "deferred", true}, {"trust", true, "trust", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode + (row.size_only ? " + size only" : ""));
        NodeConfig cfg = config();
        cfg.verify_mode = verify_mode_of(row.mode, row.size_only);
        EXPECT_EQ(verify_mode_text(cfg.verify_mode), row.want_mode);
        EXPECT_EQ(cfg.verify_size_only(), row.want_size_only);
    }
}

TEST(NodeConfig, DefaultBucketFromTheEnvironment) {
    // Read before the variable is changed, so there is a value to compare with once the override
    // is emptied. This expects the environment not to name a bucket already.
    const std::string built = default_bucket();
    EXPECT_FALSE(built.empty());
    ::setenv("QZ_DEFAULT_BUCKET", "other-bucket", 1);
    // The config must be built after the variable is set, because the bucket is looked up when the
    // struct is initialised.
    EXPECT_EQ(config().bucket, "other-bucket");
    ::setenv("QZ_DEFAULT_BUCKET", "", 1);
    // A variable that is set but empty counts as unset and does not produce an empty bucket name.
    EXPECT_EQ(default_bucket(), built);
    ::unsetenv("QZ_DEFAULT_BUCKET");
}

TEST(NodeConfig, SessionWithoutTokenHidesTheFixedToken) {
    NodeConfig c = config();
    c.token.set("fixed");
    EXPECT_EQ(c.auth_token(), "fixed");
    // Once a session is present it alone decides the token. This one has been given none, so
    // auth_token() is empty and does not fall back to "fixed", which the previous check had just
    // returned.
    c.session = std::make_shared<session::NodeSession>("http://127.0.0.1:1", "a@b.c",
                                                       session::SessionOptions{.store = nullptr});
    EXPECT_FALSE(c.auth_token());
}

// Readers must always see one of the two tokens whole, never a torn or empty value. Run under
// ThreadSanitizer too (see the report of the build).
TEST(NodeConfig, TokenSwappedByAnotherThreadReadsWhole) {
    NodeConfig c = config();
    // The two values differ in both length and letter, so a mix of them, or one cut to the wrong
    // length, equals neither.
    const std::string a(64, 'a'), b(200, 'b');
    // Set before any thread starts; otherwise a reader's first pass could find no token and count
    // it as torn.
    c.token.set(a);
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        // Even passes write b and odd ones a, so the value changes on every pass after the first
        // and the last one, i = 19999, leaves a.
        for (int i = 0; i < 20000; ++i) c.token.set(i % 2 ? a : b);
        done = true;
    });
    std::vector<std::jthread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                // The token is taken once into a local, so both comparisons below look at the same
                // reading even if the writer swaps it in between.
                const auto t = c.auth_token();
                if (!t || (*t != a && *t != b)) ++torn;
            }
        });
    writer.join();
    // Destroying a jthread joins it, so the count is final when it is read. The vector was
    // declared before `torn` and would otherwise be destroyed after it, with readers still able to
    // touch the dead counter.
    readers.clear();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace qz::node::settings
