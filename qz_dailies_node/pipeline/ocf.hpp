#pragma once
// What the archive download of a shoot day (ocf_download.hpp) and the purge that rests on it
// (purge.hpp) share: the day's objects as the bucket lists them, the digest the bucket itself
// keeps of an object, the server's notices of both, and the forms their records and messages
// give times and lists.
//
//   std::vector<Listed> objects = list_keys(s3, "qz-ingest", prefix);
//   varnex::Outcome told = post_ocf_event(server, token, "p1", "DAY03", varnex::OcfNotice::downloaded, got.report);
//   if (!told.accepted()) log("the server was not told: " + told.text());
//   post_ocf_event(server, token, "p1", "DAY03", varnex::OcfNotice::deleted, purge.to_json());

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_uploader/s3/client.hpp"
#include "varnex/day_calls.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::ocf {

using base::Json;

//! The uploader's materials report under the day's _reports/.
inline constexpr std::string_view MATERIALS_REPORT = "_materiales.json";
//! How long the server has to answer a notice.
inline constexpr std::chrono::seconds EVENT_TIMEOUT{120};
//! Where the day's reports and its loose materials lie under the day prefix.
inline const std::string REPORTS_HEAD = std::string(fetch::REPORTS_DIR) + "/";
inline const std::string MATERIALS_HEAD = "_materiales/";

// --- The day's objects ------------------------------------------------------------------------

//! One listed object.
struct Listed {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;  //!< as the listing gave it ("" when it gave none)
    //! The service's own time of the object's arrival, as the listing gave it ("" when none).
    std::string last_modified;
};

//! Every object under the prefix (all pages of ListObjectsV2). Throws the store's errors.
std::vector<Listed> list_keys(s3::Client& s3, std::string_view bucket, std::string_view prefix);

//! A folder marker: a 0-byte key ending "/", nothing to download or archive.
bool is_marker(std::string_view key, std::uint64_t size);
//! The rel path of a key under the day prefix has no "." or ".." segment (a folder marker's
//! trailing "/" aside): sent in an HTTP path, it names this key and no other.
bool plain_key(std::string_view prefix, std::string_view key);
//! The paths of a day's keys under its prefix that a volume telling neither case nor Unicode
//! normalisation apart would store where another lies (base::case_twins), and those of two cards
//! whose names are one there: the cards of a day are told apart as such a volume tells them.
//! Index -> index of the first other path it meets, both ways round.
std::map<std::size_t, std::size_t> day_twins(const std::vector<std::string>& rels);
//! The ETag without the quotes the service puts around it: how ETags are compared.
std::string bare_etag(std::string_view etag);
//! The key of a report's files entry: prefix + card + "/" + path (the card alone for an object
//! at the top of the prefix).
std::string entry_key(std::string_view prefix, const Json& entry);

// --- What the bucket says an object's digest is -----------------------------------------------

struct Reference {
    std::string algo;  //!< canonical name, or "crc32"
    std::string digest;
};

std::string crc32_hex(std::uint32_t crc);
//! The CRC32 of S3's base64 form as hex; "" for a composite (multipart) checksum or no checksum.
std::string crc32_hex_of_base64(std::string_view b64);
//! The object's stored CRC32 as hex, "" when the bucket keeps none for the whole object.
std::string stored_crc32(s3::Client& s3, std::string_view bucket, const std::string& key);
//! The digest agrees with the reference: the same algorithm (hash names canonical) and value.
bool digests_agree(const Reference& ref, std::string_view algo, std::string_view digest);
//! The uploader's materials report of the day, or nullopt when the bucket has none (or it is
//! not JSON). Other read failures are thrown.
std::optional<Json> materials_report(s3::Client& s3, std::string_view bucket, std::string_view prefix);
//! Key -> (xxh64 digest) of the materials report's files.
std::map<std::string, std::string> materials_digests(const std::optional<Json>& report, std::string_view prefix);

// --- The server's notices ---------------------------------------------------------------------

//! POST {server}/projects/{id}/nimbara/days/{day}/ocf/{notice} ({"host", "report", "force"},
//! 120 s, no redirects): accepted for a 200, else refused with its status and detail, or
//! unreachable with the failure's text (a name the route refuses included). Never throws.
varnex::Outcome post_ocf_event(std::string_view server, std::string_view token, std::string_view project_id,
                               std::string_view day, varnex::OcfNotice notice, const Json& report, bool force = false,
                               std::shared_ptr<http::Transport> transport = nullptr);

// --- How the records and messages of both say things ------------------------------------------

//! Seconds on the clock's monotonic time since `start`, to a tenth: the records' durations.
double seconds_since(base::MonoTime start, const base::Clock& clock);
//! "['a', 'b']": the first `limit` items, as messages name what failed.
std::string quoted_list(const std::vector<std::string>& items, std::size_t limit);

}  // namespace qz::node::ocf
