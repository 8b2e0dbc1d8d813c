// The recipe route and the signed file addresses its template and LUT are downloaded from.

#include "standins/varnex/server.hpp"

#include <fmt/format.h>

#include <functional>

namespace qz::standin::varnex {

void Server::install_recipe_routes() {
    add_route("GET", "/projects/{id}/nimbara/recipe", [this](const Call& call) {
        std::lock_guard lock(mutex_);
        const auto it = recipes_.find(call.param("id"));
        if (it == recipes_.end()) return Reply::detail(404, "recipe not configured");
        // Signing works on a copy, so the stored recipe gains no address and each request builds
        // one from the current port.
        base::Json recipe = it->second;
        // The fixture's files get their addresses now that the server's port is known.
        const auto sign = [&](base::Json& holder, const char* name_key, const char* address_key) {
            const auto* name = base::find_member(holder, name_key);
            // A holder without a text name, or with an address already present, stays as the test
            // gave it.
            if (name == nullptr || !name->is_string() || base::find_member(holder, address_key) != nullptr) return;
            // The map holds only path and query, so url() goes in front. A name it lacks gets no
            // address.
            if (const auto file = fixture_files_.find(name->get<std::string>()); file != fixture_files_.end())
                holder[address_key] = url() + file->second;
        };
        if (recipe.is_object()) {
            if (const auto info = recipe.find("template"); info != recipe.end() && info->is_object())
                sign(*info, "drp_file", "download_url");
            sign(recipe, "look_lut_name", "look_lut_url");
        }
        return Reply::json(200, recipe);
    });
    // Storage and CDN addresses carry their authority in the query, never in a bearer header.
    add_route(
        "GET", "/files/{key}/{name}",
        [this](const Call& call) {
            std::lock_guard lock(mutex_);
            const auto it = files_.find(call.param("key"));
            // The name must match as well as the key; either one failing gives 404 before the
            // signature is looked at.
            if (it == files_.end() || it->second.name != call.param("name")) return Reply::detail(404, "no such file");
            // A query without X-Signature yields an empty optional, which differs from every
            // string, so it is refused like a wrong one.
            if (call.request.query_value("X-Signature") != it->second.signature)
                return Reply{.status = 403,
                             .body = "<Error><Code>SignatureDoesNotMatch</Code></Error>",
                             .content_type = "application/xml"};
            return Reply{.status = 200, .body = it->second.content, .content_type = "application/octet-stream"};
        },
        Auth::None);
}

void Server::set_recipe(std::string project, base::Json recipe) {
    std::lock_guard lock(mutex_);
    recipes_[std::move(project)] = std::move(recipe);
}

// The counter makes each key new, so adding a name twice gives two files with an address each. The
// first file, "T.drp", gets key f0001 and a signature hashed from "f0001/T.drp/1", written as 16
// hex digits. Host and port are left out, so this works before start().
std::string Server::sign_file(std::string_view name, std::string content) {
    std::lock_guard lock(mutex_);
    const std::string key = fmt::format("f{:04d}", ++files_added_);
    const std::string signature =
        fmt::format("{:016x}", std::hash<std::string>{}(fmt::format("{}/{}/{}", key, name, files_added_)));
    files_[key] = SignedFile{std::string(name), std::move(content), signature};
    return fmt::format("/files/{}/{}?X-Expires=3600&X-Signature={}", key, name, signature);
}

// Takes no lock here: sign_file() locks mutex_, which one thread must not lock twice.
std::string Server::add_file(std::string_view name, std::string content) {
    return url() + sign_file(name, std::move(content));
}

}  // namespace qz::standin::varnex
