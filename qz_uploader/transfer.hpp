#pragma once
// Card verification and upload: every file of a card is checked against its manifest before
// anything leaves the machine, then uploaded (single or resumable multipart, CRC32 on every
// part) to the shoot day's prefix; loose day materials go up beside the cards.
//
//   auto state = std::make_shared<state::State>(offload);
//   Uploader up(provider, state, {.concurrency = 8, .events = forward_to_app});
//   for (const auto& card : mhl::discover_cards(offload)) {
//       CardResult r = up.process_card(card);   // verify, upload, manifest files, card status
//       if (!r.ok()) ...                          // mismatched, missing or failed paths
//   }
//   up.process_materials(day_folder, scan.materials());
//
// Every step is written to the state as it happens: an interrupted card resumes from the rows
// and from the parts storage lists. No multipart upload is ever aborted here.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/client.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/throttle.hpp"
#include "qz_uploader/verdict.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::uploader::transfer {

//! The part size when none is given (64 MiB).
inline constexpr std::int64_t DEFAULT_PART_SIZE = 67108864;
//! S3's bounds on a part (the last part of an upload may be smaller than the minimum).
inline constexpr std::int64_t MIN_PART_SIZE = 5LL * 1024 * 1024;
inline constexpr std::int64_t MAX_PART_SIZE = 5LL * 1024 * 1024 * 1024;
//! S3's most parts per upload; a file that would need more gets a larger part size.
inline constexpr int MAX_PARTS = 10000;
//! The checksum algorithm of every object and part upload.
inline constexpr std::string_view CHECKSUM_ALGO = "CRC32";
//! The evidence digest of loose materials (which have no manifest).
inline constexpr std::string_view MATERIALS_HASH = "xxh64";
//! The pseudo-card of a day's loose materials in the state and in storage.
inline constexpr std::string_view MATERIALS_CARD = "_materiales";
//! Content types of what goes up.
inline constexpr std::string_view MEDIA_CONTENT_TYPE = "application/octet-stream";
inline constexpr std::string_view MANIFEST_CONTENT_TYPE = "application/xml";

//! Outcome of one card.
struct CardResult {
    std::string card;
    int verified = 0;                     //!< present files that passed, size-only ones included
    std::vector<std::string> mismatched;  //!< paths whose size or digest differs
    std::vector<std::string> missing;     //!< manifest paths absent on disk
    //! Paths shorter than the MHL says: still being copied, neither mismatched nor uploaded.
    std::vector<std::string> incomplete;
    std::vector<std::string> size_only;     //!< verified paths whose entry has no usable digest
    int uploaded = 0;                       //!< files uploaded by this call
    std::vector<std::string> failed;        //!< paths whose upload (or reading) failed
    std::int64_t bytes_uploaded = 0;        //!< bytes of the files uploaded by this call
    std::optional<bool> manifest_uploaded;  //!< unset until the manifest step
    //! Why the card's later sends wait for another pass, once one file has spent every retry on
    //! storage ("{path} used every retry on {error}"): its other files and its manifest are not
    //! sent, and its report's storage copy waits too (report::DeliverOptions::hold_store).
    std::optional<std::string> storage_held;
    //! Files on the card that its manifest does not list (card-relative, sorted; hidden names,
    //! the manifest's own files and cards nested in this one left out). Never uploaded.
    std::vector<std::string> not_in_mhl;
    //! Why a path of `missing` or `mismatched` that has no state row is there: a problem of the
    //! card's history (verdict::problem_text), an entry that names nothing to check.
    std::map<std::string, std::string> reasons;
    double started_at = 0;  //!< seconds since the epoch, 0 until set
    double finished_at = 0;

    //! Nothing mismatched, missing, incomplete or failed (the manifest upload does not count).
    bool ok() const { return mismatched.empty() && missing.empty() && incomplete.empty() && failed.empty(); }
};

//! Outcome of one loose-materials upload.
struct MaterialsResult {
    int uploaded = 0;
    int skipped = 0;                  //!< already uploaded at the same size, not modified since
    std::vector<std::string> failed;  //!< paths
    std::int64_t bytes_uploaded = 0;
    double started_at = 0;
    double finished_at = 0;

    bool ok() const { return failed.empty(); }
};

//! Receives byte counts of hashing and uploading; must accept calls from several threads.
using ProgressSink = std::function<void(std::uint64_t bytes)>;
//! Receives the byte counts of work found done before this call (files hashed on an earlier
//! run, parts and files already in storage): they move a meter's count, never its rate.
using AlreadySink = std::function<void(std::uint64_t bytes)>;
//! Told when nothing of the card goes out any more: every body under way has sent its bytes and
//! the next has not begun (between files, while an upload is completed). The next count says
//! sending goes on. Called from the part workers too.
using IdleSink = std::function<void()>;
//! One step of a card's road as the uploader tells it: a card's status changed, or a file's row
//! did. The kind says which members count; the agent turns it into a "card" or "file" line.
struct UploadEvent {
    enum class Kind { card, file };
    Kind kind = Kind::card;
    std::string card;  //!< the card's name (MATERIALS_CARD for a loose-materials file)

    //! card: the card's new status, the manifest's files and bytes, and the files on the card
    //! that its manifest does not list (0: none, left out of the JSON form).
    state::CardStatus card_status = state::CardStatus::none;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t not_in_mhl = 0;

    //! file: the row's card-relative path, size, status and error.
    std::string path;
    std::int64_t size = 0;
    state::FileStatus file_status = state::FileStatus::pending;
    std::optional<std::string> error;

    //! {"event": "card", "card", "status", "files", "bytes", "not_in_mhl"?} or {"event": "file",
    //! "card", "path", "size", "status", "error"}: the agent protocol's members in its order.
    base::Json to_json() const;
    //! The record of that form. Throws base::ValueError for another event or a status outside
    //! its set, base::Error for a member of the wrong kind.
    static UploadEvent from_json(const base::Json& value);
    bool operator==(const UploadEvent&) const = default;
};

//! Receives the card and file events (on the caller's thread only).
using EventSink = std::function<void(const UploadEvent& event)>;
//! Builds a storage client for one set of credentials.
using S3ClientFactory = std::function<std::shared_ptr<s3::Client>(const Credentials& credentials)>;

struct UploaderOptions {
    //! Bytes per multipart part, MIN_PART_SIZE to MAX_PART_SIZE; a file up to this size goes up
    //! in one PutObject.
    std::int64_t part_size = DEFAULT_PART_SIZE;
    //! Part workers of one multipart upload; below 1 is taken as 1. With a limit in force, no
    //! more of them send at once than it takes to fill it (see Uploader).
    int concurrency = 8;
    //! Shared by single uploads and part workers; null: no limit.
    std::shared_ptr<throttle::Throttle> throttle;
    //! Operator lines; empty: standard error (standard output carries the agent's protocol).
    base::LogSink log;
    ProgressSink progress;
    //! Empty: those counts go to `progress`.
    AlreadySink already;
    IdleSink idle;
    EventSink events;
    //! Empty: make_s3_client over the provider (each request signed with its current keys).
    S3ClientFactory s3_client_factory;
    //! started_at and finished_at; null: the system clock.
    const base::Clock* clock = nullptr;
    //! The smallest part size accepted. Only a store of our own that takes smaller parts (the
    //! tests' in-memory one) has a reason to lower it; S3 refuses smaller parts at completion.
    std::int64_t min_part_size = MIN_PART_SIZE;
    //! How long a card's files and manifest must have been still before a file shorter than its
    //! MHL says is a mismatch rather than "incomplete (still being copied)" (verdict::arriving);
    //! a watch's settle time.
    double settle_seconds = verdict::DEFAULT_SETTLE_SECONDS;
    //! Verification points each row at its object under the current credentials; a row pointed
    //! elsewhere goes back to "verified", with no upload id and no parts. False for a
    //! verification that uploads nothing (the command line's verify): stored targets stay.
    bool retarget = true;
};

//! The card verifier and uploader of one watch. Files are verified and uploaded one at a time
//! on the caller's thread; only the parts of one multipart upload run in parallel: all
//! `concurrency` of them without a limit; with one, a single part at first, and one more each
//! time the parts under way have gone LANE_AFTER_SECONDS without the throttle holding them back
//! (they do not fill the limit), up to `concurrency`. A part holds its lane while its bytes go
//! out, not while it waits for storage's answer: the next part is sent meanwhile. So a limited
//! line carries one part at the whole rate rather than several at a share of it each, and an
//! interrupted upload loses at most the parts that were needed to fill it (a part whose bytes
//! all went is storage's to keep). The number found is kept for the next files while the rate
//! in force stays the same.
//! A manifest that lists no file it can be checked against (one cut short reads as empty) is
//! no card: throws base::Error "{manifest}: the manifest lists no files", or "{manifest}: the
//! manifest lists no file that can be checked" when every entry has a fault.
void require_entries(const mhl::MHLManifest& manifest);

class Uploader {
public:
    //! How long the parts under way must go unheld by the throttle before another one starts.
    static constexpr double LANE_AFTER_SECONDS = 3.0;

    //! Throws base::ValueError "invalid part size: {n} bytes (accepted {min} to {max})" for a
    //! part size out of bounds.
    Uploader(std::shared_ptr<CredentialProvider> provider, std::shared_ptr<state::State> state,
             UploaderOptions options = {});

    //! A storage client for the provider's current credentials, built again whenever their
    //! access key id differs from the cached client's. Throws the provider's errors.
    std::shared_ptr<s3::Client> client();

    //! "{prefix}{card}/{rel_path}" with the current credentials' prefix. Throws the provider's
    //! errors.
    std::string object_key(std::string_view card, std::string_view rel_path);

    //! Checks every present file of the manifest as the one judgement has it (verdict: the
    //! history's problems first, then each file's size, still arriving or not, then its stored
    //! check or one hash) and fills `result`'s verified, mismatched, missing, incomplete,
    //! size_only, failed (files that could not be read) and reasons; gives the row of every
    //! present file, in manifest order. An entry that is missing or escapes the card is never
    //! opened. Throws the provider's errors and the progress sink's.
    std::vector<state::FileState> verify_card(const mhl::MHLManifest& manifest, CardResult& result);

    //! Uploads one file (a "done" row is given back as it is) and confirms its size in storage;
    //! gives the row with status "done" or "failed" (its error says why). Throws the provider's
    //! errors (the row left as it was) and failures other than storage answers, connection and
    //! file errors (the row left at "uploading", to resume).
    state::FileState upload_file(state::FileState file, const std::filesystem::path& local_path);

    //! Verifies the card, uploads its verified files and its manifest files, and records the
    //! card's status ("done" when the result is ok, else "incomplete").
    //! Throws require_entries' error before anything is recorded.
    CardResult process_card(const mhl::MHLManifest& manifest);

    //! Uploads loose day materials (day-relative paths, "/" separators) under
    //! "{prefix}_materiales/", with an xxh64 digest as evidence. A file already uploaded at the
    //! same size and not modified since is skipped; a changed one goes up again from the start.
    MaterialsResult process_materials(const std::filesystem::path& day_folder, const std::vector<std::string>& paths);

    //! The part size a file of `size` bytes is sent with: the configured one, raised to a whole
    //! number of MiB when the file would otherwise need more than MAX_PARTS parts.
    std::int64_t part_size_for(std::int64_t size) const;

    std::int64_t part_size() const { return part_size_; }
    int concurrency() const { return concurrency_; }
    state::State& state() { return *state_; }
    const std::shared_ptr<CredentialProvider>& provider() const { return provider_; }

    //! Replace the sinks between calls (never while a call runs).
    void set_log(base::LogSink log);
    void set_progress(ProgressSink progress) { progress_ = std::move(progress); }
    //! Empty: those counts go to the progress sink.
    void set_already(AlreadySink already) { already_ = std::move(already); }
    void set_idle(IdleSink idle) { idle_ = std::move(idle); }
    void set_events(EventSink events) { events_ = std::move(events); }
    //! The settle time of the next verifications (UploaderOptions::settle_seconds).
    void set_settle_seconds(double seconds) { settle_seconds_ = seconds; }

private:
    struct Session;
    struct Checked;
    //! A file's digest and the CRC32 of the same read.
    struct Digest {
        std::string hex;
        std::uint32_t crc32 = 0;
    };
    Session session();
    std::vector<Checked> check_files(const mhl::MHLManifest& manifest, CardResult& result);
    void upload_single(const Session& s, state::FileState& file, const std::filesystem::path& local_path);
    void upload_multipart(const Session& s, state::FileState& file, const std::filesystem::path& local_path);
    state::Parts reconcile(const Session& s, state::FileState& file, std::int64_t part_size, int count);
    //! Sends the file's bytes: true when they are in storage (the row saved at "uploading" with
    //! the object's ETag, its size still to confirm); else the row is saved as
    //! the failure left it, with its event. A row sent whole on an earlier pass is not sent again.
    bool send_file(const Session& s, state::FileState& file, const std::filesystem::path& local_path);
    //! Ends a sent file: "done" without `failure`, else as fail_upload; saved, with its event.
    void settle(state::FileState& file, std::exception_ptr failure);
    //! A failed upload: "mismatch" when the bytes changed since they were verified, "failed" for
    //! the handled kinds (rethrows the others); saved, with its event.
    void fail_upload(state::FileState& file, std::exception_ptr failure);
    void confirm_size(const Session& s, const state::FileState& file);
    //! Confirms the sizes of sent files with one listing (paged) of their card's folder, settles
    //! each and hands it to `settled`. A listing of more pages than `card_files` objects fill, or
    //! one that repeats a continuation token, fails every file it was to confirm.
    void confirm_sizes(std::vector<state::FileState>& sent, const std::function<void(const state::FileState&)>& settled,
                       std::size_t card_files);
    bool upload_manifest_files(const mhl::MHLManifest& manifest);
    void file_event(const state::FileState& file);
    void card_event(const mhl::MHLManifest& manifest, state::CardStatus status);
    Digest digest_of(const std::filesystem::path& path, const std::string& algo, std::int64_t size);
    void emit(const UploadEvent& event);
    void report(std::uint64_t bytes);
    //! Bytes found done before this call.
    void report_already(std::uint64_t bytes);
    class Lanes;
    class Sending;
    //! One step of a body of `length` bytes going out: throttled, then counted up to `length`;
    //! the file's lanes (null for a single upload) hear whether the throttle held it back.
    void sent(std::uint64_t bytes, std::uint64_t length, std::uint64_t& counted, Lanes* lanes = nullptr);
    //! The body bytes per step of an upload: the throttle's step under a limit, else 0 (as the
    //! connection asks).
    std::uint64_t sent_step() const;
    double now() const;

    std::shared_ptr<CredentialProvider> provider_;
    std::shared_ptr<state::State> state_;
    std::int64_t part_size_;
    int concurrency_;
    std::shared_ptr<throttle::Throttle> throttle_;
    base::LogSink log_;
    ProgressSink progress_;
    AlreadySink already_;
    IdleSink idle_;
    EventSink events_;
    S3ClientFactory factory_;
    const base::Clock* clock_;
    bool retarget_;
    double settle_seconds_;
    std::size_t not_in_mhl_ = 0;  //!< of the card being processed, for its card events

    std::mutex client_mutex_;
    std::shared_ptr<s3::Client> client_;
    std::string client_key_id_;
    std::vector<char> buffer_;  //!< reads on the caller's thread (checksums)
    //! The last upload_file failed on a storage answer that every retry got too.
    bool retries_spent_ = false;
    //! Parts found to fill the limit, and the rate they were found at (caller's thread only).
    int lanes_ = 1;
    double lanes_rate_ = 0;
    //! Bodies whose bytes are going out now.
    std::atomic<int> sending_{0};
};

}  // namespace qz::uploader::transfer
