/*
 * Checks how a region, endpoint, bucket and key turn into the origin, host and path of a request,
 * and how a body carries and enforces its CRC-32, all without sending a request. The addressing
 * tests are mostly tables: a row names its case, the loop feeds it to the resolver, and the row's
 * name is traced on failure. Accepted addresses are compared part by part, refused ones by their
 * exact message. The body tests go from the bare checksum functions to readers that verify it
 * while they stream.
 */
#include "qz_uploader/s3/curl_client.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

namespace qz::s3 {
namespace {

TEST(S3Addressing, VirtualHostedAtAwsPathStyleAtAnEndpoint) {
    struct Row {
        std::string name;
        std::string region, endpoint, bucket, key;
        std::string origin, host, path;
    };
    // An empty endpoint selects the AWS host for the region, and a given endpoint selects path
    // style. An empty key gives "/" when the bucket is in the host, but "/qz-ingest" with no
    // trailing slash in path style. Keys are percent-encoded with their slashes kept, so "a b/c+d"
    // becomes "a%20b/c%2Bd", and "../x" must come through without being collapsed, or it would
    // name something outside the bucket.
    const std::vector<Row> rows = {
        {"virtual-hosted object", "eu-west-1", "", "qz-ingest", "projects/p1/ocf/DAY01/A001/clip 1.mov",
         "https://qz-ingest.s3.eu-west-1.amazonaws.com", "qz-ingest.s3.eu-west-1.amazonaws.com",
         "/projects/p1/ocf/DAY01/A001/clip%201.mov"},
        {"virtual-hosted bucket", "us-east-1", "", "qz-ingest", "", "https://qz-ingest.s3.us-east-1.amazonaws.com",
         "qz-ingest.s3.us-east-1.amazonaws.com", "/"},
        {"dotted bucket goes path-style at AWS", "eu-west-1", "", "qz.ingest.prod", "a/b",
         "https://s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com", "/qz.ingest.prod/a/b"},
        {"legacy upper-case bucket path-style", "us-east-1", "", "QZ_Legacy", "k", "https://s3.us-east-1.amazonaws.com",
         "s3.us-east-1.amazonaws.com", "/QZ_Legacy/k"},
        {"china partition", "cn-north-1", "", "qz-ingest", "k", "https://qz-ingest.s3.cn-north-1.amazonaws.com.cn",
         "qz-ingest.s3.cn-north-1.amazonaws.com.cn", "/k"},
        {"endpoint path-style object", "us-east-1", "http://127.0.0.1:5000", "qz-ingest", "a b/c+d",
         "http://127.0.0.1:5000", "127.0.0.1:5000", "/qz-ingest/a%20b/c%2Bd"},
        {"endpoint path-style bucket", "us-east-1", "http://127.0.0.1:5000/", "qz-ingest", "", "http://127.0.0.1:5000",
         "127.0.0.1:5000", "/qz-ingest"},
        {"https endpoint off this machine", "us-east-1", "https://S3.Example.com:9000", "b-1", "../x",
         "https://s3.example.com:9000", "s3.example.com:9000", "/b-1/../x"},
        {"localhost endpoint", "us-east-1", "http://localhost:9000", "qz-ingest", "k", "http://localhost:9000",
         "localhost:9000", "/qz-ingest/k"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Address a = resolve_address(row.region, row.endpoint, row.bucket, row.key);
        EXPECT_EQ(a.origin, row.origin);
        EXPECT_EQ(a.host, row.host);
        EXPECT_EQ(a.path, row.path);
    }
}

TEST(S3Addressing, Refusals) {
    struct Row {
        std::string name;
        std::string region, endpoint, bucket;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"plain http off this machine", "us-east-1", "http://s3.example.com", "b",
         "the storage address must be https unless it is on this machine: http://s3.example.com"},
        {"another scheme", "us-east-1", "ftp://127.0.0.1", "b", "the storage address must be https: ftp://127.0.0.1"},
        {"user in the address", "us-east-1", "https://user:pw@s3.example.com", "b",
         "invalid storage address: https://***@s3.example.com"},
        {"bucket with a slash", "us-east-1", "", "b/../other", "invalid bucket name: 'b/../other'"},
        {"bucket with a question mark", "us-east-1", "http://127.0.0.1:1", "b?acl", "invalid bucket name: 'b?acl'"},
        {"empty bucket", "us-east-1", "", "", "invalid bucket name: ''"},
        {"region that is a host", "evil.com/x", "", "qz-ingest", "invalid region: 'evil.com/x'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            resolve_address(row.region, row.endpoint, row.bucket, "k");
            // Records the failure and goes on, so one wrongly accepted row does not hide the
            // results of the rows after it.
            ADD_FAILURE() << "accepted";
        } catch (const base::Error& e) {
            EXPECT_EQ(std::string(e.what()), row.want);
        }
    }
}

TEST(S3Addressing, OneStorageAddressForEverySpelling) {
    // The result works as an identity for comparing endpoints, not as a check on them: http off
    // this machine is normalised here although resolve_address refuses it. Outer spaces, trailing
    // slashes, query and fragment go, scheme and host are lower-cased, and a missing port is
    // written out as 443 or 80. The path keeps its case, so "/Store" stays as it is.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
        {" HTTP://LocalHost:5000// ", "http://localhost:5000"},
        {"https://s3.example.com", "https://s3.example.com:443"},
        {"https://S3.Example.com:443/store/", "https://s3.example.com:443/store"},
        {"http://s3.example.com/Store?x=1#f", "http://s3.example.com:80/Store"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"", ""},
    };
    for (const auto& [endpoint, want] : rows) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(storage_address(endpoint), want);
    }
}

TEST(S3Addressing, VirtualHostableNames) {
    EXPECT_TRUE(is_virtual_hostable("qz-ingest-01"));
    // A dot would add a label to the host name, which the AWS wildcard certificate does not cover;
    // such buckets go path-style.
    EXPECT_FALSE(is_virtual_hostable("qz.ingest"));
    EXPECT_FALSE(is_virtual_hostable("QZ"));
    EXPECT_FALSE(is_virtual_hostable("-qz"));
    EXPECT_FALSE(is_virtual_hostable("ab"));
    // One character over the 63 that a DNS label may hold.
    EXPECT_FALSE(is_virtual_hostable(std::string(64, 'a')));
}

TEST(S3Body, Crc32AndItsBase64Form) {
    EXPECT_EQ(crc32_update(0, "123456789"), 0xCBF43926u);
    // The four bytes are encoded most significant first, CB F4 39 26, which is the form S3 expects
    // in its checksum header.
    EXPECT_EQ(crc32_base64(0xCBF43926u), "y/Q5Jg==");
    EXPECT_EQ(crc32_base64(0), "AAAAAA==");
    // The running value can be fed back in, so a body read in pieces gets the same checksum as one
    // read whole.
    EXPECT_EQ(crc32_update(crc32_update(0, "12345"), "6789"), 0xCBF43926u);
    EXPECT_EQ(Body::from_string("123456789").crc32(), 0xCBF43926u);
    // A checksum that is set replaces the computed one: crc32() reports 7 although the bytes would
    // give another value.
    EXPECT_EQ(Body::from_view("123456789").with_crc32(7).crc32(), 7u);
    EXPECT_EQ(Body().size(), 0u);
}

// A file body given a checksum streams only bytes that have it: a file changed since gives all
// but its last bytes, then fails, so storage never holds a complete body.
TEST(S3Body, AFileBodyRefusesBytesOtherThanItsChecksumSays) {
    test::TempDir dir;
    const auto path = test::write_file(dir / "clip.mov", "123456789");
    const auto read_all = [](const Body& body) {
        auto reader = body.open();
        std::string out;
        // Smaller than the file on purpose: nine bytes arrive as several reads, so the checksum
        // has to be carried from one read to the next.
        char buffer[4];
        while (const std::size_t n = reader->read(buffer, sizeof buffer)) out.append(buffer, n);
        return out;
    };
    EXPECT_EQ(read_all(Body::from_file(path).with_crc32(0xCBF43926u)), "123456789");
    // The file is unchanged here; a checksum one off from the real one stands for content that no
    // longer matches.
    EXPECT_THROW(read_all(Body::from_file(path).with_crc32(0xCBF43927u)), BodyChanged);
    // Offset 2 and length 3 select "345", and the checksum covers that slice rather than the whole
    // file.
    EXPECT_EQ(read_all(Body::from_file(path, 2, 3).with_crc32(crc32_update(0, "345"))), "345");

    // Read again from the start (a retry), the bytes are checked again.
    auto reader = Body::from_file(path).with_crc32(0xCBF43927u).open();
    char buffer[16];
    // A mismatch can be known only once the last byte is read, so the first four of nine bytes are
    // handed out normally.
    EXPECT_EQ(reader->read(buffer, 4), 4u);
    reader->seek(0);
    EXPECT_EQ(reader->read(buffer, 4), 4u);
    // Five bytes are left, so this read reaches the end and must throw instead of returning them.
    EXPECT_THROW(reader->read(buffer, 16), BodyChanged);
}

}  // namespace
}  // namespace qz::s3
