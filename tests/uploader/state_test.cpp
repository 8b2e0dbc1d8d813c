/*
 * Exercises the store that records, for each card and file, how far an upload has come, in an
 * SQLite database in a .qz_uploader folder below a given root. Most tests write through State and
 * read back either through State, which checks the interface, or through a separate Raw
 * connection, which checks the stored bytes. A fake clock makes the update times predictable.
 * Later tests run several threads, State objects or processes on one folder, and others open
 * damaged, foreign, unwritable or older stores. The processes tests depend on each side opening
 * its own connection after the fork.
 */
#include "qz_uploader/state.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <tuple>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qz::uploader::state {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A connection of its own, to look at the stored bytes the way another program would.
class Raw {
public:
    explicit Raw(const fs::path& db) {
        // The create flag lets Raw also make a database that State has never touched, as the tests
        // for foreign tables and earlier stores need. The folder has to exist already.
        if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("open");
    }
    ~Raw() { sqlite3_close(db_); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        // sqlite3_exec runs several statements separated by semicolons in one call, which the
        // setup for another program's tables relies on.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // Copied first, because the message belongs to SQLite and has to be released with
            // sqlite3_free before the throw.
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

    //! Every row of the query, each value as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        // When preparing fails, stmt stays null, so there is nothing to finalize before throwing.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // The pointer is valid just until the statement moves on, so the text is copied
                // into the row at once. It is null for an SQL NULL.
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

// Leaves all other fields at their defaults, so tests state just what matters to them. The key is
// derived from the path, not from the card.
FileState file(const std::string& card, const std::string& rel, std::int64_t size = 10) {
    return FileState{.card = card, .rel_path = rel, .size = size, .key = "DAY01/" + rel};
}

// Reads the whole file unchanged, so that a test can show that a failed open altered nothing.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StateTest : public ::testing::Test {
protected:
    test::TempDir root;
    test::FakeClock clock;
    // Hands out a pointer to the fixture's clock, which outlives the State objects that the tests
    // create as locals.
    Options options() { return Options{.clock = &clock}; }
};

TEST_F(StateTest, MakesTheFolderAndAWriteAheadLoggedDatabase) {
    // Neither offload nor deeper exists yet, so opening has to create the whole chain of folders.
    State st(root / "offload/deeper", options());
    EXPECT_EQ(st.dir(), root / "offload/deeper/.qz_uploader");
    EXPECT_EQ(st.path(), root / "offload/deeper/.qz_uploader/state.db");
    EXPECT_TRUE(fs::is_regular_file(st.path()));
    EXPECT_EQ(st.journal_mode(), "wal");
    Raw raw(st.path());
    // Asked over a second connection: write-ahead logging is recorded in the database file, so it
    // is not just a setting of the State that chose it.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
}

TEST_F(StateTest, TablesKeepTheStoredColumnOrder) {
    State st(root.path(), options());
    Raw raw(st.path());
    std::vector<std::string> files_columns, cards_columns;
    // Column 1 of table_info is the name of the column; column 0 is its position.
    for (const auto& row : raw.rows("PRAGMA table_info(files)")) files_columns.push_back(row[1]);
    for (const auto& row : raw.rows("PRAGMA table_info(cards)")) cards_columns.push_back(row[1]);
    EXPECT_THAT(files_columns,
                ElementsAre("card", "rel_path", "size", "key", "hash_algo", "hash_expected", "hash_computed",
                            "verified_local", "upload_id", "parts", "etag", "status", "error", "updated_at"));
    EXPECT_THAT(cards_columns, ElementsAre("card", "status", "report_path", "updated_at"));

    // Values land at their positions: earlier releases read rows by position.
    FileState f = file("A001", "A001C001.mxf", 42);
    f.hash_algo = "xxh64";
    f.hash_expected = "00ff";
    f.hash_computed = "00ff";
    f.verified_local = true;
    f.upload_id = "up-1";
    f.parts = Parts{{1, "\"e1\"|crc1=="}};
    f.etag = "\"etag\"";
    f.status = FileStatus::done;
    st.upsert(f);
    // SELECT * returns the values in table order. The flag is stored as 1, the parts as JSON with
    // the part number as a text key, and the unset error as NULL. The time is the fake clock's
    // starting value, kept as a real number.
    EXPECT_THAT(
        raw.rows("SELECT * FROM files"),
        ElementsAre(ElementsAre("A001", "A001C001.mxf", "42", "DAY01/A001C001.mxf", "xxh64", "00ff", "00ff", "1",
                                "up-1", R"({"1": "\"e1\"|crc1=="})", "\"etag\"", "done", "NULL", "1790000000.0")));
    st.set_card("A001", CardStatus::done, "/r/A001.json");
    EXPECT_THAT(raw.rows("SELECT * FROM cards"),
                ElementsAre(ElementsAre("A001", "done", "/r/A001.json", "1790000000.0")));
}

TEST_F(StateTest, FileRowsRoundTrip) {
    State st(root.path(), options());
    // Moves the clock by one and a half seconds, to show that fractions of a second survive in
    // updated_at.
    clock.advance(std::chrono::microseconds(1500000));

    // The size is far beyond 32 bits, so a narrower type on the way to the database or back would
    // show.
    FileState full = file("A001", "clip.mxf", 1234567890123);
    full.hash_algo = "xxh64";
    full.hash_expected = "abc";
    full.hash_computed = "abd";
    full.verified_local = false;  // a mismatch, not "never checked"
    full.upload_id = "upload-xyz";
    // Given out of order on purpose. The stored text checked below lists 1, 2, 10, which is
    // numeric order; sorted as text, 10 would come before 2.
    full.parts = Parts{{1, "\"a\"|AAAA"}, {10, "\"b\"|"}, {2, "\"c\"|CCCC"}};
    full.status = FileStatus::mismatch;
    full.error = "size differs";
    st.upsert(full);
    EXPECT_DOUBLE_EQ(full.updated_at, 1790000001.5);  // the given record is stamped too
    EXPECT_EQ(st.get("A001", "clip.mxf"), full);

    FileState bare = file("_materiales", "SOUND/a.wav");
    st.upsert(bare);
    const auto read = st.get("_materiales", "SOUND/a.wav");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->verified_local.has_value());
    ASSERT_TRUE(read->parts.has_value());  // stored as "{}", read back as an empty map
    EXPECT_TRUE(read->parts->empty());
    EXPECT_EQ(read->status, FileStatus::pending);
    EXPECT_FALSE(read->error.has_value());

    Raw raw(st.path());
    // False and unset must stay apart in the database as well: 0 says the check failed, NULL says
    // it was not made.
    EXPECT_EQ(raw.one("SELECT verified_local FROM files WHERE card = 'A001'"), "0");
    EXPECT_EQ(raw.one("SELECT verified_local FROM files WHERE card = '_materiales'"), "NULL");
    EXPECT_EQ(raw.one("SELECT parts FROM files WHERE card = '_materiales'"), "{}");
    EXPECT_EQ(raw.one("SELECT parts FROM files WHERE card = 'A001'"),
              R"({"1": "\"a\"|AAAA", "2": "\"c\"|CCCC", "10": "\"b\"|"})");

    // A row is found by card and path together, so a match on one of the two is not enough.
    EXPECT_FALSE(st.get("A001", "other.mxf"));
    EXPECT_FALSE(st.get("B001", "clip.mxf"));

    // Replacing a row rewrites every other column.
    FileState again = file("A001", "clip.mxf", 5);
    st.upsert(again);
    const auto replaced = st.get("A001", "clip.mxf");
    ASSERT_TRUE(replaced);
    // The record was written with parts unset, but such a row reads back as an empty map, so the
    // expected value is adjusted before the comparison.
    again.parts = Parts{};
    EXPECT_EQ(*replaced, again);
    EXPECT_EQ(st.files_of("A001").size(), 1u);
}

TEST_F(StateTest, RowsWrittenByOthersReadWithTheirDefaults) {
    fs::path db;
    {
        // Opened just to create the tables. The scope closes it before the other connection writes
        // its rows.
        State st(root.path(), options());
        db = st.path();
    }
    Raw raw(db);
    struct Row {
        std::string name;
        std::string parts;  // SQL literal
        std::string status;
        Parts expected;
    };
    // Each parts value that cannot be used reads as an empty map, and in a mixed object the usable
    // members are kept: key "x" is no number and 7 is no text, so part 2 remains. The deeply
    // nested value checks that parsing hostile depth ends in an empty map and not in an exhausted
    // stack.
    const std::vector<Row> rows = {
        {"null parts", "NULL", "NULL", {}},
        {"empty parts", "''", "''", {}},
        {"not json", "'{1: oops'", "'done'", {}},
        {"not an object", "'[1, 2]'", "'done'", {}},
        {"stray members skipped", R"('{"x": "a", "2": "b", "3": 7}')", "'done'", {{2, "b"}}},
        {"nested 200,000 deep", "'{\"1\": " + std::string(200000, '[') + std::string(200000, ']') + "}'", "'done'", {}},
    };
    for (const auto& row : rows) {
        // Names go into the SQL unescaped, so they must not contain a single quote. The parts and
        // status are already SQL literals with their own quotes, which is how NULL can be told
        // from an empty text.
        raw.exec("INSERT INTO files VALUES ('C', '" + row.name + "', NULL, NULL, NULL, NULL, NULL, NULL, NULL, " +
                 row.parts + ", NULL, " + row.status + ", NULL, NULL)");
    }
    State st(root.path(), options());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto f = st.get("C", row.name);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->parts, row.expected);
        // Both NULL and an empty text mean pending; the rows that say done keep it, whatever state
        // their parts are in.
        EXPECT_EQ(f->status, row.status == "'done'" ? FileStatus::done : FileStatus::pending);
        EXPECT_EQ(f->updated_at, 0.0);
        EXPECT_EQ(f->size, 0);
    }
    // A damaged value does not stop the next part from being recorded.
    st.record_part("C", "not json", 3, "\"e3\"|");
    EXPECT_EQ(st.get("C", "not json")->parts, (Parts{{3, "\"e3\"|"}}));
}

TEST_F(StateTest, RecordPart) {
    State st(root.path(), options());
    FileState f = file("A001", "clip.mxf");
    f.upload_id = "up";
    st.upsert(f);
    // Separates the time of the upsert from that of the parts, so the expected 1790000005 shows
    // that record_part stamps the row.
    clock.advance(std::chrono::seconds(5));
    st.record_part("A001", "clip.mxf", 2, "\"e2\"|Y2==");
    st.record_part("A001", "clip.mxf", 1, "\"e1\"|");
    st.record_part("A001", "clip.mxf", 2, "\"e2b\"|Y2b=");  // a resent part replaces its record
    const auto read = st.get("A001", "clip.mxf");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->parts, (Parts{{1, "\"e1\"|"}, {2, "\"e2b\"|Y2b="}}));
    EXPECT_DOUBLE_EQ(read->updated_at, 1790000005.0);
    // Recording a part leaves the other columns as they were.
    EXPECT_EQ(read->upload_id, "up");

    // No row: nothing is written and nothing fails.
    st.record_part("A001", "missing.mxf", 1, "\"e\"|");
    // The check matters because an insert here would leave a row without size, key or status.
    EXPECT_FALSE(st.get("A001", "missing.mxf"));
    EXPECT_EQ(st.files_of("A001").size(), 1u);
}

TEST_F(StateTest, UpsertCanLeaveRecordedPartsAlone) {
    State st(root.path(), options());
    FileState held = file("A001", "clip.mxf");
    held.upload_id = "up";
    held.parts = Parts{{1, "\"e1\"|"}};
    held.status = FileStatus::uploading;
    st.upsert(held);

    // Part workers record more parts while the caller still holds its earlier copy.
    st.record_part("A001", "clip.mxf", 2, "\"e2\"|");
    st.record_part("A001", "clip.mxf", 3, "\"e3\"|");
    held.status = FileStatus::done;
    held.etag = "\"final\"";
    // Here held still lists just part 1 while the store has three. Keeping the stored parts
    // updates status and etag without throwing away what the workers added.
    st.upsert(held, PartsWrite::keep);
    auto read = st.get("A001", "clip.mxf");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->parts, (Parts{{1, "\"e1\"|"}, {2, "\"e2\"|"}, {3, "\"e3\"|"}}));
    EXPECT_EQ(read->status, FileStatus::done);
    EXPECT_EQ(read->etag, "\"final\"");

    // The plain form stores the record's parts as they are.
    st.upsert(held);
    // Parts 2 and 3 are gone, because the stale copy replaced the whole map. Callers that run
    // beside part workers therefore need the keep form.
    EXPECT_EQ(st.get("A001", "clip.mxf")->parts, (Parts{{1, "\"e1\"|"}}));

    // A new row gets the given parts with either form.
    FileState fresh = file("A001", "new.mxf");
    fresh.parts = Parts{{4, "\"e4\"|"}};
    st.upsert(fresh, PartsWrite::keep);
    // There was nothing stored to keep, so the record's own parts are used and not dropped.
    EXPECT_EQ(st.get("A001", "new.mxf")->parts, (Parts{{4, "\"e4\"|"}}));
}

TEST_F(StateTest, DoneSizesOfACard) {
    State st(root.path(), options());
    for (const auto& [rel, size, status] :
         std::vector<std::tuple<std::string, std::int64_t, FileStatus>>{{"SOUND/a.wav", 10, FileStatus::done},
                                                                        {"SOUND/b.wav", 20, FileStatus::failed},
                                                                        {"LUT/c.cube", 30, FileStatus::done}}) {
        FileState f = file("_materiales", rel);
        f.size = size;
        f.status = status;
        st.upsert(f);
    }
    // Has the same path as a done file of the other card. The query for one card must not pick it
    // up.
    FileState other = file("A001", "SOUND/a.wav");
    other.status = FileStatus::done;
    st.upsert(other);
    const auto sizes = st.done_sizes("_materiales");
    // The failed b.wav is missing, so what is returned is the set of files that need no further
    // upload, with the size each had.
    EXPECT_EQ(sizes, (std::map<std::string, std::int64_t, std::less<>>{{"LUT/c.cube", 30}, {"SOUND/a.wav", 10}}));
    EXPECT_TRUE(st.done_sizes("nothing").empty());
}

TEST_F(StateTest, FilesOfOrdersByByteValue) {
    State st(root.path(), options());
    // Inserted out of order, with names that a comparison ignoring case or following a language's
    // rules would sort differently.
    for (const char* rel : {"a001c001.mxf", "B/x.mxf", "A001C001.mxf", "A001C001.mxf.mhl", "_x"}) {
        FileState f = file("A001", rel);
        st.upsert(f);
    }
    FileState other = file("A002", "A000.mxf");
    st.upsert(other);
    std::vector<std::string> order;
    for (const auto& f : st.files_of("A001")) order.push_back(f.rel_path);
    // Upper-case letters come before the underscore and that before lower-case ones, and a name
    // comes before a longer one that starts with it.
    EXPECT_THAT(order, ElementsAre("A001C001.mxf", "A001C001.mxf.mhl", "B/x.mxf", "_x", "a001c001.mxf"));
    EXPECT_TRUE(st.files_of("nothing").empty());
}

TEST_F(StateTest, Cards) {
    State st(root.path(), options());
    // A card without a row gives no value at all, which is different from a stored row with the
    // status none.
    EXPECT_FALSE(st.card_status("A001"));
    st.set_card("A001", CardStatus::uploading);
    st.set_card("_materiales", CardStatus::done, "/r/materials.json");
    st.set_card("B002", CardStatus::verifying);
    st.set_card("a003", CardStatus::incomplete);
    EXPECT_EQ(st.card_status("A001"), CardStatus::uploading);

    Raw raw(st.path());
    const auto report_of = [&](const std::string& card) {
        return raw.one("SELECT report_path FROM cards WHERE card = '" + card + "'");
    };
    // The first call for this card gave no report path, and the column is then NULL, not an empty
    // text.
    EXPECT_EQ(report_of("A001"), "NULL");
    st.set_card("A001", CardStatus::done, "/r/A001_1.json");
    st.set_card("A001", CardStatus::done);  // no path: the stored one stays
    EXPECT_EQ(report_of("A001"), "/r/A001_1.json");
    st.set_card("A001", CardStatus::incomplete, "/r/A001_2.json");
    EXPECT_EQ(report_of("A001"), "/r/A001_2.json");
    EXPECT_EQ(st.card_status("A001"), CardStatus::incomplete);

    // In byte order of the card name again, so _materiales falls between the upper-case and the
    // lower-case cards.
    EXPECT_THAT(st.cards(), ElementsAre(Pair("A001", CardStatus::incomplete), Pair("B002", CardStatus::verifying),
                                        Pair("_materiales", CardStatus::done), Pair("a003", CardStatus::incomplete)));
}

// Stores written by earlier releases hold these texts: each status is stored as its text and
// read back as itself.
TEST_F(StateTest, StatusesAreStoredAsTheirTexts) {
    State st(root.path(), options());
    Raw raw(st.path());
    struct FileRow {
        FileStatus status;
        std::string text;
    };
    const std::vector<FileRow> files = {
        {FileStatus::pending, "pending"},     {FileStatus::verified, "verified"}, {FileStatus::mismatch, "mismatch"},
        {FileStatus::uploading, "uploading"}, {FileStatus::done, "done"},         {FileStatus::failed, "failed"},
    };
    for (const auto& row : files) {
        SCOPED_TRACE(row.text);
        // The file is named after the status text, so each status gets a row of its own and a
        // wrong mapping cannot be hidden by a later write.
        FileState f = file("A001", row.text + ".mxf");
        f.status = row.status;
        st.upsert(f);
        EXPECT_EQ(raw.one("SELECT status FROM files WHERE rel_path = '" + row.text + ".mxf'"), row.text);
        EXPECT_EQ(st.get("A001", row.text + ".mxf")->status, row.status);
        EXPECT_EQ(status_text(row.status), row.text);
    }
    struct CardRow {
        CardStatus status;
        std::string text;
    };
    // The status none has an empty text, so its card is called just "C", and the column holds an
    // empty text and not NULL.
    const std::vector<CardRow> cards = {
        {CardStatus::none, ""},     {CardStatus::verifying, "verifying"},   {CardStatus::uploading, "uploading"},
        {CardStatus::done, "done"}, {CardStatus::incomplete, "incomplete"},
    };
    for (const auto& row : cards) {
        SCOPED_TRACE(row.text);
        st.set_card("C" + row.text, row.status);
        EXPECT_EQ(raw.one("SELECT status FROM cards WHERE card = 'C" + row.text + "'"), row.text);
        EXPECT_EQ(st.card_status("C" + row.text), row.status);
        EXPECT_EQ(status_text(row.status), row.text);
    }
    // A card row another program left without a status reads as none.
    raw.exec("INSERT INTO cards VALUES ('N001', NULL, NULL, NULL)");
    // Completes the pair with the empty text above: both forms read as none, and neither counts as
    // an unknown status.
    EXPECT_EQ(st.card_status("N001"), CardStatus::none);
}

// A status text this release does not know (a later release's, a damaged row) is never taken
// for another status: reading it fails and says which row holds what, and nothing is changed.
TEST_F(StateTest, AStoredStatusThatNamesNoStatusIsAnError) {
    fs::path db;
    {
        State st(root.path(), options());
        db = st.path();
    }
    Raw raw(db);
    raw.exec(
        "INSERT INTO files VALUES ('A001', 'clip.mxf', 10, 'k', NULL, NULL, NULL, NULL, NULL, '{}', NULL, "
        "'archived', NULL, 1.0)");
    // Differs from a known text just by its capital letter, so it also shows that status texts are
    // compared exactly.
    raw.exec("INSERT INTO cards VALUES ('A001', 'Done', NULL, 1.0)");
    // Opening succeeds with these rows in place. A status is examined when its row is read, not
    // when the store is opened.
    State st(root.path(), options());
    const std::string file_message =
        "state database " + db.string() + ": file A001/clip.mxf has an unknown status \"archived\"";
    const std::string card_message = "state database " + db.string() + ": card A001 has an unknown status \"Done\"";
    struct Row {
        std::string name;
        std::function<void()> read;
        std::string message;
    };
    // The two single reads and the two lists must fail alike. A list that skipped the row would
    // hide a file or card from its caller.
    const std::vector<Row> rows = {
        {"get", [&] { st.get("A001", "clip.mxf"); }, file_message},
        {"files_of", [&] { st.files_of("A001"); }, file_message},
        {"card_status", [&] { st.card_status("A001"); }, card_message},
        {"cards", [&] { st.cards(); }, card_message},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THAT(row.read, ::testing::ThrowsMessage<base::Error>(row.message));
    }
    EXPECT_EQ(raw.one("SELECT status FROM files"), "archived");
    EXPECT_EQ(raw.one("SELECT status FROM cards"), "Done");
    // The store still serves what it can read.
    st.set_card("B001", CardStatus::done);
    EXPECT_EQ(st.card_status("B001"), CardStatus::done);
    // The unknown status does not make this query fail; the row is simply not among the done ones.
    EXPECT_TRUE(st.done_sizes("A001").empty());
}

TEST_F(StateTest, NamesFromDisksAreValuesNotSql) {
    State st(root.path(), options());
    // Put into a quoted SQL literal, this name would close the literal and add a statement that
    // drops the table. It must be stored as plain text.
    const std::string card = "A001'); DROP TABLE files; --";
    const std::string rel = "it's \"quoted\"/día 1.mxf";
    FileState f = file(card, rel);
    st.upsert(f);
    st.record_part(card, rel, 1, "'|\"");
    st.set_card(card, CardStatus::done, "/r/o'brien.json");
    // Reading with the same odd names finds the row again, so they were neither altered on writing
    // nor on lookup.
    EXPECT_EQ(st.get(card, rel)->parts, (Parts{{1, "'|\""}}));
    EXPECT_EQ(st.files_of(card).size(), 1u);
    EXPECT_THAT(st.cards(), ElementsAre(Pair(card, CardStatus::done)));
}

TEST_F(StateTest, ReopenAndTwoStatesSeeTheSameRows) {
    {
        State st(root.path(), options());
        FileState f = file("A001", "clip.mxf");
        st.upsert(f);
        st.set_card("A001", CardStatus::uploading);
        st.close();
        // Closing a second time must do nothing. Using the State after that is an error of its own
        // and not a crash.
        st.close();
        EXPECT_THAT([&] { st.get("A001", "clip.mxf"); }, ::testing::ThrowsMessage<base::Error>(HasSubstr("closed")));
    }
    State first(root.path(), options());
    // Both are open on the same file at once. Each then writes once and the other reads, so a
    // State that cached rows would return old values.
    State second(root.path(), options());
    ASSERT_TRUE(first.get("A001", "clip.mxf"));
    first.record_part("A001", "clip.mxf", 1, "\"e\"|");
    second.set_card("A001", CardStatus::done);
    EXPECT_EQ(second.get("A001", "clip.mxf")->parts, (Parts{{1, "\"e\"|"}}));
    EXPECT_EQ(first.card_status("A001"), CardStatus::done);

    // Syncing at every commit changes nothing that callers see.
    State durable(root.path(), Options{.clock = &clock, .sync_every_commit = true});
    durable.record_part("A001", "clip.mxf", 2, "\"f\"|");
    EXPECT_EQ(first.get("A001", "clip.mxf")->parts->size(), 2u);
}

TEST_F(StateTest, PartWorkersOfOneStateLoseNoPart) {
    State st(root.path(), options());
    FileState f = file("A001", "big.mxf");
    st.upsert(f);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t)
            workers.emplace_back([&st, t] {
                for (int i = 0; i < 100; ++i) {
                    // Numbers the parts 1 to 800 without overlap: worker 0 takes 1 to 100 and
                    // worker 7 takes 701 to 800. Since none replaces another, a lost update shows
                    // as a smaller count.
                    const int part = t * 100 + i + 1;
                    st.record_part("A001", "big.mxf", part, "\"e" + std::to_string(part) + "\"|");
                    // Mixes reads into the writes, so that the threads also share the connection
                    // for queries.
                    if (i % 10 == 0) st.get("A001", "big.mxf");
                }
            });
    }
    // The threads join when the vector is destroyed at the end of the block above, so all writes
    // are finished here.
    const auto parts = st.get("A001", "big.mxf")->parts;
    ASSERT_EQ(parts->size(), 800u);
    EXPECT_EQ(parts->at(800), "\"e800\"|");
}

TEST_F(StateTest, TwoStatesOnOneFolderLoseNoPart) {
    State first(root.path(), options());
    State second(root.path(), options());
    FileState f = file("A001", "big.mxf");
    first.upsert(f);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t)
            workers.emplace_back([&, t] {
                // Odd workers use one State and even ones the other, so a lock inside a single
                // object is not enough. All parts of a file share one JSON text, and overlapping
                // updates must exclude each other in the database or one would overwrite the
                // other.
                State& st = t % 2 ? first : second;
                for (int i = 0; i < 50; ++i) st.record_part("A001", "big.mxf", t * 50 + i + 1, "\"e\"|");
            });
    }
    // Eight workers with 50 distinct parts each. Reading through the second State also shows that
    // the parts written by the first have arrived.
    EXPECT_EQ(second.get("A001", "big.mxf")->parts->size(), 400u);
}

TEST_F(StateTest, AnotherProcessReadsWhileThisOneWrites) {
    // Both sides open the database after the fork: a connection must not cross it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without closing its copy of the write end, the child would wait forever in read if the
        // parent stopped early; this way it sees the end of the pipe and exits with 4.
        close(go[1]);
        char byte = 0;
        // Waits until the parent has created the store and committed the first row, so this test
        // is about reading during writes and not about creating the database together.
        if (read(go[0], &byte, 1) != 1) _exit(4);
        int code = 0;
        try {
            State reader(root.path());
            std::size_t seen = 0;
            // Runs until all 200 rows are visible. The count may stay the same between two looks
            // but must never go down.
            for (long round = 0; seen < 200; ++round) {
                const std::size_t now = reader.files_of("A001").size();
                if (now < seen) _exit(1);  // a committed row vanished
                seen = now;
                // An upper bound, so that a row that never arrives ends the test with a code of
                // its own instead of a hang.
                if (round > 50000000) _exit(3);
            }
        } catch (...) {
            code = 2;
        }
        // Leaves with _exit so that the child does not run the test framework's remaining code or
        // the parent's cleanup. The code is its whole report: 1 for a vanished row, 2 for an
        // exception, 3 for too many rounds, 4 for no start signal.
        _exit(code);
    }
    close(go[0]);
    {
        State writer(root.path(), options());
        FileState first = file("A001", "f000");
        writer.upsert(first);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // Adds rows f001 to f199 to the first, 200 in all. Each step also rewrites f000, so the
        // reader meets updates as well as inserts.
        for (int i = 1; i < 200; ++i) {
            FileState f = file("A001", fmt::format("f{:03}", i));
            writer.upsert(f);
            writer.record_part("A001", "f000", i, "\"e\"|");
        }
    }
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StateTest, FallsBackWhereWriteAheadLoggingIsUnavailable) {
    test::CapturedLog log;
    // This VFS has no shared memory, as some network and removable file systems.
    State st(root.path(), Options{.clock = &clock, .log = log.sink(), .vfs = "unix-dotfile"});
    // The fallback is a rollback journal, and the store has to work the same with it, as the
    // writes below check.
    EXPECT_EQ(st.journal_mode(), "delete");
    EXPECT_TRUE(log.contains("write-ahead logging is not available"));
    EXPECT_TRUE(log.contains(st.path().string()));
    FileState f = file("A001", "clip.mxf");
    st.upsert(f);
    st.record_part("A001", "clip.mxf", 1, "\"e\"|");
    EXPECT_EQ(st.get("A001", "clip.mxf")->parts->size(), 1u);
}

TEST_F(StateTest, BadRootsAndForeignFilesFailWithoutHarm) {
    // Each row below prepares root / "day" in its own way, so this one path serves them all.
    const fs::path db = root / "day/.qz_uploader/state.db";
    struct Row {
        std::string name;
        std::function<void()> make;
        std::string message;
    };
    // The last row must stay last: its database is what the check after the loop reads. A message
    // that ends in a colon and a space leaves the system's own wording unchecked, while the others
    // are matched to the end.
    const std::vector<Row> rows = {
        {"root is a file", [&] { test::write_file(root / "day", "x"); },
         "cannot create the state folder " + (root / "day/.qz_uploader").string() + ": "},
        {"state folder is a file", [&] { test::write_file(root / "day/.qz_uploader", "x"); },
         "cannot create the state folder " + (root / "day/.qz_uploader").string() + ": "},
        {"database is a folder", [&] { fs::create_directories(db); },
         "cannot open the state database " + db.string() + ": "},
        {"not a database", [&] { test::write_file(db, std::string(8192, 'Z')); },
         "cannot open the state database " + db.string() + ": file is not a database"},
        {"truncated database",
         [&] {
             {
                 // The inner scope closes this State before the file is cut, so what is damaged is
                 // a complete database that nobody has open.
                 State st(root / "day");
                 for (int i = 0; i < 50; ++i) {
                     FileState f = file("A001", "clip" + std::to_string(i));
                     st.upsert(f);
                 }
             }
             // An SQLite header is 100 bytes long, so the file is still recognised as a database
             // but its pages are missing. That gives another message than a file of other content.
             fs::resize_file(db, 100);
         },
         "cannot open the state database " + db.string() + ": database disk image is malformed"},
        {"another program's tables",
         [&] {
             fs::create_directories(db.parent_path());
             Raw raw(db);
             raw.exec("CREATE TABLE files (path TEXT, owner TEXT); INSERT INTO files VALUES ('a', 'b')");
         },
         "cannot open the state database " + db.string() +
             ": table files has the columns (path, owner), expected (card, rel_path, size, key, hash_algo, "
             "hash_expected, hash_computed, verified_local, upload_id, parts, etag, status, error, updated_at)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, so each case starts from nothing.
        fs::remove_all(root / "day");
        row.make();
        // Stays empty where the database is absent or a folder, and the comparison of bytes is
        // then skipped.
        const std::string before = fs::is_regular_file(db) ? bytes_of(db) : "";
        EXPECT_THAT([&] { State st(root / "day"); }, ::testing::ThrowsMessage<base::Error>(HasSubstr(row.message)));
        if (!before.empty()) {
            // A failed open must leave the file exactly as it was, since it may belong to someone
            // else or still be recoverable.
            EXPECT_EQ(bytes_of(db), before);
        }
    }
    // The other program's rows are still there.
    Raw raw(db);
    EXPECT_EQ(raw.one("SELECT owner FROM files"), "b");
}

// Two programs starting on a day at once (the app's core and a command line) both find no
// database: creating it, switching it to the write-ahead log and creating the tables must wait
// for the other instead of failing with "database is locked".
TEST_F(StateTest, TwoProcessesOpeningAFreshFolderAtOnceBothSucceed) {
    // Whether the two openings collide depends on timing, so the test repeats them on a fresh
    // folder each time.
    constexpr int kRounds = 150;
    // Two pipes keep the processes in step: one byte on go starts a round in the child, and one
    // line on report ends it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        close(report[0]);
        int failures = 0;
        for (int round = 0; round < kRounds; ++round) {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(4);
            try {
                State st(root / fmt::format("day{}", round));
                FileState f = file("A001", "child.mxf");
                st.upsert(f);
            } catch (const std::exception& e) {
                // Sends the text of the first failure alone. Later ones are just counted and show
                // in the exit code.
                if (failures++ == 0) {
                    const std::string what = e.what();
                    [[maybe_unused]] const auto n = write(report[1], what.data(), what.size());
                }
            }
            // Written after success as well, so the parent gets exactly one line per round and an
            // empty one means nothing went wrong.
            if (write(report[1], "\n", 1) != 1) _exit(5);
        }
        _exit(failures == 0 ? 0 : 1);
    }
    close(go[0]);
    close(report[1]);
    std::vector<std::string> failures;
    for (int round = 0; round < kRounds; ++round) {
        // Sent immediately before the parent opens the same folder itself, which brings the two
        // openings as close together as possible.
        ASSERT_EQ(write(go[1], "g", 1), 1);
        try {
            State st(root / fmt::format("day{}", round));
            FileState f = file("A001", "parent.mxf");
            st.upsert(f);
        } catch (const std::exception& e) {
            // Collected and not asserted on the spot, so the parent still reads the child's line
            // and the two stay in step.
            failures.push_back(e.what());
        }
        // The child's round is over before the next starts.
        std::string line;
        // Reads one byte at a time and stops at the newline. A failed read ends the test instead
        // of looping.
        for (char c = 0; c != '\n';) {
            ASSERT_EQ(read(report[0], &c, 1), 1);
            if (c != '\n') line += c;
        }
        if (!line.empty()) failures.push_back("child: " + line);
    }
    close(go[1]);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_THAT(failures, ::testing::IsEmpty());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        State st(root / fmt::format("day{}", round));
        EXPECT_EQ(st.journal_mode(), "wal");
        // One row from the parent and one from the child: neither replaced the database or the
        // tables the other had just made.
        EXPECT_EQ(st.files_of("A001").size(), 2u);
    }
}

// What a State made by another user sees (root in CI passes every permission check itself).
std::string open_as_other_user(const fs::path& root) {
    int out[2];
    // Returns a text instead of asserting, because the fatal assertions need a function that
    // returns nothing. The caller compares the text and fails.
    if (pipe(out) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // The group is changed first, since after giving up the user id the process may no longer
        // do so. When the tests do not run as root, the child keeps its identity and the mode bits
        // alone hold it back.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::string what = "opened";
        try {
            State st(root);
            st.cards();
        } catch (const std::exception& e) {
            what = e.what();
        }
        [[maybe_unused]] const auto n = write(out[1], what.data(), what.size());
        _exit(0);
    }
    // The loop below ends when no write end is open any more, so the parent has to close its own
    // copy first.
    close(out[1]);
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got;
}

TEST_F(StateTest, AFolderThatCannotBeWrittenIsNamed) {
    const fs::path day = root / "day";
    const fs::path dir = day / ".qz_uploader";
    // The reason is taken from strerror, so the expected text follows the system's own wording.
    const std::string want = fmt::format("cannot open the state database {}: the state folder {} is not writable ({})",
                                         (dir / "state.db").string(), dir.string(), std::strerror(EACCES));
    struct Row {
        std::string name;
        std::function<void()> make;
    };
    // With no store yet the database would have to be created, and with one it would have to be
    // opened for writing. Both must give the same message that names the folder.
    const std::vector<Row> rows = {
        {"an empty state folder", [&] { fs::create_directories(dir); }},
        {"a state folder holding a store",
         [&] {
             State st(day);
             FileState f = file("A001", "clip.mxf");
             st.upsert(f);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(day);
        row.make();
        // The other user must be able to pass through the temporary root and the day folder;
        // otherwise it would fail there, before reaching the state folder.
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(day, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        // Takes write permission from the owner too, so the case also works when the child runs as
        // the same user.
        fs::permissions(
            dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
        EXPECT_EQ(open_as_other_user(day), want);
        // Write permission is restored so that the next round, or the end of the test, can delete
        // the contents.
        fs::permissions(dir, fs::perms::owner_all);
    }
}

// A store as an earlier release left it under `root`: the two tables with one row, done, and
// what else that release kept (`more`, statements run after).
void write_earlier_store(const fs::path& root, const std::vector<std::string>& more = {}) {
    // Creates the state folder by writing a file into it, because SQLite creates a database file
    // but not the folder around it.
    test::write_file(root / ".qz_uploader/keep", "");
    Raw old(root / ".qz_uploader/state.db");
    // The same fourteen columns in the same order as State's own table; a different set would be
    // refused as another program's table.
    old.exec(
        "CREATE TABLE files (card TEXT NOT NULL, rel_path TEXT NOT NULL, size INTEGER, key TEXT, hash_algo TEXT, "
        "hash_expected TEXT, hash_computed TEXT, verified_local INTEGER, upload_id TEXT, parts TEXT, etag TEXT, "
        "status TEXT, error TEXT, updated_at REAL, PRIMARY KEY (card, rel_path))");
    old.exec("CREATE TABLE cards (card TEXT PRIMARY KEY, status TEXT, report_path TEXT, updated_at REAL)");
    old.exec(
        "INSERT INTO files VALUES ('A001', 'old.mxf', 10, 'DAY01/old.mxf', 'xxh64', 'ab', 'ab', 1, NULL, '{}', "
        "NULL, 'done', NULL, 1.0)");
    // Lets a caller add the extra tables of a somewhat later store without repeating the base
    // ones.
    for (const auto& sql : more) old.exec(sql);
}

// What a row keeps of the file it was hashed from (time, inode, CRC32) and of where it went (the
// bucket), beside the stored columns that earlier releases write by position.
TEST_F(StateTest, WhatARowKeepsOfItsFileAndTarget) {
    // A store as an earlier release left it: the two tables, no room for the checks.
    write_earlier_store(root.path());
    // Opening must accept the old store and make room for the checks without losing its row.
    State st(root.path(), options());
    const auto old = st.get("A001", "old.mxf");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, FileStatus::done);
    EXPECT_FALSE(old->mtime_ns || old->inode || old->crc32 || old->bucket) << "an old row knows none of them";

    FileState f = file("A001", "clip.mxf", 42);
    f.hash_algo = "xxh64";
    f.hash_computed = "00ff";
    // Nanosecond times of this size need more digits than a double holds exactly, so a detour
    // through a real column would change the last ones.
    f.mtime_ns = 1790000000123456789;
    // The largest unsigned 64-bit value. SQLite integers are signed, so the upper half of the
    // range has to survive the conversion both ways.
    f.inode = 18446744073709551615ull;
    f.crc32 = 0xfedcba98u;
    f.bucket = "qz-ingest";
    f.ctime_ns = 1790000000987654321;
    // Set to an empty map because that is how parts come back, and the whole record is compared
    // below.
    f.parts = Parts{};
    st.upsert(f);
    EXPECT_EQ(st.get("A001", "clip.mxf"), f);
    EXPECT_THAT(st.files_of("A001"), ElementsAre(f, *old));

    Raw raw(st.path());
    // The files table still has its fourteen columns, so the checks are stored elsewhere and
    // releases that write by position are not disturbed.
    EXPECT_THAT(raw.rows("SELECT * FROM files WHERE rel_path = 'clip.mxf'")[0].size(), 14u);
    // An earlier release rewrites the row (a new digest or a new key): the checks were not made
    // for what it now says, and read as absent.
    struct Row {
        std::string name;
        std::string update;
    };
    for (const Row& r : {Row{"new digest", "hash_computed = 'ffff'"}, Row{"new key", "key = 'DAY02/clip.mxf'"}}) {
        SCOPED_TRACE(r.name);
        // Writes the full record again, so each change is tried on a row whose checks are valid.
        st.upsert(f);
        raw.exec("UPDATE files SET " + r.update + " WHERE rel_path = 'clip.mxf'");
        const auto read = st.get("A001", "clip.mxf");
        ASSERT_TRUE(read);
        // All five values go together, although the update touched none of them: they count just
        // as long as the digest and key they were stored with equal those of the row.
        EXPECT_FALSE(read->mtime_ns || read->inode || read->crc32 || read->bucket || read->ctime_ns);
    }
}

// A store whose checks were kept before the change time was: it opens (and again), its
// rows read no change time (so each file is hashed again once), and new rows keep one.
TEST_F(StateTest, ChecksKeptBeforeTheChangeTimeReadWithoutIt) {
    // The digest 'ab' and the key match the files row written by the helper, so these checks are
    // valid and the one thing lacking is the column for the change time.
    write_earlier_store(
        root.path(),
        {"CREATE TABLE file_checks (card TEXT NOT NULL, rel_path TEXT NOT NULL, hash_computed TEXT, key TEXT, "
         "mtime_ns INTEGER, inode INTEGER, crc32 INTEGER, bucket TEXT, PRIMARY KEY (card, rel_path))",
         "INSERT INTO file_checks VALUES ('A001', 'old.mxf', 'ab', 'DAY01/old.mxf', 5, 6, 7, 'qz-ingest')"});
    State first(root.path(), options());
    // The first opening has already brought the table up to date. The second must recognise that
    // and not try to add the column again.
    State second(root.path(), options());
    const auto old = second.get("A001", "old.mxf");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->mtime_ns, 5);
    EXPECT_EQ(old->inode, 6u);
    // The older values stay usable, and the missing one reads as absent and not as 0.
    EXPECT_FALSE(old->ctime_ns);
    FileState f = file("A001", "clip.mxf", 42);
    f.hash_computed = "00ff";
    f.ctime_ns = 42;
    first.upsert(f);
    // Written through one State and read through the other, so the new column is in the database
    // for both.
    EXPECT_EQ(second.get("A001", "clip.mxf")->ctime_ns, 42);
}

}  // namespace
}  // namespace qz::uploader::state
