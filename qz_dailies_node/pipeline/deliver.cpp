/*
 * Copies a rendered output folder into the bucket and takes back earlier copies of files whose
 * render failed. upload_dir lists the local files first, then handles them one by one: compare
 * with the bucket by size, ask send_check, upload. Only after that pass does it turn to the
 * withdrawals, so these see the disk as the uploads left it. The outcome gathers in a single
 * DeliverResult. put_json stores one JSON object and does not depend on that pass.
 */
#include "qz_dailies_node/pipeline/deliver.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/media_types.hpp"
#include "qz_uploader/s3/upload.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

namespace qz::node::deliver {

using i18n::tr;

// Ends in "/" because upload_dir appends the relative path as it is: project "p1", day "d3" and
// file "SONIDO/a.wav" give "projects/p1/dailies/d3/SONIDO/a.wav".
std::string dailies_prefix(std::string_view project_id, std::string_view day) {
    return fmt::format("projects/{}/dailies/{}/", project_id, day);
}

namespace {

// Tells "no such object" from errors that leave the bucket's state unknown, such as a refused
// request. The callers treat the first as an answer and throw the second on.
bool is_not_found(const s3::ServiceError& e) {
    return e.code() == "404" || e.code() == "NoSuchKey" || e.code() == "NotFound";
}

}  // namespace

DeliverResult upload_dir(s3::Client& client, std::string_view bucket, std::string_view prefix,
                         const std::filesystem::path& out_dir, const UploadDirOptions& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    const auto started = clock.monotonic();
    const auto log = [&](const std::string& line) {
        if (options.log) options.log(line);
    };
    DeliverResult result;
    std::vector<std::filesystem::path> files;
    base::walk(out_dir, {}, [&](base::WalkFolder& folder) {
        for (const auto& name : folder.files)
            if (!name.ends_with(".part")) files.push_back(folder.path / name);
    });

    // Both sides of the `changed` comparison go through here, so they must keep using the same
    // function. When the path cannot be resolved, the purely textual normal form stands in.
    const auto real = [](const std::filesystem::path& p) {
        std::error_code ec;
        auto r = std::filesystem::weakly_canonical(p, ec);
        return ec ? p.lexically_normal() : r;
    };
    std::set<std::filesystem::path> changed;
    for (const auto& p : options.changed) changed.insert(real(p));

    for (const auto& path : files) {
        const std::string rel = path.lexically_relative(out_dir).generic_string();
        const std::string key = std::string(prefix) + rel;
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(path, ec);
        // `there` means the key holds an object of some size, and later picks the wording of a
        // refusal. `present`, below, also needs the same size, and it alone lets the file be
        // skipped.
        bool there = false, looked_up = false;
        // A file whose size could not be read has nothing to compare, so it goes on to the upload.
        if (options.skip_existing && !ec && !changed.contains(real(path))) {
            looked_up = true;
            bool present = false;
            try {
                present = client.head_object({.bucket = std::string(bucket), .key = key}).content_length == size;
                there = true;
            } catch (const s3::ServiceError& e) {
                if (!is_not_found(e)) throw;
            }
            if (present) {
                ++result.skipped;
                // A skipped file's key is listed too, since it is in place. Its size goes to the
                // progress callback so that a total over all files still adds up.
                result.keys.push_back(key);
                if (options.progress) options.progress(size);
                continue;
            }
        }
        if (options.send_check) {
            if (const auto why = options.send_check(path)) {
                // A file sent whatever the bucket holds was not looked up: it is now, for the words.
                if (!looked_up) {
                    try {
                        client.head_object({.bucket = std::string(bucket), .key = key});
                        there = true;
                    } catch (const s3::ServiceError&) {
                    }
                }
                if (there)
                    log(tr("  {rel}: no sustituye su copia del bucket: {why}",
                           "  {rel}: not replacing its copy in the bucket: {why}", {{"rel", rel}, {"why", *why}}));
                else
                    log(tr("  {rel}: no se sube al bucket: {why}", "  {rel}: not uploaded to the bucket: {why}",
                           {{"rel", rel}, {"why", *why}}));
                result.failed.push_back(rel);
                continue;
            }
        }
        try {
            const auto uploaded = s3::upload_file(client, bucket, key, path,
                                                  {.part_size = options.part_size,
                                                   .concurrency = std::max(1, options.concurrency),
                                                   .content_type = media_types::content_type(path.filename().string()),
                                                   .progress = options.progress});
            ++result.files;
            result.bytes += uploaded.size;
            result.keys.push_back(key);
        } catch (const std::exception& e) {
            log(tr("  Falló la subida de {rel}: {exc}", "  Upload failed for {rel}: {exc}",
                   {{"rel", rel}, {"exc", e.what()}}));
            result.failed.push_back(rel);
        }
    }
    for (const auto& path : options.withdraw) {
        const std::filesystem::path rel_path = path.lexically_relative(out_dir);
        const std::string rel = rel_path.generic_string();
        std::error_code ec;
        // Takes only paths strictly below out_dir: with /w/out, "/w/x.mov" becomes "../x.mov" and
        // is passed over. symlink_status does not follow links, so even a dangling link counts as
        // a file on disk and keeps the bucket's copy.
        if (rel.empty() || rel_path.is_absolute() || *rel_path.begin() == ".." ||
            std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            continue;
        const std::string key = std::string(prefix) + rel;
        try {
            // Asked first because S3 reports success when deleting a key that does not exist,
            // which would list a copy as withdrawn that was never there.
            try {
                client.head_object({.bucket = std::string(bucket), .key = key});
            } catch (const s3::ServiceError& e) {
                if (is_not_found(e)) continue;
                throw;
            }
            const s3::DeleteObjectsResult deleted =
                client.delete_objects({.bucket = std::string(bucket), .objects = {{key}}});
            // DeleteObjects can answer with success and still carry an error for the key. Thrown
            // here, it reaches the handler below and ends in not_withdrawn.
            if (!deleted.errors.empty())
                throw base::Error(fmt::format("{} {}", deleted.errors.front().code, deleted.errors.front().message));
            result.withdrawn.push_back(key);
            log(tr("  {rel}: retirado del bucket (su render falló en esta corrida)",
                   "  {rel}: removed from the bucket (its render failed in this run)", {{"rel", rel}}));
        } catch (const base::Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            log(tr("  No se pudo retirar {rel} del bucket: {exc}", "  Could not remove {rel} from the bucket: {exc}",
                   {{"rel", rel}, {"exc", e.what()}}));
            result.not_withdrawn.push_back(key + ": " + e.what());
        }
    }
    result.seconds = base::round_to(std::chrono::duration<double>(clock.monotonic() - started).count(), 1);
    return result;
}

std::string put_json(s3::Client& client, std::string_view bucket, std::string_view key, const base::Json& data) {
    client.put_object({.bucket = std::string(bucket),
                       .key = std::string(key),
                       .body = s3::Body::from_string(base::dump_json(data, {.indent = 2})),
                       .content_type = "application/json"});
    return std::string(key);
}

}  // namespace qz::node::deliver
