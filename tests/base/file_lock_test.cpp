/*
 * Exercises FileLock, an exclusive lock on a file that records its holder's pid, and
 * private_lock_dir, the per-user folder such files can live in. Rivals are real: child processes
 * made by holding, and a second thread, since a lock has to turn away both. The tests also change
 * the file system around a lock, replacing the lock file before it is opened or while it is held,
 * and check that other files stay untouched and that a holder can tell it lost its file. The
 * folder tests plant unsuitable things at the folder's path and expect a private folder there
 * afterwards.
 */
#include "base/file_lock.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qz::base {
namespace {

// A process holding the lock at `path`, until released.
std::unique_ptr<test::HeldChild> holding(const std::filesystem::path& path) {
    // The lock is made inside the callback so that it belongs to the child and not to the test's
    // own process. The path is captured by value, as the callback can outlive this function's
    // argument.
    return std::make_unique<test::HeldChild>([path] { return std::make_shared<FileLock>(path); });
}

TEST(FileLockTest, AnotherProcessIsTurnedAwayNamingTheHolderUntilItEnds) {
    const test::TempDir dir;
    const auto path = dir.path() / "day.lock";
    const auto child = holding(path);
    ASSERT_TRUE(child->held());
    EXPECT_EQ(lock_holder(path), child->pid());
    try {
        // Asking for reentrant does not help here: it lets the holding thread in again, not
        // another process.
        FileLock second(path, {.reentrant = true});
        FAIL() << "a second holder was let in";
    } catch (const LockHeld& e) {
        EXPECT_EQ(e.holder(), child->pid());
        EXPECT_EQ(e.holder_text(), std::to_string(child->pid()));
    }
    // The child is ended without a normal release, so the lock has to come free with the process
    // itself. The pid it left in the file must then give way to ours.
    child->kill();
    FileLock mine(path);
    EXPECT_EQ(lock_holder(path), ::getpid());
}

TEST(FileLockTest, TheHoldingThreadMayTakeItAgainOnlyWhenReentrant) {
    const test::TempDir dir;
    const auto path = dir.path() / "day.lock";
    {
        FileLock outer(path, {.reentrant = true});
        {
            FileLock inner(path, {.reentrant = true});
            EXPECT_EQ(inner.path(), path);
        }
        // The inner one letting go leaves the outer one holding: another thread is turned away.
        std::optional<pid_t> seen;
        // Written by the other thread and read after join, which makes the plain variables fine to
        // share.
        bool refused = false;
        // LockHeld is caught inside the thread, because an exception that leaves a thread's
        // function ends the whole program.
        std::thread([&] {
            try {
                FileLock other(path, {.reentrant = true});
            } catch (const LockHeld& e) {
                refused = true;
                seen = e.holder();
            }
        }).join();
        EXPECT_TRUE(refused);
        // The refused thread is told our own pid: the holder is recorded by process, even though
        // reentry is decided by thread.
        EXPECT_EQ(seen, ::getpid());
        // Not reentrant: this thread is turned away too.
        EXPECT_THROW(FileLock plain(path), LockHeld);
    }
    // Let go by the outermost: another process takes it.
    const auto child = holding(path);
    // Checks that the inner and outer locks together left nothing behind: had either kept its
    // hold, the child could not have taken the file.
    EXPECT_TRUE(child->held());
    EXPECT_EQ(child->release(), 0);
}

TEST(FileLockTest, ALinkOrASpecialFileInPlaceOfTheLockFileIsRefusedAndLeftAlone) {
    namespace fs = std::filesystem;
    struct Row {
        std::string name;
        std::function<void(const fs::path& lock, const fs::path& target)> make;
        std::string reason;
    };
    // Each row puts something at the lock's path before the lock is tried. The FIFO matters
    // because opening one can wait for its other end, so a careless open would hang here instead
    // of failing. The hard link is a regular file and can be told apart by its link count alone, 2
    // instead of 1.
    const std::vector<Row> rows = {
        {"a symbolic link", [](const fs::path& lock, const fs::path& target) { fs::create_symlink(target, lock); },
         "cannot lock"},
        // Writing the pid through it would overwrite the other file.
        {"a hard link", [](const fs::path& lock, const fs::path& target) { fs::create_hard_link(target, lock); },
         "cannot lock {lock}: it has 2 links, so it is also another file's name"},
        {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "cannot lock"},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "cannot lock"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        const fs::path target = test::write_file(dir.path() / "target", "x");
        const fs::path lock = dir.path() / "day.lock";
        row.make(lock, target);
        std::string reason = row.reason;
        // The temporary folder's name is not known when the table is built, so the row holds a
        // marker, "{lock}", whose 6 characters are replaced by the real path here.
        if (const auto at = reason.find("{lock}"); at != std::string::npos) reason.replace(at, 6, lock.string());
        EXPECT_THAT([&] { FileLock held(lock); }, ::testing::ThrowsMessage<Error>(::testing::HasSubstr(reason)));
        // The target held "x" before the attempt. Had the lock been taken through either link, the
        // pid would have been written over it.
        EXPECT_EQ(read_file(target), "x") << "the other file is untouched";
    }
}

// A lock file removed or replaced under its holder lets another process lock a file of the same
// name: the holder sees its own is gone.
TEST(FileLockTest, AHolderSeesItsLockFileIsNoLongerTheOneItLocked) {
    namespace fs = std::filesystem;
    struct Row {
        std::string name;
        std::function<void(const fs::path& lock)> change;
        bool still_held;
    };
    // What counts is which file the path names, not what it contains: new text in the same file
    // keeps the lock. A symbolic link leading back to the locked file still counts as lost, since
    // the path itself is now something else.
    const std::vector<Row> rows = {
        {"left as it was", [](const fs::path&) {}, true},
        {"written to by hand", [](const fs::path& p) { test::write_file(p, "12345\n"); }, true},
        {"removed", [](const fs::path& p) { fs::remove(p); }, false},
        {"moved away", [](const fs::path& p) { fs::rename(p, p.parent_path() / "moved.lock"); }, false},
        {"another file moved over it",
         [](const fs::path& p) {
             // The other file is made first and then renamed over the path, so a file with that
             // name exists throughout. A check for mere existence would miss the change.
             test::write_file(p.parent_path() / "other", "");
             fs::rename(p.parent_path() / "other", p);
         },
         false},
        {"a link to it in its place",
         [](const fs::path& p) {
             fs::rename(p, p.parent_path() / "moved.lock");
             fs::create_symlink(p.parent_path() / "moved.lock", p);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const test::TempDir dir;
        const auto path = dir.path() / "day.lock";
        FileLock held(path);
        row.change(path);
        EXPECT_EQ(held.still_held(), row.still_held);
    }
    // Removed, and another process locks a new file there while the first still holds its own.
    const test::TempDir dir;
    const auto path = dir.path() / "day.lock";
    FileLock first(path);
    // Removing the name does not free the lock, which stays with the open file. The child
    // therefore creates a new file at the path and locks it, and two processes hold "the" lock at
    // once, which still_held is there to reveal.
    fs::remove(path);
    const auto second = holding(path);
    ASSERT_TRUE(second->held());
    EXPECT_FALSE(first.still_held());
    // The holder is read from the file now at the path, so it is the child and not this process.
    EXPECT_EQ(lock_holder(path), second->pid());
}

TEST(FileLockTest, LockNamesAreOnePerKey) {
    EXPECT_EQ(lock_name("day", "b\np\nDAY01"), lock_name("day", "b\np\nDAY01"));
    EXPECT_NE(lock_name("day", "b\np\nDAY01"), lock_name("day", "b\np\nDAY02"));
    // The key's slash must not reach the name, or it would be taken for a folder. The name keeps
    // the readable prefix and has 16 hex digits in place of the key.
    EXPECT_THAT(lock_name("day", "x/y"), ::testing::MatchesRegex("day-[0-9a-f]{16}\\.lock"));
}

// The environment of a desktop session, of cron and of ssh differ; the folder does not.
TEST(FileLockTest, ThePrivateLockFolderIsOneWhateverTheEnvironment) {
    const test::TempDir dir;
    // Calls private_lock_dir under a changed environment and puts the old one back before
    // returning. A value of nullopt means the variable is unset for the call, and likewise that it
    // was unset before.
    const auto lock_dir_with = [&](const std::vector<std::pair<const char*, std::optional<std::string>>>& env) {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& [name, value] : env) {
            const char* old = std::getenv(name);
            // Copied into a string at once, because the pointer from getenv may no longer be good
            // after the setenv below.
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        const std::filesystem::path got = private_lock_dir();
        for (const auto& [name, value] : saved)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        return got;
    };
    const std::filesystem::path plain = lock_dir_with({});
    EXPECT_EQ(plain.filename(), "locks");
    EXPECT_EQ(plain.parent_path().filename(), "qz-uploader");
    EXPECT_EQ(lock_dir_with({{"XDG_RUNTIME_DIR", (dir / "run").string()}}), plain);
    // HOME is changed as well, so a folder derived from it would come out different here and fail
    // the comparison.
    EXPECT_EQ(lock_dir_with({{"XDG_RUNTIME_DIR", std::nullopt},
                             {"HOME", (dir / "home").string()},
                             {"XDG_STATE_HOME", (dir / "state").string()}}),
              plain);
    // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
    struct stat st {};
    ASSERT_EQ(::lstat(plain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    // 077 covers the bits of group and others: mode 0700 leaves 0, while 0755 would leave 055.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// What stands where the folder goes and is not this user's private folder is moved aside, never
// removed, and a private folder is made in its place.
TEST(FileLockTest, ALockFolderThatIsNotThisUsersOwnIsReplaced) {
    struct Row {
        std::string name;
        std::function<void(const std::filesystem::path& locks)> plant;
        // Set where planting needs a chown to another user, which an ordinary user may not do;
        // such a row is skipped unless the test runs as root.
        bool needs_root = false;
    };
    const std::vector<Row> rows = {
        {"another user's folder",
         [](const std::filesystem::path& locks) {
             std::filesystem::create_directory(locks);
             test::write_file(locks / "theirs", "x");
             ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
         },
         true},
        {"a link to a folder anyone may write",
         [](const std::filesystem::path& locks) {
             std::filesystem::create_directory(locks.parent_path() / "open");
             ::chmod((locks.parent_path() / "open").c_str(), 0777);
             std::filesystem::create_directory_symlink(locks.parent_path() / "open", locks);
         }},
        {"a file", [](const std::filesystem::path& locks) { test::write_file(locks, "x"); }},
        {"this user's folder open to others",
         [](const std::filesystem::path& locks) {
             std::filesystem::create_directory(locks);
             ::chmod(locks.c_str(), 0777);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && ::geteuid() != 0) continue;
        const test::TempDir dir;
        // Points the private state at the temporary folder for this turn of the loop, so the
        // planting never touches the user's real lock folder.
        const PrivateStateOverride state(dir / "state");
        // The state folder itself is made private first, so what private_lock_dir has to deal with
        // is the planted entry alone.
        std::filesystem::create_directory(dir / "state", dir.path());
        ::chmod((dir / "state").c_str(), 0700);
        const auto locks = dir / "state" / "locks";
        row.plant(locks);
        const auto got = private_lock_dir();
        EXPECT_EQ(got, locks);
        struct stat st {};
        ASSERT_EQ(::lstat(got.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_EQ(st.st_mode & 077, 0u);
        // The folder must also be usable: a lock can be taken in it straight away.
        FileLock held(got / "day.lock");
        // What stood there is kept aside, whole.
        std::size_t aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "state"))
            if (entry.path().filename().string().starts_with("locks.not-private-")) ++aside;
        // The user's own folder with open permissions is the exception: it ends up private too,
        // but nothing is moved aside. In the other rows exactly one entry is kept.
        EXPECT_EQ(aside, row.name == "this user's folder open to others" ? 0u : 1u);
    }
}

}  // namespace
}  // namespace qz::base
