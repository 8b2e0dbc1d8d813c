#pragma once
// The ingest state of one state root: for every file of every card what was verified, where it
// goes in storage and which multipart parts storage has already accepted; for every card its
// status and last report. Kept in SQLite at <root>/.qz_uploader/state.db so that an upload cut
// by the network or a restart resumes where it stopped. Every change is committed before the
// call returns.
//
//   State st(offload_root);
//   FileState f{.card = "A001", .rel_path = "A001C001.mxf", .size = n, .key = prefix + "A001/A001C001.mxf"};
//   st.upsert(f);                                     // inserts or replaces the row
//   st.record_part("A001", "A001C001.mxf", 3, "\"etag\"|crc==");   // from a part worker
//   st.upsert(f, PartsWrite::keep);                  // later status change, parts untouched

#include "base/clock.hpp"
#include "base/log.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qz::uploader::state {

//! A card's status in the cards table. `none` is a row whose status was never written (a
//! process that ended between its steps), stored as an empty text.
enum class CardStatus { none, verifying, uploading, done, incomplete };

//! A file's status in the files table.
enum class FileStatus { pending, verified, mismatch, uploading, done, failed };

//! The status's text, as stored in the database and sent in events and reports ("done", ...).
std::string_view status_text(CardStatus status);
std::string_view status_text(FileStatus status);

//! The status a text names; nullopt for any other text.
std::optional<CardStatus> card_status_named(std::string_view text);
std::optional<FileStatus> file_status_named(std::string_view text);

//! Part number to its record "ETag|CRC32" as storage returned them.
using Parts = std::map<int, std::string>;

//! One row of the `files` table, fields in the stored column order.
struct FileState {
    std::string card;
    std::string rel_path;
    std::int64_t size = 0;
    std::string key;
    std::optional<std::string> hash_algo;
    std::optional<std::string> hash_expected;
    std::optional<std::string> hash_computed;
    //! Absent: never checked; false: checked and it did not match.
    std::optional<bool> verified_local;
    std::optional<std::string> upload_id;
    //! Absent is stored as "{}"; a row read back always has a map, possibly empty.
    std::optional<Parts> parts;
    std::optional<std::string> etag;
    FileStatus status = FileStatus::pending;
    std::optional<std::string> error;
    double updated_at = 0.0;
    // Columns added after the first releases (a row those left reads them as absent).
    //! The file's modification time (nanoseconds since the epoch) and inode when it was last
    //! hashed: a file whose size, time or inode differs is hashed again.
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::uint64_t> inode;
    //! CRC32 of the bytes that were hashed, computed in the same read: the checksum that proves
    //! the bytes sent are the bytes verified.
    std::optional<std::uint32_t> crc32;
    //! Bucket of `key`: a file is "done" only for the bucket and key it went up to.
    std::optional<std::string> bucket;
    //! The file's change time (nanoseconds since the epoch) when it was last hashed: a write in
    //! place whose modification time was put back still moves it, and no user can set it back.
    std::optional<std::int64_t> ctime_ns;

    bool operator==(const FileState&) const = default;
};

//! How `upsert` treats the `parts` column of a row that already exists.
enum class PartsWrite {
    //! Store the record's parts (an absent map as "{}").
    replace,
    //! Leave the stored parts as they are, so a record read before part workers recorded more
    //! parts cannot erase them. A new row still gets the record's parts.
    keep,
};

struct Options {
    //! Source of `updated_at`.
    const base::Clock* clock = nullptr;
    //! Receives the line saying write-ahead logging was not available.
    base::LogSink log;
    //! Sync the database file at every commit instead of at write-ahead-log checkpoints. Either
    //! way an interrupted process or machine never corrupts the store; this also keeps the last
    //! commits through a power cut, at several times the cost of each write.
    bool sync_every_commit = false;
    //! SQLite VFS to open the database with; empty for the default. Lets tests reach the
    //! fallback for file systems without shared memory ("unix-dotfile").
    std::string vfs;
};

class State {
public:
    //! Creates <root>/.qz_uploader (with missing parents), opens or creates state.db in it,
    //! switches it to write-ahead logging (falling back to the default journal, with a log
    //! line, where the file system cannot share memory) and creates missing tables.
    //! Throws base::Error naming the folder or the database when either cannot be made or
    //! read (a file that is not a database, tables of another layout); the file is left as it
    //! was.
    explicit State(const std::filesystem::path& root, Options options = {});
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    //! The .qz_uploader folder and the database file.
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& path() const { return path_; }
    //! The journal mode in force ("wal" unless the fallback was taken).
    const std::string& journal_mode() const { return journal_mode_; }

    // Readers of rows: a stored status that names no status is an error (base::Error naming
    // the database, the row and the text), never read as another status; a missing or empty
    // one reads as pending for a file and none for a card, as earlier releases left them.

    //! The row of (card, rel_path), or nullopt.
    std::optional<FileState> get(std::string_view card, std::string_view rel_path);

    //! Stamps file.updated_at with now, then inserts the row or replaces every other column of
    //! the existing one (the parts as `parts_write` says).
    void upsert(FileState& file, PartsWrite parts_write = PartsWrite::replace);

    //! Sets one part's record in the row's stored parts and stamps the row, atomically with
    //! respect to every other writer of the database. A row that does not exist is left alone.
    void record_part(std::string_view card, std::string_view rel_path, int part_number, std::string_view record);

    //! The card's rows ordered by rel_path in byte order.
    std::vector<FileState> files_of(std::string_view card);

    //! rel_path to size of the card's rows in status done: what a poll needs, in one query
    //! and without building whole rows.
    std::map<std::string, std::int64_t, std::less<>> done_sizes(std::string_view card);

    //! The card's status, or nullopt when the card has no row.
    std::optional<CardStatus> card_status(std::string_view card);

    //! Inserts or updates the card's row; an absent report path keeps the stored one.
    void set_card(std::string_view card, CardStatus status, std::optional<std::string> report_path = std::nullopt);

    //! Records `root` as the folder of `card` unless one is recorded already, and gives the
    //! recorded one: a card name stands for one folder of the day.
    std::string claim_card_root(std::string_view card, std::string_view root);
    //! Records `root` as the folder of `card`, replacing any earlier one.
    void set_card_root(std::string_view card, std::string_view root);

    //! Every (card, status) ordered by card name, "_materiales" included.
    std::vector<std::pair<std::string, CardStatus>> cards();

    //! Closes the connection; later calls throw base::Error. Safe to call twice.
    void close();

private:
    sqlite3_stmt* prepared(const char* sql);
    [[noreturn]] void fail(std::string_view doing) const;
    void exec(const char* sql);
    double now() const;
    void require_open() const;

    std::filesystem::path dir_;
    std::filesystem::path path_;
    const base::Clock* clock_;
    base::LogSink log_;
    std::string journal_mode_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace qz::uploader::state
