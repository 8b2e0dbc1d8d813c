#pragma once
// The state behind the QZ Drive and Vistello routes of the stand-in (drive.cpp, vistello.cpp).

#include "qz_uploader/s3/sigv4.hpp"
#include "standins/varnex/server.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::standin::varnex {

//! The body as a JSON object, if it is one.
std::optional<base::Json> delivery_body(const Recorded& request);
//! A member as text: a text, or a whole number in decimal.
std::optional<std::string> delivery_id(const base::Json& body, std::string_view key);

struct Server::Delivery {
    struct DriveNode {
        std::string id;
        std::string name;
        bool is_folder = false;
        std::optional<std::string> parent;
        std::uint64_t size = 0;
        base::Json json() const;
    };
    struct Object {
        std::string key;
        std::uint64_t size = 0;
        int unused = 0;
        std::string type;  // the content type the upload was signed for
    };
    struct PartGot {
        std::uint64_t size = 0;
        std::string etag;
    };
    struct Upload {
        std::string key;
        std::uint64_t size = 0;
        std::uint64_t part_size = 0;
        std::uint64_t total = 0;
        std::string type;
        std::map<int, PartGot> parts;
        std::string s3_upload_id;  // on the storage, when presigning for it
    };
    struct Folder {
        std::string id;
        std::string name;
        std::optional<std::string> parent;
    };
    struct Asset {
        std::string id;
        std::string name;
        std::optional<std::string> folder;
        std::uint64_t original_size = 0;
        std::string key;
        std::string type;
    };

    DriveKnobs knobs;
    long next_id = 0;
    std::map<std::string, std::vector<DriveNode>> drive;  // by project
    std::map<std::string, Object> pending;                // store path -> object to be
    std::map<std::string, Object> objects;                // key -> stored object
    std::map<std::string, Upload> uploads;                // by upload id
    std::vector<StorePut> puts;
    std::vector<std::string> aborts;

    std::map<std::string, std::vector<Folder>> folders;  // by project
    std::map<std::string, std::vector<Asset>> assets;    // by project
    std::map<std::string, int> notes;                    // by asset id
    std::optional<std::string> warning;
    //! hold_vistello_confirms: how many confirms pass before the rest wait, those seen since it
    //! was set, and those waiting now.
    std::optional<std::size_t> confirm_hold;
    std::size_t confirms_seen = 0, confirms_held = 0;

    //! A store address signed for `path`, expiring after the knobs' lifetime.
    std::string store_url(const Server& server, const std::string& path, base::SysTime now) const;
    //! A SigV4 query-presigned PUT of the key on the storage.
    std::string s3_url(const Config& config, const std::string& key, s3::QueryParams query,
                       s3::HeaderList signed_headers, base::SysTime now) const;
    std::string part_url(const Server& server, const Config& config, const std::string& id, const Upload& upload,
                         std::uint64_t number, base::SysTime now) const;
    static std::string s3_create(const Config& config, const std::string& key, const std::string& type);
    //! Completes (with the parts' XML) or aborts (empty XML) the storage's upload; its status.
    static int s3_finish(const Config& config, const std::string& key, const std::string& upload_id,
                         const std::string& xml);
    static std::optional<std::uint64_t> s3_size(const Config& config, const std::string& key);
};

}  // namespace qz::standin::varnex
