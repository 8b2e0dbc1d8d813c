#include "qz_dailies_node/pipeline/deliver_vistello.hpp"

#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/pipeline/delivery_calls.hpp"
#include "qz_uploader/s3/sigv4.hpp"
#include "qz_uploader/scan.hpp"
#include "varnex/day_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace qz::node::deliver_vistello {

using base::Json;
using i18n::tr;
namespace calls = delivery_calls;

namespace {

constexpr std::chrono::seconds GET_TIMEOUT{60};
constexpr std::chrono::seconds POST_TIMEOUT{120};
constexpr std::chrono::seconds PUT_TIMEOUT{3600};
// What a storage PUT answers is read only for its status: its body is cut there.
constexpr std::size_t MAX_PUT_ANSWER = std::size_t(1) << 20;

Json id_value(const std::optional<std::string>& id) {
    return id ? Json(*id) : Json(nullptr);
}

std::string segment(const std::string& id) {
    if (!calls::usable_id(id)) throw calls::invalid_id(id);
    return varnex::route_segment(id, "id");
}

std::string stem_of(const std::string& file_name) {
    return base::split_ext(file_name).first;
}

std::string ext_of(const std::string& file_name) {
    return base::ascii_lower(base::split_ext(file_name).second);
}

}  // namespace

Json VistelloResult::as_dict() const {
    Json out = Json::object();
    out["assets"] = assets;
    out["skipped"] = skipped;
    out["replaced"] = replaced;
    out["removed"] = removed;
    out["kept"] = kept;
    out["bytes"] = bytes;
    out["seconds"] = seconds;
    out["failed"] = failed;
    out["warnings"] = warnings;
    out["folder_path"] = folder_path;
    out["folder_id"] = folder_id ? Json(*folder_id) : Json(nullptr);
    return out;
}

VistelloClient::VistelloClient(std::string_view server, std::string token, std::string project_id,
                               ClientOptions options)
    : server_(server, options.http, std::move(token)),
      route_(varnex::vistello_route(project_id)),
      options_(std::move(options)) {}

Json VistelloClient::post(const std::string& what, std::string_view route, const Json& body) const {
    const http::Response r = server_.post(route, body, {.timeout = POST_TIMEOUT});
    if (!calls::accepted(r.status)) throw calls::refused(what, r);
    return calls::answer_object(what, r);
}

const Json& VistelloClient::folders(bool refresh) {
    if (!folders_ || refresh) {
        const http::Response r = server_.get(route_ + "/folders", {.timeout = GET_TIMEOUT});
        if (r.status != 200) throw calls::refused("listar carpetas", r);
        Json answer = calls::answer_json("listar carpetas", r);
        folders_ = answer.is_array() ? std::move(answer) : Json::array();
    }
    return *folders_;
}

std::optional<std::string> VistelloClient::ensure_path(const std::vector<std::string>& parts) {
    std::optional<std::string> parent;
    for (const auto& name : parts) {
        std::optional<std::string> found;
        for (const auto& folder : folders()) {
            if (!folder.is_object() || calls::text_member(folder, "name") != name) continue;
            const auto folder_parent = calls::id_text(base::find_member(folder, "parent_id"));
            const auto id = calls::id_text(base::find_member(folder, "id"));
            if (folder_parent == parent && id && calls::usable_id(*id)) {
                found = id;
                break;
            }
        }
        if (!found) {
            const std::string what = fmt::format("carpeta '{}'", name);
            const http::Response r = server_.post(
                route_ + "/folders", Json{{"name", name}, {"parent_id", id_value(parent)}}, {.timeout = POST_TIMEOUT});
            if (!calls::accepted(r.status)) throw calls::refused(what, r);
            const Json made = calls::answer_object(what, r);
            found = calls::id_text(base::find_member(made, "id"));
            if (!found || !calls::usable_id(*found)) throw calls::bad_answer(what, r);
            folders_->push_back(made);
        }
        parent = found;
    }
    return parent;
}

Json VistelloClient::assets_in(const std::optional<std::string>& folder_id) const {
    std::string route = route_ + "/assets";
    if (folder_id) {
        if (!calls::usable_id(*folder_id)) throw calls::invalid_id(*folder_id);
        route += "?folder_id=" + s3::uri_encode(*folder_id);
    } else {
        route += "?root_only=true";
    }
    const http::Response r = server_.get(route, {.timeout = GET_TIMEOUT});
    if (r.status != 200) throw calls::refused("listar assets", r);
    Json answer = calls::answer_json("listar assets", r);
    return answer.is_array() ? answer : Json::array();
}

int VistelloClient::comment_count(const std::string& asset_id) const {
    const http::Response r =
        server_.get(route_ + "/assets/" + segment(asset_id) + "/comments?limit=1", {.timeout = GET_TIMEOUT});
    if (r.status != 200) throw calls::refused("notas del asset", r);
    const Json answer = calls::answer_json("notas del asset", r);
    // Without a list the notes are unknown, and an asset whose notes are unknown stays.
    if (!answer.is_array()) throw calls::bad_answer("notas del asset", r);
    return static_cast<int>(answer.size());
}

void VistelloClient::delete_asset(const std::string& asset_id) const {
    const http::Response r =
        server_.send("DELETE", route_ + "/assets/" + segment(asset_id), std::nullopt, {.timeout = GET_TIMEOUT});
    if (r.status != 200 && r.status != 204) throw calls::refused("borrar asset", r);
}

Json VistelloClient::upload(const std::filesystem::path& local_path, const std::string& name,
                            const std::optional<std::string>& folder_id, const Progress& progress) const {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) throw base::Error(fmt::format("cannot read {}: {}", local_path.string(), ec.message()));
    if (size > SINGLE_PUT_MAX)
        throw base::Error(fmt::format("{}: {} GB supera el PUT simple de S3", name,
                                      base::format_fixed(static_cast<double>(size) / 1e9, 1)));
    const auto type = MIME_BY_EXT.find(ext_of(name));
    if (type == MIME_BY_EXT.end()) throw base::Error(fmt::format("{}: Vistello solo acepta .mp4 y .mov", name));

    const std::string stem = stem_of(name);
    const std::string asset_what = fmt::format("asset '{}'", name);
    const http::Response ar = server_.post(route_ + "/assets", Json{{"name", stem}, {"folder_id", id_value(folder_id)}},
                                           {.timeout = POST_TIMEOUT});
    if (!calls::accepted(ar.status)) throw calls::refused(asset_what, ar);
    const auto asset_id = calls::id_text(base::find_member(calls::answer_object(asset_what, ar), "id"));
    if (!asset_id || !calls::usable_id(*asset_id)) throw calls::bad_answer(asset_what, ar);

    const std::string sign_what = fmt::format("firmar '{}'", name);
    const http::Response sr = server_.post(
        route_ + "/assets/" + segment(*asset_id) + "/upload/init",
        Json{{"filename", name}, {"file_size_bytes", size}, {"mime_type", type->second}}, {.timeout = POST_TIMEOUT});
    if (!calls::accepted(sr.status)) throw calls::refused(sign_what, sr);
    const Json signed_upload = calls::answer_object(sign_what, sr);
    const auto url = calls::text_member(signed_upload, "upload_url");
    const auto key = calls::text_member(signed_upload, "s3_key");
    if (!url || !key) throw calls::bad_answer(sign_what, sr);

    // The signature covers Content-Type alone; the bearer token is the server's, never S3's.
    http::Request put{
        .method = "PUT", .url = *url, .headers = {{"Content-Type", type->second}}, .timeout = PUT_TIMEOUT};
    put.body_file = http::FileBody{local_path, 0, size};
    put.max_body = MAX_PUT_ANSWER;  // only its status counts
    const http::Response pr = server_.transport()->send(put);
    if (!calls::accepted(pr.status)) throw base::Error(fmt::format("subir '{}': S3 respondió {}", name, pr.status));
    if (progress) progress(size);

    Json answer =
        post(fmt::format("confirmar '{}'", name), route_ + "/assets/" + segment(*asset_id) + "/upload/confirm",
             Json{{"s3_key", *key}, {"actual_file_size_bytes", size}});
    answer["asset_id"] = *asset_id;
    return answer;
}

namespace {

struct Clip {
    std::filesystem::path path;
    std::string name;
    std::string stem;
    std::uint64_t size = 0;
    std::vector<Json> old;
};

}  // namespace

VistelloResult deliver_to_vistello(VistelloClient& client, const std::filesystem::path& review_dir,
                                   const DeliverOptions& options) {
    const base::Clock& clock = options.clock ? *options.clock : base::system_clock();
    const base::LogSink& sink = options.log ? options.log : client.log();
    const auto log = [&](const std::string& line) {
        if (sink) sink(line);
    };
    const auto started = clock.monotonic();

    VistelloResult result;
    for (const auto& part : options.root) {
        if (!result.folder_path.empty()) result.folder_path += " / ";
        result.folder_path += part;
    }
    result.folder_id = client.ensure_path(options.root);

    std::map<std::string, std::vector<Json>> listed;
    if (options.skip_existing) {
        try {
            for (const auto& asset : client.assets_in(result.folder_id))
                if (asset.is_object())
                    if (auto name = calls::text_member(asset, "name")) listed[*name].push_back(asset);
        } catch (const std::exception& e) {
            log(tr("  No se pudo listar la carpeta de Vistello: {exc}", "  Could not list the Vistello folder: {exc}",
                   {{"exc", e.what()}}));
            listed.clear();
        }
    }

    std::vector<Clip> clips;
    base::walk(review_dir, {}, [&](base::WalkFolder& folder) {
        for (const auto& name : folder.files) {
            if (!MIME_BY_EXT.contains(ext_of(name))) continue;
            std::error_code ec;
            const auto path = folder.path / name;
            clips.push_back({path, name, stem_of(name), std::filesystem::file_size(path, ec)});
        }
    });

    std::set<std::filesystem::path> changed;
    for (const auto& c : options.changed) changed.insert(calls::real_path(c));
    std::map<std::string, std::vector<std::string>> by_stem;
    for (const auto& clip : clips)
        by_stem[clip.stem].push_back(clip.path.lexically_relative(review_dir).generic_string());

    // Every clip lands in the one day folder by its stem: two clips of one stem would share
    // (and retire) each other's assets, so neither is delivered.
    std::set<std::string> current;
    std::vector<Clip> plan;
    // Clips kept as they are: any other asset of their name (two deliveries at once) goes.
    std::vector<Clip> twins;
    for (auto& clip : clips) {
        current.insert(clip.stem);
        const auto& same = by_stem[clip.stem];
        if (same.size() > 1) {
            const std::string mine = clip.path.lexically_relative(review_dir).generic_string();
            std::string others;
            for (const auto& o : same)
                if (o != mine) others += (others.empty() ? "" : ", ") + o;
            log(tr("  Falló la subida a Vistello de {name}: {exc}", "  Vistello upload failed for {name}: {exc}",
                   {{"name", clip.name},
                    {"exc",
                     fmt::format("'{}': otro clip de la revisión tiene el mismo nombre ({})", clip.name, others)}}));
            result.failed.push_back(clip.name);
            continue;
        }
        if (auto it = listed.find(clip.stem); it != listed.end()) clip.old = it->second;
        const bool same_size = std::any_of(clip.old.begin(), clip.old.end(), [&](const Json& a) {
            return calls::size_member(a, "original_size") == clip.size;
        });
        if (same_size && !changed.contains(calls::real_path(clip.path))) {
            ++result.skipped;
            twins.push_back(clip);
            continue;
        }
        if (options.send_check) {
            if (const auto why = options.send_check(clip.path)) {
                if (clip.old.empty())
                    log(tr("  {name}: no se sube a Vistello: {why}", "  {name}: not uploaded to Vistello: {why}",
                           {{"name", clip.name}, {"why", *why}}));
                else
                    log(tr("  {name}: no sustituye su versión de Vistello: {why}",
                           "  {name}: not replacing its version in Vistello: {why}",
                           {{"name", clip.name}, {"why", *why}}));
                result.failed.push_back(clip.name);
                continue;
            }
        }
        plan.push_back(clip);
    }

    std::uint64_t planned_bytes = 0;
    for (const auto& c : plan) planned_bytes += c.size;
    if (options.on_plan) options.on_plan(planned_bytes);
    if (result.skipped > 0)
        log(tr("  {skipped} clip(s) ya estaban en Vistello; por subir: {n} ({size})",
               "  {skipped} clip(s) already in Vistello; to upload: {n} ({size})",
               {{"skipped", result.skipped},
                {"n", static_cast<std::int64_t>(plan.size())},
                {"size", uploader::scan::human(planned_bytes)}}));

    // An old asset is deleted only once its notes are known to be none.
    const auto retire = [&](const Json& asset) -> bool {
        const std::string name = calls::text_member(asset, "name").value_or("");
        const auto id = calls::id_text(base::find_member(asset, "id"));
        if (!id) return false;
        try {
            if (client.comment_count(*id) > 0) {
                result.kept.push_back(name);
                log(
                    tr("  {name}: la versión anterior tiene notas de revisión y se conserva en Vistello; bórrala a "
                       "mano cuando ya no haga falta",
                       "  {name}: the previous version has review notes and is kept in Vistello; delete it by hand "
                       "when it is no longer needed",
                       {{"name", name}}));
                return false;
            }
            client.delete_asset(*id);
            return true;
        } catch (const std::exception& e) {
            result.kept.push_back(name);
            log(tr("  {name}: no se pudo retirar la versión anterior de Vistello: {exc}",
                   "  {name}: could not remove the previous version from Vistello: {exc}",
                   {{"name", name}, {"exc", e.what()}}));
            return false;
        }
    };

    for (const auto& clip : twins) {
        bool kept_one = false;
        for (const auto& old : clip.old) {
            if (!kept_one && calls::size_member(old, "original_size") == clip.size) {
                kept_one = true;
                continue;
            }
            if (!retire(old)) continue;
            ++result.removed;
            log(tr("  {stem}: copia repetida retirada de Vistello", "  {stem}: repeated copy removed from Vistello",
                   {{"stem", clip.stem}}));
        }
    }

    for (const auto& clip : plan) {
        Json answer;
        try {
            answer = client.upload(clip.path, clip.name, result.folder_id, options.progress);
        } catch (const base::Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            log(tr("  Falló la subida a Vistello de {name}: {exc}", "  Vistello upload failed for {name}: {exc}",
                   {{"name", clip.name}, {"exc", e.what()}}));
            result.failed.push_back(clip.name);
            continue;
        }
        ++result.assets;
        result.bytes += clip.size;
        const Json* warning = base::find_member(answer, "transcode_warning");
        const bool warned = warning && ((warning->is_boolean() && warning->get<bool>()) ||
                                        (warning->is_number() && warning->get<double>() != 0) ||
                                        (warning->is_string() && !warning->get<std::string>().empty()));
        if (warned) {
            const Json* message = base::find_member(answer, "message");
            const Json* codec = base::find_member(answer, "codec_detected");
            const Json* said =
                message && !(message->is_string() && message->get<std::string>().empty()) ? message : codec;
            std::string text = said ? (said->is_string() ? said->get<std::string>() : base::dump_json(*said)) : "";
            result.warnings.push_back(clip.name + ": " + text);
        }
        for (const auto& old : clip.old) {
            if (!retire(old)) continue;
            ++result.replaced;
            log(tr("  {stem}: sustituido en Vistello", "  {stem}: replaced in Vistello", {{"stem", clip.stem}}));
        }
    }

    std::vector<std::string> stale = options.stale;
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (const auto& name : stale) {
        if (current.contains(name)) continue;
        const auto it = listed.find(name);
        if (it == listed.end()) continue;
        for (const auto& asset : it->second) {
            if (!retire(asset)) continue;
            ++result.removed;
            log(tr("  {name}: retirado de Vistello (el clip cambió de nombre)",
                   "  {name}: removed from Vistello (the clip was renamed)", {{"name", name}}));
        }
    }

    // Clips whose render failed in this run: the assets of an earlier run go, by the same rule.
    std::set<std::string> failed_stems;
    for (const auto& path : options.withdraw) {
        const std::filesystem::path rel = path.lexically_relative(review_dir);
        std::error_code ec;
        if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." ||
            !MIME_BY_EXT.contains(ext_of(path.filename().string())) ||
            std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            continue;
        failed_stems.insert(stem_of(path.filename().string()));
    }
    for (const auto& name : failed_stems) {
        if (current.contains(name)) continue;
        const auto it = listed.find(name);
        if (it == listed.end()) continue;
        for (const auto& asset : it->second) {
            if (!retire(asset)) continue;
            result.withdrawn.push_back(name);
            log(tr("  {name}: retirado de Vistello (su render falló en esta corrida)",
                   "  {name}: removed from Vistello (its render failed in this run)", {{"name", name}}));
        }
    }
    result.seconds = base::round_to(std::chrono::duration<double>(clock.monotonic() - started).count(), 1);
    return result;
}

}  // namespace qz::node::deliver_vistello
