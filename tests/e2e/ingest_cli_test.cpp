// The built qz-uploader driven by its command lines: exit codes, standard output (time stamps of
// log lines removed) and standard error, against moto_server (S3 and STS) and the Varnex
// stand-in on loopback.
#include "base/iso_time.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_uploader/hashing.hpp"
#include "qz_uploader/policy.hpp"
#include "qz_uploader/state.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* TOKEN = "t0k-secret";
constexpr const char* BUCKET = "qz-ingest";

fs::path program() {
    return test::binary_dir() / "qz-uploader";
}

// Standard output without the "[HH:MM:SS] " of each log line.
std::string unstamped(const std::string& out) {
    static const std::regex stamp(R"((^|\n)\[\d\d:\d\d:\d\d\] )");
    return std::regex_replace(out, stamp, "$1");
}

// An MHL v1 manifest of the card's files with their real MD5 digests, written beside them.
void write_mhl_v1(const fs::path& card, const std::vector<std::string>& files, const std::string& name = "") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (const auto& rel : files) {
        const auto md5 = uploader::hashing::file_hashes(card / rel, {"md5"}).at("md5");
        xml += "  <hash><file>" + rel + "</file><size>" + std::to_string(fs::file_size(card / rel)) +
               "</size><md5>" + md5 + "</md5></hash>\n";
    }
    xml += "</hashlist>\n";
    test::write_file(card / (name.empty() ? card.filename().string() + ".mhl" : name), xml);
}

// A card with two clips and its manifest.
fs::path make_card(const fs::path& day, const std::string& name) {
    const fs::path card = day / name;
    test::write_file(card / (name + "C001.mov"), "clip one of " + name);
    test::write_file(card / (name + "C002.mov"), "the second clip of " + name);
    write_mhl_v1(card, {name + "C001.mov", name + "C002.mov"});
    return card;
}

// One command line and what it must give.
struct Row {
    std::string name;
    std::vector<std::string> args;
    int code = 0;
    std::optional<std::string> out;  // the whole standard output, time stamps removed
    std::vector<std::string> out_has;
    std::optional<std::string> err;  // the whole standard error
    std::vector<std::string> err_has;
    std::map<std::string, std::string> env = {};
    std::function<void()> before = {};
    std::function<void()> after = {};
};

class IngestCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        moto_ = new standin::s3::MotoServer();
        moto_->create_bucket(BUCKET);
        varnex_ = new standin::varnex::Server({.token = TOKEN, .s3_endpoint = moto_->endpoint(), .bucket = BUCKET});
        varnex_->start();
    }
    static void TearDownTestSuite() {
        delete varnex_;
        delete moto_;
        varnex_ = nullptr;
        moto_ = nullptr;
    }

    // The program with the arguments, its storage and STS at moto, no keys or token of the
    // machine's own, and HOME in the test's folder.
    base::ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        base::ProcessOptions options{.timeout = 120s,
                                     .cwd = dir_.path(),
                                     .env = {{"QZ_S3_ENDPOINT", moto_->endpoint()},
                                             {"QZ_STS_ENDPOINT", moto_->endpoint()},
                                             {"HOME", (dir_ / "home").string()},
                                             {"TZ", "UTC"}},
                                     .unset_env = {"QZ_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                                   "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                                                   "QZ_LANG"}};
        for (const auto& [k, v] : env) options.env[k] = v;
        return base::run_process(argv, options);
    }

    std::vector<std::string> server_args(const std::string& day = "DAY01") const {
        return {"--server", varnex_->url(), "--token", TOKEN, "--project", "p1", "--day", day};
    }

    // Runs the row's command line and checks what it gave; nothing it prints may show a secret.
    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        const auto r = run(row.args, row.env);
        EXPECT_EQ(r.exit_code, row.code) << r.out << r.err;
        const std::string out = unstamped(r.out);
        if (row.out) {
            EXPECT_EQ(out, *row.out);
        }
        for (const auto& part : row.out_has) EXPECT_THAT(out, HasSubstr(part));
        if (row.err) {
            EXPECT_EQ(r.err, *row.err);
        }
        for (const auto& part : row.err_has) EXPECT_THAT(r.err, HasSubstr(part));
        for (const std::string secret : {TOKEN, "admin-secret"}) EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(secret)));
        if (row.after) row.after();
    }

    // The moto backends' state, where STS keeps the sessions it gave out.
    static base::Json moto_data() {
        const auto r = base::run_process({"curl", "-fsS", moto_->endpoint() + "/moto-api/data.json"}, {.timeout = 30s});
        return base::parse_json(r.out);
    }

    static standin::s3::MotoServer* moto_;
    static standin::varnex::Server* varnex_;
    test::TempDir dir_;
};

standin::s3::MotoServer* IngestCli::moto_ = nullptr;
standin::varnex::Server* IngestCli::varnex_ = nullptr;

TEST_F(IngestCli, CommandLines) {
    const fs::path d = dir_.path();
    const std::string ds = d.string();
    // Days for scan: a camera card and a loose WAV; the card alone; nothing.
    make_card(d / "with_sound", "A001");
    test::write_file(d / "with_sound/sound/day01.wav", "RIFF....WAVE");
    test::write_file(d / "with_sound/grade/show.cube", "LUT1");
    make_card(d / "silent", "A001");
    fs::create_directories(d / "empty");
    // A state with two cards for status.
    {
        uploader::state::State st(d / "offload");
        uploader::state::FileState f{.card = "A001", .rel_path = "A001C001.mov", .size = 10, .status = "done"};
        st.upsert(f);
        f = {.card = "A001", .rel_path = "A001C002.mov", .size = 10, .status = "mismatch", .error = "xxh64 differs"};
        st.upsert(f);
        f = {.card = "B001", .rel_path = "B001C001.mov", .size = 10, .status = "uploading"};
        st.upsert(f);
        st.set_card("A001", "incomplete");
        st.set_card("B001", "uploading");
    }
    // A valid ticket, for the commands that must refuse one.
    test::write_file(d / "ticket.json", base::dump_json(base::Json{{"access_key_id", "AK"},
                                                                   {"secret_access_key", "SK"},
                                                                   {"session_token", "ST"},
                                                                   {"expiration", "2099-01-01T00:00:00Z"},
                                                                   {"bucket", BUCKET},
                                                                   {"prefix", "projects/p1/ocf/DAY01/"},
                                                                   {"region", "us-east-1"},
                                                                   {"report_url", nullptr}}));
    const std::string missing_credentials =
        "Missing credentials: use --ticket ticket.json, or --server, --token, --project and --day.\n";
    const std::string reupload = "Re-upload what is missing (or close with --force from Varnex if that is intended).\n";
    const std::string close_path = "/projects/p1/nimbara/days/DAY01/close";

    const std::vector<Row> rows = {
        // The entry.
        {.name = "version", .args = {"--version"}, .code = 0, .out = "qz-uploader 0.1.2\n", .err = ""},
        {.name = "no subcommand", .args = {}, .code = 2, .out = "", .err_has = {"Usage: qz-uploader", "subcommand"}},
        {.name = "unknown subcommand", .args = {"frobnicate"}, .code = 2, .out = "", .err_has = {"Usage: qz-uploader"}},
        {.name = "snapshot is not offered", .args = {"snapshot", ds}, .code = 2, .err_has = {"Usage: qz-uploader"}},
        {.name = "unknown option",
         .args = {"status", ds, "--nope"},
         .code = 2,
         .out = "",
         .err_has = {"Usage: qz-uploader status [OPTIONS] offload", "--nope"}},
        {.name = "bad number",
         .args = {"ticket", "--role-arn", "r", "--bucket", "b", "--region", "r", "--project", "p", "--day", "D",
                  "--hours", "twelve"},
         .code = 2,
         .err_has = {"Usage: qz-uploader ticket [OPTIONS]", "twelve"}},
        {.name = "help",
         .args = {"--help"},
         .code = 0,
         .out_has = {"Varnex OCF ingest client", "scan", "what is inside a shoot day folder, without uploading",
                     "status of cards and files", "close the day in Varnex (queues the dailies)",
                     "agent mode for the desktop app: JSON over stdin/stdout", "(admin) issue a credentials ticket"},
         .err = ""},
        {.name = "close-day help",
         .args = {"close-day", "--help"},
         .code = 0,
         .out_has = {"JSON ticket issued by Varnex", "Varnex backend URL, e.g. https://", "Varnex session token",
                     "QZ_TOKEN", "Varnex project ID", "shoot day, e.g. DAY01",
                     "note for Varnex (e.g. \"card B003 missing, goes tomorrow\")",
                     "queue even if a card did not verify"}},
        {.name = "scan help",
         .args = {"scan", "--help"},
         .code = 0,
         .out_has = {"the day folder, e.g. /Volumes/OFFLOAD/DAY 03"}},

        // scan.
        {.name = "scan: a card and a loose WAV",
         .args = {"scan", ds + "/with_sound"},
         .code = 0,
         .out = "with_sound · ready to upload\n"
                "  Cards        1 · 39 B   A001\n"
                "  Sound        1 · 12 B   no MHL\n"
                "  LUTs         1 · 4 B\n"
                "  Total        55 B\n",
         .err = ""},
        {.name = "scan: no sound",
         .args = {"scan", ds + "/silent/"},
         .code = 1,
         .out_has = {"silent · ready to upload\n", "  Sound        not found — the executive dailies would be silent\n"}},
        {.name = "scan: empty folder",
         .args = {"scan", ds + "/empty"},
         .code = 2,
         .out = "empty · ready to upload\n"
                "  Cards        none found — is this the day folder?\n"
                "  Sound        not found — the executive dailies would be silent\n"
                "  Total        0 B\n"},

        // status.
        {.name = "status",
         .args = {"status", ds + "/offload"},
         .code = 0,
         .out = "A001: incomplete · 1/2 files uploaded · 1 with problems\n"
                "B001: uploading · 0/1 files uploaded\n",
         .err = ""},
        {.name = "status verbose",
         .args = {"status", "-v", ds + "/offload"},
         .code = 0,
         .out = "A001: incomplete · 1/2 files uploaded · 1 with problems\n"
                "    done      A001C001.mov\n"
                "    mismatch  A001C002.mov  (xxh64 differs)\n"
                "B001: uploading · 0/1 files uploaded\n"
                "    uploading B001C001.mov\n"},
        {.name = "status of another state folder",
         .args = {"status", ds + "/empty", "--state-dir", ds + "/offload"},
         .code = 0,
         .out_has = {"B001: uploading"}},
        {.name = "status with nothing recorded leaves nothing behind",
         .args = {"status", ds + "/empty"},
         .code = 0,
         .out = "No cards recorded yet.\n",
         .after = [&] { EXPECT_FALSE(fs::exists(d / "empty/.qz_uploader")); }},

        // close-day.
        {.name = "close-day without credentials", .args = {"close-day"}, .code = 1, .out = "", .err = missing_credentials},
        {.name = "close-day with only some server options",
         .args = {"close-day", "--server", "http://127.0.0.1:9", "--project", "p1", "--day", "DAY01"},
         .code = 1,
         .err = missing_credentials},
        {.name = "close-day with a ticket does not call the server",
         .args = {"close-day", "--ticket", ds + "/ticket.json"},
         .code = 2,
         .out = "Closing the day requires --server, --token, --project and --day (not a ticket).\n",
         .after = [&] { EXPECT_TRUE(varnex_->requests().empty()); }},
        {.name = "close-day with a missing ticket file",
         .args = {"close-day", "--ticket", ds + "/nope.json"},
         .code = 1,
         .out_has = {"Error: ", "nope.json"}},
        {.name = "close-day blocked",
         .args = [&] {
             auto a = server_args();
             a.insert(a.begin(), "close-day");
             a.insert(a.end(), {"--note", "card B003 missing, goes tomorrow"});
             return a;
         }(),
         .code = 1,
         .out = "Day DAY01: 0/0 cards verified · status blocked\nBlocked: no card of DAY01 has arrived\n" + reupload,
         .err = "",
         .after =
             [&] {
                 const auto calls = varnex_->requests_to("POST", close_path);
                 ASSERT_EQ(calls.size(), 1u);
                 EXPECT_EQ(calls[0].json(), (base::Json{{"note", "card B003 missing, goes tomorrow"}, {"force", false}}));
                 EXPECT_EQ(calls[0].header("Authorization"), std::string("Bearer ") + TOKEN);
             }},
        {.name = "close-day forced, token from QZ_TOKEN",
         .args = {"close-day", "--server", varnex_->url(), "--project", "p1", "--day", "DAY01", "--force"},
         .code = 0,
         .out = "Day DAY01: 0/0 cards verified · status queued\n"
                "Queued: the dailies node picks it up as soon as it is free. Varnex will e-mail the team.\n",
         .env = {{"QZ_TOKEN", TOKEN}},
         .after =
             [&] {
                 const auto calls = varnex_->requests_to("POST", close_path);
                 ASSERT_EQ(calls.size(), 1u);
                 EXPECT_EQ(calls[0].json(), (base::Json{{"note", nullptr}, {"force", true}}));
             }},
        {.name = "close-day: no label, no reason from the server",
         .args = [&] {
             auto a = server_args();
             a.insert(a.begin(), "close-day");
             return a;
         }(),
         .code = 1,
         .out = "Day DAY01: 1/2 cards verified · status blocked\nBlocked: some cards did not verify\n" + reupload,
         .before =
             [&] {
                 varnex_->script("POST", close_path,
                                 standin::varnex::Reply::json(200, {{"day", "DAY01"},
                                                                    {"label", nullptr},
                                                                    {"status", "blocked"},
                                                                    {"cards_ok", 1},
                                                                    {"cards_total", 2},
                                                                    {"error", nullptr}}));
             }},
        {.name = "close-day refused by the server",
         .args = {"close-day", "--server", varnex_->url(), "--token", "stale", "--project", "p1", "--day", "DAY01"},
         .code = 1,
         .out = "Error: Varnex did not close the day (401): session_expired\n"},
    };
    for (const auto& row : rows) {
        check(row);
        varnex_->clear_requests();
        varnex_->clear_scripts();
    }
}

TEST_F(IngestCli, LogLinesCarryTheLocalTime) {
    const auto r = run({"close-day", "--ticket", (dir_ / "nope.json").string()});
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[\d\d:\d\d:\d\d\] Error: .*\n)"))) << r.out;
}

TEST_F(IngestCli, TicketFromSts) {
    const fs::path out = dir_ / "day01.json";
    test::write_file(dir_ / "victim.json", "not a ticket");
    fs::create_symlink(dir_ / "victim.json", out);
    const std::map<std::string, std::string> admin = {{"AWS_ACCESS_KEY_ID", "AKADMIN"},
                                                      {"AWS_SECRET_ACCESS_KEY", "admin-secret"}};
    const std::vector<std::string> base_args = {"ticket",  "--role-arn", "arn:aws:iam::123456789012:role/qz-ingest",
                                                "--bucket", BUCKET,      "--region",
                                                "eu-west-1", "--project", "p1"};
    auto args = base_args;
    args.insert(args.end(), {"--day", "DAY01", "--hours", "2", "--out", out.string(), "--report-url",
                             "https://varnex.example.com/projects/p1/ingest/reports"});
    const auto before = std::chrono::system_clock::now();
    const auto r = run(args, admin);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // The link was replaced, not followed; the ticket is the owner's alone.
    EXPECT_EQ(base::read_file(dir_ / "victim.json"), "not a ticket");
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string text = base::read_file(out);
    const base::Json ticket = base::parse_json(text);
    EXPECT_EQ(text, base::dump_json(ticket, {.indent = 2}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : ticket.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"access_key_id", "secret_access_key", "session_token", "expiration",
                                              "bucket", "prefix", "region", "report_url"}));
    EXPECT_EQ(ticket["bucket"], BUCKET);
    EXPECT_EQ(ticket["prefix"], "projects/p1/ocf/DAY01/");
    EXPECT_EQ(ticket["region"], "eu-west-1");
    EXPECT_EQ(ticket["report_url"], "https://varnex.example.com/projects/p1/ingest/reports");
    const auto expires = base::parse_iso(ticket["expiration"].get<std::string>()).instant;
    EXPECT_GE(expires + 1s, std::chrono::time_point_cast<std::chrono::microseconds>(before) + 2h);
    EXPECT_LE(expires, std::chrono::time_point_cast<std::chrono::microseconds>(after) + 2h + 1s);

    // STS was asked with the session name and the day's policy.
    const auto roles = moto_data()["sts"]["AssumedRole"];
    const auto session = std::find_if(roles.begin(), roles.end(), [&](const base::Json& role) {
        return role["access_key_id"] == ticket["access_key_id"];
    });
    ASSERT_NE(session, roles.end());
    EXPECT_EQ((*session)["session_name"], "qz-ingest-DAY01");
    EXPECT_EQ((*session)["role_arn"], "arn:aws:iam::123456789012:role/qz-ingest");
    EXPECT_EQ((*session)["policy"], uploader::build_session_policy(BUCKET, "projects/p1/ocf/DAY01/"));
    EXPECT_EQ((*session)["secret_access_key"], ticket["secret_access_key"]);

    // One log line naming the file and the expiry; no secret anywhere.
    EXPECT_EQ(unstamped(r.out), "Ticket written to " + out.string() + "; expires " +
                                    ticket["expiration"].get<std::string>() +
                                    ". Hand it over through a secure channel.\n");
    for (const auto& secret : {ticket["secret_access_key"].get<std::string>(), ticket["session_token"].get<std::string>(),
                               std::string("admin-secret")})
        EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(secret)));

    // A 60-character day: the session name is cut to 64; with a KMS key the policy says so.
    const std::string day60(60, 'D');
    args = base_args;
    args.insert(args.end(), {"--day", day60, "--kms-key-arn", "arn:aws:kms:eu-west-1:123456789012:key/k1"});
    const auto r60 = run(args, admin);
    ASSERT_EQ(r60.exit_code, 0) << r60.out << r60.err;
    const base::Json t60 = base::read_json_file(dir_ / "ticket.json");
    EXPECT_EQ(t60["report_url"], nullptr);
    EXPECT_EQ(t60["prefix"], "projects/p1/ocf/" + day60 + "/");
    const auto roles60 = moto_data()["sts"]["AssumedRole"];
    const auto s60 = std::find_if(roles60.begin(), roles60.end(), [&](const base::Json& role) {
        return role["access_key_id"] == t60["access_key_id"];
    });
    ASSERT_NE(s60, roles60.end());
    EXPECT_EQ((*s60)["session_name"], ("qz-ingest-" + day60).substr(0, 64));
    EXPECT_EQ((*s60)["policy"], uploader::build_session_policy(BUCKET, "projects/p1/ocf/" + day60 + "/",
                                                               "arn:aws:kms:eu-west-1:123456789012:key/k1"));
}

TEST_F(IngestCli, TicketRefusals) {
    const std::map<std::string, std::string> admin = {{"AWS_ACCESS_KEY_ID", "AKADMIN"},
                                                      {"AWS_SECRET_ACCESS_KEY", "admin-secret"}};
    auto ticket = [](const std::string& day) {
        return std::vector<std::string>{"ticket", "--role-arn", "arn:aws:iam::123456789012:role/qz-ingest",
                                        "--bucket", BUCKET, "--region", "eu-west-1", "--project", "p1", "--day", day};
    };
    const auto sessions_before = moto_data()["sts"]["AssumedRole"].size();
    const std::vector<Row> rows = {
        {.name = "a day STS would refuse fails before the call",
         .args = ticket("DAY 01/x"),
         .code = 1,
         .out = "Error: invalid --day 'DAY 01/x': an STS session name allows only letters, digits and the "
                "characters _+=,.@-\n",
         .env = admin},
        {.name = "no administrator keys",
         .args = ticket("DAY01"),
         .code = 1,
         .out_has = {"Error: No AWS credentials for STS"}},
        {.name = "a required option missing",
         .args = {"ticket", "--bucket", BUCKET, "--region", "eu-west-1", "--project", "p1", "--day", "DAY01"},
         .code = 2,
         .err_has = {"Usage: qz-uploader ticket", "--role-arn is required"}},
    };
    for (const auto& row : rows) check(row);
    EXPECT_EQ(moto_data()["sts"]["AssumedRole"].size(), sessions_before);
    EXPECT_FALSE(fs::exists(dir_ / "ticket.json"));
}

}  // namespace
}  // namespace qz
