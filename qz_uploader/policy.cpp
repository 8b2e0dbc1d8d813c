/*
 * Assembles the policy as a JSON array of statements around one normalised prefix, which is
 * checked before it enters any resource pattern. The first statement allows writes to the whole
 * day; the explicit Deny then takes the evidence keys out again, because in IAM a Deny beats an
 * Allow. A KMS statement joins them only when a key is given.
 */
#include "qz_uploader/policy.hpp"

#include "base/json.hpp"
#include "qz_uploader/credentials.hpp"

#include <fmt/format.h>

namespace qz::uploader {

std::string build_session_policy(std::string_view bucket, std::string_view prefix,
                                 std::optional<std::string_view> kms_key_arn) {
    using base::Json;
    // Runs first, so a prefix it rejects throws before any resource pattern is built from it.
    check_prefix(prefix);
    const std::string day = normalize_prefix(prefix);
    Json statements = Json::array();
    statements.push_back(
        Json{{"Sid", "UploadWithinPrefix"},
             {"Effect", "Allow"},
             {"Action", Json::array({"s3:PutObject", "s3:AbortMultipartUpload", "s3:ListMultipartUploadParts"})},
             {"Resource", fmt::format("arn:aws:s3:::{}/{}*", bucket, day)}});
    // Listing is granted on the bucket, not on its objects, so the s3:prefix condition has to do
    // the narrowing to the day.
    statements.push_back(Json{{"Sid", "ListOwnPrefix"},
                              {"Effect", "Allow"},
                              {"Action", Json::array({"s3:ListBucket", "s3:ListBucketMultipartUploads"})},
                              {"Resource", fmt::format("arn:aws:s3:::{}", bucket)},
                              {"Condition", Json{{"StringLike", Json{{"s3:prefix", Json::array({day + "*"})}}}}}});
    // The purge rests on the download evidence and its own report under the day's _reports/:
    // an uploader never writes those, and one that could would forge what a purge trusts.
    statements.push_back(
        Json{{"Sid", "NoPurgeEvidence"},
             {"Effect", "Deny"},
             {"Action", Json::array({"s3:PutObject"})},
             {"Resource", Json::array({fmt::format("arn:aws:s3:::{}/{}_reports/_download_*", bucket, day),
                                       fmt::format("arn:aws:s3:::{}/{}_reports/_purge*", bucket, day)})}});
    // An ARN that is present but empty must not become a statement with an empty Resource.
    if (kms_key_arn && !kms_key_arn->empty()) {
        statements.push_back(Json{{"Sid", "KmsForDefaultEncryption"},
                                  {"Effect", "Allow"},
                                  {"Action", Json::array({"kms:GenerateDataKey", "kms:Decrypt", "kms:Encrypt"})},
                                  {"Resource", std::string(*kms_key_arn)}});
    }
    return base::dump_json(Json{{"Version", "2012-10-17"}, {"Statement", statements}});
}

}  // namespace qz::uploader
