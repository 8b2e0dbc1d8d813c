#pragma once
// The STS session policy of an ingest ticket: uploading (single and multipart) and listing
// within one shoot day's prefix, nothing else; no object reads, no deletion, and no writing of
// the download evidence or purge reports that the purge of the day rests on.

#include <optional>
#include <string>
#include <string_view>

namespace qz::uploader {

//! The policy as one line of JSON (", " and ": " between items), statements "UploadWithinPrefix",
//! "ListOwnPrefix", "NoPurgeEvidence" (an explicit Deny of s3:PutObject on the day's
//! _reports/_download_* and _reports/_purge* keys), and "KmsForDefaultEncryption" when a KMS key
//! ARN is given (an empty ARN counts as none). The prefix is normalised as the credentials' is. Throws
//! base::ValueError for a prefix with an empty, "." or ".." segment (check_prefix), which would
//! grant other keys than the day's.
std::string build_session_policy(std::string_view bucket, std::string_view prefix,
                                 std::optional<std::string_view> kms_key_arn = std::nullopt);

}  // namespace qz::uploader
