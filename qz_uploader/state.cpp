#include "qz_uploader/state.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

namespace qz::uploader::state {
namespace {

// Rows are written and read by position in stores made by earlier releases, so the column
// order is part of the format.
constexpr std::array<const char*, 14> FILES_COLUMNS = {
    "card",           "rel_path",  "size",  "key",  "hash_algo", "hash_expected", "hash_computed",
    "verified_local", "upload_id", "parts", "etag", "status",    "error",         "updated_at",
};
constexpr std::array<const char*, 4> CARDS_COLUMNS = {"card", "status", "report_path", "updated_at"};

constexpr const char* CREATE_FILES =
    "CREATE TABLE IF NOT EXISTS files ("
    "card TEXT NOT NULL, rel_path TEXT NOT NULL, size INTEGER, key TEXT, hash_algo TEXT, "
    "hash_expected TEXT, hash_computed TEXT, verified_local INTEGER, upload_id TEXT, parts TEXT, "
    "etag TEXT, status TEXT, error TEXT, updated_at REAL, PRIMARY KEY (card, rel_path))";
constexpr const char* CREATE_CARDS =
    "CREATE TABLE IF NOT EXISTS cards (card TEXT PRIMARY KEY, status TEXT, report_path TEXT, updated_at REAL)";

// What a file's row keeps beyond the stored columns (the file's time, inode and CRC32 when it
// was hashed, the bucket of its key), in a table of its own so that `files` keeps its columns
// for the releases that write it by position. Its values count only while the row still holds
// the digest and key they were written with: a row rewritten by a release that knows nothing of
// them reads them as absent, and the file is hashed again.
// The change time came later than the other values: a store that has the table without it gets
// the column, and its rows read it as absent (so each file is hashed again once).
constexpr const char* CREATE_FILE_CHECKS =
    "CREATE TABLE IF NOT EXISTS file_checks (card TEXT NOT NULL, rel_path TEXT NOT NULL, hash_computed TEXT, "
    "key TEXT, mtime_ns INTEGER, inode INTEGER, crc32 INTEGER, bucket TEXT, ctime_ns INTEGER, "
    "PRIMARY KEY (card, rel_path))";
constexpr const char* ADD_CTIME = "ALTER TABLE file_checks ADD COLUMN ctime_ns INTEGER";
constexpr const char* UPSERT_FILE_CHECK =
    "INSERT OR REPLACE INTO file_checks (card, rel_path, hash_computed, key, mtime_ns, inode, crc32, bucket, "
    "ctime_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
#define QZ_FILE_COLUMNS                                                                                           \
    "SELECT f.card, f.rel_path, f.size, f.key, f.hash_algo, f.hash_expected, f.hash_computed, f.verified_local, " \
    "f.upload_id, f.parts, f.etag, f.status, f.error, f.updated_at, c.mtime_ns, c.inode, c.crc32, c.bucket, "     \
    "c.ctime_ns "                                                                                                 \
    "FROM files f LEFT JOIN file_checks c ON c.card = f.card AND c.rel_path = f.rel_path "                        \
    "AND c.hash_computed IS f.hash_computed AND c.key IS f.key "
constexpr const char* SELECT_FILE = QZ_FILE_COLUMNS "WHERE f.card = ?1 AND f.rel_path = ?2";
constexpr const char* SELECT_FILES_OF = QZ_FILE_COLUMNS "WHERE f.card = ?1 ORDER BY f.rel_path";
#undef QZ_FILE_COLUMNS
constexpr const char* UPSERT_REPLACE =
    "INSERT INTO files (card, rel_path, size, key, hash_algo, hash_expected, hash_computed, verified_local, "
    "upload_id, parts, etag, status, error, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14) ON CONFLICT (card, rel_path) DO UPDATE SET size = excluded.size, key = excluded.key, "
    "hash_algo = excluded.hash_algo, hash_expected = excluded.hash_expected, "
    "hash_computed = excluded.hash_computed, verified_local = excluded.verified_local, "
    "upload_id = excluded.upload_id, parts = excluded.parts, etag = excluded.etag, status = excluded.status, "
    "error = excluded.error, updated_at = excluded.updated_at";
constexpr const char* UPSERT_KEEP_PARTS =
    "INSERT INTO files (card, rel_path, size, key, hash_algo, hash_expected, hash_computed, verified_local, "
    "upload_id, parts, etag, status, error, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14) ON CONFLICT (card, rel_path) DO UPDATE SET size = excluded.size, key = excluded.key, "
    "hash_algo = excluded.hash_algo, hash_expected = excluded.hash_expected, "
    "hash_computed = excluded.hash_computed, verified_local = excluded.verified_local, "
    "upload_id = excluded.upload_id, etag = excluded.etag, status = excluded.status, "
    "error = excluded.error, updated_at = excluded.updated_at";
constexpr const char* SELECT_PARTS = "SELECT parts FROM files WHERE card = ?1 AND rel_path = ?2";
constexpr const char* UPDATE_PARTS = "UPDATE files SET parts = ?3, updated_at = ?4 WHERE card = ?1 AND rel_path = ?2";
constexpr const char* SELECT_CARD_STATUS = "SELECT status FROM cards WHERE card = ?1";
constexpr const char* SELECT_DONE_SIZES = "SELECT rel_path, size FROM files WHERE card = ?1 AND status = 'done'";
constexpr const char* UPSERT_CARD =
    "INSERT INTO cards (card, status, report_path, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (card) DO UPDATE SET status = excluded.status, "
    "report_path = COALESCE(excluded.report_path, cards.report_path), updated_at = excluded.updated_at";
constexpr const char* SELECT_CARDS = "SELECT card, status FROM cards ORDER BY card";
// A table of its own, so the two stored tables keep their columns for readers that know them.
constexpr const char* CREATE_CARD_ROOTS = "CREATE TABLE IF NOT EXISTS card_roots (card TEXT PRIMARY KEY, root TEXT)";
constexpr const char* SELECT_CARD_ROOT = "SELECT root FROM card_roots WHERE card = ?1";
constexpr const char* INSERT_CARD_ROOT = "INSERT OR IGNORE INTO card_roots (card, root) VALUES (?1, ?2)";
constexpr const char* REPLACE_CARD_ROOT = "INSERT OR REPLACE INTO card_roots (card, root) VALUES (?1, ?2)";

// Clears a cached statement for its next use on every way out of an operation.
class Reset {
public:
    explicit Reset(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

private:
    sqlite3_stmt* stmt_;
};

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    bind_text(stmt, index, std::string_view(text));
}

void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
    if (text)
        bind_text(stmt, index, std::string_view(*text));
    else
        sqlite3_bind_null(stmt, index);
}

std::optional<std::string> column_text(sqlite3_stmt* stmt, int index) {
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const int bytes = sqlite3_column_bytes(stmt, index);
    return std::string(text ? text : "", static_cast<std::size_t>(bytes));
}

// Written and read in linear time: a long file has thousands of parts and every part recorded
// rewrites the whole value, so an ordered object's linear member lookup would make that
// quadratic. Members go in part-number order.
std::string dump_parts(const std::optional<Parts>& parts) {
    std::string out = "{";
    if (parts) {
        for (const auto& [number, record] : *parts) {
            if (out.size() > 1) out += ", ";
            out += fmt::format("\"{}\": {}", number, base::dump_json(base::Json(record)));
        }
    }
    out += "}";
    return out;
}

// A damaged value must not stop an upload from resuming: it reads as no parts (the uploader
// learns the parts again from what storage lists).
Parts parse_parts(const std::optional<std::string>& text) {
    Parts parts;
    if (!text || text->empty()) return parts;
    try {
        base::check_json_depth(*text);
    } catch (const base::JsonDepthError&) {
        return parts;
    }
    // Member order does not matter here, so the map-backed form serves.
    const auto object = nlohmann::json::parse(base::sanitize_utf8(*text), nullptr, false);
    if (!object.is_object()) return parts;
    for (const auto& [name, value] : object.items()) {
        int number = 0;
        const auto* first = name.data();
        const auto* last = first + name.size();
        const auto [end, ec] = std::from_chars(first, last, number);
        if (ec != std::errc() || end != last || !value.is_string()) continue;
        parts[number] = value.get<std::string>();
    }
    return parts;
}

constexpr std::array<std::pair<CardStatus, std::string_view>, 5> CARD_STATUS_TEXTS = {{
    {CardStatus::none, ""},
    {CardStatus::verifying, "verifying"},
    {CardStatus::uploading, "uploading"},
    {CardStatus::done, "done"},
    {CardStatus::incomplete, "incomplete"},
}};
constexpr std::array<std::pair<FileStatus, std::string_view>, 6> FILE_STATUS_TEXTS = {{
    {FileStatus::pending, "pending"},
    {FileStatus::verified, "verified"},
    {FileStatus::mismatch, "mismatch"},
    {FileStatus::uploading, "uploading"},
    {FileStatus::done, "done"},
    {FileStatus::failed, "failed"},
}};

template <class Status, std::size_t N>
std::string_view text_in(const std::array<std::pair<Status, std::string_view>, N>& table, Status status) {
    for (const auto& [each, text] : table)
        if (each == status) return text;
    throw base::Error(fmt::format("no text for status {}", static_cast<int>(status)));
}

template <class Status, std::size_t N>
std::optional<Status> named_in(const std::array<std::pair<Status, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [each, name] : table)
        if (name == text) return each;
    return std::nullopt;
}

// NULL and "" are what earlier releases may have left in a row whose status was not written.
CardStatus stored_card_status(const std::filesystem::path& db, std::string_view card,
                              const std::optional<std::string>& text) {
    if (!text) return CardStatus::none;
    if (const auto status = card_status_named(*text)) return *status;
    throw base::Error(fmt::format("state database {}: card {} has an unknown status \"{}\"", db.string(), card, *text));
}

FileStatus stored_file_status(const std::filesystem::path& db, const FileState& file,
                              const std::optional<std::string>& text) {
    if (!text || text->empty()) return FileStatus::pending;
    if (const auto status = file_status_named(*text)) return *status;
    throw base::Error(fmt::format("state database {}: file {}/{} has an unknown status \"{}\"", db.string(), file.card,
                                  file.rel_path, *text));
}

FileState read_file_row(sqlite3_stmt* stmt, const std::filesystem::path& db) {
    FileState file;
    file.card = column_text(stmt, 0).value_or("");
    file.rel_path = column_text(stmt, 1).value_or("");
    file.size = sqlite3_column_int64(stmt, 2);
    file.key = column_text(stmt, 3).value_or("");
    file.hash_algo = column_text(stmt, 4);
    file.hash_expected = column_text(stmt, 5);
    file.hash_computed = column_text(stmt, 6);
    if (sqlite3_column_type(stmt, 7) != SQLITE_NULL) file.verified_local = sqlite3_column_int64(stmt, 7) != 0;
    file.upload_id = column_text(stmt, 8);
    file.parts = parse_parts(column_text(stmt, 9));
    file.etag = column_text(stmt, 10);
    file.status = stored_file_status(db, file, column_text(stmt, 11));
    file.error = column_text(stmt, 12);
    file.updated_at = sqlite3_column_double(stmt, 13);
    if (sqlite3_column_type(stmt, 14) != SQLITE_NULL) file.mtime_ns = sqlite3_column_int64(stmt, 14);
    if (sqlite3_column_type(stmt, 15) != SQLITE_NULL)
        file.inode = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 15));
    if (sqlite3_column_type(stmt, 16) != SQLITE_NULL)
        file.crc32 = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 16));
    file.bucket = column_text(stmt, 17);
    if (sqlite3_column_type(stmt, 18) != SQLITE_NULL) file.ctime_ns = sqlite3_column_int64(stmt, 18);
    return file;
}

// A second process on the same folder (the command line's status while a watch uploads)
// waits this long for the other's write instead of failing at once.
constexpr int BUSY_TIMEOUT_MS = 10000;
constexpr int BUSY_RETRY_MS = 5;

// SQLite skips the busy handler where waiting could deadlock: switching a new store to the
// write-ahead log holds the statement's read lock while it asks for the exclusive one, so two
// programs opening the same fresh folder would both give up at once. Such a step is run again
// from its start, for as long as the busy time-out. `step` must be safe to repeat.
template <class Step>
int retry_busy(Step step) {
    int rc = step();
    for (int waited = 0; (rc & 0xFF) == SQLITE_BUSY && waited < BUSY_TIMEOUT_MS; waited += BUSY_RETRY_MS) {
        sqlite3_sleep(BUSY_RETRY_MS);
        rc = step();
    }
    return rc;
}

// Errors SQLite gives for a store in a folder it may not write (it names no file), for which
// the folder is checked so that the message can say what is wrong.
bool may_be_the_folder(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM;
}

}  // namespace

std::string_view status_text(CardStatus status) {
    return text_in(CARD_STATUS_TEXTS, status);
}

std::string_view status_text(FileStatus status) {
    return text_in(FILE_STATUS_TEXTS, status);
}

std::optional<CardStatus> card_status_named(std::string_view text) {
    return named_in(CARD_STATUS_TEXTS, text);
}

std::optional<FileStatus> file_status_named(std::string_view text) {
    return named_in(FILE_STATUS_TEXTS, text);
}

State::State(const std::filesystem::path& root, Options options)
    : dir_(std::filesystem::absolute(root) / ".qz_uploader"),
      path_(dir_ / "state.db"),
      clock_(options.clock ? options.clock : &base::system_clock()),
      log_(options.log ? std::move(options.log) : base::null_sink()) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec || !std::filesystem::is_directory(dir_)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        throw base::Error(fmt::format("cannot create the state folder {}: {}", dir_.string(), ec.message()));
    }

    // Every failure names the database, and the folder when that is what SQLite could not
    // write; the file is closed and left as it was.
    auto refuse_code = [&](int rc, std::string why) {
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        if (may_be_the_folder(rc) && ::faccessat(AT_FDCWD, dir_.c_str(), W_OK, AT_EACCESS) != 0) {
            const std::string reason = std::error_code(errno, std::generic_category()).message();
            throw base::Error(fmt::format("cannot open the state database {}: the state folder {} is not writable ({})",
                                          path_.string(), dir_.string(), reason));
        }
        throw base::Error(fmt::format("cannot open the state database {}: {}", path_.string(), why));
    };
    auto refuse = [&](std::string why) { refuse_code(sqlite3_extended_errcode(db_), std::move(why)); };

    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
    if (rc != SQLITE_OK) refuse_code(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);

    auto run = [&](const char* sql) {
        if (retry_busy([&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }) != SQLITE_OK)
            refuse(sqlite3_errmsg(db_));
    };

    // Check an existing layout before changing anything, so that a foreign or damaged file is
    // reported and not written to.
    auto columns = [&](const char* table) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = fmt::format("PRAGMA table_info({})", table);
        if (retry_busy([&] { return sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr); }) != SQLITE_OK)
            refuse(sqlite3_errmsg(db_));
        std::vector<std::string> names;
        const int step = retry_busy([&] {
            sqlite3_reset(stmt);
            names.clear();
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) names.push_back(column_text(stmt, 1).value_or(""));
            return rc;
        });
        sqlite3_finalize(stmt);
        if (step != SQLITE_DONE) refuse(sqlite3_errmsg(db_));
        return names;
    };
    auto check = [&](const char* table, const auto& expected) {
        const std::vector<std::string> names = columns(table);
        if (names.empty()) return;
        bool same = names.size() >= expected.size();
        for (std::size_t i = 0; same && i < expected.size(); ++i) same = names[i] == expected[i];
        if (!same)
            refuse(fmt::format("table {} has the columns ({}), expected ({})", table, fmt::join(names, ", "),
                               fmt::join(expected, ", ")));
    };
    check("files", FILES_COLUMNS);
    check("cards", CARDS_COLUMNS);

    sqlite3_stmt* stmt = nullptr;
    if (retry_busy([&] { return sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr); }) != SQLITE_OK)
        refuse(sqlite3_errmsg(db_));
    const int switched = retry_busy([&] {
        sqlite3_reset(stmt);
        return sqlite3_step(stmt);
    });
    if (switched == SQLITE_ROW) journal_mode_ = column_text(stmt, 0).value_or("");
    if (switched != SQLITE_ROW && switched != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(db_);
        const int code = sqlite3_extended_errcode(db_);
        sqlite3_finalize(stmt);
        refuse_code(code, why);
    }
    if (sqlite3_finalize(stmt) != SQLITE_OK) refuse(sqlite3_errmsg(db_));
    if (journal_mode_ != "wal") {
        log_(
            fmt::format("state store {}: write-ahead logging is not available on this file system "
                        "(journal mode {}); using the rollback journal",
                        path_.string(), journal_mode_));
    }
    // With the write-ahead log, NORMAL never corrupts the store when the process or the machine
    // stops, and costs a fraction of FULL per write (a sync at checkpoints only); a power cut
    // may drop the last commits, which the uploader recovers from what storage lists. The
    // rollback journal needs FULL for the same guarantee.
    const bool full = options.sync_every_commit || journal_mode_ != "wal";
    run(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    run(CREATE_FILES);
    run(CREATE_CARDS);
    run(CREATE_CARD_ROOTS);
    run(CREATE_FILE_CHECKS);
    const auto has_ctime = [&] {
        const auto names = columns("file_checks");
        return std::find(names.begin(), names.end(), "ctime_ns") != names.end();
    };
    // A second program opening the same store may add the column first.
    if (!has_ctime() &&
        retry_busy([&] { return sqlite3_exec(db_, ADD_CTIME, nullptr, nullptr, nullptr); }) != SQLITE_OK &&
        !has_ctime())
        refuse(sqlite3_errmsg(db_));
}

State::~State() {
    close();
}

void State::close() {
    std::lock_guard lock(mutex_);
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void State::fail(std::string_view doing) const {
    throw base::Error(fmt::format("state database {}: {}: {}", path_.string(), doing, sqlite3_errmsg(db_)));
}

void State::require_open() const {
    if (!db_) throw base::Error(fmt::format("state database {}: closed", path_.string()));
}

void State::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw base::Error(fmt::format("state database {}: {}", path_.string(), text));
    }
}

sqlite3_stmt* State::prepared(const char* sql) {
    require_open();
    if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail("preparing a statement");
    statements_.emplace(sql, stmt);
    return stmt;
}

double State::now() const {
    const auto micros = clock_->now().time_since_epoch().count();
    return static_cast<double>(micros) / 1e6;
}

std::optional<FileState> State::get(std::string_view card, std::string_view rel_path) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(SELECT_FILE);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    bind_text(stmt, 2, rel_path);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return read_file_row(stmt, path_);
    if (rc != SQLITE_DONE) fail("reading a file");
    return std::nullopt;
}

void State::upsert(FileState& file, PartsWrite parts_write) {
    std::lock_guard lock(mutex_);
    file.updated_at = now();
    sqlite3_stmt* stmt = prepared(parts_write == PartsWrite::keep ? UPSERT_KEEP_PARTS : UPSERT_REPLACE);
    Reset reset(stmt);
    bind_text(stmt, 1, file.card);
    bind_text(stmt, 2, file.rel_path);
    sqlite3_bind_int64(stmt, 3, file.size);
    bind_text(stmt, 4, file.key);
    bind_text(stmt, 5, file.hash_algo);
    bind_text(stmt, 6, file.hash_expected);
    bind_text(stmt, 7, file.hash_computed);
    if (file.verified_local)
        sqlite3_bind_int(stmt, 8, *file.verified_local ? 1 : 0);
    else
        sqlite3_bind_null(stmt, 8);
    bind_text(stmt, 9, file.upload_id);
    bind_text(stmt, 10, std::string_view(dump_parts(file.parts)));
    bind_text(stmt, 11, file.etag);
    bind_text(stmt, 12, status_text(file.status));
    bind_text(stmt, 13, file.error);
    sqlite3_bind_double(stmt, 14, file.updated_at);
    // Both tables in one commit: a row never stands with another row's checks.
    exec("BEGIN IMMEDIATE");
    try {
        if (sqlite3_step(stmt) != SQLITE_DONE) fail("writing a file");
        sqlite3_stmt* check = prepared(UPSERT_FILE_CHECK);
        Reset reset_check(check);
        bind_text(check, 1, file.card);
        bind_text(check, 2, file.rel_path);
        bind_text(check, 3, file.hash_computed);
        bind_text(check, 4, file.key);
        const auto bind_int = [&](int index, const auto& value) {
            if (value)
                sqlite3_bind_int64(check, index, static_cast<sqlite3_int64>(*value));
            else
                sqlite3_bind_null(check, index);
        };
        bind_int(5, file.mtime_ns);
        bind_int(6, file.inode);
        bind_int(7, file.crc32);
        bind_text(check, 8, file.bucket);
        bind_int(9, file.ctime_ns);
        if (sqlite3_step(check) != SQLITE_DONE) fail("writing a file's checks");
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void State::record_part(std::string_view card, std::string_view rel_path, int part_number, std::string_view record) {
    std::lock_guard lock(mutex_);
    require_open();
    // IMMEDIATE takes the write lock before the read, so a second State on the same database
    // waits here instead of interleaving its own read-modify-write and losing a part.
    exec("BEGIN IMMEDIATE");
    try {
        bool found = false;
        std::optional<std::string> stored;
        {
            sqlite3_stmt* stmt = prepared(SELECT_PARTS);
            Reset reset(stmt);
            bind_text(stmt, 1, card);
            bind_text(stmt, 2, rel_path);
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                found = true;
                stored = column_text(stmt, 0);
            } else if (rc != SQLITE_DONE)
                fail("reading the parts");
        }
        if (found) {
            Parts parts = parse_parts(stored);
            parts[part_number] = std::string(record);
            sqlite3_stmt* stmt = prepared(UPDATE_PARTS);
            Reset reset(stmt);
            bind_text(stmt, 1, card);
            bind_text(stmt, 2, rel_path);
            bind_text(stmt, 3, std::string_view(dump_parts(parts)));
            sqlite3_bind_double(stmt, 4, now());
            if (sqlite3_step(stmt) != SQLITE_DONE) fail("writing the parts");
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<FileState> State::files_of(std::string_view card) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(SELECT_FILES_OF);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    std::vector<FileState> files;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) files.push_back(read_file_row(stmt, path_));
    if (rc != SQLITE_DONE) fail("reading the files of a card");
    return files;
}

std::map<std::string, std::int64_t, std::less<>> State::done_sizes(std::string_view card) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(SELECT_DONE_SIZES);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    std::map<std::string, std::int64_t, std::less<>> sizes;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        sizes.emplace(column_text(stmt, 0).value_or(""), sqlite3_column_int64(stmt, 1));
    if (rc != SQLITE_DONE) fail("reading the files of a card");
    return sizes;
}

std::optional<CardStatus> State::card_status(std::string_view card) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(SELECT_CARD_STATUS);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return stored_card_status(path_, card, column_text(stmt, 0));
    if (rc != SQLITE_DONE) fail("reading a card");
    return std::nullopt;
}

void State::set_card(std::string_view card, CardStatus status, std::optional<std::string> report_path) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(UPSERT_CARD);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    bind_text(stmt, 2, status_text(status));
    bind_text(stmt, 3, report_path);
    sqlite3_bind_double(stmt, 4, now());
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("writing a card");
}

std::string State::claim_card_root(std::string_view card, std::string_view root) {
    std::lock_guard lock(mutex_);
    {
        sqlite3_stmt* stmt = prepared(INSERT_CARD_ROOT);
        Reset reset(stmt);
        bind_text(stmt, 1, card);
        bind_text(stmt, 2, root);
        if (sqlite3_step(stmt) != SQLITE_DONE) fail("writing a card's folder");
    }
    sqlite3_stmt* stmt = prepared(SELECT_CARD_ROOT);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return column_text(stmt, 0).value_or(std::string(root));
    if (rc != SQLITE_DONE) fail("reading a card's folder");
    return std::string(root);
}

void State::set_card_root(std::string_view card, std::string_view root) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(REPLACE_CARD_ROOT);
    Reset reset(stmt);
    bind_text(stmt, 1, card);
    bind_text(stmt, 2, root);
    if (sqlite3_step(stmt) != SQLITE_DONE) fail("writing a card's folder");
}

std::vector<std::pair<std::string, CardStatus>> State::cards() {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = prepared(SELECT_CARDS);
    Reset reset(stmt);
    std::vector<std::pair<std::string, CardStatus>> cards;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string card = column_text(stmt, 0).value_or("");
        const CardStatus status = stored_card_status(path_, card, column_text(stmt, 1));
        cards.emplace_back(std::move(card), status);
    }
    if (rc != SQLITE_DONE) fail("reading the cards");
    return cards;
}

}  // namespace qz::uploader::state
