/*
 * Pins the policy document that build_session_policy makes for a bucket, a key prefix and an
 * optional KMS key. The tests look at it from different sides: its exact text, the resources and
 * actions of one day's prefix, which keys it lets an uploader write, and the prefixes it refuses
 * with an exception. For the writing rules, the parsed document goes through may_put, a small
 * evaluator defined here, so those cases hold for the policy's effect and not only its wording.
 * The tests share no state, and each builds its own document.
 */
#include "qz_uploader/policy.hpp"

#include "base/error.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fnmatch.h>

namespace qz::uploader {
namespace {

TEST(SessionPolicy, ExactText) {
    const std::string two =
        R"({"Version": "2012-10-17", "Statement": [)"
        R"({"Sid": "UploadWithinPrefix", "Effect": "Allow", "Action": ["s3:PutObject", "s3:AbortMultipartUpload", )"
        R"("s3:ListMultipartUploadParts"], "Resource": "arn:aws:s3:::b/p/*"}, )"
        R"({"Sid": "ListOwnPrefix", "Effect": "Allow", "Action": ["s3:ListBucket", "s3:ListBucketMultipartUploads"], )"
        R"("Resource": "arn:aws:s3:::b", "Condition": {"StringLike": {"s3:prefix": ["p/*"]}}}, )"
        R"({"Sid": "NoPurgeEvidence", "Effect": "Deny", "Action": ["s3:PutObject"], )"
        R"("Resource": ["arn:aws:s3:::b/p/_reports/_download_*", "arn:aws:s3:::b/p/_reports/_purge*"]}]})";
    const std::string kms =
        R"(, {"Sid": "KmsForDefaultEncryption", "Effect": "Allow", "Action": ["kms:GenerateDataKey", "kms:Decrypt", )"
        R"("kms:Encrypt"], "Resource": "arn:aws:kms:eu-west-1:123456789012:key/k-1"}]})";
    // The last two characters of the three-statement text are "]}", which close the Statement
    // array and the document. Dropping them reopens the array, so kms can start with ", {" and
    // bring its own closing "]}".
    const std::string three = two.substr(0, two.size() - 2) + kms;
    struct Row {
        std::string name;
        std::string prefix;
        std::optional<std::string_view> kms;
        std::string want;
        std::size_t statements;
    };
    const std::vector<Row> rows = {
        {"three statements without a key", "p/", std::nullopt, two, 3},
        {"prefix normalised", "//p", std::nullopt, two, 3},
        {"empty key counts as none", "p", "", two, 3},
        {"four statements with a key", "p/", "arn:aws:kms:eu-west-1:123456789012:key/k-1", three, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = build_session_policy("b", row.prefix, row.kms);
        EXPECT_EQ(text, row.want);
        // Parsing proves that the text is valid JSON, which an equal but malformed expectation
        // would not show.
        EXPECT_EQ(base::parse_json(text)["Statement"].size(), row.statements);
    }
}

TEST(SessionPolicy, DayPrefixOfATicket) {
    const auto doc = base::parse_json(build_session_policy("qz-ingest", "projects/p1/ocf/DAY03"));
    EXPECT_EQ(doc["Statement"][0]["Resource"], "arn:aws:s3:::qz-ingest/projects/p1/ocf/DAY03/*");
    EXPECT_EQ(doc["Statement"][1]["Condition"]["StringLike"]["s3:prefix"][0], "projects/p1/ocf/DAY03/*");
    // The search is by substring and covers the Deny statement too, so a variant such as
    // s3:GetObjectVersion would also be caught.
    for (const auto& statement : doc["Statement"]) {
        EXPECT_TRUE(statement["Action"].is_array());
        for (const auto& action : statement["Action"]) {
            const auto a = action.get<std::string>();
            EXPECT_EQ(a.find("GetObject"), std::string::npos) << "no object reads";
            EXPECT_EQ(a.find("Delete"), std::string::npos) << "no deletion";
        }
    }
}

// Whether the document lets a PutObject of bucket/key through, as IAM decides it: an explicit Deny
// wins, otherwise an Allow must match ("*" in a resource matches any characters, "/" included).
bool may_put(const base::Json& doc, const std::string& bucket, const std::string& key) {
    const std::string arn = "arn:aws:s3:::" + bucket + "/" + key;
    bool allowed = false;
    for (const auto& statement : doc["Statement"]) {
        bool acts = false;
        for (const auto& action : statement["Action"]) acts = acts || action == "s3:PutObject";
        if (!acts) continue;
        // The Allow statements give Resource as one string and the Deny gives an array; a lone
        // string is wrapped so that one loop serves both.
        const base::Json resources =
            statement["Resource"].is_array() ? statement["Resource"] : base::Json::array({statement["Resource"]});
        bool matches = false;
        for (const auto& resource : resources)
            matches = matches || ::fnmatch(resource.get<std::string>().c_str(), arn.c_str(), 0) == 0;
        if (!matches) continue;
        // A matching Deny settles the answer at once, while a matching Allow is only remembered,
        // because a Deny may still follow, as it does in this document.
        if (statement["Effect"] == "Deny") return false;
        allowed = true;
    }
    return allowed;
}

TEST(SessionPolicy, AnUploaderCannotWriteWhatThePurgeRestsOn) {
    const auto doc = base::parse_json(build_session_policy("qz-ingest", "projects/p1/ocf/DAY03"));
    const std::string p = "projects/p1/ocf/DAY03/";
    struct Row {
        std::string name;
        std::string key;
        bool allowed;
    };
    // The refusals have two causes. Keys under DAY03 match the Allow and are stopped by the Deny,
    // even "_download_" with nothing after it, since "*" also matches no characters. The last two
    // rows match no Allow at all.
    const std::vector<Row> rows = {
        {"a clip", p + "A001/A001C001.mov", true},
        {"a card report", p + "_reports/A001.json", true},
        {"the materials report", p + "_reports/_materiales.json", true},
        {"a loose material", p + "_materiales/luts/show.cube", true},
        {"download evidence", p + "_reports/_download_20991231T000000Z.json", false},
        {"download evidence without a stamp", p + "_reports/_download_", false},
        {"a purge report", p + "_reports/_purge.json", false},
        {"a purge report with a stamp", p + "_reports/_purge_20991231T000000Z.json", false},
        {"another day's evidence", "projects/p1/ocf/DAY04/_reports/_download_1.json", false},
        {"outside the projects", "other/_reports/_download_1.json", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(may_put(doc, "qz-ingest", row.key), row.allowed);
    }
    EXPECT_EQ(doc["Statement"][2]["Sid"], "NoPurgeEvidence");
    EXPECT_EQ(doc["Statement"][2]["Effect"], "Deny");
}

TEST(SessionPolicy, APrefixThatLeavesTheDayIsRefused) {
    struct Row {
        std::string name;
        std::string prefix;
    };
    const std::vector<Row> rows = {
        {"a parent segment", "projects/p1/ocf/../"},
        {"a parent segment in the middle", "projects/../../ocf/DAY01/"},
        {"a dot segment", "projects/p1/./DAY01"},
        {"an empty segment", "projects//ocf/DAY01/"},
        {"only a parent", ".."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            build_session_policy("qz-ingest", row.prefix);
            // Reached only when nothing was thrown. The try block is there so that the message can
            // be compared as well as the type.
            ADD_FAILURE() << "a policy was built";
        } catch (const base::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), R"('prefix' has an empty, "." or ".." segment)");
        }
    }
    // Dots inside a name are not segments of their own.
    EXPECT_NO_THROW(build_session_policy("qz-ingest", "projects/p1.v2/ocf/DAY01..x/"));
}

}  // namespace
}  // namespace qz::uploader
