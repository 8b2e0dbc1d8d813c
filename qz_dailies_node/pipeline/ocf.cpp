#include "qz_dailies_node/pipeline/ocf.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/hashing.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qz::node::ocf {

namespace fs = std::filesystem;
namespace hashing = uploader::hashing;

using base::member_string;

double seconds_since(base::MonoTime start, const base::Clock& clock) {
    return base::round_to(std::chrono::duration<double>(clock.monotonic() - start).count(), 1);
}

std::string quoted_list(const std::vector<std::string>& items, std::size_t limit) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) shown.push_back(fmt::format("'{}'", items[i]));
    return fmt::format("[{}]", fmt::join(shown, ", "));
}

// The key of a files entry: prefix + card + "/" + path (the card alone for an object at the
// top of the prefix).
std::string entry_key(std::string_view prefix, const Json& entry) {
    const std::string card = member_string(entry, "card");
    const std::string path = member_string(entry, "path");
    return path.empty() ? std::string(prefix) + card : fmt::format("{}{}/{}", prefix, card, path);
}

std::string crc32_hex(std::uint32_t crc) {
    return fmt::format("{:08x}", crc);
}

// The CRC32 of S3's base64 form as hex; "" for a composite (multipart) checksum or no checksum.
std::string crc32_hex_of_base64(std::string_view b64) {
    if (b64.empty() || b64.find('-') != std::string_view::npos) return {};
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t bits = 0;
    int count = 0;
    std::string bytes;
    for (char c : b64) {
        if (c == '=') break;
        const auto at = ALPHABET.find(c);
        if (at == std::string::npos) return {};
        bits = (bits << 6) | at;
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    if (bytes.size() != 4) return {};
    std::uint32_t crc = 0;
    for (unsigned char b : bytes) crc = (crc << 8) | b;
    return crc32_hex(crc);
}

bool digests_agree(const Reference& ref, std::string_view algo, std::string_view digest) {
    if (ref.algo == "crc32" || algo == "crc32")
        return ref.algo == algo && base::ascii_lower(ref.digest) == base::ascii_lower(base::trim(digest));
    try {
        if (hashing::canonical(algo) != ref.algo) return false;
        return hashing::hashes_match(ref.algo, ref.digest, digest);
    } catch (const std::exception&) {
        return false;
    }
}

// The uploader's materials report of the day, or nullopt when the bucket has none (or it is
// not JSON). Other read failures are thrown.
std::optional<Json> materials_report(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    try {
        const auto got = s3.get_object({.bucket = std::string(bucket),
                                        .key = std::string(prefix) + REPORTS_HEAD + std::string(MATERIALS_REPORT),
                                        .max_bytes = s3::MAX_REPORT_BYTES});
        Json report = base::parse_json(got.body);
        if (report.is_object()) return report;
    } catch (const s3::ServiceError& e) {
        if (e.code() != "NoSuchKey" && e.code() != "404" && e.status() != 404) throw;
    } catch (const base::ValueError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

// Key -> (xxh64 digest) of the materials report's files.
std::map<std::string, std::string> materials_digests(const std::optional<Json>& report, std::string_view prefix) {
    std::map<std::string, std::string> out;
    if (!report) return out;
    const Json* files = base::find_member(*report, "files");
    if (!files || !files->is_array()) return out;
    for (const Json& f : *files) {
        const std::string path = member_string(f, "path");
        const std::string digest = member_string(f, "hash_computed");
        const std::string algo = member_string(f, "hash_algo");
        if (path.empty() || digest.empty() || (!algo.empty() && base::ascii_lower(algo) != "xxh64")) continue;
        out[std::string(prefix) + MATERIALS_HEAD + path] = base::ascii_lower(digest);
    }
    return out;
}

// The object's stored CRC32 as hex, "" when the bucket keeps none for the whole object.
std::string stored_crc32(s3::Client& s3, std::string_view bucket, const std::string& key) {
    const auto head = s3.head_object({.bucket = std::string(bucket), .key = key});
    return crc32_hex_of_base64(head.checksum_crc32);
}

std::map<std::size_t, std::size_t> day_twins(const std::vector<std::string>& rels) {
    std::map<std::size_t, std::size_t> out = base::case_twins(rels);
    std::map<std::string, std::pair<std::string, std::size_t>> cards;  // folded card -> its first spelling, path
    for (std::size_t i = 0; i < rels.size(); ++i) {
        const std::string card = rels[i].substr(0, rels[i].find('/'));
        const auto [it, fresh] = cards.try_emplace(base::name_key(card), card, i);
        if (fresh || it->second.first == card) continue;
        out.try_emplace(i, it->second.second);
        out.try_emplace(it->second.second, i);
    }
    return out;
}

// ETags are compared without the quotes the service puts around them.
std::string bare_etag(std::string_view etag) {
    std::string t = base::trim(etag);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

// The rel path of a key under the day prefix has no "." or ".." segment (a folder marker's
// trailing "/" aside): sent in an HTTP path, it names this key and no other.
bool plain_key(std::string_view prefix, std::string_view key) {
    if (!key.starts_with(prefix)) return false;
    std::string_view rel = key.substr(prefix.size());
    if (rel.ends_with('/')) rel.remove_suffix(1);
    for (std::size_t start = 0;;) {
        const std::size_t end = rel.find('/', start);
        const std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
        if (part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// A folder marker: a 0-byte key ending "/", nothing to download or archive.
bool is_marker(std::string_view key, std::uint64_t size) {
    return key.ends_with('/') && size == 0;
}

std::vector<Listed> list_keys(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    std::vector<Listed> out;
    std::string token;
    for (;;) {
        const auto page = s3.list_objects_v2(
            {.bucket = std::string(bucket), .prefix = std::string(prefix), .continuation_token = token});
        for (const auto& object : page.contents)
            out.push_back({object.key, object.size, object.etag, object.last_modified});
        if (!page.is_truncated || page.next_continuation_token.empty() || page.next_continuation_token == token) break;
        token = page.next_continuation_token;
    }
    return out;
}

// --- Server notices ---------------------------------------------------------------------------

varnex::Outcome post_ocf_event(std::string_view server, std::string_view token, std::string_view project_id,
                               std::string_view day, varnex::OcfNotice notice, const Json& report, bool force,
                               std::shared_ptr<http::Transport> transport) {
    try {
        return varnex::post_ocf_notice(
            {.server = std::string(server), .token = std::string(token), .transport = std::move(transport)}, project_id,
            day, notice, report, force, EVENT_TIMEOUT);
    } catch (const std::exception& e) {
        return {.kind = varnex::Outcome::Kind::unreachable, .detail = e.what()};
    }
}

}  // namespace qz::node::ocf
