/*
 * Turns each storage operation into one HTTP exchange and the answer back into a plain result. An
 * operation checks its arguments, has exchange() resolve the address and lay down the common
 * headers, adds its own query, headers and body, and hands all of it to the one Sender the client
 * holds. What comes back is read from the reply's headers for object data and from its XML for
 * listings and multipart bookkeeping. Failures leave as exceptions, so a returned result means the
 * service answered the request. The base class's bodies for the optional operations stand here too
 * and throw.
 */
#include "qz_uploader/s3/curl_client.hpp"

#include "base/utf8.hpp"
#include "base/xml.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <limits>
#include <sstream>

namespace qz::s3 {
namespace {

constexpr std::string_view S3_XMLNS = "http://s3.amazonaws.com/doc/2006-03-01/";

// Names S3 has ever accepted (the legacy rules allowed upper case and underscores); anything
// else could change what the address means, so it is refused before it gets near a URL.
bool valid_bucket(std::string_view bucket) {
    // The bucket name ends up in a host name or a path, so characters such as '/', '?', '@' or '%'
    // must not pass: "a/b" would be read as bucket "a" with a key.
    if (bucket.empty() || bucket.size() > 255) return false;
    for (char c : bucket)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_'))
            return false;
    return true;
}

// An empty key makes resolve_address point at the bucket itself, so an object operation without
// this check would go out as a bucket operation. Bucket-wide calls pass "" on purpose and skip it.
void require_key(std::string_view key) {
    if (key.empty()) throw base::ValueError("the object key is empty");
}

// The object's CRC32, which S3 checks on receipt and keeps with the object or part.
void add_checksum(Exchange& ex, const Body& body) {
    // Taking the checksum reads a file body through once, unless the caller supplied it through
    // with_crc32. This can therefore take a while, and can throw, before anything is sent.
    ex.headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
    ex.headers.emplace_back("x-amz-checksum-crc32", crc32_base64(body.crc32()));
}

// Result documents are read from their root element whatever its name, as S3-compatible
// servers do not all name it alike (ListPartsResult or ListPartsResponse).
pugi::xml_document parse_xml(const std::string& body, std::string_view operation) {
    // The parser copies the buffer, so the document stays valid after the reply is gone. An empty
    // answer fails to parse as well and is reported the same way.
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size()))
        throw base::Error(fmt::format("S3 {}: the answer is not an XML document", operation));
    return doc;
}

// A missing child yields a null node whose text is "", so an absent element and an empty one look
// alike. Callers that need the value must test for empty.
std::string text_of(const pugi::xml_node& node, const char* name) {
    return node.child(name).text().as_string();
}

// Gives 0 when the element is missing or holds no number.
std::uint64_t number_of(const pugi::xml_node& node, const char* name) {
    return node.child(name).text().as_ullong();
}

// Case and surrounding blanks do not matter: " True " counts as true. A missing element is false,
// which for IsTruncated means the last page.
bool flag_of(const pugi::xml_node& node, const char* name) {
    return base::ascii_lower(base::trim(node.child(name).text().as_string())) == "true";
}

// 0 can mean an empty object or an answer without the header. For a ranged read this is the length
// of the range, not of the object.
std::uint64_t content_length(const Reply& reply) {
    const auto value = reply.header("Content-Length");
    return value ? std::strtoull(value->c_str(), nullptr, 10) : 0;
}

// Returns -1 for anything but a hex digit, which url_decode uses to tell a real escape from a lone
// '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoding of encoding-type=url listings ("+" is a space there, as in a form).
std::string url_decode(std::string_view text) {
    // Decodes in a single pass and never looks at its own output again, so "a+b%2Bc" becomes "a
    // b+c": the decoded plus stays a plus.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the character '/'. The result may be any byte,
            // including one part of a UTF-8 sequence.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Steps over the two digits; the loop's own increment steps over the '%'.
            i += 2;
        } else {
            // Also takes a '%' without two hex digits after it, so "100%" and "%zz" come through
            // unchanged.
            out += c;
        }
    }
    return out;
}

}  // namespace

// Tells whether the bucket can be one DNS label in front of the S3 host. Dots are refused although
// S3 allows them, because a wildcard certificate covers a single label and "my.bucket.s3..." would
// fail TLS verification. Such buckets are addressed by path instead.
bool is_virtual_hostable(std::string_view bucket) {
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    for (char c : bucket)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    // front() and back() are defined here because the length check has already refused an empty
    // name.
    return bucket.front() != '-' && bucket.back() != '-';
}

Address resolve_address(std::string_view region, std::string_view endpoint, std::string_view bucket,
                        std::string_view key) {
    if (!valid_bucket(bucket)) throw base::ValueError(fmt::format("invalid bucket name: '{}'", bucket));
    const std::string object_path = key.empty() ? std::string() : encode_key_path(key);
    if (!endpoint.empty()) {
        const Origin origin = parse_origin(endpoint);
        return {origin.origin, origin.host_header, "/" + uri_encode(bucket) + object_path};
    }
    // The region becomes part of the host name below, so a malformed one could lead the request to
    // another host. With a custom endpoint it plays no part in the address and is not checked
    // here.
    if (!is_valid_region(region)) throw base::ValueError(fmt::format("invalid region: '{}'", region));
    // The AWS regions in China live under a domain of their own.
    const std::string domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    if (is_virtual_hostable(bucket)) {
        const std::string host = fmt::format("{}.s3.{}.{}", bucket, region, domain);
        // The host already names the bucket, so the path holds only the key. A bucket-wide call
        // still needs a path, hence "/".
        return {"https://" + host, host, key.empty() ? "/" : object_path};
    }
    const std::string host = fmt::format("s3.{}.{}", region, domain);
    // The bucket needs no encoding here: valid_bucket lets through only letters, digits, '-', '.'
    // and '_', which stand for themselves in a URL.
    return {"https://" + host, host, "/" + std::string(bucket) + object_path};
}

// An unset variable and a blank one both give "", the value resolve_address takes to mean AWS.
std::string s3_endpoint_from_environment() {
    const char* value = std::getenv("QZ_S3_ENDPOINT");
    return value ? base::trim(value) : std::string();
}

std::string storage_address(std::string_view endpoint) {
    const std::string text = base::trim(endpoint);
    const auto sep = text.find("://");
    if (text.empty() || sep == std::string::npos) return text;
    const std::string scheme = base::ascii_lower(std::string_view(text).substr(0, sep));
    // This view and those cut from it point into `text`, which must therefore live until the
    // result is formatted.
    std::string_view rest = std::string_view(text).substr(sep + 3);
    // Without a '?' or '#' the search gives npos and substr keeps everything. The same holds for
    // the slash below.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    // Host names ignore case and are lowered; the path is kept as written, since its case can
    // matter.
    const std::string authority = base::ascii_lower(rest.substr(0, slash));
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string host = authority;
    std::string port;
    // The colons inside an IPv6 address are not port separators. In "[::1]" the last colon comes
    // before the bracket, so there is no port; in "[::1]:9000" it comes after, which gives host
    // "[::1]" and port "9000".
    const auto bracket = authority.find(']');
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return fmt::format("{}://{}:{}{}", scheme, host, port, path);
}

CurlClient::CurlClient(ClientConfig config) : config_(std::move(config)) {
    if (!config_.endpoint.empty()) parse_origin(config_.endpoint);  // refuse a bad address now
    // The settings are copied, not moved, because exchange() goes on reading the region and
    // endpoint from config_. All operations share this one sender, and with it the connection pool
    // limit and the retry settings.
    sender_ = std::make_unique<Sender>(SenderConfig{
        .region = config_.region,
        .service = "s3",
        .credentials = config_.credentials,
        .max_pool_connections = config_.max_pool_connections,
        .retry = config_.retry,
        .connect_timeout = config_.connect_timeout,
        .stall_timeout = config_.stall_timeout,
        .low_speed_floor = config_.low_speed_floor,
        .deadline_base = config_.deadline_base,
        .clock = config_.clock,
        .sleeper = config_.sleeper,
        .log = config_.log,
    });
}

CurlClient::~CurlClient() = default;

// The start of every request, and the place where a bad bucket name or region is refused before
// anything is sent. Callers must append to the headers it sets, not assign them, or they lose the
// content type and the payload marker; the query is still empty and theirs to assign. The marker
// tells S3 that the signature does not cover the body, so object data relies on its CRC32.
Exchange CurlClient::exchange(std::string operation, std::string method, std::string_view bucket, std::string_view key,
                              std::string content_type) const {
    const Address address = resolve_address(config_.region, config_.endpoint, bucket, key);
    Exchange ex;
    ex.operation = std::move(operation);
    ex.method = std::move(method);
    ex.origin = address.origin;
    ex.host = address.host;
    ex.path = address.path;
    // Every request names its content type: libcurl would otherwise label a POST as a form,
    // and S3 stores the type given at CreateMultipartUpload with the object.
    ex.headers = {{"Content-Type", std::move(content_type)}, {"x-amz-content-sha256", std::string(UNSIGNED_PAYLOAD)}};
    return ex;
}

PutObjectResult CurlClient::put_object(const PutObjectRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("PutObject", "PUT", request.bucket, request.key, request.content_type);
    add_checksum(ex, request.body);
    // The exchange only points at the body, which must stay alive until send returns, retries
    // included.
    ex.body = &request.body;
    ex.on_sent = request.on_sent;
    ex.sent_step = request.sent_step;
    const Reply reply = sender_->send(ex);
    return {reply.header("ETag").value_or(""), reply.header("x-amz-checksum-crc32").value_or("")};
}

CreateMultipartUploadResult CurlClient::create_multipart_upload(const CreateMultipartUploadRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("CreateMultipartUpload", "POST", request.bucket, request.key, request.content_type);
    ex.query = {{"uploads", ""}};
    // Fixes the checksum algorithm for the whole upload; upload_part has to send the same kind
    // with each part.
    ex.headers.emplace_back("x-amz-checksum-algorithm", "CRC32");
    const Reply reply = sender_->send(ex);
    const auto doc = parse_xml(reply.body, ex.operation);
    CreateMultipartUploadResult result{text_of(doc.document_element(), "UploadId")};
    // Without an id no part could be sent, nor the upload completed or aborted, so this counts as
    // a failure even though the service accepted the call.
    if (result.upload_id.empty()) throw base::Error("S3 CreateMultipartUpload: the answer has no upload id");
    return result;
}

UploadPartResult CurlClient::upload_part(const UploadPartRequest& request) {
    require_key(request.key);
    // S3's own range for part numbers. Checking it first avoids reading a whole part for its
    // checksum only to have the request refused.
    if (request.part_number < 1 || request.part_number > 10000)
        throw base::ValueError(fmt::format("invalid part number: {}", request.part_number));
    Exchange ex = exchange("UploadPart", "PUT", request.bucket, request.key);
    ex.query = {{"partNumber", std::to_string(request.part_number)}, {"uploadId", request.upload_id}};
    add_checksum(ex, request.body);
    ex.body = &request.body;
    ex.on_sent = request.on_sent;
    ex.sent_step = request.sent_step;
    const Reply reply = sender_->send(ex);
    // Completing the upload names every part by its ETag: a part accepted without one could
    // never be completed, so it counts as not sent.
    const std::string etag = base::trim(reply.header("ETag").value_or(""));
    // An ETag normally arrives in quotes, so an empty one can also show up as a pair of quotes
    // with nothing between them.
    if (etag.empty() || etag == "\"\"")
        throw base::Error(fmt::format("S3 UploadPart: the answer for part {} has no ETag", request.part_number));
    // The ETag goes back as received, quotes included; the trimmed copy served only for the test.
    return {reply.header("ETag").value_or(""), reply.header("x-amz-checksum-crc32").value_or("")};
}

ListPartsResult CurlClient::list_parts(const ListPartsRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("ListParts", "GET", request.bucket, request.key);
    // The marker is exclusive: 0 starts at part 1, and 1000 continues at part 1001.
    ex.query = {{"uploadId", request.upload_id},
                {"part-number-marker", std::to_string(request.part_number_marker)},
                {"max-parts", std::to_string(request.max_parts)}};
    const Reply reply = sender_->send(ex);
    const auto doc = parse_xml(reply.body, ex.operation);
    const auto root = doc.document_element();
    ListPartsResult result;
    result.is_truncated = flag_of(root, "IsTruncated");
    // Meaningful only while is_truncated; it is 0 when the answer leaves it out.
    result.next_part_number_marker = static_cast<int>(number_of(root, "NextPartNumberMarker"));
    for (const auto& part : root.children("Part")) {
        result.parts.push_back({static_cast<int>(number_of(part, "PartNumber")), text_of(part, "ETag"),
                                number_of(part, "Size"), text_of(part, "ChecksumCRC32"),
                                text_of(part, "LastModified")});
    }
    return result;
}

CompleteMultipartUploadResult CurlClient::complete_multipart_upload(const CompleteMultipartUploadRequest& request) {
    require_key(request.key);
    pugi::xml_document doc;
    auto root = doc.append_child("CompleteMultipartUpload");
    // pugixml wants a null-terminated string and copies it, so the temporary may end with this
    // statement.
    root.append_attribute("xmlns") = std::string(S3_XMLNS).c_str();
    // Parts are written in the caller's order and not sorted here. S3 refuses a list that is not
    // in ascending part number.
    for (const auto& part : request.parts) {
        auto node = root.append_child("Part");
        // An empty element would claim a checksum of "", so a part without a known one leaves the
        // element out.
        if (!part.checksum_crc32.empty()) node.append_child("ChecksumCRC32").text() = part.checksum_crc32.c_str();
        node.append_child("ETag").text() = part.etag.c_str();
        node.append_child("PartNumber").text() = part.part_number;
    }
    std::ostringstream xml;
    doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
    const Body body = Body::from_string(xml.str());

    // No x-amz-checksum-crc32 here: on this call that header would claim the whole object's
    // checksum, not the XML's.
    Exchange ex = exchange("CompleteMultipartUpload", "POST", request.bucket, request.key, "application/xml");
    ex.query = {{"uploadId", request.upload_id}};
    ex.body = &body;
    // S3 may send status 200 before it has finished joining the parts and then report a failure in
    // the body, so the status alone does not prove success.
    ex.error_in_200 = true;
    const Reply reply = sender_->send(ex);
    const auto answer = parse_xml(reply.body, ex.operation);
    const auto result = answer.document_element();
    return {text_of(result, "ETag"), text_of(result, "Location"), text_of(result, "ChecksumCRC32")};
}

// This and the other throwing defaults below let a simple store leave out the optional operations.
// They throw because an empty result would look to the caller like work done. CurlClient overrides
// each of them.
void Client::abort_multipart_upload(const AbortMultipartUploadRequest&) {
    throw base::Error("S3 AbortMultipartUpload: this store cannot abort uploads");
}

void CurlClient::abort_multipart_upload(const AbortMultipartUploadRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("AbortMultipartUpload", "DELETE", request.bucket, request.key);
    ex.query = {{"uploadId", request.upload_id}};
    // The answer holds nothing to read; a failure arrives as an exception from send.
    sender_->send(ex);
}

ListObjectsV2Result CurlClient::list_objects_v2(const ListObjectsV2Request& request) {
    Exchange ex = exchange("ListObjectsV2", "GET", request.bucket, "");
    ex.query = {{"list-type", "2"}, {"max-keys", std::to_string(request.max_keys)}, {"encoding-type", "url"}};
    if (!request.prefix.empty()) ex.query.emplace_back("prefix", request.prefix);
    if (!request.continuation_token.empty()) ex.query.emplace_back("continuation-token", request.continuation_token);
    if (!request.start_after.empty()) ex.query.emplace_back("start-after", request.start_after);
    if (!request.delimiter.empty()) ex.query.emplace_back("delimiter", request.delimiter);
    const Reply reply = sender_->send(ex);
    // A listing is read whole or not at all: a key passed over would drop a file (a card's
    // manifest) from everything built on the listing without a word.
    const auto unreadable = [&](std::string_view why) {
        return base::Error(fmt::format("S3 ListObjectsV2: the listing of s3://{}/{} cannot be read: {}", request.bucket,
                                       request.prefix, why));
    };
    pugi::xml_document doc;
    // By default pugixml skips a DOCTYPE silently. The extra flag keeps it as a node so that the
    // loop below can see and refuse it.
    if (!doc.load_buffer(reply.body.data(), reply.body.size(), pugi::parse_default | pugi::parse_doctype))
        throw unreadable("the answer is not an XML document");
    for (const auto& node : doc.children())
        if (node.type() == pugi::node_doctype) throw unreadable("the answer declares a DOCTYPE");
    const auto root = doc.document_element();
    try {
        // Done before the answer is used, so that an absurdly nested document is refused as
        // unreadable like the other bad answers.
        base::check_xml_depth(root, "the answer");
    } catch (const base::XmlDepthError&) {
        throw unreadable(fmt::format("nested deeper than {} elements", base::MAX_XML_DEPTH));
    }
    // A page of another kind (a proxy's HTML, an error page answered 200) lists nothing: taken
    // for a listing it would make the day look empty.
    std::string_view root_name = root.name();
    // Drops a namespace prefix: in "s3:ListBucketResult" the colon is at 2, so the name starts at
    // 3. Without a colon it starts at 0.
    root_name = root_name.substr(root_name.find(':') == std::string_view::npos ? 0 : root_name.find(':') + 1);
    if (root_name != "ListBucketResult")
        throw unreadable(fmt::format("the answer is no listing but a document <{}>",
                                     base::sanitize_utf8(base::cut_code_points(root.name(), 40))));
    // Keys come back URL-encoded, since XML 1.0 cannot carry every byte a key may hold.
    const bool encoded = base::trim(text_of(root, "EncodingType")) == "url";
    const auto name = [&](std::string value) { return encoded ? url_decode(value) : value; };
    ListObjectsV2Result result;
    result.is_truncated = flag_of(root, "IsTruncated");
    // The token is opaque and goes back as received, so it is not decoded like the keys.
    result.next_continuation_token = text_of(root, "NextContinuationToken");
    result.key_count = static_cast<int>(number_of(root, "KeyCount"));
    for (const auto& item : root.children("Contents")) {
        const auto key = item.child("Key");
        // Throws away the entries collected so far as well; the entry number in the message counts
        // from 1.
        if (!key || std::string_view(key.text().as_string()).empty())
            throw unreadable(fmt::format("an entry without a key (entry {})", result.contents.size() + 1));
        result.contents.push_back({name(key.text().as_string()), number_of(item, "Size"), text_of(item, "ETag"),
                                   text_of(item, "LastModified")});
    }
    for (const auto& item : root.children("CommonPrefixes"))
        result.common_prefixes.push_back(name(text_of(item, "Prefix")));
    return result;
}

GetObjectResult CurlClient::get_object(const GetObjectRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("GetObject", "GET", request.bucket, request.key);
    if (request.range) {
        // Both ends are inclusive, so equal ends are valid and ask for one byte.
        if (request.range->last < request.range->first)
            throw base::ValueError(fmt::format("invalid byte range: {}-{}", request.range->first, request.range->last));
        ex.headers.emplace_back("Range", fmt::format("bytes={}-{}", request.range->first, request.range->last));
    }
    if (!request.if_match.empty()) ex.headers.emplace_back("If-Match", request.if_match);
    // S3 returns the stored checksum only when asked for it this way.
    ex.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
    ex.sink = request.sink;
    ex.on_received = request.on_received;
    ex.on_retry = request.on_retry;
    // Both ends count: range 0-9 is 9 - 0 + 1 = 10 bytes.
    if (request.range) ex.answer_bytes = request.range->last - request.range->first + 1;
    // The request's 0 means no limit, which the exchange expresses as the largest possible size.
    ex.max_answer = request.max_bytes ? request.max_bytes : std::numeric_limits<std::size_t>::max();
    Reply reply = sender_->send(ex);
    GetObjectResult result;
    result.content_length = content_length(reply);
    result.content_range = reply.header("Content-Range").value_or("");
    result.etag = reply.header("ETag").value_or("");
    result.content_type = reply.header("Content-Type").value_or("");
    result.checksum_crc32 = reply.header("x-amz-checksum-crc32").value_or("");
    // The reply is not const so that the body, which can be large, is moved out and not copied.
    result.body = std::move(reply.body);
    return result;
}

HeadObjectResult CurlClient::head_object(const HeadObjectRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("HeadObject", "HEAD", request.bucket, request.key);
    // A HEAD answer gives the object's Content-Length but sends no body, so the exchange has to
    // know not to expect those bytes.
    ex.head = true;
    ex.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
    const Reply reply = sender_->send(ex);
    return {content_length(reply), reply.header("ETag").value_or(""), reply.header("Content-Type").value_or(""),
            reply.header("Last-Modified").value_or(""), reply.header("x-amz-checksum-crc32").value_or("")};
}

DeleteObjectsResult Client::delete_objects(const DeleteObjectsRequest&) {
    throw base::Error("S3 DeleteObjects: this store cannot delete objects");
}

DeleteObjectResult Client::delete_object(const DeleteObjectRequest&) {
    throw base::Error("S3 DeleteObject: this store cannot delete objects");
}

ListMultipartUploadsResult Client::list_multipart_uploads(const ListMultipartUploadsRequest&) {
    throw base::Error("S3 ListMultipartUploads: this store cannot list uploads");
}

GetBucketVersioningResult Client::get_bucket_versioning(const GetBucketVersioningRequest&) {
    throw base::Error("S3 GetBucketVersioning: this store cannot tell its versioning");
}

DeleteObjectsResult CurlClient::delete_objects(const DeleteObjectsRequest& request) {
    // Checked before anything is built or sent. Callers with more keys must split them into
    // batches.
    if (request.objects.empty() || request.objects.size() > 1000)
        throw base::ValueError(fmt::format("S3 DeleteObjects takes 1 to 1000 keys, not {}", request.objects.size()));
    pugi::xml_document doc;
    auto root = doc.append_child("Delete");
    root.append_attribute("xmlns") = std::string(S3_XMLNS).c_str();
    if (request.quiet) root.append_child("Quiet").text() = "true";
    for (const auto& object : request.objects) {
        // One empty key refuses the whole request, so no other key of the batch is deleted either.
        require_key(object.key);
        auto node = root.append_child("Object");
        node.append_child("Key").text() = object.key.c_str();
        if (!object.etag.empty()) node.append_child("ETag").text() = object.etag.c_str();
    }
    std::ostringstream xml;
    doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
    const Body body = Body::from_string(xml.str());

    Exchange ex = exchange("DeleteObjects", "POST", request.bucket, "", "application/xml");
    ex.query = {{"delete", ""}};
    // Here the checksum covers the XML list of keys, not an object. S3 requires an integrity
    // header on this call.
    add_checksum(ex, body);
    ex.body = &body;
    ex.error_in_200 = true;
    const Reply reply = sender_->send(ex);
    const auto answer = parse_xml(reply.body, ex.operation);
    const auto result = answer.document_element();
    DeleteObjectsResult out;
    for (const auto& item : result.children("Deleted")) {
        out.deleted.push_back(text_of(item, "Key"));
        // A key with a delete marker stays in `deleted` too, so delete_markers is a subset of it.
        if (flag_of(item, "DeleteMarker")) out.delete_markers.push_back(out.deleted.back());
    }
    // Keys that failed do not throw: the call as a whole succeeded, and callers must look through
    // `errors` to learn what is still there.
    for (const auto& item : result.children("Error"))
        out.errors.push_back({text_of(item, "Key"), text_of(item, "Code"), text_of(item, "Message")});
    return out;
}

DeleteObjectResult CurlClient::delete_object(const DeleteObjectRequest& request) {
    require_key(request.key);
    Exchange ex = exchange("DeleteObject", "DELETE", request.bucket, request.key);
    if (!request.if_match.empty()) ex.headers.emplace_back("If-Match", request.if_match);
    const Reply reply = sender_->send(ex);
    // The header is absent when no marker was laid, which reads as false.
    return {base::ascii_lower(base::trim(reply.header("x-amz-delete-marker").value_or(""))) == "true",
            reply.header("x-amz-version-id").value_or("")};
}

ListMultipartUploadsResult CurlClient::list_multipart_uploads(const ListMultipartUploadsRequest& request) {
    Exchange ex = exchange("ListMultipartUploads", "GET", request.bucket, "");
    ex.query = {{"uploads", ""}, {"max-uploads", std::to_string(request.max_uploads)}, {"encoding-type", "url"}};
    if (!request.prefix.empty()) ex.query.emplace_back("prefix", request.prefix);
    if (!request.key_marker.empty()) ex.query.emplace_back("key-marker", request.key_marker);
    if (!request.upload_id_marker.empty()) ex.query.emplace_back("upload-id-marker", request.upload_id_marker);
    const Reply reply = sender_->send(ex);
    const auto doc = parse_xml(reply.body, ex.operation);
    const auto root = doc.document_element();
    // As in list_objects_v2, names are decoded only when the answer says they are encoded.
    const bool encoded = base::trim(text_of(root, "EncodingType")) == "url";
    const auto name = [&](std::string value) { return encoded ? url_decode(value) : value; };
    ListMultipartUploadsResult result;
    result.is_truncated = flag_of(root, "IsTruncated");
    // Decoded like the keys, so the caller holds the plain key to pass back as key_marker. The
    // upload id marker is opaque and left as it is.
    result.next_key_marker = name(text_of(root, "NextKeyMarker"));
    result.next_upload_id_marker = text_of(root, "NextUploadIdMarker");
    for (const auto& item : root.children("Upload"))
        result.uploads.push_back({name(text_of(item, "Key")), text_of(item, "UploadId"), text_of(item, "Initiated")});
    return result;
}

GetBucketVersioningResult CurlClient::get_bucket_versioning(const GetBucketVersioningRequest& request) {
    Exchange ex = exchange("GetBucketVersioning", "GET", request.bucket, "");
    ex.query = {{"versioning", ""}};
    const Reply reply = sender_->send(ex);
    const auto doc = parse_xml(reply.body, ex.operation);
    // A bucket whose versioning was never turned on answers without a Status element, which gives
    // "".
    return {base::trim(text_of(doc.document_element(), "Status"))};
}

}  // namespace qz::s3
