#include "qz_uploader/s3/sigv4.hpp"

#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qz::s3 {
namespace {

base::SysTime at(std::string_view amz) {
    // 20130524T000000Z -> 2013-05-24T00:00:00Z
    const std::string iso = fmt::format("{}-{}-{}T{}:{}:{}Z", amz.substr(0, 4), amz.substr(4, 2), amz.substr(6, 2),
                                        amz.substr(9, 2), amz.substr(11, 2), amz.substr(13, 2));
    return base::parse_iso(iso).instant;
}

// The GET Object example of the Signature Version 4 documentation, with its published values.
TEST(SigV4, DocumentedGetObjectExample) {
    SignableRequest request{
        .method = "GET",
        .path = "/test.txt",
        .headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                    {"Range", "bytes=0-9"},
                    {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
        .payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    const AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    const Signature sig = sign_v4(request, creds, "us-east-1", "s3", at("20130524T000000Z"));
    EXPECT_EQ(sig.canonical_request,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sig.string_to_sign,
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(sig.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(request.headers.back().first, "Authorization");
    EXPECT_EQ(request.headers.back().second, sig.authorization);
}

// The presigned GET Object example of the documentation (query parameters, expiry a day).
TEST(SigV4, DocumentedPresignedUrlExample) {
    SignableRequest request{
        .method = "GET", .path = "/test.txt", .headers = {{"Host", "examplebucket.s3.amazonaws.com"}}};
    const AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
    const Signature sig =
        presign_v4(request, creds, "us-east-1", "s3", at("20130524T000000Z"), std::chrono::seconds(86400));
    EXPECT_EQ(sig.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
    EXPECT_EQ(url_query(request.query),
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
              "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
    // Signing again replaces the earlier parameters instead of signing them.
    presign_v4(request, creds, "us-east-1", "s3", at("20130524T000000Z"), std::chrono::seconds(86400));
    EXPECT_EQ(request.query.size(), 6u);
}

// Vectors computed by botocore (tests/support/make_sigv4_vectors.py) for requests this client
// makes: encoded keys, query strings with upload ids and markers, session tokens, STS forms.
TEST(SigV4, MatchesTheReferenceSigner) {
    const auto vectors = base::read_json_file(test::source_dir() / "tests/uploader/data/sigv4_vectors.json");
    ASSERT_GE(vectors.size(), 10u);
    for (const auto& row : vectors) {
        SCOPED_TRACE(row["name"].get<std::string>());
        if (row["key"].is_string()) {
            EXPECT_EQ(encode_key_path(row["key"].get<std::string>()), row["path"]);
        }
        SignableRequest request;
        request.method = row["method"];
        request.path = row["path"];
        for (const auto& q : row["query"]) request.query.emplace_back(q[0], q[1]);
        request.headers.emplace_back("Host", row["host"]);
        for (const auto& h : row["headers"]) request.headers.emplace_back(h[0], h[1]);
        request.payload_hash = row["payload_hash"];
        if (row["service"] == "s3") request.headers.emplace_back("X-Amz-Content-SHA256", request.payload_hash);
        const AwsCredentials creds{row["access_key_id"], row["secret_access_key"], row["session_token"]};
        const Signature sig = sign_v4(request, creds, row["region"].get<std::string>(),
                                      row["service"].get<std::string>(), at(row["amz_date"].get<std::string>()));
        EXPECT_EQ(sig.canonical_request, row["canonical_request"]);
        EXPECT_EQ(sig.string_to_sign, row["string_to_sign"]);
        EXPECT_EQ(sig.authorization, row["authorization"]);
    }
}

TEST(SigV4, SigningAgainReplacesTheAddedHeaders) {
    SignableRequest request{
        .method = "GET", .path = "/k", .headers = {{"Host", "h"}}, .payload_hash = "UNSIGNED-PAYLOAD"};
    const AwsCredentials first{"AK", "secret-one", "token-one"};
    const AwsCredentials second{"AK2", "secret-two", ""};
    sign_v4(request, first, "us-east-1", "s3", at("20261001T183000Z"));
    const Signature sig = sign_v4(request, second, "us-east-1", "s3", at("20261001T183500Z"));
    int dates = 0, auths = 0;
    for (const auto& [name, value] : request.headers) {
        EXPECT_NE(name, "X-Amz-Security-Token") << "a token left from the first signing";
        dates += name == "X-Amz-Date";
        auths += name == "Authorization";
    }
    EXPECT_EQ(dates, 1);
    EXPECT_EQ(auths, 1);
    EXPECT_EQ(sig.signed_headers, "host;x-amz-date");
    EXPECT_NE(sig.canonical_request.find("x-amz-date:20261001T183500Z"), std::string::npos);
}

TEST(SigV4, Encoding) {
    struct Row {
        const char* name;
        std::string key;
        std::string path;
    };
    const std::vector<Row> rows = {
        {"plain", "day/A001/clip.mov", "/day/A001/clip.mov"},
        {"space and plus", "a b/c+d", "/a%20b/c%2Bd"},
        {"non-ascii", "Escena_ñ/é", "/Escena_%C3%B1/%C3%A9"},
        {"dot segments kept", "a/./../b", "/a/./../b"},
        {"doubled slash kept", "a//b/", "/a//b/"},
        {"reserved characters", "q?x#y%z&=", "/q%3Fx%23y%25z%26%3D"},
        {"tilde unreserved", "~user", "/~user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(encode_key_path(row.key), row.path);
    }
    EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(url_query({{"uploads", ""}}), "uploads");
    EXPECT_EQ(canonical_query({{"b", "2"}, {"a", "x y"}, {"a", "+"}}), "a=%2B&a=x%20y&b=2");
    EXPECT_EQ(url_query({{"b", "2"}, {"a", "x/y"}}), "b=2&a=x%2Fy");
}

}  // namespace
}  // namespace qz::s3
