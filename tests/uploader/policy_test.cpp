#include "qz_uploader/policy.hpp"

#include "base/error.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qz::uploader {
namespace {

TEST(SessionPolicy, ExactText) {
    const std::string two =
        R"({"Version": "2012-10-17", "Statement": [)"
        R"({"Sid": "UploadWithinPrefix", "Effect": "Allow", "Action": ["s3:PutObject", "s3:AbortMultipartUpload", )"
        R"("s3:ListMultipartUploadParts"], "Resource": "arn:aws:s3:::b/p/*"}, )"
        R"({"Sid": "ListOwnPrefix", "Effect": "Allow", "Action": ["s3:ListBucket", "s3:ListBucketMultipartUploads"], )"
        R"("Resource": "arn:aws:s3:::b", "Condition": {"StringLike": {"s3:prefix": ["p/*"]}}}]})";
    const std::string kms =
        R"(, {"Sid": "KmsForDefaultEncryption", "Effect": "Allow", "Action": ["kms:GenerateDataKey", "kms:Decrypt", )"
        R"("kms:Encrypt"], "Resource": "arn:aws:kms:eu-west-1:123456789012:key/k-1"}]})";
    const std::string three = two.substr(0, two.size() - 2) + kms;
    struct Row {
        std::string name;
        std::string prefix;
        std::optional<std::string_view> kms;
        std::string want;
        std::size_t statements;
    };
    const std::vector<Row> rows = {
        {"two statements without a key", "p/", std::nullopt, two, 2},
        {"prefix normalised", "//p", std::nullopt, two, 2},
        {"empty key counts as none", "p", "", two, 2},
        {"three statements with a key", "p/", "arn:aws:kms:eu-west-1:123456789012:key/k-1", three, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = build_session_policy("b", row.prefix, row.kms);
        EXPECT_EQ(text, row.want);
        EXPECT_EQ(base::parse_json(text)["Statement"].size(), row.statements);
    }
}

TEST(SessionPolicy, DayPrefixOfATicket) {
    const auto doc = base::parse_json(build_session_policy("qz-ingest", "projects/p1/ocf/DAY03"));
    EXPECT_EQ(doc["Statement"][0]["Resource"], "arn:aws:s3:::qz-ingest/projects/p1/ocf/DAY03/*");
    EXPECT_EQ(doc["Statement"][1]["Condition"]["StringLike"]["s3:prefix"][0], "projects/p1/ocf/DAY03/*");
    for (const auto& statement : doc["Statement"]) {
        EXPECT_TRUE(statement["Action"].is_array());
        for (const auto& action : statement["Action"]) {
            const auto a = action.get<std::string>();
            EXPECT_EQ(a.find("GetObject"), std::string::npos) << "no object reads";
            EXPECT_EQ(a.find("Delete"), std::string::npos) << "no deletion";
        }
    }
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
