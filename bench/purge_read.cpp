// The purge's read of an archive beside xxhsum over the same files: on a file system whose stat
// vouches for nothing (exFAT), a purge on the archive's own machine reads every archived file
// and compares its digest before its key goes. bench/purge.sh --archive mounts the exFAT volume
// and times this program's runs beside xxhsum -H1.
//
//   qz-bench-purge-read make <folder> <MiB>   clips of 64 MiB (the last one shorter) in
//                                             <folder>/QZ/DAY 01/OCF/A001, and the evidence
//                                             (xxh64 digests) beside them
//   qz-bench-purge-read run <folder>          a forced purge of the day resting on it, on an
//                                             in-memory bucket; prints the seconds and checks
//                                             that every file was read and every key deleted

#include "base/file.hpp"
#include "base/host.hpp"
#include "base/json.hpp"
#include "qz_dailies_node/pipeline/purge.hpp"
#include "qz_uploader/hashing.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qz;
using base::Json;

namespace {

// make builds each key as this prefix, the card and the file name, such as
// projects/p1/ocf/DAY01/A001/A001C001.mov. It has to agree with the project p1 and day DAY01 that
// run hands to the purge.
constexpr std::string_view PREFIX = "projects/p1/ocf/DAY01/";
constexpr std::uint64_t CLIP = std::uint64_t(64) << 20;

// A bucket in memory that keeps each object's size and ETag only (the purge reads no material
// back from the bucket): what a forced purge lists, and deletes.
class SizesOnly final : public s3::Client {
public:
    explicit SizesOnly(std::map<std::string, std::uint64_t> objects) : objects_(std::move(objects)) {}
    s3::PutObjectResult put_object(const s3::PutObjectRequest&) override { throw base::Error("not here"); }
    s3::CreateMultipartUploadResult create_multipart_upload(const s3::CreateMultipartUploadRequest&) override {
        throw base::Error("not here");
    }
    s3::UploadPartResult upload_part(const s3::UploadPartRequest&) override { throw base::Error("not here"); }
    s3::ListPartsResult list_parts(const s3::ListPartsRequest&) override { throw base::Error("not here"); }
    s3::CompleteMultipartUploadResult complete_multipart_upload(const s3::CompleteMultipartUploadRequest&) override {
        throw base::Error("not here");
    }
    // Everything under the prefix comes back in one answer, with no paging. The ETag is wrapped in
    // double quotes, as S3 sends it, while the evidence holds it bare.
    s3::ListObjectsV2Result list_objects_v2(const s3::ListObjectsV2Request& r) override {
        std::lock_guard lock(mutex_);
        s3::ListObjectsV2Result out;
        for (const auto& [key, size] : objects_)
            if (key.starts_with(r.prefix)) out.contents.push_back({key, size, "\"" + etag(key) + "\"", ""});
        out.key_count = static_cast<int>(out.contents.size());
        return out;
    }
    // Reads and heads answer 404 for every key, even one that is listed, since no content is kept.
    s3::GetObjectResult get_object(const s3::GetObjectRequest&) override {
        throw s3::ServiceError("NoSuchKey", "The specified key does not exist.", 404);
    }
    s3::HeadObjectResult head_object(const s3::HeadObjectRequest&) override {
        throw s3::ServiceError("NoSuchKey", "The specified key does not exist.", 404);
    }
    s3::DeleteObjectResult delete_object(const s3::DeleteObjectRequest& r) override {
        std::lock_guard lock(mutex_);
        // Erasing a key that is already gone does nothing and still counts as success, as in S3.
        objects_.erase(r.key);
        return {};
    }
    s3::ListMultipartUploadsResult list_multipart_uploads(const s3::ListMultipartUploadsRequest&) override {
        return {};
    }
    s3::GetBucketVersioningResult get_bucket_versioning(const s3::GetBucketVersioningRequest&) override { return {}; }
    // Derived from the key, not from the content, and padded to 32 hex digits. make records it and
    // the listing computes it again, so both must go through this function for the two to match.
    static std::string etag(const std::string& key) { return fmt::format("{:032x}", std::hash<std::string>{}(key)); }

private:
    // Guards objects_ in the listing and the delete, the two calls that touch it after
    // construction.
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> objects_;
};

fs::path ocf_of(const fs::path& folder) {
    return folder / "QZ" / "DAY 01" / "OCF";
}

// Writes the clips one by one, collecting an object row and a file row for each, then the
// evidence. For 130 MiB it makes clips of 64, 64 and 2 MiB; for 0 it makes none and the evidence
// lists are empty.
int make(const fs::path& folder, std::uint64_t mib) {
    const fs::path card = ocf_of(folder) / "A001";
    fs::create_directories(card);
    std::string block(std::size_t(8) << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    Json objects = Json::array(), files = Json::array();
    std::uint64_t left = mib << 20;
    for (int n = 1; left > 0; ++n) {
        const std::string name = fmt::format("A001C{:03}.mov", n);
        const std::uint64_t size = std::min(left, CLIP);
        left -= size;
        {
            // The inner scope closes the file before it is opened again for its digest.
            const base::UniqueFd fd(base::open_retry(card / name, O_WRONLY | O_CREAT | O_TRUNC, 0644));
            for (std::uint64_t done = 0; done < size;) {
                // Stamps the clip number and the block's index into the first two bytes, so the
                // blocks differ within a clip and between neighbouring clips. At 16 MiB into a
                // clip, done >> 23 is 2.
                block[0] = static_cast<char>(n), block[1] = static_cast<char>(done >> 23);
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
                // A failed open is caught here too, on the first pass, before the descriptor is
                // used.
                if (!fd || !base::write_all(fd.get(), block.data(), len)) throw base::Error("cannot write " + name);
                done += len;
            }
        }
        const std::string key = std::string(PREFIX) + "A001/" + name;
        // Computed by reading the finished file back, so it describes what the archive returns,
        // not the buffer.
        const std::string digest = uploader::hashing::file_hashes(card / name, {"xxh64"}).at("xxh64");
        objects.push_back(Json{{"key", key}, {"size", size}, {"etag", SizesOnly::etag(key)}, {"crc32", nullptr}});
        // The path is relative to the card: card and path joined give the part of the object's key
        // after the prefix.
        files.push_back(Json{{"card", "A001"},
                             {"path", name},
                             {"size", size},
                             {"status", "verified"},
                             {"hash_algo", "xxh64"},
                             {"hash", digest},
                             {"error", nullptr}});
    }
    // Host and machine id are those of the machine running make, so run belongs on the same one to
    // count as the archive's own. The destination is made absolute so that run may start from
    // another working directory.
    const Json evidence = {{"schema", "varnex.dailies.ocf_download/1"},
                           {"project_id", "p1"},
                           {"day", "DAY01"},
                           {"code", "QZ"},
                           {"bucket", "qz-ingest"},
                           {"prefix", std::string(PREFIX)},
                           {"dest", fs::absolute(ocf_of(folder)).string()},
                           {"host", base::host_name()},
                           {"node_version", "0.1.0"},
                           {"started_at", "2026-01-15T10:00:00+00:00"},
                           {"finished_at", "2026-01-15T10:30:00+00:00"},
                           {"cards", Json::array()},
                           {"files", files},
                           {"objects", objects},
                           {"totals", Json::object()},
                           {"ok", true},
                           {"problems", Json::array()},
                           {"machine_id", base::machine_id()}};
    // Written last, so a failure on any clip leaves no new evidence behind.
    base::write_file_atomic(folder / "evidence.json", base::dump_json(evidence));
    std::printf("%zu files, %llu MiB in %s\n", files.size(), static_cast<unsigned long long>(mib),
                card.string().c_str());
    return 0;
}

// Rebuilds the bucket from the evidence on each run. Deletions only reach this map, so the same
// folder can serve several timed runs.
int run(const fs::path& folder) {
    const Json evidence = base::read_json_file(folder / "evidence.json");
    std::map<std::string, std::uint64_t> objects;
    for (const Json& o : evidence["objects"]) objects[o["key"].get<std::string>()] = 1;  // listed, never read
    SizesOnly s3(std::move(objects));
    std::vector<std::string> lines;
    // Loading the evidence and filling the bucket stay outside the time; listing, reading and
    // deleting are inside it.
    const auto start = std::chrono::steady_clock::now();
    // The log lines are kept because the check below needs them. Bucket, project and day repeat
    // the values make wrote into the evidence.
    const auto report =
        node::ocf::purge_ocf(s3, "qz-ingest", "p1", "DAY01", evidence,
                             {.force = true, .log = [&](std::string_view l) { lines.emplace_back(l); }});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool read_all = false;
    // The only sign that the files were read is this phrase in the purge's log. If its wording
    // changes there, this must change too, or every run is reported as failed.
    for (const auto& l : lines) read_all = read_all || l.find("se leen los") != std::string::npos;
    // A time counts only if the purge succeeded, announced the read and deleted as many keys as
    // the evidence lists. A purge that skipped the reading would otherwise look very fast.
    if (!report.ok || !read_all || report.count != evidence["objects"].size()) {
        std::fprintf(stderr, "the purge did not read and delete everything: %s\n",
                     base::dump_json(report.to_json()).c_str());
        return 1;
    }
    // The bare number is all that a successful run prints itself, so a script can take it
    // directly.
    std::printf("%.2f\n", seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        // A size that is not a number makes stoull throw, which ends in the handler below with
        // exit code 1; a wrong argument count or command gives 2.
        if (args.size() == 3 && args[0] == "make") return make(args[1], std::stoull(args[2]));
        if (args.size() == 2 && args[0] == "run") return run(args[1]);
        std::fprintf(stderr, "usage: qz-bench-purge-read make <folder> <MiB> | run <folder>\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qz-bench-purge-read: %s\n", e.what());
        return 1;
    }
}
