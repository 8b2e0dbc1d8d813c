#pragma once
// What the archive download of a shoot day (ocf_download.hpp) and the purge that rests on it
// (purge.hpp) share: the day's objects as the bucket lists them, the digest the bucket itself
// keeps of an object, the server's notices of both, and the readings of the download's records
// that the download writes and the purge reads back (detail).
//
//   post_ocf_event(server, token, "p1", "DAY03", varnex::OcfNotice::downloaded, got.report);
//   post_ocf_event(server, token, "p1", "DAY03", varnex::OcfNotice::deleted, purge);

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_uploader/s3/client.hpp"
#include "varnex/day_calls.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::node::ocf {

using base::Json;

//! The uploader's materials report under the day's _reports/.
inline constexpr std::string_view MATERIALS_REPORT = "_materiales.json";
//! How long the server has to answer a notice.
inline constexpr std::chrono::seconds EVENT_TIMEOUT{120};

//! One listed object.
struct Listed {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;  //!< as the listing gave it ("" when it gave none)
};

//! Every object under the prefix (all pages of ListObjectsV2). Throws the store's errors.
std::vector<Listed> list_keys(s3::Client& s3, std::string_view bucket, std::string_view prefix);

//! What the bucket itself says an object's digest is.
struct Reference {
    std::string algo;  //!< canonical name, or "crc32"
    std::string digest;
};

//! POST {server}/projects/{id}/nimbara/days/{day}/ocf/{notice} ({"host", "report", "force"},
//! 120 s, no redirects): accepted for a 200, else refused with its status and detail, or
//! unreachable with the failure's text (a name the route refuses included). Never throws.
varnex::Outcome post_ocf_event(std::string_view server, std::string_view token, std::string_view project_id,
                               std::string_view day, varnex::OcfNotice notice, const Json& report, bool force = false,
                               std::shared_ptr<http::Transport> transport = nullptr);

// What the download writes into its records and the purge reads back, read the same way by both.
namespace detail {

inline const std::string REPORTS_HEAD = std::string(fetch::REPORTS_DIR) + "/";
inline const std::string MATERIALS_HEAD = "_materiales/";

void say(const base::LogSink& log, std::string_view line);
const base::Clock& clock_of(const base::Clock* clock);
//! The member as a size: a whole number not below 0; nullopt for anything else or none.
std::optional<std::uint64_t> size_of(const Json& object, std::string_view key);
double seconds_since(base::MonoTime start, const base::Clock& clock);
//! "['a', 'b']": the first `limit` items.
std::string quoted_list(const std::vector<std::string>& items, std::size_t limit);
//! The key of a files entry: prefix + card + "/" + path (the card alone for an object at the
//! top of the prefix).
std::string entry_key(std::string_view prefix, const Json& entry);
std::string crc32_hex(std::uint32_t crc);
//! The CRC32 of S3's base64 form as hex; "" for a composite (multipart) checksum or no checksum.
std::string crc32_hex_of_base64(std::string_view b64);
//! The digest agrees with the reference: the same algorithm (hash names canonical) and value.
bool digests_agree(const Reference& ref, std::string_view algo, std::string_view digest);
//! The uploader's materials report of the day, or nullopt when the bucket has none (or it is
//! not JSON). Other read failures are thrown.
std::optional<Json> materials_report(s3::Client& s3, std::string_view bucket, std::string_view prefix);
//! Key -> (xxh64 digest) of the materials report's files.
std::map<std::string, std::string> materials_digests(const std::optional<Json>& report, std::string_view prefix);
//! The object's stored CRC32 as hex, "" when the bucket keeps none for the whole object.
std::string stored_crc32(s3::Client& s3, std::string_view bucket, const std::string& key);
//! The ETag without the quotes the service puts around it: how ETags are compared.
std::string bare_etag(std::string_view etag);
//! The rel path of a key under the day prefix has no "." or ".." segment (a folder marker's
//! trailing "/" aside): sent in an HTTP path, it names this key and no other.
bool plain_key(std::string_view prefix, std::string_view key);
//! A folder marker: a 0-byte key ending "/", nothing to download or archive.
bool is_marker(std::string_view key, std::uint64_t size);

//! What a stat says of a file: enough to tell, without reading it, that it is still the file a
//! download left (a rewrite in place changes the times, a replacement the inode).
struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileStat&) const = default;
};

//! The stat of a regular file, links not followed; nullopt for anything else or no file.
std::optional<FileStat> stat_of(const std::filesystem::path& path);
//! A stat as the download report records it ({"size", "mtime_ns", "ctime_ns", "ino"});
//! nullopt for another shape.
std::optional<FileStat> stat_from(const Json& value);

}  // namespace detail

}  // namespace qz::node::ocf
