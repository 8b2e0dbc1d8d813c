/*
 * Mirrors an output folder into a project's drive, sending the bytes straight to storage through
 * URLs the server signs. DriveClient holds the server calls: folder ids, listings, deletions, and
 * uploads in one PUT or in parts by size, each registered with the server once storage has the
 * bytes. deliver_to_drive runs in a fixed order: plan the whole tree, remove repeated copies,
 * replace and upload the planned files, then withdraw copies of failed renders. Folder ids learnt
 * on the way stay in the client's folders_, so ensure_path changes the client while the uploads do
 * not.
 */
#include "qz_dailies_node/pipeline/deliver_drive.hpp"

#include "base/numbers.hpp"
#include "base/parallel.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/media_types.hpp"
#include "qz_dailies_node/pipeline/delivery_calls.hpp"
#include "qz_uploader/s3/sigv4.hpp"
#include "qz_uploader/scan.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

namespace qz::node::deliver_drive {

using base::Json;
using i18n::tr;
namespace calls = delivery_calls;

namespace {

// LIST_TIMEOUT also bounds deletions. The storage PUTs have far longer limits than the server
// calls because they carry file data, the single PUT a whole file and the other one part.
constexpr std::chrono::seconds LIST_TIMEOUT{60};
constexpr std::chrono::seconds POST_TIMEOUT{120};
constexpr std::chrono::seconds SINGLE_PUT_TIMEOUT{3600};
constexpr std::chrono::seconds PART_PUT_TIMEOUT{1800};
// What a storage PUT answers is read only for its status and headers: its body is cut there.
constexpr std::size_t MAX_PUT_ANSWER = std::size_t(1) << 20;

// With no parent the member is sent as an explicit null, not left out of the body.
Json parent_value(const std::optional<std::string>& parent_id) {
    return parent_id ? Json(*parent_id) : Json(nullptr);
}

// The separator is written only once something is in `out`: {"a", "b"} with "/" gives "a/b", and
// an empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// One slice of the file: `number` counts from 1, while `offset` and `length` are bytes of the
// local file, so each part can be read, and read again, without the others.
struct Part {
    int number = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string url;
};

}  // namespace

Json DriveResult::as_dict() const {
    Json out = Json::object();
    out["files"] = files;
    out["skipped"] = skipped;
    out["replaced"] = replaced;
    out["bytes"] = bytes;
    out["seconds"] = seconds;
    out["failed"] = failed;
    out["folder_path"] = folder_path;
    // Written as null when there is no id, so a reader finds the key in either case.
    out["root_folder_id"] = root_folder_id ? Json(*root_folder_id) : Json(nullptr);
    return out;
}

DriveClient::DriveClient(std::string_view server, std::string token, std::string project_id, ClientOptions options)
    : server_(server, options.http, std::move(token)),
      route_(varnex::drive_route(project_id)),
      options_(std::move(options)) {}

// `what` names the step in the error texts. The status is judged before the body is parsed, so a
// refusal is reported as a refusal and not as malformed JSON.
Json DriveClient::post(const std::string& what, std::string_view route, const Json& body) const {
    const http::Response r = server_.post(route, body, {.timeout = POST_TIMEOUT});
    if (!calls::accepted(r.status)) throw calls::refused(what, r);
    return calls::answer_json(what, r);
}

// Without a parent the query is left off and the route itself is listed. The id is checked before
// it is put into the URL. JSON that is not an array counts as an empty folder, whereas any status
// but 200 throws, so callers can tell a failed listing from an empty one.
Json DriveClient::list_children(const std::optional<std::string>& parent_id) const {
    std::string route = route_;
    if (parent_id) {
        if (!calls::usable_id(*parent_id)) throw calls::invalid_id(*parent_id);
        route += "?parent_id=" + s3::uri_encode(*parent_id);
    }
    const http::Response r = server_.get(route, {.timeout = LIST_TIMEOUT});
    if (r.status != 200) throw calls::refused("listar carpeta", r);
    Json answer = calls::answer_json("listar carpeta", r);
    return answer.is_array() ? answer : Json::array();
}

// The id becomes a segment of the URL, so an unusable one throws before any request is made. Both
// 200 and 204 count as deleted; anything else throws, including the answer for a node already
// gone.
void DriveClient::delete_node(const std::string& node_id) const {
    if (!calls::usable_id(node_id)) throw calls::invalid_id(node_id);
    const http::Response r = server_.send("DELETE", route_ + "/" + varnex::route_segment(node_id, "node id"),
                                          std::nullopt, {.timeout = LIST_TIMEOUT});
    if (r.status != 200 && r.status != 204) throw calls::refused("borrar", r);
}

std::string DriveClient::ensure_folder(const std::string& name, const std::optional<std::string>& parent_id) const {
    const std::string what = fmt::format("carpeta '{}'", name);
    const http::Response r = server_.post(
        route_ + "/folder", Json{{"name", name}, {"parent_id", parent_value(parent_id)}}, {.timeout = POST_TIMEOUT});
    if (!calls::accepted(r.status)) throw calls::refused(what, r);
    const Json answer = calls::answer_object(what, r);
    const auto id = calls::id_text(base::find_member(answer, "id"));
    // A folder without an id the next routes can carry is no folder to deliver into.
    if (!id || !calls::usable_id(*id)) throw calls::bad_answer(what, r);
    return *id;
}

// Walks down from the top, each folder's id being the parent of the next. The cache key is the
// whole chain of names, since one name can occur under different parents: after {"A", "B"}, a call
// for {"A", "C"} finds {"A"} cached and asks the server only for "C". An empty list gives nullopt,
// the drive's top level. It writes to folders_ without a lock.
std::optional<std::string> DriveClient::ensure_path(const std::vector<std::string>& parts) {
    std::optional<std::string> parent;
    std::vector<std::string> chain;
    for (const auto& name : parts) {
        chain.push_back(name);
        if (auto it = folders_.find(chain); it != folders_.end()) {
            parent = it->second;
            continue;
        }
        parent = ensure_folder(name, parent);
        folders_[chain] = *parent;
    }
    return parent;
}

// Chooses the route by the size on disk; a file of exactly SINGLE_PUT_MAX still goes in one PUT.
// The content type comes from the name in the drive, not from the local path.
Json DriveClient::upload(const std::filesystem::path& local_path, const std::string& name,
                         const std::optional<std::string>& parent_id, const UploadOptions& options) const {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) throw base::Error(fmt::format("cannot read {}: {}", local_path.string(), ec.message()));
    const std::string type = media_types::content_type(name);
    if (size <= SINGLE_PUT_MAX) return upload_single(local_path, name, parent_id, size, type, options);
    return upload_multipart(local_path, name, parent_id, size, type, options);
}

// Three steps that depend on each other: the server signs a URL for this name, type and size,
// storage receives the bytes, and the server is told to confirm. The signing request carries no
// parent; only the confirmation places the file in its folder, so a failure before it throws
// without the file having been registered.
Json DriveClient::upload_single(const std::filesystem::path& path, const std::string& name,
                                const std::optional<std::string>& parent_id, std::uint64_t size,
                                const std::string& type, const UploadOptions& options) const {
    const std::string sign_what = fmt::format("firmar '{}'", name);
    const http::Response sr =
        server_.post(route_ + "/upload/presign", Json{{"filename", name}, {"content_type", type}, {"size_bytes", size}},
                     {.timeout = POST_TIMEOUT});
    if (!calls::accepted(sr.status)) throw calls::refused(sign_what, sr);
    const Json signed_upload = calls::answer_object(sign_what, sr);
    const auto url = calls::text_member(signed_upload, "upload_url");
    const auto key = calls::text_member(signed_upload, "s3_key");
    if (!url || !key) throw calls::bad_answer(sign_what, sr);

    // Exactly the headers the signature covers: the bearer token is for the server, never S3.
    http::Request put{.method = "PUT", .url = *url, .timeout = SINGLE_PUT_TIMEOUT};
    // A header value that is not text is sent as its JSON form, so the number 5 becomes "5".
    if (const Json* headers = base::find_member(signed_upload, "headers"); headers && headers->is_object())
        for (const auto& [n, v] : headers->items())
            put.headers.emplace_back(n, v.is_string() ? v.get<std::string>() : base::dump_json(v));
    put.body_file = http::FileBody{path, 0, size};
    put.max_body = MAX_PUT_ANSWER;  // only its status and headers count
    const http::Response pr = server_.transport()->send(put);
    // Must be settled before the confirmation below, which would otherwise register a file whose
    // bytes storage had refused.
    if (!calls::accepted(pr.status)) throw base::Error(fmt::format("subir '{}': S3 respondió {}", name, pr.status));
    if (options.progress) options.progress(size);

    return post(fmt::format("confirmar '{}'", name), route_ + "/upload/confirm",
                Json{{"parent_id", parent_value(parent_id)}, {"name", name}, {"s3_key", *key}, {"size_bytes", size}});
}

// Opens a multipart upload on the server, checks its plan of parts against the file, sends the
// parts in parallel and asks the server to complete them in order. From a valid init answer on, an
// unusable plan or a failed part calls abort before the error leaves.
Json DriveClient::upload_multipart(const std::filesystem::path& path, const std::string& name,
                                   const std::optional<std::string>& parent_id, std::uint64_t size,
                                   const std::string& type, const UploadOptions& options) const {
    const std::string init_what = fmt::format("iniciar multipart '{}'", name);
    const http::Response ir =
        server_.post(route_ + "/upload/multipart/init",
                     Json{{"filename", name}, {"content_type", type}, {"size_bytes", size}}, {.timeout = POST_TIMEOUT});
    if (!calls::accepted(ir.status)) throw calls::refused(init_what, ir);
    const Json init = calls::answer_object(init_what, ir);
    const auto upload_id = calls::id_text(base::find_member(init, "upload_id"));
    const auto key = calls::text_member(init, "s3_key");
    // Both values are needed to abort, to sign again and to complete, so nothing can go on without
    // them.
    if (!upload_id || !key) throw calls::bad_answer(init_what, ir);

    // Asks the server to drop the open upload. It is called on the way to throwing another error,
    // hence its own failures are swallowed.
    const auto abort = [&] {
        try {
            post("abortar", route_ + "/upload/multipart/abort", Json{{"upload_id", *upload_id}, {"s3_key", *key}});
        } catch (const std::exception&) {
            // The upload's own failure is the one to report.
        }
    };

    // The server's numbers decide which bytes go where: they are used only when they describe
    // this file exactly, so no part is read past its end, none is left out and none repeats.
    std::vector<Part> parts;
    {
        const Json* ps = base::find_member(init, "part_size_bytes");
        const auto part_size = ps ? base::whole_number(*ps) : std::nullopt;
        const Json* urls = base::find_member(init, "presigned_urls");
        const Json* total = base::find_member(init, "total_parts");
        // total_parts may be missing: it then counts as 0, which below means that there is no
        // total to compare. A total that is present but not a whole number makes the plan invalid.
        const auto total_parts = total ? base::whole_number(*total) : std::optional<std::int64_t>(0);
        const std::int64_t step_value = part_size.value_or(0);
        // The order matters: a step above 0 proves that part_size_bytes was found, so `ps` can be
        // dereferenced after it.
        bool valid = step_value > 0 && ps->is_number() && urls && urls->is_array() && total_parts &&
                     (!total || total->is_number());
        std::uint64_t needed = 0;
        if (valid) {
            const auto step = static_cast<std::uint64_t>(step_value);
            // Division rounded up. With 250 bytes and a step of 100, `needed` is 2 + 1 = 3 and the
            // slices are 0 to 100, 100 to 200 and 200 to 250, the last cut to 50 by the min below.
            // More URLs than needed are accepted and the rest ignored; fewer make the plan
            // invalid.
            needed = size / step + (size % step ? 1 : 0);
            valid = needed <= MAX_PARTS && needed <= urls->size() &&
                    (*total_parts == 0 || static_cast<std::uint64_t>(*total_parts) == needed);
            for (std::uint64_t i = 0; valid && i < needed; ++i) {
                const Json& u = (*urls)[i];
                if (!u.is_string()) {
                    valid = false;
                    break;
                }
                const std::uint64_t offset = i * step;
                parts.push_back({static_cast<int>(i + 1), offset, std::min(step, size - offset), u.get<std::string>()});
            }
        }
        if (!valid) {
            // The server has already opened the upload by now, so it is closed before the error is
            // thrown.
            abort();
            throw base::Error(fmt::format("{}: respuesta no válida de Varnex", init_what));
        }
    }

    // Asks for a fresh URL for one part. Here presigned_urls is an object keyed by the part number
    // as text, such as "3", unlike the array in part order that init gives. Gives nullopt when the
    // answer lacks that part.
    const auto resign = [&](const Part& part) -> std::optional<std::string> {
        const Json answer = post(fmt::format("refirmar parte {}", part.number), route_ + "/upload/multipart/represign",
                                 Json{{"s3_key", *key}, {"upload_id", *upload_id}, {"part_numbers", {part.number}}});
        const Json* urls = answer.is_object() ? base::find_member(answer, "presigned_urls") : nullptr;
        if (urls && urls->is_object())
            if (auto u = calls::text_member(*urls, std::to_string(part.number))) return u;
        return std::nullopt;
    };

    // Sends one part, trying up to PART_RETRIES times, and gives its ETag. The part is taken by
    // value so a renewed URL can replace the old one without touching the shared list. Each
    // attempt reads the same slice from the file again. `last` keeps the most recent failure for
    // the final error.
    const auto send_part = [&](Part part) -> std::string {
        std::string last;
        for (int attempt = 1; attempt <= PART_RETRIES; ++attempt) {
            try {
                http::Request put{.method = "PUT", .url = part.url, .timeout = PART_PUT_TIMEOUT};
                put.body_file = http::FileBody{path, part.offset, part.length};
                put.max_body = MAX_PUT_ANSWER;
                const http::Response r = server_.transport()->send(put);
                if (calls::accepted(r.status)) {
                    // Counted only once the whole part is accepted, so a failed attempt adds
                    // nothing. Several parts can be in flight, so the callback must bear calls
                    // from different threads.
                    if (options.progress) options.progress(part.length);
                    return r.header("ETag").value_or("");
                }
                last = fmt::format("parte {}: S3 respondió {}", part.number, r.status);
                // Storage answers 403 when a signed URL has expired, so the part gets a new one,
                // except after the last attempt, which has no use for it. If none comes back, the
                // old URL is tried again. An error while signing lands in the handlers below and
                // uses up this same attempt.
                if (r.status == 403 && attempt < PART_RETRIES)
                    if (auto url = resign(part)) part.url = *url;
            } catch (const base::Interrupted&) {
                // Caught ahead of the general handler, which would take an interruption for one
                // more failed attempt and try again.
                throw;
            } catch (const std::exception& e) {
                last = e.what();
            }
        }
        throw base::Error(fmt::format("parte {} de '{}' falló: {}", part.number, name, last));
    };

    // Sized in advance so that each worker writes only to its own slot; the workers need no lock
    // and the vector never grows under them.
    std::vector<std::string> etags(parts.size());
    try {
        // A failed part ends the upload: the parts not yet started are not sent.
        base::parallel_for(parts.size(), static_cast<std::size_t>(std::max(1, options.concurrency)),
                           [&](std::size_t i) { etags[i] = send_part(parts[i]); });
    } catch (...) {
        abort();
        throw;
    }

    // Built by index and not by order of arrival: the list runs 1, 2, 3 even if part 3 finished
    // first. S3 requires ascending part numbers to complete an upload.
    Json done = Json::array();
    for (std::size_t i = 0; i < parts.size(); ++i)
        done.push_back(Json{{"part_number", parts[i].number}, {"etag", etags[i]}});
    return post(fmt::format("completar '{}'", name), route_ + "/upload/multipart/complete",
                Json{{"upload_id", *upload_id},
                     {"s3_key", *key},
                     {"parts", std::move(done)},
                     {"name", name},
                     {"parent_id", parent_value(parent_id)}});
}

namespace {

struct Remote {
    std::uint64_t size = 0;
    std::optional<std::string> id;  // as text; nullopt when the node has none
};

// A file to be sent, with what the upload loop needs settled during planning: the folder id is
// already known and `size` is the size seen then. `drive_path` is the name used in the result's
// lists.
struct Planned {
    std::filesystem::path path;
    std::string name;
    std::string drive_path;  // below the root
    std::vector<std::string> folder;
    std::optional<std::string> folder_id;
    std::uint64_t size = 0;
    //! The ids of the file's earlier copies in its folder (a node without an id as nullopt): all
    //! go before the upload, so a delivery never leaves two of one name.
    std::vector<std::optional<std::string>> old_ids;
};

//! An extra copy of a delivered file in its drive folder (left by two deliveries at once).
struct Twin {
    std::string name;
    std::optional<std::string> id;
};

// Asked after a failed attempt, to learn whether the file reached the drive anyway, for example
// when only the answer was lost. The separate check for size_bytes keeps a node that states no
// size from matching an empty file. A listing that fails gives false, so the caller goes on to its
// next attempt.
bool listed_with_size(const DriveClient& client, const Planned& file) {
    try {
        for (const auto& node : client.list_children(file.folder_id)) {
            if (!node.is_object() || calls::is_folder(node)) continue;
            if (calls::text_member(node, "name") == file.name && calls::size_member(node, "size_bytes") == file.size &&
                base::find_member(node, "size_bytes"))
                return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

// Works in passes over one shared result: plan, repeated copies, uploads, withdrawals. Errors of
// single files are logged and listed while the loop goes on, but an error from ensure_path, for
// the root or for a folder met while planning, leaves the function. Since planning comes first,
// such an error strikes before anything in the drive has been deleted or uploaded.
DriveResult deliver_to_drive(DriveClient& client, const std::filesystem::path& out_dir, const DeliverOptions& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    base::Sleeper& sleeper = options.sleeper ? *options.sleeper : base::system_sleeper();
    const base::LogSink& sink = options.log ? options.log : client.log();
    const auto log = [&](const std::string& line) {
        if (sink) sink(line);
    };
    const auto started = clock.monotonic();

    DriveResult result;
    result.folder_path = joined(options.root, "/");
    // Done before the walk, so the root folder's id is in the result even when there turns out to
    // be nothing to send. The withdrawals start from it as well.
    result.root_folder_id = client.ensure_path(options.root);

    std::set<std::filesystem::path> skip;
    // Both sets hold real paths and are looked up with real paths, so a folder or file reached
    // through a link still matches.
    for (const auto& d : options.skip_dirs) skip.insert(calls::real_path(d));
    std::set<std::filesystem::path> changed;
    for (const auto& c : options.changed) changed.insert(calls::real_path(c));

    // Plan: every folder is compared before anything is sent.
    std::vector<Planned> plan;
    std::vector<Twin> twins;
    const std::filesystem::path root_real = calls::real_path(out_dir);
    if (!skip.contains(root_real)) {
        base::walk(out_dir, {}, [&](base::WalkFolder& folder) {
            // Removes skipped folders from the list the walk goes down into. It has to come before
            // the early return below, or a folder without files of its own would let its skipped
            // subfolders through.
            std::erase_if(folder.folders,
                          [&](const std::string& name) { return skip.contains(calls::real_path(folder.path / name)); });
            std::vector<std::string> files;
            for (const auto& name : folder.files)
                if (!name.ends_with(".part")) files.push_back(name);
            // A folder without files to deliver is not created in the drive; its subfolders are
            // still visited.
            if (files.empty()) return;

            std::vector<std::string> rel;
            // For out_dir itself the relative path is ".", which is dropped, so its files go
            // straight into the root folder.
            for (const auto& c : folder.path.lexically_relative(out_dir))
                if (c != ".") rel.push_back(c.string());
            std::vector<std::string> parts = options.root;
            parts.insert(parts.end(), rel.begin(), rel.end());
            const auto folder_id = client.ensure_path(parts);

            std::map<std::string, std::vector<Remote>> remote;
            if (options.skip_existing) {
                try {
                    for (const auto& node : client.list_children(folder_id)) {
                        if (!node.is_object() || calls::is_folder(node)) continue;
                        const auto name = calls::text_member(node, "name");
                        if (!name) continue;
                        // A list for each name, because the drive can hold several nodes of one
                        // name in the same folder.
                        remote[*name].push_back(
                            {calls::size_member(node, "size_bytes"), calls::id_text(base::find_member(node, "id"))});
                    }
                } catch (const std::exception& e) {
                    log(tr("  No se pudo listar {path}: {exc}", "  Could not list {path}: {exc}",
                           {{"path", joined(parts, "/")}, {"exc", e.what()}}));
                    remote.clear();
                }
            }
            for (const auto& name : files) {
                const auto path = folder.path / name;
                std::error_code ec;
                const std::uint64_t size = std::filesystem::file_size(path, ec);
                const auto found = remote.find(name);
                const std::vector<Remote> copies = found != remote.end() ? found->second : std::vector<Remote>{};
                // The first copy of the right size is the one kept. For a local file of 20 bytes
                // and copies of 10, 20 and 20, the second stays and the first and third become
                // twins.
                const auto same =
                    std::find_if(copies.begin(), copies.end(), [&](const Remote& r) { return r.size == size; });
                if (same != copies.end() && !ec && !changed.contains(calls::real_path(path))) {
                    ++result.skipped;
                    for (auto it = copies.begin(); it != copies.end(); ++it)
                        if (it != same) twins.push_back({name, it->id});
                    continue;
                }
                std::vector<std::string> below = rel;
                below.push_back(name);
                // Asked while planning, since a planned file has its old copies deleted before the
                // upload. A refused file never enters the plan, so the drive's copy survives.
                if (options.send_check) {
                    if (const auto why = options.send_check(path)) {
                        if (copies.empty())
                            log(tr("  {name}: no se sube al Drive: {why}", "  {name}: not uploaded to the Drive: {why}",
                                   {{"name", name}, {"why", *why}}));
                        else
                            log(tr("  {name}: no sustituye su copia del Drive: {why}",
                                   "  {name}: not replacing its copy in the Drive: {why}",
                                   {{"name", name}, {"why", *why}}));
                        result.failed.push_back(joined(below, "/"));
                        continue;
                    }
                }
                // An unreadable size is planned as 0, so it adds nothing to the total; upload
                // reads the size again and throws if it still cannot.
                Planned p{path, name, joined(below, "/"), parts, folder_id, ec ? 0 : size, {}};
                for (const Remote& r : copies) p.old_ids.push_back(r.id);
                plan.push_back(std::move(p));
            }
        });
    }

    // Covers only the files about to be sent. It is handed over before the first transfer, so a
    // meter can start out with its full total.
    std::uint64_t planned_bytes = 0;
    for (const auto& p : plan) planned_bytes += p.size;
    if (options.on_plan) options.on_plan(planned_bytes);
    if (result.skipped > 0)
        log(tr("  {skipped} archivo(s) ya estaban en el Drive; por subir: {n} ({size})",
               "  {skipped} file(s) already in the Drive; to upload: {n} ({size})",
               {{"skipped", result.skipped},
                {"n", static_cast<std::int64_t>(plan.size())},
                {"size", uploader::scan::human(planned_bytes)}}));

    // A file kept as it is loses its extra copies: the drive holds one entry of each path.
    for (const auto& twin : twins) {
        // A twin that cannot be removed is only logged: the kept copy matches the local file, so
        // the delivery has not failed.
        try {
            const std::string id = twin.id.value_or("");
            if (!twin.id || !calls::usable_id(id)) throw calls::invalid_id(id);
            client.delete_node(id);
            log(tr("  {name}: copia repetida retirada del Drive", "  {name}: repeated copy removed from the Drive",
                   {{"name", twin.name}}));
        } catch (const base::Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            log(tr("  No se pudo sustituir {name} en el Drive: {exc}", "  Could not replace {name} in the Drive: {exc}",
                   {{"name", twin.name}, {"exc", e.what()}}));
        }
    }

    for (const auto& file : plan) {
        bool deleted = false;
        // The old copies go before the new one is sent. If one cannot be deleted, the file is
        // listed as failed and not uploaded, since uploading would put a second entry beside the
        // copy that stayed.
        if (!file.old_ids.empty()) {
            try {
                for (const auto& old_id : file.old_ids) {
                    const std::string id = old_id.value_or("");
                    // A node listed without an id cannot be deleted, so it takes the same path as
                    // an unusable id.
                    if (!old_id || !calls::usable_id(id)) throw calls::invalid_id(id);
                    client.delete_node(id);
                    deleted = true;
                }
            } catch (const base::Interrupted&) {
                throw;
            } catch (const std::exception& e) {
                log(tr("  No se pudo sustituir {name} en el Drive: {exc}",
                       "  Could not replace {name} in the Drive: {exc}", {{"name", file.name}, {"exc", e.what()}}));
                result.failed.push_back(file.drive_path);
                continue;
            }
        }

        bool delivered = false;
        // Up to three attempts, with a wait of 15 seconds after the first failure and 60 after the
        // second; the third failure ends it without waiting. These are on top of the retries each
        // part has inside a multipart upload.
        for (int attempt = 1; attempt <= 3 && !delivered; ++attempt) {
            try {
                client.upload(file.path, file.name, file.folder_id,
                              {.progress = options.progress, .concurrency = options.concurrency});
                delivered = true;
            } catch (const base::Interrupted&) {
                throw;
            } catch (const std::exception& e) {
                if (attempt == 3) {
                    log(tr("  Falló la subida al Drive de {name}: {exc}", "  Drive upload failed for {name}: {exc}",
                           {{"name", file.name}, {"exc", e.what()}}));
                    break;
                }
                sleeper.sleep_for(attempt == 1 ? std::chrono::seconds(15) : std::chrono::seconds(60));
                // The failed attempt may have landed after all.
                if (listed_with_size(client, file)) {
                    delivered = true;
                    break;
                }
                log(tr("  Reintentando la subida al Drive de {name} ({exc})",
                       "  Retrying the Drive upload of {name} ({exc})", {{"name", file.name}, {"exc", e.what()}}));
            }
        }
        if (!delivered) {
            result.failed.push_back(file.drive_path);
            continue;
        }
        ++result.files;
        result.bytes += file.size;
        // Counted as replaced only when an old copy was really deleted and the new one arrived; a
        // new file adds to `files` alone.
        if (deleted) {
            ++result.replaced;
            log(tr("  {name}: sustituido en el Drive", "  {name}: replaced in the Drive", {{"name", file.name}}));
        }
    }
    for (const auto& path : options.withdraw) {
        const std::filesystem::path rel = path.lexically_relative(out_dir);
        std::error_code ec;
        // Passes over paths that are not below out_dir and those that exist on disk, even as a
        // dangling link: only a file this run left absent has its drive copy removed.
        if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." ||
            std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            continue;
        // A file inside a skipped folder is not this delivery's to withdraw. The loop climbs from
        // the file's folder up to out_dir: for a/b/c.mov it checks a/b, then a, and stops at
        // out_dir, which this first line has checked already.
        bool left_out = skip.contains(root_real);
        for (auto folder = path.parent_path();
             !left_out && folder != folder.parent_path() && folder.lexically_relative(out_dir) != ".";
             folder = folder.parent_path())
            left_out = skip.contains(calls::real_path(folder));
        if (left_out) continue;
        std::vector<std::string> below;
        for (const auto& c : rel) below.push_back(c.string());
        const std::string drive_path = joined(below, "/");
        const std::string name = below.back();
        below.pop_back();
        try {
            // Down the drive by name: a folder that is not there holds no copy.
            std::optional<std::string> folder_id = result.root_folder_id;
            bool found = true;
            for (const auto& part : below) {
                std::optional<std::string> next;
                for (const auto& node : client.list_children(folder_id))
                    if (node.is_object() && calls::is_folder(node) && calls::text_member(node, "name") == part) {
                        next = calls::id_text(base::find_member(node, "id"));
                        break;
                    }
                // A matching folder without an id cannot be listed, so it ends the search just as
                // a missing one does.
                if (!next) {
                    found = false;
                    break;
                }
                folder_id = next;
            }
            if (!found) continue;
            // Goes through the whole listing without stopping at the first match, so repeated
            // copies go too. Each deletion adds an entry: two copies of one file put its path into
            // `withdrawn` twice.
            for (const auto& node : client.list_children(folder_id)) {
                if (!node.is_object() || calls::is_folder(node) || calls::text_member(node, "name") != name) continue;
                const std::string id = calls::id_text(base::find_member(node, "id")).value_or("");
                if (!calls::usable_id(id)) throw calls::invalid_id(id);
                client.delete_node(id);
                result.withdrawn.push_back(drive_path);
                log(tr("  {name}: retirado del Drive (su render falló en esta corrida)",
                       "  {name}: removed from the Drive (its render failed in this run)", {{"name", name}}));
            }
        } catch (const base::Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            log(tr("  No se pudo retirar {name} del Drive: {exc}", "  Could not remove {name} from the Drive: {exc}",
                   {{"name", name}, {"exc", e.what()}}));
            // Copies deleted before the error stay listed in `withdrawn`, so one file can appear
            // in both lists.
            result.not_withdrawn.push_back(drive_path + ": " + e.what());
        }
    }
    result.seconds = base::round_to(std::chrono::duration<double>(clock.monotonic() - started).count(), 1);
    return result;
}

}  // namespace qz::node::deliver_drive
