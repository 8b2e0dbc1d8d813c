#pragma once
// Bucket delivery of a day's rendered output: every file of `out/` to the day's dailies prefix,
// from which the CDN serves the dailies, and JSON records stored beside them.
//
//   auto result = deliver::upload_dir(client, bucket, deliver::dailies_prefix(project, day),
//                                     day_folder / "out", {.progress = meter, .log = log});
//   deliver::put_json(client, bucket, deliver::dailies_prefix(project, day) + "node_report.json",
//                     report);

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_uploader/s3/client.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node::deliver {

inline constexpr std::uint64_t DEFAULT_PART_SIZE = 67108864;

//! "projects/{project_id}/dailies/{day}/".
std::string dailies_prefix(std::string_view project_id, std::string_view day);

struct DeliverResult {
    int files = 0;                    //!< uploaded now
    int skipped = 0;                  //!< already there with the same size
    std::uint64_t bytes = 0;          //!< uploaded now
    double seconds = 0;               //!< elapsed, rounded to 0.1 s
    std::vector<std::string> keys;    //!< every file now in place, in walk order
    std::vector<std::string> failed;  //!< relative paths ("/"-separated)
    //! Keys of earlier copies removed because this run failed to render their file.
    std::vector<std::string> withdrawn;
    //! "{key}: {exc}" for each such copy that could not be removed.
    std::vector<std::string> not_withdrawn;
    bool ok() const { return failed.empty(); }
};

struct UploadDirOptions {
    int concurrency = 8;
    std::uint64_t part_size = DEFAULT_PART_SIZE;
    bool skip_existing = true;
    //! Bytes as they go (from the transfer's worker threads) and the sizes of skipped files.
    std::function<void(std::uint64_t)> progress;
    base::LogSink log;
    const base::Clock* clock = nullptr;  //!< null: the system clock
    //! Files (absolute) sent again even when the bucket holds them at the same size (re-renders,
    //! rewritten ALEs). Matched by real path, so a linked work folder still matches.
    std::vector<std::filesystem::path> changed;
    //! Files (absolute, below `out_dir`) this run failed to render: an earlier copy the bucket
    //! holds of one that is not on disk is deleted, so a failed clip is not served from an
    //! earlier run.
    std::vector<std::filesystem::path> withdraw;
    //! Why the file may not be sent as it stands (a render that is not the file measured), or
    //! nullopt when it may; asked of every file just before it is sent, whether its key is
    //! there or not. Null: any file may. A file refused is logged and listed in `failed`; a copy
    //! the bucket holds stays.
    std::function<std::optional<std::string>(const std::filesystem::path&)> send_check;
};

//! Uploads every file below `out_dir` (sorted, hidden names and ".part" files left out) to
//! prefix + its relative path, then deletes the bucket's copies of the `withdraw` files. A
//! file that fails is logged and listed in `failed`, a copy that cannot be deleted in
//! `not_withdrawn`. Throws the ServiceError of a HeadObject of an upload that fails other than
//! with "not found".
DeliverResult upload_dir(s3::Client& client, std::string_view bucket, std::string_view prefix,
                         const std::filesystem::path& out_dir, const UploadDirOptions& options = {});

//! Stores the object as two-space-indented UTF-8 JSON ("application/json") at the key and gives
//! the key back. Throws the store's errors.
std::string put_json(s3::Client& client, std::string_view bucket, std::string_view key, const base::Json& data);

}  // namespace qz::node::deliver
