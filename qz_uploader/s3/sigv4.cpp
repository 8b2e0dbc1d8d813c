/*
 * Signs HTTP requests with AWS Signature Version 4, either through an Authorization header or
 * through the query of a presigned address. Both signers take the same path: canonical headers and
 * query, a canonical request, its hash inside a string to sign, then a chain of HMACs that ends in
 * the hex signature. They change the request they are given, so the caller has to send it
 * afterwards with the headers, path and query it then holds. The functions share no state; the
 * keys and the instant come in as arguments.
 */
#include "qz_uploader/s3/sigv4.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

namespace qz::s3 {
namespace {

using Digest = std::array<unsigned char, 32>;

// Returns the raw 32 bytes and not hex, because each step of the key derivation uses the previous
// digest's bytes as its key. OpenSSL's HMAC takes the key length as an int, hence the cast.
Digest hmac(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

// The view borrows the digest's memory, so the digest must outlive it; the signers hold each step
// in a named local that does.
std::string_view as_view(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// High half of each byte first, with leading zeros kept: 0x0a gives "0a", and a 32-byte digest
// gives 64 characters.
std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

// Trimall of the signing rules: outer white space removed, inner runs of spaces made one.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool space = false;
    for (char c : base::trim(value)) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A gap is written only once a further character follows it, so a run of any length costs
        // one space: "a", two spaces, a tab and "b" come out as "a b".
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

void erase_header(HeaderList& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return base::ascii_lower(h.first) == base::ascii_lower(name); });
}

}  // namespace

std::string encode_key_path(std::string_view key) {
    // Encoding the key with "/" kept is the same as encoding each segment on its own; nothing
    // is normalised, because S3 keys are names, not paths.
    return "/" + uri_encode(key, true);
}

std::string canonical_query(const QueryParams& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name), uri_encode(value));
    // The sort has to come after the encoding, since the two orders differ: "{" sorts after "a" as
    // it stands, but its encoded form "%7B" sorts before it.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string url_query(const QueryParams& query) {
    std::string out;
    // The given order can stay, because the signature covers the sorted form from canonical_query
    // and not this text.
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += uri_encode(name);
        // A name without value ("?uploads") is sent bare; the canonical form still has "=".
        if (!value.empty()) {
            out += '=';
            out += uri_encode(value);
        }
    }
    return out;
}

std::string amz_date(base::SysTime when) {
    // Floor rounds towards the past, so the fraction of a second is dropped and the time of day
    // taken from the day's start is never negative: 00:00:00.9 prints as T000000Z.
    const auto secs = std::chrono::floor<std::chrono::seconds>(when);
    const auto days = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{secs - days};
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string sha256_hex(std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return hex(out.data(), out.size());
}

Signature sign_v4(SignableRequest& request, const AwsCredentials& credentials, std::string_view region,
                  std::string_view service, base::SysTime when) {
    Signature sig;
    sig.amz_date = amz_date(when);
    // The day is cut from the timestamp itself, "20130524" from "20130524T000000Z", so header,
    // scope and derived key agree even when signing happens around midnight.
    const std::string date = sig.amz_date.substr(0, 8);

    // Every header in the list gets signed, so leftovers of an earlier attempt have to go before
    // the new ones are added; an old Authorization would otherwise become part of what is signed.
    erase_header(request.headers, "authorization");
    erase_header(request.headers, "x-amz-date");
    erase_header(request.headers, "x-amz-security-token");
    request.headers.emplace_back("X-Amz-Date", sig.amz_date);
    if (!credentials.session_token.empty())
        request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);

    // Lower-case names in byte order; repeated names join their values with ",".
    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : request.headers) {
        // The map supplies both the byte order and the merging: "X-A: 1" followed by "x-a: 2"
        // becomes the single line "x-a:1,2", with the values in list order.
        auto [it, inserted] = canonical.try_emplace(base::ascii_lower(name), canonical_value(value));
        if (!inserted) it->second += "," + canonical_value(value);
    }
    std::string header_block;
    for (const auto& [name, value] : canonical) {
        // Each header line ends in its own newline and the format below adds another, which gives
        // the empty line the canonical request needs between the headers and the list of names.
        header_block += name + ":" + value + "\n";
        if (!sig.signed_headers.empty()) sig.signed_headers += ';';
        sig.signed_headers += name;
    }

    sig.canonical_request =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path, canonical_query(request.query),
                    header_block, sig.signed_headers, request.payload_hash);
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
    sig.string_to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", sig.amz_date, scope, sha256_hex(sig.canonical_request));

    // Each HMAC keys the next, so the signing key is bound to one day, region and service. These
    // must be the same values, in the same order, as in the scope, or the server derives another
    // key.
    const Digest k_date = hmac("AWS4" + credentials.secret_access_key, date);
    const Digest k_region = hmac(as_view(k_date), region);
    const Digest k_service = hmac(as_view(k_region), service);
    const Digest k_signing = hmac(as_view(k_service), "aws4_request");
    const Digest mac = hmac(as_view(k_signing), sig.string_to_sign);
    sig.signature = hex(mac.data(), mac.size());
    sig.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                    credentials.access_key_id, scope, sig.signed_headers, sig.signature);
    // Added only after the canonical headers were built, because the signature cannot cover
    // itself.
    request.headers.emplace_back("Authorization", sig.authorization);
    return sig;
}

Signature presign_v4(SignableRequest& request, const AwsCredentials& credentials, std::string_view region,
                     std::string_view service, base::SysTime when, std::chrono::seconds expires) {
    Signature sig;
    sig.amz_date = amz_date(when);
    const std::string date = sig.amz_date.substr(0, 8);
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);

    // The headers are made canonical first because their list of names goes into the query, and
    // the query is itself signed. The request's headers stay unchanged here.
    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : request.headers) {
        auto [it, inserted] = canonical.try_emplace(base::ascii_lower(name), canonical_value(value));
        if (!inserted) it->second += "," + canonical_value(value);
    }
    std::string header_block;
    for (const auto& [name, value] : canonical) {
        header_block += name + ":" + value + "\n";
        if (!sig.signed_headers.empty()) sig.signed_headers += ';';
        sig.signed_headers += name;
    }

    // Drops the parameters of an earlier presigning, so the same request can be presigned again
    // without its old signature being signed along.
    std::erase_if(request.query, [](const auto& q) { return q.first.starts_with("X-Amz-"); });
    request.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
    // The slashes of the scope go in unencoded; canonical_query and url_query each encode them to
    // "%2F", and encoding them here as well would do it twice.
    request.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope);
    request.query.emplace_back("X-Amz-Date", sig.amz_date);
    request.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
    if (!credentials.session_token.empty())
        request.query.emplace_back("X-Amz-Security-Token", credentials.session_token);
    request.query.emplace_back("X-Amz-SignedHeaders", sig.signed_headers);
    // Replaces whatever hash the caller set, and has to happen before the canonical request reads
    // it.
    request.payload_hash = std::string(UNSIGNED_PAYLOAD);

    sig.canonical_request =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path, canonical_query(request.query),
                    header_block, sig.signed_headers, request.payload_hash);
    sig.string_to_sign =
        fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", sig.amz_date, scope, sha256_hex(sig.canonical_request));
    const Digest k_date = hmac("AWS4" + credentials.secret_access_key, date);
    const Digest k_region = hmac(as_view(k_date), region);
    const Digest k_service = hmac(as_view(k_region), service);
    const Digest k_signing = hmac(as_view(k_service), "aws4_request");
    const Digest mac = hmac(as_view(k_signing), sig.string_to_sign);
    sig.signature = hex(mac.data(), mac.size());
    // Comes after the canonical request was built, so the signature covers all the other
    // parameters but not itself. The result's authorization field stays empty on this path.
    request.query.emplace_back("X-Amz-Signature", sig.signature);
    return sig;
}

}  // namespace qz::s3
