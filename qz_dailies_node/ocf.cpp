/*
 * Copies one day of a project from an S3 bucket into a local OCF folder, checks the copy, and on a
 * separate call deletes the day from the bucket. download_ocf writes its report beside that folder
 * and also under the day's reports prefix, where latest_download_report finds it again. purge_ocf
 * takes such a report as evidence: bucket_digests reads fresh reference digests from the bucket,
 * check_evidence compares them object by object, and whatever stays uncovered stops the purge
 * unless it is forced. Both halves meet through object keys, so a changed key format would leave
 * old reports covering nothing.
 */
#include "qz_dailies_node/ocf.hpp"

#include "base/error.hpp"
#include "base/host.hpp"
#include "base/iso_time.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/deliver.hpp"
#include "qz_dailies_node/i18n.hpp"
#include "qz_dailies_node/node.hpp"
#include "qz_dailies_node/recipe.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/body.hpp"
#include "qz_uploader/varnex.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <unistd.h>

namespace qz::node::ocf {

namespace fs = std::filesystem;
namespace hashing = uploader::hashing;
namespace mhl = uploader::mhl;
namespace varnex = uploader::varnex;
using i18n::tr;

namespace {

const std::string REPORTS_HEAD = std::string(fetch::REPORTS_DIR) + "/";
// The slash at the end makes starts_with match the folder itself and not a sibling whose name
// merely begins the same way. bucket_digests compares a card with this name written out without
// the slash, so the two spellings have to change together.
const std::string MATERIALS_HEAD = "_materiales/";

void say(const base::LogSink& log, std::string_view line) {
    if (log) log(line);
}

const base::Clock& clock_of(const base::Clock* clock) {
    return clock ? *clock : base::system_clock();
}

// An absent key, a non-string value and non-object input come back as "" alike, so callers test
// for emptiness and cannot tell the three apart. Evidence is JSON read back from a bucket, which
// is why its shape is not taken for granted.
std::string text_of(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json member_or_null(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    return v ? *v : Json(nullptr);
}

// Accepts whole numbers from zero up; a negative number, a float or a string gives nullopt. In
// check_evidence that fails the comparison for the objects list but is tolerated in a files entry.
std::optional<std::uint64_t> size_of(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
    return std::nullopt;
}

// "20261001T180405Z": the evidence keys sort by time.
std::string stamp_of(base::SysTime now) {
    // UTC and a fixed width of 16 characters make the text order of the evidence keys equal to
    // their time order, which latest_download_report relies on. The resolution is one second.
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
    return buffer;
}

// Measured on the monotonic clock, so a wall clock set back or forward during a long download does
// not distort it. Rounded to one decimal: 12.34 becomes 12.3.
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
    // extra_entry stores an empty path for a top-level object, and the branch below reverses that:
    // prefix p/ with card x.txt gives p/x.txt, while card A001 with path c/1.mxf gives
    // p/A001/c/1.mxf. The result has to equal the object's key exactly, as it is used for map
    // lookups.
    const std::string card = text_of(entry, "card");
    const std::string path = text_of(entry, "path");
    return path.empty() ? std::string(prefix) + card : fmt::format("{}{}/{}", prefix, card, path);
}

std::string crc32_hex(std::uint32_t crc) {
    return fmt::format("{:08x}", crc);
}

// The CRC32 of S3's base64 form as hex; "" for a composite (multipart) checksum or no checksum.
std::string crc32_hex_of_base64(std::string_view b64) {
    // A '-' marks a composite value, a checksum made from part checksums, which cannot be compared
    // with the CRC32 of the file's bytes.
    if (b64.empty() || b64.find('-') != std::string_view::npos) return {};
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t bits = 0;
    int count = 0;
    std::string bytes;
    for (char c : b64) {
        if (c == '=') break;
        const auto at = ALPHABET.find(c);
        if (at == std::string::npos) return {};
        // Each character adds six bits, and a byte is taken off as soon as eight are waiting.
        // AAAAAQ== gives 36 bits: the four bytes 00 00 00 01 and four spare bits, hence 00000001.
        // Bits shifted out at the top have been used already.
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

// Tells whether two digests of the same algorithm have the same value. CRC32 is compared here as
// text, ignoring case and the outer spaces of `digest`; other algorithms go through the hashing
// module, for which ref.algo has to be the canonical name already. An xxh64 reference against a
// crc32 digest is a disagreement, not an error, and so is an exception from that module.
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
        const auto got = s3.get_object(
            {.bucket = std::string(bucket), .key = std::string(prefix) + REPORTS_HEAD + std::string(MATERIALS_REPORT)});
        Json report = base::parse_json(got.body);
        if (report.is_object()) return report;
    } catch (const s3::ServiceError& e) {
        // Absence can show as either code or as the bare HTTP status. Other service errors leave
        // the function, so an outage is not mistaken for a day without a report.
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
        const std::string path = text_of(f, "path");
        const std::string digest = text_of(f, "hash_computed");
        const std::string algo = text_of(f, "hash_algo");
        // An entry without an algorithm name is taken as xxh64. One naming another algorithm is
        // left out, since the map carries no algorithm and its users label the digests xxh64.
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

// A files entry for an object no card list names.
Json extra_entry(s3::Client& s3, std::string_view bucket, const fetch::RemoteFile& file, const fs::path& ocf_dir,
                 const std::map<std::string, std::string>& materials, const fetch::Progress& progress) {
    const auto slash = file.rel_path.find('/');
    const std::string card = file.card();
    const std::string path = slash == std::string::npos ? std::string() : file.rel_path.substr(slash + 1);
    // Starts as size_only and becomes verified, mismatch or missing below. An entry left at
    // size_only does not fail the download, but check_evidence accepts verified entries only, so
    // the object later holds up an unforced purge.
    Json entry{{"card", card},         {"path", path},    {"size", file.size}, {"status", "size_only"},
               {"hash_algo", nullptr}, {"hash", nullptr}, {"error", nullptr}};
    const auto local = base::contained_path(ocf_dir, file.rel_path);
    std::error_code ec;
    if (!local || !fs::is_regular_file(*local, ec)) {
        entry["status"] = "missing";
        return entry;
    }
    std::string algo, expected;
    // Loose materials are checked against the uploader's report alone; one that the report omits
    // stays size_only without a look at its CRC32. Other objects cost a HEAD request each.
    if (file.rel_path.starts_with(MATERIALS_HEAD)) {
        if (auto it = materials.find(file.key); it != materials.end()) algo = "xxh64", expected = it->second;
    } else if (std::string crc = stored_crc32(s3, bucket, file.key); !crc.empty()) {
        algo = "crc32", expected = std::move(crc);
    }
    if (algo.empty()) return entry;
    std::string computed;
    if (algo == "crc32") {
        computed = crc32_hex(s3::Body::from_file(*local).crc32());
        if (progress) progress(file.size);
    } else {
        computed = hashing::file_hashes(*local, {algo}, progress).at(algo);
    }
    entry["hash_algo"] = algo;
    if (digests_agree({algo, expected}, algo, computed)) {
        entry["status"] = "verified";
        entry["hash"] = computed;
    } else {
        entry["status"] = "mismatch";
        entry["error"] = fmt::format("{} no coincide: bucket {} · calculado {}", algo, expected, computed);
    }
    return entry;
}

// The common gate for evidence: latest_download_report skips a report that fails it,
// bucket_digests returns no references for it, and check_evidence covers nothing with it. `ok` has
// to be the boolean true; the string "true" or the number 1 is refused.
bool usable_evidence(const std::optional<Json>& evidence) {
    if (!evidence || !evidence->is_object()) return false;
    if (text_of(*evidence, "schema") != SCHEMA_DOWNLOAD) return false;
    const Json* ok = base::find_member(*evidence, "ok");
    return ok && ok->is_boolean() && ok->get<bool>();
}

// The uploads of the prefix not yet completed, every page.
std::vector<s3::MultipartUploadInfo> pending_uploads(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    std::vector<s3::MultipartUploadInfo> out;
    s3::ListMultipartUploadsRequest request{.bucket = std::string(bucket), .prefix = std::string(prefix)};
    for (;;) {
        auto page = s3.list_multipart_uploads(request);
        out.insert(out.end(), page.uploads.begin(), page.uploads.end());
        if (!page.is_truncated || (page.next_key_marker.empty() && page.next_upload_id_marker.empty())) break;
        if (page.next_key_marker == request.key_marker && page.next_upload_id_marker == request.upload_id_marker)
            break;  // a store that does not move its markers would loop for ever
        // Both markers move together: one key can have several unfinished uploads, and the upload
        // id marker tells where within that key the next page begins.
        request.key_marker = page.next_key_marker;
        request.upload_id_marker = page.next_upload_id_marker;
    }
    return out;
}

}  // namespace

// Reads the verdict out of the report, so there is no second flag that could drift from what was
// written to disk and bucket. A report without a boolean `ok` counts as failed.
bool OcfDownload::ok() const {
    const Json* v = report.is_object() ? base::find_member(report, "ok") : nullptr;
    return v && v->is_boolean() && v->get<bool>();
}

// The three names are checked before the path is built, as code and label become folders and the
// raw day goes into the report's file name in download_ocf. Root /v and code ABC give /v/ABC, then
// the day label, then OCF.
fs::path ocf_dest(const fs::path& dest_root, std::string_view code, std::string_view day) {
    const std::string label = recipe::day_label(day);
    for (std::string_view name : {code, day, std::string_view(label)})
        if (!base::is_safe_segment(name))
            throw base::Error(fmt::format("nombre de carpeta no válido: {}", base::quote_literal(name)));
    return base::expand_user(dest_root) / std::string(code) / label / "OCF";
}

// Follows continuation tokens, so the result is not limited to the single page S3 returns per
// request. A token equal to the previous one ends the loop, which would otherwise fetch the same
// page without end.
std::vector<Listed> list_keys(s3::Client& s3, std::string_view bucket, std::string_view prefix) {
    std::vector<Listed> out;
    std::string token;
    for (;;) {
        const auto page = s3.list_objects_v2(
            {.bucket = std::string(bucket), .prefix = std::string(prefix), .continuation_token = token});
        for (const auto& object : page.contents) out.push_back({object.key, object.size});
        if (!page.is_truncated || page.next_continuation_token.empty() || page.next_continuation_token == token) break;
        token = page.next_continuation_token;
    }
    return out;
}

// Newest first: the key stamps sort as text in time order, so the walk from the back returns the
// latest report that parses and passes usable_evidence. A failed download thus does not hide an
// older good one. Read errors from the bucket are thrown, not skipped.
std::optional<Json> latest_download_report(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                           std::string_view day) {
    const std::string head = fetch::day_prefix(project_id, day) + REPORTS_HEAD + std::string(EVIDENCE_PREFIX);
    std::vector<std::string> keys;
    for (const auto& object : list_keys(s3, bucket, head)) keys.push_back(object.key);
    std::ranges::sort(keys);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        const auto got = s3.get_object({.bucket = std::string(bucket), .key = *it});
        Json report;
        try {
            report = base::parse_json(got.body);
        } catch (const std::exception&) {
            continue;
        }
        if (usable_evidence(report)) return report;
    }
    return std::nullopt;
}

// --- Download ---------------------------------------------------------------------------------

OcfDownload download_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
                         const fs::path& dest_root, std::string_view code, const DownloadOcfOptions& options) {
    // Failed files or bad checks do not raise an exception: the function returns normally with a
    // report whose ok is false, so callers have to look at ok().
    const base::Clock& clock = clock_of(options.clock);
    const std::string started_at = _now(clock);
    const base::MonoTime started = clock.monotonic();
    const fs::path dest = ocf_dest(dest_root, code, day);

    const fetch::RemoteDay remote = fetch::list_day(s3, bucket, project_id, day);
    // Tested before create_directories, so an empty day leaves no folder behind.
    if (remote.files.empty())
        throw base::Error(fmt::format("la jornada está vacía en s3://{}/{}", bucket, remote.prefix));
    fs::create_directories(dest);
    const std::vector<std::string> cards = remote.cards();
    const std::uint64_t total = remote.total_bytes();
    say(options.log, tr("En S3: {cards} tarjeta(s), {files} archivo(s), {gb:.1f} GB → {dest}",
                        "In S3: {cards} card(s), {files} file(s), {gb:.1f} GB → {dest}",
                        {{"cards", cards.size()},
                         {"files", remote.files.size()},
                         {"gb", double(total) / 1e9},
                         {"dest", dest.string()}}));

    const fetch::DownloadResult got = fetch::download_day(s3, remote, dest,
                                                          {.concurrency = options.concurrency,
                                                           .part_size = options.part_size,
                                                           .progress = options.progress,
                                                           .log = options.log,
                                                           .transport = options.transport,
                                                           .stop = options.stop});
    say(options.log, tr("Bajada: {files} archivo(s) nuevos, {skipped} ya estaban, {seconds} s",
                        "Download: {files} new file(s), {skipped} already there, {seconds} s",
                        {{"files", got.files}, {"skipped", got.skipped}, {"seconds", got.seconds}}));

    std::unordered_map<std::string, std::uint64_t> listed;
    for (const auto& f : remote.files) listed[f.key] = f.size;
    std::vector<fetch::CardCheck> checks;
    Json files = Json::array();
    bool extras_ok = true;
    int extras_verified = 0;  // by the bucket's CRC32 or the materials report's xxh64
    // Verification runs only after a complete download. Otherwise checks and files stay empty,
    // checks_ok below starts false, and the report is still written with ok false.
    if (got.ok()) {
        say(options.log, tr("Verificando contra el MHL…", "Verifying against the MHL…"));
        checks = fetch::verify_day(dest, remote.reports,
                                   {.progress = options.progress, .log = options.log, .stop = options.stop});
        std::unordered_set<std::string> named;
        for (const auto& check : checks) {
            for (const Json& d : check.details) {
                const std::string path = text_of(d, "path");
                const std::string key = fmt::format("{}{}/{}", remote.prefix, check.card, path);
                named.insert(key);
                const auto size = listed.find(key);
                files.push_back(Json{{"card", check.card},
                                     {"path", path},
                                     {"size", size == listed.end() ? Json(nullptr) : Json(size->second)},
                                     {"status", member_or_null(d, "status")},
                                     {"hash_algo", member_or_null(d, "hash_algo")},
                                     {"hash", member_or_null(d, "hash")},
                                     {"error", member_or_null(d, "error")}});
            }
        }
        // What no card list names: the loose materials against the uploader's materials report,
        // the rest (the manifests themselves) against the CRC32 the bucket stored with them.
        const auto materials = materials_digests(materials_report(s3, bucket, remote.prefix), remote.prefix);
        for (const auto& file : remote.files) {
            if (named.contains(file.key)) continue;
            base::throw_if_stopped(options.stop);
            Json entry = extra_entry(s3, bucket, file, dest, materials, options.progress);
            const std::string status = entry["status"].get<std::string>();
            // size_only passes here: there was nothing to compare the file with, and that is no
            // sign of damage.
            if (status == "mismatch" || status == "missing") extras_ok = false;
            if (status == "verified") ++extras_verified;
            files.push_back(std::move(entry));
        }
    }

    Json card_list = Json::array();
    int verified = extras_verified;
    // A day without a single card check is not ok, however well its loose objects verified.
    bool checks_ok = !checks.empty();
    for (const auto& check : checks) {
        card_list.push_back(check.as_dict(false));
        verified += check.verified;
        checks_ok = checks_ok && check.ok();
    }
    // The full listing with sizes, whatever came of the verification; check_evidence wants an
    // object both here and in a verified files entry.
    Json objects = Json::array();
    for (const auto& f : remote.files) objects.push_back(Json{{"key", f.key}, {"size", f.size}});

    Json report = Json::object();
    report["schema"] = std::string(SCHEMA_DOWNLOAD);
    report["project_id"] = std::string(project_id);
    report["day"] = std::string(day);
    report["code"] = std::string(code);
    report["bucket"] = std::string(bucket);
    report["prefix"] = remote.prefix;
    report["dest"] = dest.string();
    report["host"] = base::host_name();
    report["node_version"] = std::string(NODE_VERSION);
    report["started_at"] = started_at;
    report["finished_at"] = _now(clock);
    report["seconds"] = seconds_since(started, clock);
    report["download"] = Json{{"via", options.transport ? options.transport->name() : std::string("s3")},
                              {"files", got.files},
                              {"skipped", got.skipped},
                              {"bytes", got.bytes},
                              {"seconds", got.seconds},
                              {"failed", got.failed}};
    report["cards"] = std::move(card_list);
    report["files"] = std::move(files);
    report["objects"] = std::move(objects);
    report["totals"] =
        Json{{"cards", cards.size()}, {"files", remote.files.size()}, {"bytes", total}, {"verified", verified}};
    report["ok"] = got.ok() && checks_ok && extras_ok;

    OcfDownload out{report, dest, dest.parent_path() / fmt::format("OCF_{}_download.json", day)};
    // Local copy first: if the upload below fails, that is only logged, and this file and the
    // returned report still hold the result.
    put_local_json(out.report_path, out.report);
    const std::string key =
        remote.prefix + REPORTS_HEAD + std::string(EVIDENCE_PREFIX) + stamp_of(clock.now()) + ".json";
    try {
        deliver::put_json(s3, bucket, key, out.report);
    } catch (const std::exception& e) {
        say(options.log, tr("  No se pudo dejar la evidencia de la bajada en el bucket: {exc}",
                            "  Could not leave the download evidence in the bucket: {exc}", {{"exc", e.what()}}));
    }
    return out;
}

// --- Evidence ---------------------------------------------------------------------------------

std::map<std::string, Reference> bucket_digests(s3::Client& s3, std::string_view bucket, std::string_view project_id,
                                                std::string_view day, const std::optional<Json>& evidence) {
    // Collects what the bucket says now about the digests of the verified entries, by object key.
    // Only card names, paths and algorithms are taken from the evidence, not its digests, so
    // check_evidence compares two separate sources. A key for which no reference is found is
    // simply absent and ends up uncovered.
    std::map<std::string, Reference> out;
    if (!usable_evidence(evidence)) return out;
    const std::string prefix = fetch::day_prefix(project_id, day);
    const Json* files = base::find_member(*evidence, "files");
    if (!files || !files->is_array()) return out;

    // Which keys to look up, and how.
    std::set<std::string> card_names;
    std::vector<std::string> crc_keys;
    bool any_material = false;
    for (const Json& f : *files) {
        if (text_of(f, "status") != "verified") continue;
        const std::string card = text_of(f, "card");
        const std::string algo = text_of(f, "hash_algo");
        // Materials are sorted out before the algorithm is looked at, as their reference is the
        // uploader's report. A card name turns into a folder under the scratch path further down,
        // hence the segment test.
        if (card == "_materiales")
            any_material = true;
        else if (algo == "crc32")
            crc_keys.push_back(entry_key(prefix, f));
        else if (base::is_safe_segment(card))
            card_names.insert(card);
    }

    if (any_material)
        for (auto& [key, digest] : materials_digests(materials_report(s3, bucket, prefix), prefix))
            out[key] = {"xxh64", digest};
    for (const auto& key : crc_keys) {
        std::string crc;
        try {
            crc = stored_crc32(s3, bucket, key);
        } catch (const s3::ServiceError& e) {
            if (e.status() != 404) throw;  // gone: nothing to compare against
        }
        if (!crc.empty()) out[key] = {"crc32", crc};
    }
    if (card_names.empty()) return out;

    // The cards' manifests as the bucket holds them now, read in a private folder; a card
    // without one is read from its card report.
    const std::vector<Listed> objects = list_keys(s3, bucket, prefix);
    std::string scratch_name = (fs::temp_directory_path() / "qz-ocf-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder for the current user only,
    // so the name is final only after this call.
    if (!::mkdtemp(scratch_name.data())) throw base::Error("no se pudo crear una carpeta temporal para los MHL");
    const fs::path scratch = scratch_name;
    // Removes the scratch folder when the function is left, by exception too; the error_code form
    // keeps remove_all from throwing inside the destructor.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{scratch};
    std::optional<fetch::RemoteDay> with_reports;
    for (const auto& card : card_names) {
        const std::string head = prefix + card + "/";
        const fs::path card_dir = scratch / card;
        fs::create_directories(card_dir);
        // The card's other objects stand in as empty files, so that a manifest naming its files
        // under the card's own name reads as it did beside the downloaded card.
        for (const auto& object : objects) {
            if (!object.key.starts_with(head)) continue;
            const std::string rel = object.key.substr(head.size());
            // Skips the card's own marker key, keys that end in a slash, and paths that
            // contained_path refuses.
            const auto local = base::contained_path(card_dir, rel);
            if (!local || rel.empty() || rel.ends_with("/")) continue;
            fs::create_directories(local->parent_path());
            if (!base::ascii_lower(rel).ends_with(".mhl")) {
                base::write_file_atomic(*local, "");
                continue;
            }
            const auto got = s3.get_object({.bucket = std::string(bucket), .key = object.key});
            base::write_file_atomic(*local, got.body);
        }
        std::optional<mhl::MHLManifest> manifest;
        try {
            manifest = mhl::find_manifest(card_dir);
        } catch (const base::Error&) {
            continue;  // an unreadable manifest vouches for nothing
        }
        if (!manifest) {
            if (!with_reports) with_reports = fetch::list_day(s3, bucket, project_id, day);
            if (auto it = with_reports->reports.find(card); it != with_reports->reports.end())
                manifest = fetch::manifest_from_report(card_dir, it->second);
        }
        if (!manifest) continue;
        // Keys are rebuilt from prefix, card and the manifest's relative path, the same form
        // entry_key gives. An entry without a preferred hash adds no reference.
        for (const auto& entry : manifest->entries)
            if (const auto preferred = entry.preferred_hash())
                out[head + entry.rel_path] = {preferred->first, preferred->second};
    }
    return out;
}

std::vector<std::string> check_evidence(const std::optional<Json>& evidence, const std::vector<Listed>& objects,
                                        const EvidenceScope& scope) {
    std::vector<std::string> all;
    all.reserve(objects.size());
    for (const auto& o : objects) all.push_back(o.key);
    if (!usable_evidence(evidence)) return all;
    const Json& e = *evidence;
    // A good report of another bucket, project or day says nothing about these objects.
    if (text_of(e, "bucket") != scope.bucket || text_of(e, "project_id") != scope.project_id ||
        text_of(e, "day") != scope.day)
        return all;
    const std::string prefix = fetch::day_prefix(scope.project_id, scope.day);

    std::unordered_map<std::string, std::optional<std::uint64_t>> sizes;
    if (const Json* list = base::find_member(e, "objects"); list && list->is_array())
        for (const Json& o : *list) sizes[text_of(o, "key")] = size_of(o, "size");

    // Key -> its verified entry; one entry at odds with the bucket discredits the whole report.
    std::unordered_map<std::string, const Json*> verified;
    if (const Json* list = base::find_member(e, "files"); list && list->is_array()) {
        for (const Json& f : *list) {
            if (text_of(f, "status") != "verified") continue;
            const std::string algo = text_of(f, "hash_algo");
            const std::string digest = text_of(f, "hash");
            if (algo.empty() || digest.empty()) continue;
            const std::string key = entry_key(prefix, f);
            // A verified entry counts only if the bucket gave a reference for the same key. The
            // pointers stored here lead into `evidence`, which outlives the map.
            if (auto ref = scope.digests.find(key); ref != scope.digests.end()) {
                if (!digests_agree(ref->second, algo, digest)) return all;
                verified[key] = &f;
            }
        }
    }

    std::vector<std::string> uncovered;
    for (const auto& o : objects) {
        const auto size = sizes.find(o.key);
        const auto entry = verified.find(o.key);
        // Three conditions: the key was in the download's listing, its size is still the same, and
        // its digest was confirmed. An object of 100 bytes that the evidence lists at 90 is not
        // the one that was downloaded and stays uncovered.
        bool covered = size != sizes.end() && size->second == o.size && entry != verified.end();
        if (covered) {
            const auto entry_size = size_of(*entry->second, "size");
            covered = !entry_size || *entry_size == o.size;
        }
        if (!covered) uncovered.push_back(o.key);
    }
    return uncovered;
}

// --- Purge ------------------------------------------------------------------------------------

Json purge_ocf(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day,
               const std::optional<Json>& evidence, const PurgeOptions& options) {
    // Deletes the day, its reports included, and returns an account of it. A refusal throws before
    // anything is removed; failed deletions are collected in the report instead, whose ok demands
    // no errors and an empty prefix.
    const base::Clock& clock = clock_of(options.clock);
    const std::string started_at = _now(clock);
    const base::MonoTime started = clock.monotonic();
    const std::string prefix = fetch::day_prefix(project_id, day);

    const std::vector<Listed> all = list_keys(s3, bucket, prefix);
    std::vector<Listed> material;
    std::uint64_t bytes = 0;
    std::set<std::string> cards;
    for (const auto& o : all) {
        const std::string rel = o.key.substr(std::min(prefix.size(), o.key.size()));
        // Reports are left out of the coverage test, the byte total and the card set, yet they
        // stay in `all` and are deleted with the rest.
        if (rel.starts_with(REPORTS_HEAD)) continue;
        material.push_back(o);
        bytes += o.size;
        cards.insert(rel.substr(0, rel.find('/')));
    }

    // Everything that decides coverage is read before the first deletion.
    const auto pending = pending_uploads(s3, bucket, prefix);
    EvidenceScope scope{std::string(bucket), std::string(project_id), std::string(day),
                        bucket_digests(s3, bucket, project_id, day, evidence)};
    std::vector<std::string> uncovered = check_evidence(evidence, material, scope);
    // An unfinished upload means that something may still be on its way, so its key blocks the
    // purge like an uncovered object. The set keeps a key that is both from being listed twice.
    std::unordered_set<std::string> seen(uncovered.begin(), uncovered.end());
    for (const auto& upload : pending)
        if (seen.insert(upload.key).second) uncovered.push_back(upload.key);
    // With force the list is not lost: it goes into the report together with the forced flag.
    if (!uncovered.empty() && !options.force)
        throw base::Error(
            fmt::format("{} objeto(s) no están en una bajada verificada (¿subieron después, o falta "
                        "bajar?): {}",
                        uncovered.size(), quoted_list(uncovered, 5)));

    // On a versioned bucket a plain delete only adds a marker and the old data remains. The
    // deletion still runs, but the message lands in errors and makes ok false; the same goes for a
    // versioning state that cannot be read.
    std::optional<std::string> versioning_error;
    try {
        const auto versioning = s3.get_bucket_versioning({.bucket = std::string(bucket)});
        if (versioning.status == "Enabled" || versioning.status == "Suspended")
            versioning_error = std::string(VERSIONED_BUCKET);
    } catch (const std::exception& e) {
        versioning_error = e.what();
    }

    say(options.log, tr("Borrando {n} objeto(s), {gb:.1f} GB, de s3://{bucket}/{prefix}",
                        "Deleting {n} object(s), {gb:.1f} GB, from s3://{bucket}/{prefix}",
                        {{"n", all.size()}, {"gb", double(bytes) / 1e9}, {"bucket", bucket}, {"prefix", prefix}}));
    Json errors = Json::array();
    // S3 limits the number of keys in one delete request, hence the batches; min in the inner loop
    // cuts the last one short.
    for (std::size_t first = 0; first < all.size(); first += DELETE_BATCH) {
        s3::DeleteObjectsRequest request{.bucket = std::string(bucket)};
        for (std::size_t i = first; i < std::min(all.size(), first + DELETE_BATCH); ++i)
            request.objects.push_back({all[i].key});
        try {
            for (const auto& failed : s3.delete_objects(request).errors)
                errors.push_back(fmt::format("{}: {}", failed.key, failed.code));
        } catch (const s3::ServiceError& e) {
            // A rejected request says nothing about single keys, so each key of the batch is
            // recorded as failed.
            for (const auto& object : request.objects) errors.push_back(fmt::format("{}: {}", object.key, e.code()));
        }
    }
    if (versioning_error) errors.push_back(*versioning_error);

    int aborted = 0;
    try {
        // Listed anew, so uploads started since the check are aborted too. Trouble here is logged
        // and does not affect ok.
        for (const auto& upload : pending_uploads(s3, bucket, prefix)) {
            s3.abort_multipart_upload(
                {.bucket = std::string(bucket), .key = upload.key, .upload_id = upload.upload_id});
            ++aborted;
        }
    } catch (const std::exception& e) {
        say(options.log, tr("  No se pudieron revisar los multipart pendientes: {exc}",
                            "  Could not check the pending multipart uploads: {exc}", {{"exc", e.what()}}));
    }

    Json remaining = Json::array();
    // A fresh listing is the proof of the purge: an object that survived, or arrived in the
    // meantime, shows up here and makes ok false.
    for (const auto& o : list_keys(s3, bucket, prefix)) remaining.push_back(o.key);

    Json deleted = Json::array();
    for (const auto& o : all) deleted.push_back(Json{{"key", o.key}, {"size", o.size}});
    const bool have_evidence = evidence.has_value() && !evidence->is_null();
    Json evidence_part = nullptr;
    if (have_evidence) {
        // An extract is kept in the purge report because the evidence stored under the day's
        // prefix is deleted along with the day.
        evidence_part = Json::object();
        for (const char* key : {"host", "dest", "finished_at", "totals", "cards", "files"})
            evidence_part[key] = member_or_null(*evidence, key);
    }

    Json report = Json::object();
    report["schema"] = std::string(SCHEMA_PURGE);
    report["project_id"] = std::string(project_id);
    report["day"] = std::string(day);
    report["code"] = have_evidence ? member_or_null(*evidence, "code") : Json(nullptr);
    report["bucket"] = std::string(bucket);
    report["prefix"] = prefix;
    report["host"] = base::host_name();
    report["node_version"] = std::string(NODE_VERSION);
    report["started_at"] = started_at;
    report["finished_at"] = _now(clock);
    report["seconds"] = seconds_since(started, clock);
    report["deleted"] = std::move(deleted);
    report["count"] = all.size();
    report["bytes"] = bytes;
    report["cards"] = Json(std::vector<std::string>(cards.begin(), cards.end()));
    report["aborted_uploads"] = aborted;
    // Computed before the two arrays are moved into the report, since a moved-from value can no
    // longer be relied on.
    const bool ok = errors.empty() && remaining.empty();
    report["errors"] = std::move(errors);
    report["remaining"] = std::move(remaining);
    // True only if force overrode something; a forced call on a fully covered day is reported as
    // not forced.
    report["forced"] = options.force && !uncovered.empty();
    report["uncovered"] = Json(uncovered);
    report["evidence"] = std::move(evidence_part);
    report["ok"] = ok;
    return report;
}

// --- Server notices ---------------------------------------------------------------------------

std::pair<bool, std::string> post_ocf_event(std::string_view server, std::string_view token,
                                            std::string_view project_id, std::string_view day, std::string_view kind,
                                            const Json& report, bool force,
                                            std::shared_ptr<http::Transport> transport) {
    // Errors come back as text in the second member instead of being thrown, so a server that is
    // down does not turn a finished download or purge into a failure.
    try {
        if (kind != "downloaded" && kind != "deleted")
            return {false, fmt::format("aviso no válido: {}", base::quote_literal(kind))};
        const std::string route =
            fmt::format("/projects/{}/nimbara/days/{}/ocf/{}", varnex::route_segment(project_id, "project id"),
                        varnex::route_segment(day, "day"), kind);
        const Json body{{"host", base::host_name()}, {"report", report}, {"force", force}};
        varnex::Client client(server, std::move(transport));
        const http::Response r = client.post(route, body, {.timeout = EVENT_TIMEOUT, .token = std::string(token)});
        if (r.status == 200) return {true, ""};
        return {false, base::trim(fmt::format("{} {}", r.status, varnex::refusal_detail(r)))};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

}  // namespace qz::node::ocf
