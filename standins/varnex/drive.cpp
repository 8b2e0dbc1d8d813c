// QZ Drive: a project's drive as an in-memory tree (folders reused by name), uploads signed
// for a loopback store of our own or for the storage itself (moto_server), and multipart
// uploads with a set part size. The store checks an expiring token in the query, records every
// PUT's headers and digest, and answers with a lower-case "etag" header, as S3 may.

#include "standins/varnex/delivery.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/s3/sigv4.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <regex>

namespace qz::standin::varnex {

using base::Json;

namespace {

constexpr std::string_view store_secret = "standin-store-secret";

std::string store_signature(std::string_view path, long long expires) {
    // The path and the expiry are both hashed, so changing either in the address makes the
    // signature differ from the one store_put computes. std::hash need only agree with itself
    // within one run of the program, so an address is good only for the run that made it.
    return fmt::format("{:016x}", std::hash<std::string>{}(fmt::format("{}|{}|{}", path, expires, store_secret)));
}

Json parent_json(const std::optional<std::string>& parent) {
    // A node at the top of the drive shows "parent_id" as null; the member is not left out.
    return parent ? Json(*parent) : Json(nullptr);
}

// A fake signature in the form moto takes while its own check is off (as the tests run it).
httplib::Headers storage_auth(const Config& config) {
    return {{"Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/20260101/{}/s3/aws4_request, "
                                          "SignedHeaders=host, Signature=0",
                                          config.access_key, config.region)}};
}

}  // namespace

// A body refused with base::Error and JSON that is not an object both give nullopt, so the routes
// can answer with a client error.
std::optional<Json> delivery_body(const Recorded& request) {
    try {
        auto body = request.json();
        if (body.is_object()) return body;
    } catch (const base::Error&) {
    }
    return std::nullopt;
}

// The number 42 and the text "42" give the same id. A member that is missing, null or of another
// kind gives nullopt, which for "parent_id" means the top of the drive.
std::optional<std::string> delivery_id(const Json& body, std::string_view key) {
    const Json* value = base::find_member(body, key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number_integer()) return value->dump();
    return std::nullopt;
}

std::optional<std::string> Server::StorePut::header(std::string_view name) const {
    // HTTP header names ignore case, so both sides are lowered; the first match wins.
    const auto wanted = base::ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (base::ascii_lower(n) == wanted) return v;
    return std::nullopt;
}

std::string Server::Delivery::store_url(const Server& server, const std::string& path, const base::SysTime now) const {
    // The expiry is in whole seconds since the epoch: at second 1000 with a lifetime of 60 the
    // address says expires=1060. The caller holds mutex_, as the knobs are read here.
    const long long expires =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + knobs.url_lifetime.count();
    return fmt::format("{}{}?expires={}&signature={}", server.url(), path, expires, store_signature(path, expires));
}

std::string Server::Delivery::s3_url(const Config& config, const std::string& key, s3::QueryParams query,
                                     s3::HeaderList signed_headers, base::SysTime now) const {
    const auto endpoint = config.s3_endpoint;
    const auto host = endpoint.substr(endpoint.find("://") + 3);
    s3::SignableRequest request{.method = "PUT",
                                .path = "/" + s3::uri_encode(config.bucket) + s3::encode_key_path(key),
                                .query = std::move(query)};
    request.headers.emplace_back("host", host);
    for (auto& h : signed_headers) request.headers.push_back(std::move(h));
    // The signing works on the request's query, so the address is put together only afterwards.
    // The lifetime is a fixed hour here; the knobs' lifetime applies to our own store only.
    s3::presign_v4(request, {config.access_key, config.secret_key, ""}, config.region, "s3", now,
                   std::chrono::seconds(3600));
    return endpoint + request.path + "?" + s3::url_query(request.query);
}

// Starts a multipart upload on the storage and gives the storage's own id for it. The content type
// is sent now because S3 fixes it when the upload is created, not when parts arrive or the upload
// completes.
std::string Server::Delivery::s3_create(const Config& config, const std::string& key, const std::string& type) {
    httplib::Client storage(config.s3_endpoint);
    auto headers = storage_auth(config);
    const auto res = storage.Post(("/" + s3::uri_encode(config.bucket) + s3::encode_key_path(key) + "?uploads").c_str(),
                                  headers, "", type.c_str());
    if (!res || res->status != 200) throw base::Error("the storage did not start the upload");
    std::smatch m;
    // Static, so the expression is compiled once, on first use.
    static const std::regex id("<UploadId>([^<]+)</UploadId>");
    if (!std::regex_search(res->body, m, id)) throw base::Error("the storage gave no upload id");
    return m[1].str();
}

int Server::Delivery::s3_finish(const Config& config, const std::string& key, const std::string& upload_id,
                                const std::string& xml) {
    httplib::Client storage(config.s3_endpoint);
    storage.set_read_timeout(std::chrono::seconds(120));
    const std::string path =
        "/" + s3::uri_encode(config.bucket) + s3::encode_key_path(key) + "?uploadId=" + s3::uri_encode(upload_id);
    // An empty XML selects the abort, a DELETE; anything else is posted to complete the upload.
    const auto res = xml.empty() ? storage.Delete(path.c_str(), storage_auth(config))
                                 : storage.Post(path.c_str(), storage_auth(config), xml, "application/xml");
    // No answer at all is reported as 502, so callers have only a status to look at.
    if (!res) return 502;
    // S3 can answer a completion with 200 and still carry an error in the body, so that case is
    // turned into a 400.
    if (res->status == 200 && res->body.find("<Error>") != std::string::npos) return 400;
    return res->status;
}

std::optional<std::uint64_t> Server::Delivery::s3_size(const Config& config, const std::string& key) {
    httplib::Client storage(config.s3_endpoint);
    const auto res =
        storage.Head(("/" + s3::uri_encode(config.bucket) + s3::encode_key_path(key)).c_str(), storage_auth(config));
    // No answer and a status other than 200 look the same to the caller: the object is not there.
    if (!res || res->status != 200) return std::nullopt;
    return std::strtoull(res->get_header_value("Content-Length").c_str(), nullptr, 10);
}

void Server::install_drive_routes() {
    // The state is made before the routes, whose handlers use delivery_ without a null check, as
    // do set_drive and the readers below; so this has to run before them. The handlers lock mutex_
    // around that state and make their calls to the storage outside the lock, so a slow storage
    // does not hold up other requests.
    delivery_ = std::make_shared<Delivery>();
    const std::string base = "/projects/{project}/drive";

    add_route("GET", base, [this](const Call& c) {
        // Without "parent_id" this is nullopt, which equals the parent of the nodes at the top. An
        // unknown project gets an empty list rather than a 404.
        const auto parent = c.request.query_value("parent_id");
        std::lock_guard lock(mutex_);
        Json out = Json::array();
        for (const auto& node : delivery_->drive[c.param("project")])
            if (node.parent == parent) out.push_back(node.json());
        return Reply::json(200, out);
    });

    add_route("DELETE", base + "/{node}", [this](const Call& c) {
        std::lock_guard lock(mutex_);
        auto& nodes = delivery_->drive[c.param("project")];
        // Only the node with this id goes; nodes that name it as their parent stay in the list.
        const auto n = std::erase_if(nodes, [&](const Delivery::DriveNode& d) { return d.id == c.param("node"); });
        return n ? Reply{.status = 204} : Reply::detail(404, "node not found");
    });

    add_route("POST", base + "/folder", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto name = body ? delivery_id(*body, "name") : std::nullopt;
        if (!name || name->empty()) return Reply::detail(422, "name required");
        // The body can be dereferenced here because a name was found in it.
        const auto parent = delivery_id(*body, "parent_id");
        std::lock_guard lock(mutex_);
        auto& nodes = delivery_->drive[c.param("project")];
        // A folder of the same name under the same parent is given back with 200, so repeating the
        // request makes no second folder; a new one answers 201. A file of that name does not
        // count.
        for (const auto& node : nodes)
            if (node.is_folder && node.parent == parent && node.name == *name) return Reply::json(200, node.json());
        nodes.push_back({fmt::format("f{}", ++delivery_->next_id), *name, true, parent, 0});
        return Reply::json(201, nodes.back().json());
    });

    add_route("POST", base + "/upload/presign", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto name = body ? delivery_id(*body, "filename") : std::nullopt;
        if (!name) return Reply::detail(422, "filename required");
        const std::string type = body->value("content_type", "application/octet-stream");
        std::lock_guard lock(mutex_);
        // One counter serves folders, files, uploads and keys. Its number in the key keeps two
        // uploads of the same file name apart: number 7 in project p1 gives "drive/p1/7/a.mov".
        const long n = ++delivery_->next_id;
        const std::string key = fmt::format("drive/{}/{}/{}", c.param("project"), n, *name);
        Json answer{{"upload_url", ""}, {"headers", {{"Content-Type", type}}}, {"s3_key", key}};
        if (delivery_->knobs.to_s3) {
            // Nothing is remembered for an upload to the storage, because the confirm asks the
            // storage itself for the object's size.
            answer["upload_url"] = delivery_->s3_url(config_, key, {}, {}, now());
        } else {
            const std::string path = fmt::format("/drive-store/obj/{}", n);
            // store_put finds the key and the expected content type by this path. The size stays 0
            // until the bytes arrive.
            delivery_->pending[path] = {key, 0, 0, type};
            answer["upload_url"] = delivery_->store_url(*this, path, now());
        }
        return Reply::json(200, answer);
    });

    add_route("POST", base + "/upload/confirm", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto key = body ? delivery_id(*body, "s3_key") : std::nullopt;
        const auto name = body ? delivery_id(*body, "name") : std::nullopt;
        if (!key || !name) return Reply::detail(422, "s3_key and name required");
        const std::uint64_t size = body->value("size_bytes", std::uint64_t{0});
        // Stays empty when the object is not known, which the check below treats like a wrong
        // size.
        std::optional<std::uint64_t> stored;
        bool to_s3 = false;
        {
            std::lock_guard lock(mutex_);
            to_s3 = delivery_->knobs.to_s3;
            if (auto it = delivery_->objects.find(*key); it != delivery_->objects.end()) stored = it->second.size;
        }
        // The storage is asked after the lock is released, and its answer replaces what our own
        // store knows.
        if (to_s3) stored = Delivery::s3_size(config_, *key);
        // A request without "size_bytes" counts as 0 and so only passes for an empty object.
        if (!stored || *stored != size) return Reply::detail(400, "the object is not in the storage at that size");
        std::lock_guard lock(mutex_);
        auto& nodes = delivery_->drive[c.param("project")];
        nodes.push_back(
            {fmt::format("n{}", ++delivery_->next_id), *name, false, delivery_id(*body, "parent_id"), size});
        return Reply::json(201, nodes.back().json());
    });

    add_route("POST", base + "/upload/multipart/init", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto name = body ? delivery_id(*body, "filename") : std::nullopt;
        if (!name) return Reply::detail(422, "filename required");
        const std::uint64_t size = body->value("size_bytes", std::uint64_t{0});
        const std::string type = body->value("content_type", "application/octet-stream");
        DriveKnobs knobs;
        long n = 0;
        {
            std::lock_guard lock(mutex_);
            // Copied so that the call to the storage below can run without the lock, and so that
            // the part count and the part size in the answer come from the same setting.
            knobs = delivery_->knobs;
            n = ++delivery_->next_id;
        }
        const std::string key = fmt::format("drive/{}/{}/{}", c.param("project"), n, *name);
        // Rounds up: 25 bytes in parts of 10 give (25 + 9) / 10 = 3 parts. An empty file would
        // give 0, so at least one part is asked for. The part size must not be 0.
        const std::uint64_t total = std::max<std::uint64_t>(1, (size + knobs.part_size - 1) / knobs.part_size);
        Delivery::Upload upload{key, size, knobs.part_size, total, type, {}, ""};
        const std::string id = fmt::format("up{}", n);
        // The storage's id is needed before the addresses are made, since it goes into each part's
        // signed query. If the storage fails here, the throw leaves no upload recorded.
        if (knobs.to_s3) upload.s3_upload_id = Delivery::s3_create(config_, key, type);
        std::lock_guard lock(mutex_);
        Json urls = Json::array();
        // Part numbers start at 1 while the array starts at 0, so the first address is for part 1.
        for (std::uint64_t p = 1; p <= total; ++p)
            urls.push_back(delivery_->part_url(*this, config_, id, upload, p, now()));
        delivery_->uploads[id] = upload;
        return Reply::json(200, Json{{"upload_id", id},
                                     {"s3_key", key},
                                     {"part_size_bytes", knobs.part_size},
                                     {"presigned_urls", urls},
                                     {"total_parts", total}});
    });

    add_route("POST", base + "/upload/multipart/represign", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto id = body ? delivery_id(*body, "upload_id") : std::nullopt;
        std::lock_guard lock(mutex_);
        // A request without an id takes the same way out as an unknown one, a 404.
        const auto it = id ? delivery_->uploads.find(*id) : delivery_->uploads.end();
        if (it == delivery_->uploads.end()) return Reply::detail(404, "no such upload");
        Json urls = Json::object();
        // The addresses are keyed by the part number as text: [2, 5] gives the members "2" and
        // "5". Entries that are not whole numbers are passed over. The upload and the parts
        // already received stay as they are; only the addresses are new.
        if (const Json* numbers = base::find_member(*body, "part_numbers"); numbers && numbers->is_array())
            for (const auto& number : *numbers)
                if (number.is_number_integer())
                    urls[number.dump()] =
                        delivery_->part_url(*this, config_, *id, it->second, number.get<std::uint64_t>(), now());
        return Reply::json(200, Json{{"presigned_urls", urls}});
    });

    add_route("POST", base + "/upload/multipart/complete", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto id = body ? delivery_id(*body, "upload_id") : std::nullopt;
        const auto name = body ? delivery_id(*body, "name") : std::nullopt;
        Delivery::Upload upload;
        bool to_s3 = false;
        {
            std::lock_guard lock(mutex_);
            const auto it = id ? delivery_->uploads.find(*id) : delivery_->uploads.end();
            if (it == delivery_->uploads.end() || !name) return Reply::detail(404, "no such upload");
            // The checks and the call to the storage work on this copy, without the lock. The
            // upload stays registered until all of them pass, so after a refusal the client can
            // send parts again and retry.
            upload = it->second;
            to_s3 = delivery_->knobs.to_s3;
        }
        const Json* parts = base::find_member(*body, "parts");
        // Together with the ascending check in the loop, the right count means that the numbers 1
        // to total each appear exactly once.
        if (!parts || !parts->is_array() || parts->size() != upload.total)
            return Reply::detail(400, "InvalidPart: every part must be named once");
        std::string xml = "<CompleteMultipartUpload>";
        for (std::size_t i = 0; i < parts->size(); ++i) {
            const Json& part = (*parts)[i];
            const auto number = part.is_object() ? base::whole_number(part.value("part_number", Json())) : std::nullopt;
            const std::string etag = part.is_object() ? part.value("etag", "") : "";
            // The entry at index 0 must be part 1, the next part 2, and so on; a gap, a repeat or
            // another order fails at the first entry that is off.
            if (!number || *number != static_cast<std::int64_t>(i + 1) || etag.empty())
                return Reply::detail(400, "InvalidPart: parts must ascend from 1, each with its ETag");
            // In our own store the ETag must equal the recorded one character for character,
            // quotes included. For the storage this check is left to the storage, which gets the
            // list as XML.
            if (!to_s3) {
                const auto got = upload.parts.find(static_cast<int>(*number));
                if (got == upload.parts.end() || got->second.etag != etag)
                    return Reply::detail(400, fmt::format("InvalidPart: part {} was not received", *number));
            }
            xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", *number, etag);
        }
        xml += "</CompleteMultipartUpload>";
        if (to_s3) {
            const int status = Delivery::s3_finish(config_, upload.key, upload.s3_upload_id, xml);
            if (status != 200) return Reply::detail(400, fmt::format("the storage refused the parts ({})", status));
        } else {
            std::uint64_t total = 0;
            // The received sizes must add up to the size announced at the start: for 25 bytes, 10
            // + 10 + 5 passes, while a last part of 4 bytes is refused.
            for (const auto& [n, p] : upload.parts) total += p.size;
            if (total != upload.size) return Reply::detail(400, "InvalidPart: the parts do not add up to the file");
        }
        std::lock_guard lock(mutex_);
        delivery_->objects[upload.key] = {upload.key, upload.size, 0, upload.type};
        // With the upload gone, a later request to complete the same id gets a 404.
        delivery_->uploads.erase(*id);
        auto& nodes = delivery_->drive[c.param("project")];
        nodes.push_back(
            {fmt::format("n{}", ++delivery_->next_id), *name, false, delivery_id(*body, "parent_id"), upload.size});
        return Reply::json(201, nodes.back().json());
    });

    add_route("POST", base + "/upload/multipart/abort", [this](const Call& c) {
        const auto body = delivery_body(c.request);
        const auto id = body ? delivery_id(*body, "upload_id") : std::nullopt;
        Delivery::Upload upload;
        {
            std::lock_guard lock(mutex_);
            // Noted before the lookup, so drive_aborts also shows ids that were unknown, and ""
            // for a request without one.
            delivery_->aborts.push_back(id.value_or(""));
            const auto it = id ? delivery_->uploads.find(*id) : delivery_->uploads.end();
            // An unknown or already ended upload still answers 200, so an abort can be repeated.
            if (it == delivery_->uploads.end()) return Reply::json(200, Json::object());
            upload = it->second;
            delivery_->uploads.erase(it);
        }
        // Only an upload started on the storage has this id; the empty XML makes s3_finish abort
        // it. The status is not looked at, so the client gets 200 either way.
        if (!upload.s3_upload_id.empty()) Delivery::s3_finish(config_, upload.key, upload.s3_upload_id, "");
        return Reply::json(200, Json::object());
    });

    // Both kinds of address share one handler, which tells them apart by the "upload" parameter.
    // They need no sign-in because the signature in the query is checked instead.
    const auto put = [this](const Call& c) { return store_put(c); };
    add_route("PUT", "/drive-store/obj/{n}", put, Auth::None);
    add_route("PUT", "/drive-store/part/{upload}/{n}", put, Auth::None);
}

std::string Server::Delivery::part_url(const Server& server, const Config& config, const std::string& id,
                                       const Upload& upload, std::uint64_t number, base::SysTime now) const {
    // The caller holds mutex_ for the knobs. For the storage, the part number and upload id are
    // signed as part of the query; for our own store they are in the path, which the signature
    // covers too.
    if (knobs.to_s3)
        return s3_url(config, upload.key, {{"partNumber", std::to_string(number)}, {"uploadId", upload.s3_upload_id}},
                      {}, now);
    return store_url(server, fmt::format("/drive-store/part/{}/{}", id, number), now);
}

Reply Server::store_put(const Call& c) {
    const Recorded& r = c.request;
    // The record is made before any check; its status of 0 is filled in by `answer`.
    StorePut put{r.path, r.headers, r.body.size(), s3::sha256_hex(r.body), 0};
    // The returns below go through this, so refused PUTs are recorded as well as accepted ones. It
    // locks mutex_ itself, so the lock taken further down has to be released before each call, or
    // the thread would lock the mutex twice.
    const auto answer = [&](Reply reply) {
        put.status = reply.status;
        std::lock_guard lock(mutex_);
        delivery_->puts.push_back(put);
        return reply;
    };
    // A missing "expires" reads as 0, which lies in the past, and a missing signature equals no
    // text, so either is refused. The second named by "expires" itself is still accepted.
    const auto expires = std::strtoll(r.query_value("expires").value_or("0").c_str(), nullptr, 10);
    const long long now_s = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    if (r.query_value("signature") != store_signature(r.path, expires) || now_s > expires)
        return answer(Reply{
            .status = 403, .body = "<Error><Code>AccessDenied</Code></Error>", .content_type = "application/xml"});

    std::unique_lock lock(mutex_);
    auto& knobs = delivery_->knobs;
    std::optional<int> part;
    // Set only for the part route; an empty value means a PUT of a whole object.
    if (c.params.contains("upload")) part = std::atoi(c.param("n").c_str());
    if (part)
        if (auto f = knobs.forbid_part.find(*part); f != knobs.forbid_part.end() && f->second > 0) {
            // The value is how many more refusals this part gets: with 2, two PUTs of it answer
            // 403 and the third goes on. This comes before fail_next, so a refusal here does not
            // use up one of those failures.
            --f->second;
            lock.unlock();
            return answer(Reply{
                .status = 403, .body = "<Error><Code>AccessDenied</Code></Error>", .content_type = "application/xml"});
        }
    if (knobs.fail_next > 0) {
        // Counts down over parts and whole objects alike, so a value of 3 fails the next three
        // PUTs that get this far.
        --knobs.fail_next;
        lock.unlock();
        return answer(Reply{
            .status = 500, .body = "<Error><Code>InternalError</Code></Error>", .content_type = "application/xml"});
    }
    // The first 32 hex digits of the SHA-256, in quotes, have the shape of an ordinary S3 ETag. It
    // depends on the bytes alone, so sending the same part again gives the same tag.
    const std::string etag = "\"" + put.sha256.substr(0, 32) + "\"";
    if (part) {
        const auto it = delivery_->uploads.find(c.param("upload"));
        if (it == delivery_->uploads.end()) {
            lock.unlock();
            return answer(Reply{
                .status = 404, .body = "<Error><Code>NoSuchUpload</Code></Error>", .content_type = "application/xml"});
        }
        // A part that is sent again replaces its earlier size and tag, so the sum at completion
        // counts it once.
        it->second.parts[*part] = {put.size, etag};
    } else {
        const auto pending = delivery_->pending.find(r.path);
        if (pending == delivery_->pending.end()) {
            lock.unlock();
            return answer(Reply{
                .status = 404, .body = "<Error><Code>NoSuchKey</Code></Error>", .content_type = "application/xml"});
        }
        // The signature covers the content type it was made for.
        if (!pending->second.type.empty() && r.header("Content-Type") != pending->second.type) {
            lock.unlock();
            return answer(Reply{.status = 403,
                                .body = "<Error><Code>SignatureDoesNotMatch</Code></Error>",
                                .content_type = "application/xml"});
        }
        // A copy is stored and the pending entry stays, so the same address can take another PUT
        // until it expires; the newer object then replaces the one under that key.
        auto object = pending->second;
        object.size = put.size;
        delivery_->objects[object.key] = object;
    }
    // Read while the lock is still held, because `knobs` refers to the shared state that set_drive
    // replaces.
    const bool no_etag = knobs.no_etag;
    lock.unlock();
    Reply reply{.status = 200, .body = "", .content_type = "text/plain"};
    // Leaving the header out does not change the record: the part keeps its tag, and completing
    // still asks for it.
    if (!no_etag) reply.headers.emplace_back("etag", etag);
    return answer(reply);
}

void Server::set_drive(DriveKnobs knobs) {
    std::lock_guard lock(mutex_);
    // Replaces the knobs as a whole, so the counts of failures still to come start again from the
    // values given.
    delivery_->knobs = std::move(knobs);
}

std::vector<Json> Server::drive_nodes(std::string_view project) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    // Uses find, so an unknown project gives an empty list without being added.
    if (auto it = delivery_->drive.find(std::string(project)); it != delivery_->drive.end())
        for (const auto& node : it->second) out.push_back(node.json());
    return out;
}

std::string Server::add_drive_file(std::string project, std::optional<std::string> parent_id, std::string name,
                                   std::uint64_t size) {
    std::lock_guard lock(mutex_);
    auto& nodes = delivery_->drive[project];
    // Adds the node only; no object is stored for it. The id comes from the same counter as those
    // of uploaded files, so the two cannot clash.
    nodes.push_back({fmt::format("n{}", ++delivery_->next_id), std::move(name), false, std::move(parent_id), size});
    return nodes.back().id;
}

std::vector<Server::StorePut> Server::store_puts() const {
    std::lock_guard lock(mutex_);
    // A copy, in the order in which the PUTs were answered, refused ones included.
    return delivery_->puts;
}

std::vector<std::string> Server::drive_aborts() const {
    std::lock_guard lock(mutex_);
    return delivery_->aborts;
}

Json Server::Delivery::DriveNode::json() const {
    return Json{
        {"id", id}, {"name", name}, {"is_folder", is_folder}, {"parent_id", parent_json(parent)}, {"size_bytes", size}};
}

}  // namespace qz::standin::varnex
