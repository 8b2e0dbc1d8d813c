// The day's download transport: the CDN or straight from S3, by the `via` setting and the
// session at hand.

#include "qz_dailies_node/pipeline/cdn.hpp"

#include "qz_dailies_node/analysis/i18n.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::node::cdn {
namespace {

using settings::NodeConfig;
using settings::Via;
using settings::via_named;
using test::error_of;

// Server and token are left unset, so each row adds just the ones it wants.
NodeConfig config(const std::string& work = "/tmp/qz-node-test") {
    return NodeConfig{.project_id = "4f1c-9a2e", .day = "DAY03", .recipe_path = std::nullopt, .work_dir = work};
}

// A null transport stands for downloading straight from S3. An explicit cdn without both server
// and token is an error, while auto quietly falls back to S3 and logs the cost.
TEST(MakeTransport, ChoiceByViaServerAndToken) {
    i18n::set_language("en");
    struct Row {
        std::string name, via;
        bool server, token;
        std::string expect;  // "s3", "cdn" or an error text
        // True only for rows that reach S3 by fallback; choosing S3 by name, even with a session
        // at hand, logs no such line.
        bool logs_direct = false;
    };
    const std::vector<Row> rows = {
        {"S3 in capitals", "S3", true, true, "s3"},
        {"cdn without a server", "cdn", false, true, "--via cdn necesita --server y --token (Varnex firma las URL)"},
        {"cdn without a token", "cdn", true, false, "--via cdn necesita --server y --token (Varnex firma las URL)"},
        {"auto without a token", "auto", true, false, "s3", true},
        {"empty via counts as auto", "", false, false, "s3", true},
        {"auto with both", "auto", true, true, "cdn"},
        {"cdn with both", "CDN", true, true, "cdn"},
        {"another word with both", "bucket", true, true, "cdn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodeConfig c = config();
        // A word that is not recognised gives no value and becomes automatic, so "bucket" with
        // server and token ends at the CDN rather than in an error.
        c.via = via_named(row.via).value_or(Via::automatic);  // other words count as "auto"
        if (row.server) c.server = "http://127.0.0.1:9";
        if (row.token) c.token.set("tok");
        test::CapturedLog log;
        if (row.expect == "s3" || row.expect == "cdn") {
            auto t = make_transport(c, nullptr, log.sink());
            if (row.expect == "s3") {
                EXPECT_EQ(t, nullptr);
            } else {
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->name(), "cdn");
            }
            EXPECT_EQ(log.contains("No Varnex session: downloading straight from S3 (egress billed per GB)"),
                      row.logs_direct);
        } else {
            // The expected text is Spanish although the language is set to English, so this error
            // does not follow the language setting.
            EXPECT_EQ(error_of([&] { make_transport(c, nullptr, log.sink()); }), row.expect);
        }
    }
    i18n::set_language();
}

}  // namespace
}  // namespace qz::node::cdn
