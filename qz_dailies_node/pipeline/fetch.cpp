/*
 * Brings a shoot day's camera files from S3 to a local folder and checks every card there against
 * its manifest. list_day fills a RemoteDay with the files and the card reports, and download_day
 * fetches what is not yet on disk at its full size and writes those reports beside the cards.
 * verify_day finds the card folders and runs verify_card on each, one worker per disk; a card is
 * held to its own MHL or, without one, to a manifest rebuilt from its report. Each outcome lands
 * in a CardCheck twice, as a path in one of its lists and as a detail record with a "status", and
 * the problem texts and changed_since_checked read those records back.
 */
#include "qz_dailies_node/pipeline/fetch.hpp"

#include "base/enum_names.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/s3/download.hpp"
#include "qz_uploader/scan.hpp"
#include "qz_uploader/verdict.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>

namespace qz::node::fetch {

namespace fs = std::filesystem;
namespace mhl = uploader::mhl;
namespace hashing = uploader::hashing;
namespace verdict = uploader::verdict;
using i18n::tr;

namespace {

// The one table for both directions: verify_result_text writes these words as "status" and
// verify_result_named reads them back, from stored reports too. A word changed here makes older
// records read as nullopt.
constexpr base::EnumNames<VerifyResult, 7> VERIFY_RESULT_NAMES{{{
    {VerifyResult::verified, "verified"},
    {VerifyResult::size_only, "size_only"},
    {VerifyResult::mismatch, "mismatch"},
    {VerifyResult::missing, "missing"},
    {VerifyResult::missing_sidecar, "missing_sidecar"},
    {VerifyResult::failed, "failed"},
    {VerifyResult::incomplete, "incomplete"},
}}};

void say(const Log& log, std::string_view line) {
    if (log) log(line);
}

std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    // "A001/clip.mov" gives "clip.mov", a path without a slash is returned whole, and one that
    // ends in a slash gives an empty name.
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string stem_of(std::string_view name) {
    return base::split_ext(base_name(name)).first;
}

using base::member_string;

// The report's card, or the file's own name when it names none.
std::string report_card(const Json& report, std::string_view file_name) {
    const std::string card = member_string(report, "card");
    return card.empty() ? stem_of(file_name) : card;
}

// A card report the disk import wrote: path -> its file record, for the files it found a
// problem with and left on the disk (a size that differs, a file it could not take).
std::map<std::string, const Json*> disk_verdicts(const Json& report) {
    // The values point into `report`, which must outlive the map.
    std::map<std::string, const Json*> out;
    // Reports from any other source give an empty map, and verify_card then judges an absent file
    // by its extension alone.
    if (member_string(report, "source") != "disk") return out;
    const Json* files = base::find_member(report, "files");
    if (!files || !files->is_array()) return out;
    for (const auto& f : *files) {
        if (!f.is_object()) continue;
        const auto result = verify_result_named(member_string(f, "status"));
        const Json* error = base::find_member(f, "error");
        // Only records whose "error" is a text are kept, because verify_card copies that member
        // with at(), which throws when it is absent. The first record of a path wins.
        if ((result == VerifyResult::mismatch || result == VerifyResult::failed) && error && error->is_string())
            out.emplace(member_string(f, "path"), &f);
    }
    return out;
}

// The test download_day uses for a file it need not fetch. It compares the size and reads no
// bytes; digests are left to verify_card. fs::status follows links, so a link to a regular file of
// that size passes as well.
bool regular_of_size(const fs::path& path, std::uint64_t size) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto actual = fs::file_size(path, ec);
    return !ec && actual == size;
}

// An absent key or a value that is no list gives an empty list, and items that are not texts are
// dropped one by one, so a damaged record still yields what can be read.
std::vector<std::string> strings_of(const Json& value, std::string_view key) {
    std::vector<std::string> out;
    if (const Json* list = base::find_member(value, key); list && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

int integer_of(const Json& value, std::string_view key) {
    const Json* v = base::find_member(value, key);
    if (!v) return 0;
    // An integer is read as it is; a number with decimals is cut, so 12.9 gives 12. A text, null
    // or an absent member gives 0.
    if (v->is_number_integer()) return v->get<int>();
    if (v->is_number()) return static_cast<int>(v->get<double>());
    return 0;
}

std::string names_of(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    std::vector<std::string> names;
    // At most three names are shown, with "…" when there are more: four paths give " (a.mov,
    // b.mov, c.mov…)". The leading space lets the callers glue the result straight onto a count,
    // and an empty list adds nothing.
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) names.push_back(base_name(paths[i]));
    return fmt::format(" ({}{})", fmt::join(names, ", "), paths.size() > 3 ? "…" : "");
}

dev_t device_of_path(const fs::path& path) {
    std::error_code ec;
    const auto resolved = fs::canonical(path, ec);
    struct stat st {};
    // A path that cannot be resolved gets device 0, so all such cards fall into one group in
    // verify_day and are checked one after another.
    if (ec || ::stat(resolved.c_str(), &st) != 0) return 0;
    return st.st_dev;
}

}  // namespace

std::string_view verify_result_text(VerifyResult result) {
    return VERIFY_RESULT_NAMES.text(result);
}

std::optional<VerifyResult> verify_result_named(std::string_view text) {
    return VERIFY_RESULT_NAMES.named(text);
}

// A record without a status, or with a word the table does not know, gives nullopt; callers must
// not read that as verified.
std::optional<VerifyResult> result_of(const Json& detail) {
    return verify_result_named(base::member_string(detail, "status"));
}

bool is_media(std::string_view path) {
    // The extension is lower-cased before the search, so "CLIP.MOV" and "clip.mov" are judged
    // alike. In verify_card the answer decides whether an absent file counts as missing or as a
    // mere sidecar, and whether an unlisted file fails the card.
    const std::string ext = base::ascii_lower(base::split_ext(base_name(path)).second);
    return std::ranges::find(uploader::scan::VIDEO_EXT, ext) != uploader::scan::VIDEO_EXT.end() ||
           std::ranges::find(uploader::scan::SOUND_EXT, ext) != uploader::scan::SOUND_EXT.end();
}

std::string day_prefix(std::string_view project_id, std::string_view day) {
    // The closing slash keeps a listing for day "01" from also matching keys of a day "010", and
    // list_day cuts exactly this text off a key to get the relative path.
    return fmt::format("projects/{}/ocf/{}/", project_id, day);
}

std::string RemoteFile::card() const {
    const auto slash = rel_path.find('/');
    // The card is the first segment: "A001/CLIPS/a.mov" belongs to "A001". A file lying directly
    // in the day folder counts as a card under its own name.
    return slash == std::string::npos ? rel_path : rel_path.substr(0, slash);
}

std::vector<std::string> RemoteDay::cards() const {
    // The set removes repeats and sorts the names, whatever order the listing came in. Names that
    // begin with "_" are not cards.
    std::set<std::string> names;
    for (const auto& f : files)
        if (const auto c = f.card(); !c.starts_with("_")) names.insert(c);
    return {names.begin(), names.end()};
}

std::uint64_t RemoteDay::total_bytes() const {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    return total;
}

std::vector<RemoteFile> RemoteDay::files_of(std::string_view card) const {
    std::vector<RemoteFile> out;
    for (const auto& f : files)
        if (f.card() == card) out.push_back(f);
    return out;
}

// --- CardCheck --------------------------------------------------------------------------------

Json CardCheck::as_dict(bool with_details) const {
    // "failed" and "incomplete" are written only when they hold something, and from_dict reads
    // their absence as empty lists, so a round trip keeps them. checked_mtimes is not written at
    // all: a check read back from JSON carries no modification times, and changed_since_checked
    // then compares sizes only.
    Json out{{"card", card},
             {"manifest_source", manifest_source},
             {"files", files},
             {"verified", verified},
             {"mismatched", mismatched},
             {"missing", missing},
             {"size_only", size_only},
             {"missing_sidecars", missing_sidecars}};
    if (!failed.empty()) out["failed"] = failed;
    if (!incomplete.empty()) out["incomplete"] = incomplete;
    // null means that no report was at hand, which is not the same as false; from_dict keeps the
    // two apart by reading booleans only.
    out["upload_ok"] = upload_ok ? Json(*upload_ok) : Json(nullptr);
    out["error"] = error ? Json(*error) : Json(nullptr);
    // Written for readers of the JSON; from_dict does not take it back, since ok() works it out
    // from the other fields.
    out["ok"] = ok();
    if (with_details) out["details"] = details;
    return out;
}

CardCheck CardCheck::from_dict(const Json& value) {
    CardCheck c;
    if (!value.is_object()) return c;
    c.card = member_string(value, "card");
    c.manifest_source = member_string(value, "manifest_source");
    c.files = integer_of(value, "files");
    c.verified = integer_of(value, "verified");
    c.mismatched = strings_of(value, "mismatched");
    c.missing = strings_of(value, "missing");
    c.size_only = strings_of(value, "size_only");
    c.missing_sidecars = strings_of(value, "missing_sidecars");
    c.failed = strings_of(value, "failed");
    c.incomplete = strings_of(value, "incomplete");
    if (const Json* u = base::find_member(value, "upload_ok"); u && u->is_boolean()) c.upload_ok = u->get<bool>();
    if (const Json* e = base::find_member(value, "error"); e && e->is_string()) c.error = e->get<std::string>();
    if (const Json* d = base::find_member(value, "details"); d && d->is_array()) c.details.assign(d->begin(), d->end());
    return c;
}

// --- Listing ----------------------------------------------------------------------------------

RemoteDay list_day(s3::Client& s3, std::string_view bucket, std::string_view project_id, std::string_view day) {
    // Works in two passes: the first goes through all pages of the listing and only remembers the
    // report keys, the second fetches those reports one by one. The files are therefore complete
    // before any report is read.
    RemoteDay out{.bucket = std::string(bucket), .prefix = day_prefix(project_id, day)};
    const std::string reports_head = std::string(REPORTS_DIR) + "/";
    std::vector<std::string> report_keys;
    std::string token;
    for (;;) {
        const auto page = s3.list_objects_v2({.bucket = out.bucket, .prefix = out.prefix, .continuation_token = token});
        for (const auto& object : page.contents) {
            if (!object.key.starts_with(out.prefix)) continue;
            const std::string rel = object.key.substr(out.prefix.size());
            // The key equal to the prefix itself stands for the day folder and names no file.
            if (rel.empty()) continue;
            if (rel.starts_with(reports_head)) {
                // A key with "." or ".." segments would be read as another key's object.
                if (base::is_safe_relative(rel)) report_keys.push_back(object.key);
                continue;
            }
            // A key that ends in "/" stands for a folder. Markers are kept apart so that they are
            // neither downloaded nor counted by cards() and total_bytes().
            if (rel.ends_with("/")) {
                out.markers.push_back({.key = object.key, .size = object.size, .rel_path = rel, .etag = object.etag});
                continue;
            }
            out.files.push_back({.key = object.key, .size = object.size, .rel_path = rel, .etag = object.etag});
        }
        // The second condition guards against an endless loop: an empty token would ask for the
        // first page again.
        if (!page.is_truncated || page.next_continuation_token.empty()) break;
        token = page.next_continuation_token;
    }
    for (const auto& key : report_keys) {
        const std::string name = base_name(key);
        if (stem_of(name).starts_with("_")) continue;  // the materials report, download evidence
        // A request that fails ends list_day with its error, whereas a body that is not a JSON
        // object only costs that one report. max_bytes bounds what is taken into memory for a
        // report.
        const auto got = s3.get_object({.bucket = out.bucket, .key = key, .max_bytes = s3::MAX_REPORT_BYTES});
        Json report;
        try {
            report = base::parse_json(got.body);
        } catch (const base::Error&) {
            continue;
        }
        if (!report.is_object()) continue;
        // When two reports name the same card, the one listed later replaces the earlier one.
        out.reports[report_card(report, name)] = std::move(report);
    }
    return out;
}

// --- Downloading ------------------------------------------------------------------------------

DownloadResult download_day(s3::Client& s3, const RemoteDay& remote, const fs::path& dest_dir,
                            const DownloadOptions& options) {
    // Takes the files one at a time. A file that fails is recorded and the next one is tried; a
    // stop leaves the function by exception, and a transport that refuses ends the file loop
    // early. The card reports are written last, also after files have failed.
    const auto started = std::chrono::steady_clock::now();
    DownloadResult result;
    std::mutex progress_mutex;
    const Progress progress = [&](std::uint64_t n) {
        if (!options.progress) return;
        // Progress may be reported from a download's own threads, and the lock makes sure the
        // caller's function is entered by one of them at a time.
        std::lock_guard lock(progress_mutex);
        options.progress(n);
    };
    std::error_code ec;
    // An error here is not reported on its own: files that cannot be placed fail one by one in the
    // loop, each with its reason.
    fs::create_directories(dest_dir, ec);

    // Where each file goes, or nothing when its key would take it out of the folder.
    std::vector<std::optional<fs::path>> local;
    std::vector<RemoteFile> to_fetch;
    for (const auto& file : remote.files) {
        auto path = base::contained_path(dest_dir, file.rel_path);
        if (path && !regular_of_size(*path, file.size)) to_fetch.push_back(file);
        // Pushed for every file, nullopt included, so that local[i] always belongs to
        // remote.files[i]. It comes after the size test because the move empties `path`.
        local.push_back(std::move(path));
    }
    // The transport hears of the whole set once, before the first download, and is not called at
    // all when everything is already there.
    if (options.transport && !to_fetch.empty()) options.transport->prepare(to_fetch);

    // Keeps result.failed and result.errors in step, one entry in each per failure, and logs the
    // same reason.
    const auto failed = [&](const std::string& rel_path, std::string_view why) {
        say(options.log, tr("  Falló la bajada de {path}: {exc}", "  Download failed for {path}: {exc}",
                            {{"path", rel_path}, {"exc", why}}));
        result.failed.push_back(rel_path);
        result.errors.push_back(fmt::format("{}: {}", rel_path, why));
    };
    for (std::size_t i = 0; i < remote.files.size(); ++i) {
        base::throw_if_stopped(options.stop);
        const RemoteFile& file = remote.files[i];
        if (!local[i]) {
            failed(file.rel_path,
                   tr("la ruta queda fuera de la carpeta de destino", "the path lies outside the destination folder"));
            continue;
        }
        const fs::path& path = *local[i];
        // Looked at again instead of remembered from the first pass, as a file may have arrived
        // since.
        if (regular_of_size(path, file.size)) {
            ++result.skipped;
            // A skipped file counts with its full size, so a meter set to total_bytes() reaches
            // its end on a second run too.
            progress(file.size);
            continue;
        }
        try {
            // The throwing form is used on purpose: a folder that cannot be made becomes a failure
            // of this file through the handler below.
            fs::create_directories(path.parent_path());
            // The folders made on the way must not have led it out (a link created meanwhile).
            if (!base::is_within(dest_dir, path.parent_path()))
                throw base::Error(
                    tr("la ruta queda fuera de la carpeta de destino", "the path lies outside the destination folder"));
            if (options.transport) {
                options.transport->download(file, path, progress, options.stop);
            } else {
                // The bytes go to a ".part" name and take the final one only when complete. The
                // final name is accepted by size alone on a later run, so it must not appear on a
                // half-written file.
                const fs::path part = path.string() + ".part";
                try {
                    // if_match ties the requests to the ETag seen in the listing: an object
                    // replaced on the server since then makes the download fail instead of mixing
                    // bytes of two uploads. The identity returned for the written file goes on to
                    // rename_part.
                    const base::FileId written =
                        s3::download_file(s3, remote.bucket, file.key, file.size, part,
                                          {.part_size = options.part_size,
                                           .concurrency = std::max(1, options.concurrency),
                                           .progress = progress,
                                           .stop = options.stop,
                                           .if_match = file.etag,
                                           .on_retry = [&](std::string_view reason) {
                                               say(options.log, tr("  {path}: la bajada reintenta ({why})",
                                                                   "  {path}: the download is retrying ({why})",
                                                                   {{"path", file.rel_path}, {"why", reason}}));
                                           }});
                    base::rename_part(written, part, path);
                } catch (const base::Interrupted&) {
                    throw;
                } catch (...) {
                    // The next attempt starts the file anew: a part left here only takes room (on
                    // a full disk, the room the next files need). A link there is not ours.
                    std::error_code gone;
                    if (fs::is_regular_file(fs::symlink_status(part, gone))) fs::remove(part, gone);
                    throw;
                }
            }
            ++result.files;
            result.bytes += file.size;
            if (options.on_fetched) options.on_fetched(file, path);
        } catch (const base::Interrupted&) {
            // Must stand before the handler for std::exception, or a stop could be recorded as one
            // more failed file and the loop would go on.
            throw;
        } catch (const TransportRefused& e) {
            // Every other file would be refused the same way, each after its own retries.
            failed(file.rel_path, e.what());
            std::int64_t left = 0;
            // The rest is settled without another request. With ten files and a refusal at the
            // fourth, those of the last six already on disk count as skipped and the others are
            // listed as failed with the same reason, but the log gets a single line with their
            // number.
            for (std::size_t j = i + 1; j < remote.files.size(); ++j) {
                if (local[j] && regular_of_size(*local[j], remote.files[j].size)) {
                    ++result.skipped;
                    progress(remote.files[j].size);
                    continue;
                }
                result.failed.push_back(remote.files[j].rel_path);
                result.errors.push_back(fmt::format("{}: {}", remote.files[j].rel_path, e.what()));
                ++left;
            }
            if (left > 0)
                say(options.log, tr("  {n} archivo(s) más sin bajar: {exc}", "  {n} more file(s) not downloaded: {exc}",
                                    {{"n", left}, {"exc", e.what()}}));
            // Leaves only the file loop: the card reports below are still written.
            break;
        } catch (const std::exception& e) {
            failed(file.rel_path, e.what());
        }
    }

    if (!remote.reports.empty()) {
        for (const auto& [card, report] : remote.reports) {
            // The card name may come from inside the report, so it can be anything. One that is
            // not a single path segment has no file name here, and its report is not written.
            if (!base::is_safe_segment(card)) continue;
            const auto path = base::contained_path(dest_dir, std::string(REPORTS_DIR) + "/" + card + ".json");
            if (!path) continue;
            fs::create_directories(path->parent_path(), ec);
            try {
                base::write_json_atomic(*path, report, {.indent = 2});
            } catch (const std::exception& e) {
                // A full disk fails the report like any file of the day, and the rest goes on.
                failed(std::string(REPORTS_DIR) + "/" + card + ".json", e.what());
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Rounded to one decimal: 12.34 s becomes 123.4, then 123, then 12.3.
    result.seconds = std::nearbyint(seconds * 10.0) / 10.0;
    return result;
}

// --- Verifying --------------------------------------------------------------------------------

mhl::MHLManifest manifest_from_report(const fs::path& card_dir, const Json& report) {
    // Builds entries only from records that give both a digest and its algorithm. The format name
    // "report" set at the end matters later: verify_card tests it to skip the search for unlisted
    // files.
    std::vector<mhl::MHLEntry> entries;
    if (const Json* files = base::find_member(report, "files"); files && files->is_array()) {
        for (const auto& f : *files) {
            if (!f.is_object()) continue;
            const Json* digest = base::find_member(f, "hash_mhl");
            const Json* algo = base::find_member(f, "hash_algo");
            if (!digest || !algo || !digest->is_string() || !algo->is_string()) continue;
            mhl::MHLEntry entry;
            entry.rel_path = member_string(f, "path");
            // A size of zero or more is taken; an absent or null one leaves the entry without a
            // size, so that only its digest counts. Anything else, such as -5, 12.5 or "12", sets
            // bad_size, and verify_card then reports the file as a mismatch.
            if (const Json* size = base::find_member(f, "size"); size && size->is_number_unsigned())
                entry.size = size->get<std::uint64_t>();
            else if (size && size->is_number_integer() && size->get<std::int64_t>() >= 0)
                entry.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
            else if (size && !size->is_null())
                entry.bad_size = true;  // a size that is no number of bytes cannot be held to
            // Algorithm name and digest are brought to one form, so that spelling, upper case or
            // stray spaces in the report do not decide the comparison.
            entry.hashes[hashing::canonical(algo->get<std::string>())] =
                base::ascii_lower(base::trim(digest->get<std::string>()));
            entries.push_back(std::move(entry));
        }
    }
    return mhl::MHLManifest(card_dir, card_dir / std::string(REPORTS_DIR), "report", std::move(entries));
}

std::string history_problem_text(const verdict::HistoryProblem& p) {
    using verdict::HistoryFault;
    // The switch has no default, so a compiler that warns about enum values left out points to a
    // new fault without a text. The sentence after it serves only values outside the enum.
    switch (p.fault) {
        case HistoryFault::missing: return "falta la historia que referencia";
        case HistoryFault::outside: return "la historia que referencia queda fuera de la jornada; no se sigue";
        case HistoryFault::behind_link:
            return "la historia que referencia queda tras un enlace fuera de la jornada; no se sigue";
        case HistoryFault::unreadable: return fmt::format("la historia que referencia no se puede leer ({})", p.error);
        case HistoryFault::absolute:
            return "la referencia es una ruta absoluta; no nombra ninguna historia de la jornada";
        case HistoryFault::not_ascmhl: return "la referencia no nombra ninguna generación de una carpeta ascmhl";
        case HistoryFault::other_history: return "la historia que referencia es otra: su C4 no es el de la referencia";
        case HistoryFault::generation_missing:
            return fmt::format("historia {}: falta la generación {} que nombra la cadena", p.card, p.generation);
        case HistoryFault::generation_differs:
            return fmt::format("historia {}: la generación {} no es la que nombra la cadena", p.card, p.generation);
        case HistoryFault::generation_unreadable:
            return fmt::format("historia {}: la generación {} que nombra la cadena no se puede leer ({})", p.card,
                               p.generation, p.error);
        case HistoryFault::chain_unreadable:
            return fmt::format("historia {}: no se puede leer el archivo de la cadena ({})", p.card, p.error);
    }
    return "la historia no se puede verificar";
}

void add_history_problems(const std::vector<verdict::HistoryProblem>& problems, std::vector<std::string>& missing,
                          std::vector<std::string>& mismatched, std::vector<Json>& details) {
    for (const auto& problem : problems) {
        const bool gone = problem.is_missing();
        (gone ? missing : mismatched).push_back(problem.path);
        details.push_back(Json{{"path", problem.path},
                               {"status", verify_result_text(gone ? VerifyResult::missing : VerifyResult::mismatch)},
                               {"error", history_problem_text(problem)}});
    }
}

std::string incomplete_text(std::uint64_t size, std::uint64_t mhl_size) {
    return fmt::format("incompleto (aún se está copiando): {} de {} bytes", size, mhl_size);
}

std::string size_differs_text(std::uint64_t size, std::uint64_t mhl_size) {
    return fmt::format("tamaño {} distinto al del manifiesto ({})", size, mhl_size);
}

std::string detail_text(const Json& detail) {
    // A recorded reason wins over the general sentence for its status. A status the table does not
    // know is shown as it was written, so a record from elsewhere still says something.
    if (const std::string error = member_string(detail, "error"); !error.empty()) return error;
    const auto result = result_of(detail);
    if (!result) return member_string(detail, "status");
    switch (*result) {
        case VerifyResult::verified: return tr("verificado", "verified");
        case VerifyResult::size_only: return tr("verificado solo por tamaño", "verified by size only");
        case VerifyResult::mismatch: return tr("no coincide con el MHL", "does not match the MHL");
        case VerifyResult::missing: return tr("falta en el disco", "missing on disk");
        case VerifyResult::missing_sidecar: return tr("falta en el disco; no es media", "missing on disk; not media");
        case VerifyResult::failed: return tr("no se puede tomar como está", "cannot be taken as it stands");
        case VerifyResult::incomplete: return tr("aún se está copiando", "still being copied");
    }
    return member_string(detail, "status");
}

namespace {

// Report texts (Spanish only) of an entry that cannot be checked.
std::string problem_text(mhl::EntryFault fault) {
    switch (fault) {
        case mhl::EntryFault::path_entity: return "la ruta lleva una referencia a una entidad que no se expande";
        case mhl::EntryFault::path_nul: return "la ruta lleva un carácter NUL";
        case mhl::EntryFault::path_outside: return "la ruta no puede ser un archivo de la tarjeta";
        case mhl::EntryFault::size_not_bytes: return "el tamaño que da el manifiesto no es un número de bytes";
    }
    return "la entrada no se puede verificar";
}

std::string failed_generation_text(const std::string& generation) {
    return fmt::format("el historial del MHL registra una verificación fallida en la generación {}", generation);
}

}  // namespace

// Gives nullopt both for a regular file and for a path with nothing at it; the caller must tell
// the two apart. Each segment is looked at with lstat, which does not follow links, so a link at
// any depth gives the link reason: if "CLIPS" is a link, "CLIPS/a.mov" fails even though the file
// behind it could be opened.
std::optional<std::string> entry_fault(const fs::path& root, std::string_view rel_path) {
    if (const auto fault = base::name_fault(rel_path)) return std::string(*fault);
    // A path that is not a plain one below the root is not walked here; verify_card turns to
    // entry.fault() for it right afterwards.
    if (!base::is_safe_relative(rel_path)) return std::nullopt;
    fs::path at = root;
    std::string_view rest = rel_path;
    for (;;) {
        const auto slash = rest.find('/');
        // For the last segment `slash` is npos, and substr then takes all that is left.
        at /= std::string(rest.substr(0, slash));
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // nothing there: missing
        if (S_ISLNK(st.st_mode)) return std::string(LINK_REASON);
        if (slash == std::string_view::npos)
            return S_ISREG(st.st_mode) ? std::nullopt : std::optional<std::string>(NOT_REGULAR_REASON);
        // Something other than a folder in the middle of the path means the file cannot exist,
        // which counts as absent and not as failed.
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
        rest.remove_prefix(slash + 1);
    }
}

std::string failed_text(const std::vector<std::string>& failed, const std::vector<Json>& details) {
    // Reasons are looked up by path, since `failed` holds names only. If a path has several failed
    // records, the first one's reason is shown.
    std::map<std::string, std::string> why;
    for (const auto& d : details)
        if (result_of(d) == VerifyResult::failed) why.emplace(member_string(d, "path"), member_string(d, "error"));
    std::vector<std::string> texts;
    // Five files are written out at most: seven failures give five of them and "…".
    for (std::size_t i = 0; i < failed.size() && i < 5; ++i) {
        const auto it = why.find(failed[i]);
        const std::string shown = base::shown_outside(failed[i]);
        texts.push_back(it == why.end() || it->second.empty() ? shown : shown + ": " + it->second);
    }
    if (failed.size() > 5) texts.emplace_back("…");
    return fmt::format("{}", fmt::join(texts, "; "));
}

std::string counted_problems(std::string_view card, std::size_t mismatched, std::size_t missing,
                             const std::vector<std::string>& failed, const std::vector<Json>& details,
                             const std::optional<std::string>& error, std::size_t incomplete) {
    std::string counts;
    // The two counts are left out when only failed files or an error are there to report, as "0 no
    // coinciden, 0 faltan" would mislead beside them. With nothing at all to report they are still
    // written, so the text is not empty. Two mismatches and one file still arriving on card A001
    // give "tarjeta A001: 2 no coinciden, 0 faltan, 1 aún se están copiando".
    if (mismatched || missing || incomplete || (failed.empty() && !error))
        counts = fmt::format("{} no coinciden, {} faltan", mismatched, missing);
    if (incomplete) counts += fmt::format(", {} aún se están copiando", incomplete);
    if (!failed.empty()) counts += (counts.empty() ? "" : "; ") + failed_text(failed, details);
    // A card that could not be verified at all is said to be so first: its counts are nothing.
    if (error) return fmt::format("tarjeta {}: {}{}", card, *error, counts.empty() ? "" : "; " + counts);
    return fmt::format("tarjeta {}: {}", card, counts);
}

// Finds the manifest, adds the history's problems, then takes every entry through a chain of tests
// in which the first that applies files it and moves on: unusable name, link or special file,
// absent, unusable size, failed history, size, digest. The cheap tests come first, so bytes are
// read only for a file that passed all the others. Clips on disk that the MHL does not list are
// looked for at the end. Problems go into the returned check; a stop leaves by exception.
CardCheck verify_card(const fs::path& card_dir, const std::optional<Json>& report, const VerifyOptions& options) {
    CardCheck check;
    fs::path normal = card_dir.lexically_normal();
    // "ocf/A001/" has no file name after its last slash; one step up gives "ocf/A001" and so the
    // card "A001".
    if (!normal.has_filename()) normal = normal.parent_path();
    check.card = normal.filename().string();
    // An empty report counts as none, which leaves upload_ok unset.
    const bool has_report = report && report->is_object() && !report->empty();
    if (has_report) {
        const Json* summary = base::find_member(*report, "summary");
        const Json* ok = summary && summary->is_object() ? base::find_member(*summary, "ok") : nullptr;
        // A number other than 0 counts as true. A report whose summary lacks a usable "ok" gives
        // false and not unset, so unset means only that there was no report.
        check.upload_ok = ok && ok->is_boolean() ? ok->get<bool>() : (ok && ok->is_number() && ok->get<double>() != 0);
    }

    std::optional<mhl::MHLManifest> manifest;
    try {
        // A failure here ends the check with that error. The report is not tried in its place: it
        // steps in only when no manifest is found.
        manifest = mhl::find_manifest(card_dir);
    } catch (const base::Error& e) {
        check.error = e.what();
        return check;
    }
    if (!manifest && has_report) manifest = manifest_from_report(card_dir, *report);
    if (!manifest || manifest->entries.empty()) {
        check.error = "sin MHL ni reporte del uploader: no hay contra qué verificar";
        return check;
    }
    check.manifest_source = manifest->fmt;
    // Counts the listed entries only. History problems and unlisted clips are added to the lists
    // as well, so those together can be longer than this number.
    check.files = static_cast<int>(manifest->entries.size());
    const std::map<std::string, const Json*> imported =
        has_report ? disk_verdicts(*report) : std::map<std::string, const Json*>{};

    // The history's own problems, as every road finds them: a generation its chain names, a child
    // history it references (its day the folder the day's cards lie in, beside it or below it).
    const fs::path within = options.within.empty() ? card_dir.lexically_normal().parent_path() : options.within;
    add_history_problems(verdict::history_problems(*manifest, {.day = within, .elsewhere = {within}}), check.missing,
                         check.mismatched, check.details);
    const base::Clock& clock = base::clock_or_system(options.clock);
    // Worked out once, before the loop, so that all entries are judged by the same moment and the
    // same state of the copy.
    const verdict::Arrival arrival = verdict::arrival_of(*manifest, options.settle_seconds, clock.now());
    // The hashing calls this as it reads, so a stop takes effect inside a large file and not only
    // between two entries.
    const Progress metered = [&](std::uint64_t n) {
        base::throw_if_stopped(options.stop);
        if (options.progress) options.progress(n);
    };
    // For an entry with a failed generation in its history, that text replaces the one passed in,
    // which is why a caller below may pass an empty one.
    const auto mismatch = [&](const mhl::MHLEntry& entry, std::string error) {
        check.mismatched.push_back(entry.rel_path);
        check.details.push_back(Json{{"path", entry.rel_path},
                                     {"status", verify_result_text(VerifyResult::mismatch)},
                                     {"error", entry.failed_in ? failed_generation_text(*entry.failed_in) : error}});
    };
    for (const auto& entry : manifest->entries) {
        base::throw_if_stopped(options.stop);
        // An entry that names nothing to check is a problem of the card, whatever its extension;
        // a name the disk holds but that cannot be carried, or something other than a regular
        // file under a listed name, is a file that failed.
        const auto fault = entry.fault();
        const auto unchecked = [&](mhl::EntryFault f) {
            check.missing.push_back(entry.rel_path);
            check.details.push_back(Json{{"path", entry.rel_path},
                                         {"status", verify_result_text(VerifyResult::missing)},
                                         {"error", problem_text(f)}});
        };
        // These two faults must be settled before the disk is touched: lstat takes a C string, so
        // a NUL would cut the path short and another name would be looked up.
        if (fault && (*fault == mhl::EntryFault::path_nul || *fault == mhl::EntryFault::path_entity)) {
            unchecked(*fault);
            continue;
        }
        if (auto why = entry_fault(manifest->root, entry.rel_path)) {
            check.failed.push_back(entry.rel_path);
            check.details.push_back(
                Json{{"path", entry.rel_path}, {"status", verify_result_text(VerifyResult::failed)}, {"error", *why}});
            continue;
        }
        // An unusable size is held back here, because it matters only once the file is known to be
        // there; an absent file is reported as absent first.
        if (fault && *fault != mhl::EntryFault::size_not_bytes) {
            unchecked(*fault);
            continue;
        }
        const auto path = mhl::entry_path(manifest->root, entry.rel_path);
        if (!path && verdict::still_to_come(manifest->root, entry.rel_path, arrival)) {
            // Listed and not made yet while the card still moves (an MHL written first).
            check.incomplete.push_back(entry.rel_path);
            check.details.push_back(Json{{"path", entry.rel_path},
                                         {"status", verify_result_text(VerifyResult::incomplete)},
                                         {"error", std::string(NOT_THERE_YET)}});
            continue;
        }
        if (!path) {
            // Left on the disk by the import, which said why.
            if (const auto it = imported.find(entry.rel_path); it != imported.end()) {
                const Json& verdict = *it->second;
                const bool failed = result_of(verdict) == VerifyResult::failed;
                (failed ? check.failed : check.mismatched).push_back(entry.rel_path);
                // Status and reason are copied from the import's record, so this check and the
                // import tell the same story about the file.
                check.details.push_back(
                    Json{{"path", entry.rel_path}, {"status", verdict.at("status")}, {"error", verdict.at("error")}});
                continue;
            }
            // Absent files that are not media are kept in a list of their own. Whether they end up
            // as missing is decided after the loop, when it is known if anything else of the card
            // was found.
            const bool media = is_media(entry.rel_path);
            (media ? check.missing : check.missing_sidecars).push_back(entry.rel_path);
            check.details.push_back(
                Json{{"path", entry.rel_path},
                     {"status", verify_result_text(media ? VerifyResult::missing : VerifyResult::missing_sidecar)}});
            continue;
        }
        if (fault) {  // a size that is not a number of bytes: nothing to hold the file to
            mismatch(entry, problem_text(*fault));
            continue;
        }
        const auto preferred = entry.preferred_hash();
        // The card's own history records a later failed verification of the file: its digest
        // never counts, and the file is held to the digest recorded before it, which only a
        // digest of its bytes can settle (never its size alone).
        if (entry.failed_in && (!preferred || options.size_only)) {
            mismatch(entry, {});
            continue;
        }
        // Taken before the digest is computed. The modification time stored on success is
        // therefore the one from before the reading, and a write during or after it shows up in
        // changed_since_checked.
        const verdict::Sighting seen = verdict::sight(*path);
        const std::uint64_t size = seen.size;
        // A size check is made in every mode; a file shorter than listed is still arriving only
        // while the copy moves, else it was cut.
        const verdict::SizeVerdict sized = verdict::size_verdict(entry, seen, arrival);
        // This branch and the next dereference entry.size, and so rely on size_verdict giving
        // these two answers only for an entry that has a size.
        if (sized == verdict::SizeVerdict::arriving) {
            check.incomplete.push_back(entry.rel_path);
            check.details.push_back(Json{{"path", entry.rel_path},
                                         {"status", verify_result_text(VerifyResult::incomplete)},
                                         {"error", incomplete_text(size, *entry.size)}});
            continue;
        }
        if (sized == verdict::SizeVerdict::differs) {
            mismatch(entry, size_differs_text(size, *entry.size));
            continue;
        }
        if (!preferred || options.size_only) {
            // A file checked by size alone counts as verified and is listed in size_only too, so
            // `verified` includes the files of that list and must not be added to it.
            ++check.verified;
            check.size_only.push_back(entry.rel_path);
            check.details.push_back(Json{
                {"path", entry.rel_path}, {"status", verify_result_text(VerifyResult::size_only)}, {"size", size}});
            check.checked_mtimes[entry.rel_path] = seen.mtime_ns;
            continue;
        }
        const auto& [algo, expected] = *preferred;
        std::string computed;
        try {
            // Only the preferred algorithm is computed, even when the entry lists several, so the
            // file is read for a single digest.
            computed = hashing::file_hashes(*path, {algo}, metered).at(algo);
        } catch (const hashing::FileChanged& e) {
            // Its digest is of bytes the file no longer holds (or of another file): it fails
            // alone, and the card's other files go on.
            check.failed.push_back(entry.rel_path);
            check.details.push_back(Json{
                {"path", entry.rel_path}, {"status", verify_result_text(VerifyResult::failed)}, {"error", e.what()}});
            continue;
        }
        // The comparison gets the algorithm as well as the two digests and is left to hashing; the
        // texts are not compared here.
        if (hashing::hashes_match(algo, expected, computed)) {
            ++check.verified;
            Json detail{{"path", entry.rel_path},
                        {"status", verify_result_text(VerifyResult::verified)},
                        {"size", size},
                        {"hash_algo", algo},
                        {"hash", computed}};
            if (entry.failed_in)
                detail["note"] =
                    failed_generation_text(*entry.failed_in) + "; el archivo coincide con el digest anterior";
            check.details.push_back(std::move(detail));
            check.checked_mtimes[entry.rel_path] = seen.mtime_ns;
        } else {
            // The expected digest is text from the manifest and goes through shown_outside before
            // it is put in a message; the computed one is our own.
            mismatch(entry, fmt::format("{} no coincide: manifiesto {} · calculado {}", algo,
                                        base::shown_outside(expected), computed));
        }
    }
    // A clip of the card folder that its MHL does not list would be rendered with the card,
    // unverified: the card is not whole as it stands. (A list rebuilt from a report leaves out
    // the files it gives no digest for, which are the card's all the same.)
    const bool checkable = mhl::lists_checkable(*manifest);
    if (manifest->fmt != "report" && checkable)
        for (const auto& rel : mhl::unlisted_files(*manifest)) {
            // Other unlisted files do not fail the card.
            if (!is_media(rel)) continue;
            check.failed.push_back(rel);
            check.details.push_back(Json{
                {"path", rel}, {"status", verify_result_text(VerifyResult::failed)}, {"error", NOT_LISTED_REASON}});
        }
    // A card of which nothing the MHL lists is there is no card at all, sidecars or not: the
    // uploader counts every absent file as missing, and so does this check then.
    if (check.verified == 0 && check.mismatched.empty() && check.failed.empty() && check.incomplete.empty() &&
        !check.missing_sidecars.empty()) {
        // The lists and the detail records must change together, since counts come from the first
        // and reasons from the second. If three listed sidecars are all absent and nothing else
        // was found, they become three missing files; with one verified clip beside them they stay
        // sidecars and this block is not entered.
        for (auto& path : check.missing_sidecars) check.missing.push_back(std::move(path));
        check.missing_sidecars.clear();
        for (Json& d : check.details)
            if (result_of(d) == VerifyResult::missing_sidecar) d["status"] = verify_result_text(VerifyResult::missing);
    }
    // A manifest whose entries name nothing that can be checked verifies nothing.
    if (!checkable) check.error = "el manifiesto no lista ningún archivo que se pueda verificar";
    return check;
}

// Collects the card folders in three steps: the day's top folders, the cards nested below each of
// them, and the cards that only a history reference reaches. `seen` holds real paths, so a nested
// or referenced card already taken under another path is not added again. A day folder that does
// not exist gives an empty list.
std::vector<fs::path> card_dirs(const fs::path& ocf_dir) {
    std::vector<fs::path> top;
    std::error_code ec;
    if (!fs::is_directory(ocf_dir, ec)) return top;
    for (fs::directory_iterator it(ocf_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Leaves out hidden folders and, as RemoteDay::cards does, names that begin with "_".
        if (name.starts_with(".") || name.starts_with("_")) continue;
        std::error_code sub;
        if (fs::is_directory(it->path(), sub)) top.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the checks and the log lines the same order on
    // each run.
    std::ranges::sort(
        top, [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

    // A folder reached twice (local mode links a nested card on its own too) is checked once,
    // under its own link.
    const auto real = [](const fs::path& p) {
        std::error_code e;
        const fs::path r = fs::weakly_canonical(p, e);
        return e ? p.lexically_normal() : r;
    };
    std::set<fs::path> seen;
    // Filled with all top folders before any nested card is looked at, so a nested card that also
    // has a top link later in the order is left to that link.
    for (const auto& t : top) seen.insert(real(t));
    std::vector<fs::path> out;
    for (const auto& t : top) {
        // The same discovery as the uploader's: the folder's own card, then every card below it.
        const auto found = mhl::cards_of(t);
        // A folder with no manifest of its own that holds cards is no card itself; one that holds
        // none is still checked (against its report, or found to have nothing to check against).
        if (found.own || found.own_error || found.below.empty()) out.push_back(t);
        std::vector<fs::path> below;
        for (const auto& card : found.below) below.push_back(card.root);
        // A card below whose history cannot be read is checked too: it fails, saying why.
        for (const auto& problem : found.broken) below.push_back(problem.folder);
        for (const auto& dir : below)
            if (seen.insert(real(dir)).second) out.push_back(dir);
    }
    // A card that only another folder's history reaches (a reference with "../" to a folder
    // holding no card of its own) is a card of the day all the same, as the uploader finds it;
    // the folder that holds it is none.
    std::vector<fs::path> reached;
    for (const auto& card : mhl::discover(ocf_dir).cards)
        if (!seen.contains(real(card.root))) reached.push_back(card.root);
    if (!reached.empty()) {
        std::erase_if(out, [&](const fs::path& dir) {
            std::optional<mhl::MHLManifest> own;
            try {
                own = mhl::find_manifest(dir);
            } catch (const std::exception&) {
                // A folder whose manifest cannot be read is kept, so that verify_card reports the
                // error instead of the folder dropping out unnoticed.
                return false;
            }
            // Only a folder that has no manifest of its own and holds one of the reached cards is
            // taken out; the card itself is added in its place below.
            return !own && std::ranges::any_of(reached, [&](const fs::path& r) { return base::is_within(dir, r); });
        });
        for (const auto& dir : reached)
            if (seen.insert(real(dir)).second) out.push_back(dir);
    }
    return out;
}

// Looks again at the clips that passed verification and gives one line for each that no longer
// matches. It compares size and modification time and reads no bytes, so it is cheap enough to run
// over a whole day. The names must be formed as verify_card forms check.card, or no folder would
// be found.
std::vector<std::string> changed_since_checked(const std::vector<CardCheck>& checks, const fs::path& ocf_dir) {
    std::map<std::string, fs::path> folders;
    for (const auto& dir : card_dirs(ocf_dir)) {
        fs::path normal = dir.lexically_normal();
        if (!normal.has_filename()) normal = normal.parent_path();
        // When two folders share a name, the first in card_dirs order is the one looked at.
        folders.try_emplace(normal.filename().string(), dir);
    }
    std::vector<std::string> out;
    for (const CardCheck& check : checks) {
        const auto folder = folders.find(check.card);
        for (const Json& d : check.details) {
            const auto result = result_of(d);
            // Files that did not pass are left out, as their problem is already in the check.
            if (result != VerifyResult::verified && result != VerifyResult::size_only) continue;
            const std::string rel = base::member_text(d, "path");
            const Json* size = base::find_member(d, "size");
            if (!is_media(rel) || !size || !size->is_number_unsigned()) continue;
            const auto changed = [&](const std::string& how) {
                out.push_back(fmt::format("tarjeta {}: {} cambió después de verificarse: {}", check.card,
                                          base::printable(rel), how));
            };
            if (folder == folders.end()) {
                // A card folder that is gone gives one line for each of its verified clips, not
                // one for the card.
                changed("su tarjeta ya no está en " + ocf_dir.string());
                continue;
            }
            const auto path = mhl::entry_path(folder->second, rel);
            if (!path) {
                changed("ya no está");
                continue;
            }
            verdict::Sighting now;
            try {
                now = verdict::sight(*path);
            } catch (const std::exception& e) {
                changed(e.what());
                continue;
            }
            const auto mtime = check.checked_mtimes.find(rel);
            // The size is compared first and the time only when the sizes agree, so a clip gives
            // one line at most. Without a recorded time, as in a check read back by from_dict, an
            // equal size is enough.
            if (now.size != size->get<std::uint64_t>())
                changed(fmt::format("tiene {} bytes y tenía {} al verificarse", now.size, size->get<std::uint64_t>()));
            else if (mtime != check.checked_mtimes.end() && now.mtime_ns != mtime->second)
                changed("se modificó de nuevo");
        }
    }
    return out;
}

// Reads back the reports that download_day writes, keyed by card as in RemoteDay::reports, so the
// result can be handed to verify_day.
std::map<std::string, Json> local_reports(const fs::path& ocf_dir) {
    std::map<std::string, Json> out;
    const fs::path folder = ocf_dir / std::string(REPORTS_DIR);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(".json")) files.push_back(it->path());
    // The order decides which report stays when two name the same card: the later file name wins,
    // on each run alike.
    std::ranges::sort(
        files, [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& file : files) {
        // A report that cannot be read is passed over without a word; its card is then checked as
        // one without a report.
        try {
            Json report = base::read_json_file(file);
            if (!report.is_object()) continue;
            const std::string name = file.filename().string();
            const std::string card = member_string(report, "card");
            // Five is the length of ".json", so "A001.json" stands for card "A001" when the report
            // names none.
            out[card.empty() ? name.substr(0, name.size() - 5) : card] = std::move(report);
        } catch (const std::exception&) {
        }
    }
    return out;
}

std::string describe_problems(const CardCheck& check, bool localized) {
    const std::string an = names_of(check.mismatched);
    const std::string bn = names_of(check.missing);
    const auto a = static_cast<std::int64_t>(check.mismatched.size());
    const auto b = static_cast<std::int64_t>(check.missing.size());
    const auto c = static_cast<std::int64_t>(check.incomplete.size());
    std::string out;
    // Counts are left out beside failed files or an error unless one of them is above zero. Four
    // mismatches alone give "4 no coinciden (a.mov, b.mov, c.mov…), 0 faltan". With only an error
    // set the text stays empty, and check_problems then returns the error by itself.
    if (a || b || c || (check.failed.empty() && !check.error))
        out = localized ? tr("{a} no coinciden{an}, {b} faltan{bn}", "{a} mismatched{an}, {b} missing{bn}",
                             {{"a", a}, {"an", an}, {"b", b}, {"bn", bn}})
                        : fmt::format("{} no coinciden{}, {} faltan{}", a, an, b, bn);
    if (c) {
        const std::string cn = names_of(check.incomplete);
        out += localized ? tr(", {c} aún se están copiando{cn}", ", {c} still being copied{cn}", {{"c", c}, {"cn", cn}})
                         : fmt::format(", {} aún se están copiando{}", c, cn);
    }
    if (!check.failed.empty()) out += (out.empty() ? "" : "; ") + failed_text(check.failed, check.details);
    return out;
}

std::string check_problems(const CardCheck& check, bool localized) {
    const std::string problems = describe_problems(check, localized);
    if (!check.error) return problems;
    return problems.empty() ? *check.error : *check.error + " · " + problems;
}

std::vector<CardCheck> verify_day(const fs::path& ocf_dir, const std::map<std::string, Json>& reports,
                                  const VerifyDayOptions& options) {
    const auto cards = card_dirs(ocf_dir);
    // Sized in advance so that each worker writes its own slot and needs no lock for it. The
    // result keeps the order of card_dirs, whichever disk finishes first.
    std::vector<CardCheck> checks(cards.size());
    // Shared by progress and log, so the caller's two functions are not entered at the same time
    // and need no locking of their own against this function's workers.
    std::mutex callback_mutex;
    const Progress progress = [&](std::uint64_t n) {
        if (!options.progress) return;
        std::lock_guard lock(callback_mutex);
        options.progress(n);
    };
    const auto log = [&](const std::string& line) {
        if (!options.log) return;
        std::lock_guard lock(callback_mutex);
        options.log(line);
    };
    const auto verify_one = [&](std::size_t i) {
        const std::string name = cards[i].filename().string();
        std::optional<Json> report;
        // Reports are found by the folder's name. Without a match the card gets no report, and
        // only its own MHL can verify it.
        if (auto it = reports.find(name); it != reports.end()) report = it->second;
        // The day folder is passed as `within` because a nested card's parent is not the day:
        // without it, verify_card would look for referenced histories only around that parent.
        checks[i] = verify_card(cards[i], report,
                                {.progress = progress,
                                 .size_only = options.size_only,
                                 .within = ocf_dir,
                                 .settle_seconds = options.settle_seconds,
                                 .clock = options.clock,
                                 .stop = options.stop});
        const CardCheck& c = checks[i];
        if (c.ok()) {
            const std::string how = options.size_only
                                        ? tr("solo por tamaño", "by size only")
                                        : tr("contra {src}", "against {src}", {{"src", c.manifest_source}});
            std::string line = tr("  {card}: {n} archivo(s) verificados {how}", "  {card}: {n} file(s) verified {how}",
                                  {{"card", c.card}, {"n", c.verified}, {"how", how}});
            // Entries the list gives no digest for were only measured, whatever the mode asked.
            if (!options.size_only && !c.size_only.empty())
                line += tr(" · ⚠ {n} solo por tamaño (el MHL no trae checksum)",
                           " · ⚠ {n} by size only (the MHL has no checksum)", {{"n", c.size_only.size()}});
            log(line);
        } else {
            log(fmt::format("  {}: {}", c.card, check_problems(c, true)));
            // Each file and history it fails for, with its reason, as every road names them.
            for (const auto& d : c.details) {
                const auto result = result_of(d);
                if (result == VerifyResult::verified || result == VerifyResult::size_only) continue;
                log(fmt::format("  \u2717 {}/{}: {}", c.card, mhl::shown_path(member_string(d, "path")),
                                detail_text(d)));
            }
        }
        // A file put right after a failed verification in the card's history: said, as a note.
        for (const auto& d : c.details)
            if (const Json* note = base::find_member(d, "note"); note && note->is_string())
                log(tr("    {path}: nota: {note}", "    {path}: note: {note}",
                       {{"path", mhl::shown_path(member_string(d, "path"))}, {"note", note->get<std::string>()}}));
    };

    // Cards grouped by device, each group in sorted order.
    std::map<dev_t, std::vector<std::size_t>> by_device;
    // Cards on one disk are read one after another, so they do not compete for it, while different
    // disks run side by side. Three cards on one disk and two on another make two groups, of three
    // and two.
    for (std::size_t i = 0; i < cards.size(); ++i)
        by_device[options.device_of ? options.device_of(cards[i]) : device_of_path(cards[i])].push_back(i);
    // With a single disk all runs on the calling thread, and an exception leaves at once with the
    // later cards unchecked.
    if (by_device.size() <= 1) {
        for (std::size_t i = 0; i < cards.size(); ++i) verify_one(i);
        return checks;
    }
    log(tr("  {cards} tarjetas en {disks} discos a la vez", "  {cards} cards on {disks} disks at once",
           {{"cards", cards.size()}, {"disks", by_device.size()}}));
    // One worker per device; a device that fails does not stop the others.
    std::vector<const std::vector<std::size_t>*> groups;
    // The pointers stay valid because by_device is not changed from here on.
    for (const auto& [device, indexes] : by_device) groups.push_back(&indexes);
    const auto verify_device = [&](std::size_t g) {
        // An exception, a stop included, also ends the cards still waiting in this group.
        for (const std::size_t i : *groups[g]) verify_one(i);
    };
    base::parallel_for(groups.size(), groups.size(), verify_device,
                       {.on_error = base::OnError::go_on, .thread_name = "qz-verify"});
    return checks;
}

}  // namespace qz::node::fetch
