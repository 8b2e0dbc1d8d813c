// Vistello: a project's folders and assets in memory, review notes per asset, a settable
// transcoding warning and upload confirms that can be held unanswered. Uploads are signed over
// their Content-Type for the loopback store of drive.cpp or, with the drive knobs' `to_s3`, for
// the storage itself.

#include "standins/varnex/delivery.hpp"

#include <fmt/format.h>

namespace qz::standin::varnex {

using base::Json;

namespace {

// An absent value becomes an explicit JSON null, so the key is still in the answer: a folder
// without a parent reads `"parent_id": null`.
Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The storage key and the content type are left out on purpose of the answer's shape: the listing
// and `vistello_assets` show only these four members, and a caller gets the key from upload/init.
Json asset_json(const auto& a) {
    return Json{
        {"id", a.id}, {"name", a.name}, {"folder_id", optional_json(a.folder)}, {"original_size", a.original_size}};
}

Json folder_json(const auto& f) {
    return Json{{"id", f.id}, {"name", f.name}, {"parent_id", optional_json(f.parent)}};
}

}  // namespace

// Handlers check the request body before they take `mutex_`, then hold it while they touch
// `delivery_`. The confirm route is the exception: it locks three separate times.
void Server::install_vistello_routes() {
    const std::string base = "/projects/{project}/vistello";

    add_route("GET", base + "/folders", [this](const Call& c) {
        std::lock_guard lock(mutex_);
        Json out = Json::array();
        // `operator[]` adds an empty list for a project not seen before, so an unknown project
        // answers 200 with `[]` and not 404.
        for (const auto& f : delivery_->folders[c.param("project")]) out.push_back(folder_json(f));
        return Reply::json(200, out);
    });

    add_route("POST", base + "/folders", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        // A body that can't be used and a body without a name both end as an empty optional. Past
        // the check below, `name` holding a value also means `body` does, which makes the later
        // `*body` valid.
        const auto name = body ? delivery_id(*body, "name") : std::nullopt;
        if (!name || name->empty()) return Reply::detail(422, "name required");
        std::lock_guard lock(mutex_);
        auto& folders = delivery_->folders[c.param("project")];
        // One counter numbers folders, assets and uploads alike: if it stands at 4, this folder is
        // vf5 and an asset added next is a6. The parent is stored as given, without a check that
        // it exists.
        folders.push_back({fmt::format("vf{}", ++delivery_->next_id), *name, delivery_id(*body, "parent_id")});
        return Reply::json(201, folder_json(folders.back()));
    });

    add_route("GET", base + "/assets", [this](const Call& c) {
        // Without the parameter this is empty and equals only an empty `a.folder`, so the answer
        // lists the assets outside any folder, not all of the project's.
        const auto folder = c.request.query_value("folder_id");
        std::lock_guard lock(mutex_);
        Json out = Json::array();
        for (const auto& a : delivery_->assets[c.param("project")])
            if (a.folder == folder) out.push_back(asset_json(a));
        return Reply::json(200, out);
    });

    add_route("GET", base + "/assets/{asset}/comments", [this](const Call& c) {
        // No limit means 100. Text that is not a number parses as 0, and the loop below then gives
        // an empty list, as it does for a negative limit.
        const long limit = std::strtol(c.request.query_value("limit").value_or("100").c_str(), nullptr, 10);
        std::lock_guard lock(mutex_);
        // The `contains` test keeps a mere read from adding an entry for an asset without notes.
        // With 3 notes and a limit of 2 the answer holds ids 1 and 2.
        const int count = delivery_->notes.contains(c.param("asset")) ? delivery_->notes[c.param("asset")] : 0;
        Json out = Json::array();
        for (long i = 0; i < std::min<long>(limit, count); ++i) out.push_back(Json{{"id", i + 1}, {"text", "note"}});
        return Reply::json(200, out);
    });

    add_route("DELETE", base + "/assets/{asset}", [this](const Call& c) {
        std::lock_guard lock(mutex_);
        // The number of erased records picks the answer: 0 means the project has no such asset.
        // Notes are kept by asset id in a map of their own and stay.
        const auto n = std::erase_if(delivery_->assets[c.param("project")],
                                     [&](const Delivery::Asset& a) { return a.id == c.param("asset"); });
        return n ? Reply{.status = 204} : Reply::detail(404, "asset not found");
    });

    add_route("POST", base + "/assets", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto name = body ? delivery_id(*body, "name") : std::nullopt;
        if (!name || name->empty()) return Reply::detail(422, "name required");
        std::lock_guard lock(mutex_);
        auto& assets = delivery_->assets[c.param("project")];
        // The size starts at 0 and the last two strings empty; upload/init fills in key and type,
        // and a successful confirm sets the size.
        assets.push_back({fmt::format("a{}", ++delivery_->next_id), *name, delivery_id(*body, "folder_id"), 0, "", ""});
        return Reply::json(201, Json{{"id", assets.back().id}});
    });

    // Picks the storage key for the asset and hands out the address to upload to. It must come
    // before the confirm, which compares its `s3_key` with the key kept here.
    add_route("POST", base + "/assets/{asset}/upload/init", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto name = body ? delivery_id(*body, "filename") : std::nullopt;
        const auto type = body ? delivery_id(*body, "mime_type") : std::nullopt;
        if (!name || !type) return Reply::detail(422, "filename and mime_type required");
        std::lock_guard lock(mutex_);
        auto& assets = delivery_->assets[c.param("project")];
        const auto it = std::find_if(assets.begin(), assets.end(),
                                     [&](const Delivery::Asset& a) { return a.id == c.param("asset"); });
        if (it == assets.end()) return Reply::detail(404, "asset not found");
        const long n = ++delivery_->next_id;
        // For project p1, asset a7 and clip.mp4 the key is vistello/p1/a7/clip.mp4. A second init
        // under another file name replaces it, and a confirm with the earlier key is then refused.
        it->key = fmt::format("vistello/{}/{}/{}", c.param("project"), it->id, *name);
        it->type = *type;
        std::string url;
        if (delivery_->knobs.to_s3) {
            url = delivery_->s3_url(config_, it->key, {}, {{"content-type", *type}}, now());
        } else {
            const std::string path = fmt::format("/drive-store/obj/{}", n);
            // The path carries only a number, so this entry is what ties it to the key and the
            // type.
            delivery_->pending[path] = {it->key, 0, 0, *type};
            url = delivery_->store_url(*this, path, now());
        }
        return Reply::json(200, Json{{"upload_url", url}, {"s3_key", it->key}});
    });

    // Three steps: the optional hold, the comparison with the stored size, then the update of the
    // asset. The lock is dropped between them, so the size lookup in the storage does not block
    // other handlers.
    add_route("POST", base + "/assets/{asset}/upload/confirm", [this](const Call& c) {
        {
            std::unique_lock lock(mutex_);
            // Confirms are counted only while a hold is set. With a hold of 2, the first two see 0
            // and 1 and go on; the third sees 2 and waits. A hold of 0 stops the first one too.
            if (delivery_->confirm_hold && delivery_->confirms_seen++ >= *delivery_->confirm_hold) {
                ++delivery_->confirms_held;
                // The wait gives up the mutex, so other routes keep answering. Changing the hold
                // to another number does not release a waiting confirm; clearing it or stopping
                // the server does.
                stopping_cv_.wait(lock, [this] { return stopping_ || !delivery_->confirm_hold; });
                --delivery_->confirms_held;
                // A released confirm is not carried out: it answers 503, and the asset keeps its
                // old size until a new confirm.
                return Reply::detail(503, "confirm held");
            }
        }
        const auto body = delivery_body(c.request);
        const auto key = body ? delivery_id(*body, "s3_key") : std::nullopt;
        if (!key) return Reply::detail(422, "s3_key required");
        // A missing size counts as 0, which matches only an empty stored object.
        const std::uint64_t size = body->value("actual_file_size_bytes", std::uint64_t{0});
        std::optional<std::uint64_t> stored;
        bool to_s3 = false;
        {
            std::lock_guard lock(mutex_);
            to_s3 = delivery_->knobs.to_s3;
            if (auto it = delivery_->objects.find(*key); it != delivery_->objects.end()) stored = it->second.size;
        }
        // With `to_s3` the storage's own answer replaces whatever the loopback store held under
        // this key.
        if (to_s3) stored = Delivery::s3_size(config_, *key);
        if (!stored || *stored != size) return Reply::detail(400, "the clip is not in the storage at that size");
        std::lock_guard lock(mutex_);
        auto& assets = delivery_->assets[c.param("project")];
        // The asset is looked up only now, under a fresh lock, since it may have been deleted or
        // given a new key during the size check.
        const auto it = std::find_if(assets.begin(), assets.end(),
                                     [&](const Delivery::Asset& a) { return a.id == c.param("asset"); });
        if (it == assets.end() || it->key != *key) return Reply::detail(404, "asset not found");
        it->original_size = size;
        // The warning does not fail the confirm: the status stays 200 and the size is already
        // recorded. Without a warning the message is an empty string, not null.
        Json answer{{"transcode_warning", delivery_->warning.has_value()},
                    {"message", delivery_->warning.value_or("")},
                    {"codec_detected", "h264"}};
        return Reply::json(200, answer);
    });
}

// Fills the state directly, without the route's check for an empty name, and takes ids from the
// same counter.
std::string Server::add_vistello_folder(std::string project, std::string name, std::optional<std::string> parent_id) {
    std::lock_guard lock(mutex_);
    auto& folders = delivery_->folders[project];
    folders.push_back({fmt::format("vf{}", ++delivery_->next_id), std::move(name), std::move(parent_id)});
    return folders.back().id;
}

// The size is taken as given, so an asset can look uploaded without any init, stored object or
// confirm.
std::string Server::add_vistello_asset(std::string project, std::optional<std::string> folder_id, std::string name,
                                       std::uint64_t original_size) {
    std::lock_guard lock(mutex_);
    auto& assets = delivery_->assets[project];
    assets.push_back(
        {fmt::format("a{}", ++delivery_->next_id), std::move(name), std::move(folder_id), original_size, "", ""});
    return assets.back().id;
}

// Replaces the count, and does not ask whether the asset exists.
void Server::set_vistello_notes(std::string asset_id, int count) {
    std::lock_guard lock(mutex_);
    delivery_->notes[std::move(asset_id)] = count;
}

void Server::set_transcode_warning(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    delivery_->warning = std::move(message);
}

// `after` counts from this call, as the confirms seen so far are reset. An empty value ends the
// hold and wakes the waiting confirms; the notification comes after the lock is released, so they
// can take it at once.
void Server::hold_vistello_confirms(std::optional<std::size_t> after) {
    {
        std::lock_guard lock(mutex_);
        delivery_->confirm_hold = after;
        delivery_->confirms_seen = 0;
    }
    stopping_cv_.notify_all();
}

// Counts the confirms waiting right now, not those held in total, so a test can wait until one has
// really arrived.
std::size_t Server::vistello_confirms_held() const {
    std::lock_guard lock(mutex_);
    return delivery_->confirms_held;
}

// Uses `find` and not `operator[]`, so looking at an unknown project adds nothing. The result is a
// copy and does not follow later changes.
std::vector<Json> Server::vistello_assets(std::string_view project) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    if (auto it = delivery_->assets.find(std::string(project)); it != delivery_->assets.end())
        for (const auto& a : it->second) out.push_back(asset_json(a));
    return out;
}

std::vector<Json> Server::vistello_folders(std::string_view project) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    if (auto it = delivery_->folders.find(std::string(project)); it != delivery_->folders.end())
        for (const auto& f : it->second) out.push_back(folder_json(f));
    return out;
}

}  // namespace qz::standin::varnex
