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
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <thread>

namespace qz::ingest_cli_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;

constexpr const char* TOKEN = "t0k-secret";
constexpr const char* BUCKET = "qz-ingest";

using test::count_of;
using test::unstamped;
fs::path program() {
    return test::uploader_program();
}

// An MHL v1 manifest of the card's files with their real MD5 digests, written beside them.
void write_mhl_v1(const fs::path& card, const std::vector<std::string>& files, const std::string& name = "") {
    // The manifest describes the files as they are on disk at this moment. Tests that need a
    // mismatch or a missing clip change the card after this call; tests that need a valid card
    // must write the clips first.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n";
    for (const auto& rel : files) {
        // The digest comes from the uploader's own hashing code, asked for md5 alone, so the
        // lookup with at() throws if that entry does not come back.
        const auto md5 = uploader::hashing::file_hashes(card / rel, {"md5"}).at("md5");
        // The relative path is put into the XML as it stands, without escaping, so file names used
        // here must have no '&' or '<' in them.
        xml += "  <hash><file>" + rel + "</file><size>" + std::to_string(fs::file_size(card / rel)) + "</size><md5>" +
               md5 + "</md5></hash>\n";
    }
    xml += "</hashlist>\n";
    // Without a name the manifest takes the card folder's own: card "A001" gets "A001/A001.mhl".
    // The path must not end in a slash, because filename() would then be empty and the file would
    // be called ".mhl".
    test::write_file(card / (name.empty() ? card.filename().string() + ".mhl" : name), xml);
}

// A card with two clips and its manifest.
fs::path make_card(const fs::path& day, const std::string& name) {
    // Clip names repeat the card name, so "A001" holds A001C001.mov and A001C002.mov. Tests build
    // expected paths and messages from that pattern.
    const fs::path card = day / name;
    // The text lengths matter to rows that compare whole output: for a four-character name the
    // clips are 16 and 23 bytes, which is the "39 B" expected of A001, U001 and others.
    test::write_file(card / (name + "C001.mov"), "clip one of " + name);
    test::write_file(card / (name + "C002.mov"), "the second clip of " + name);
    // Comes after both clips are written, since it reads their sizes and digests from disk.
    write_mhl_v1(card, {name + "C001.mov", name + "C002.mov"});
    return card;
}

// Words of the Spanish texts this program once printed; its own texts are English.
const std::vector<std::string> SPANISH_WORDS = {"faltan", "No hay", " en ", "CSV de", "PDF de", "cámara", "carpeta",
                                                "omitido", "tarjeta", "jornada", "Error: no es", "archivo regular",
                                                "no se escribe",
                                                // The parser's own words in the node's help and errors.
                                                "Uso:", "Opciones", "Argumentos", "Subcomandos", "OBLIGATORIO", "TEXTO",
                                                "ENTERO", "NÚMERO", "mostrar esta ayuda", "desconocid", "quisiste"};

// One command line and what it must give.
struct Row {
    // Shown in the trace of a failing check; it has no part in the command line.
    std::string name;
    std::vector<std::string> args;
    int code = 0;
    // Left out, the output is not compared as a whole. An empty string is a real expectation: the
    // program must print nothing there.
    std::optional<std::string> out;  // the whole standard output, time stamps removed
    std::vector<std::string> out_has;
    std::vector<std::string> out_lacks;
    // Compared exactly as printed: time stamps are removed from standard output but not from
    // standard error.
    std::optional<std::string> err;  // the whole standard error
    std::vector<std::string> err_has;
    // Laid over the fixture's environment for this one run. The rows use designated initializers,
    // which C++ requires in declaration order, so env, before and after must stay in this order at
    // the end of a row.
    std::map<std::string, std::string> env = {};
    std::function<void()> before = {};
    // Runs once the output has been checked, for what the program left behind: files, recorded
    // state, requests received.
    std::function<void()> after = {};
};

// GoogleTest makes a new object for each test, so dir_ starts empty each time, while the static
// servers are started once and shared. A test must therefore not count on the bucket, the reports
// or the STS sessions being empty.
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
        // Cleared so that no dangling pointer stays behind once the suite is torn down.
        varnex_ = nullptr;
        moto_ = nullptr;
    }

    // The program with the arguments, its storage and STS at moto, no keys or token of the
    // machine's own, and HOME in the test's folder.
    base::ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        // The program's path goes first as argv[0]; the arguments follow in the order given, with
        // no shell in between, so spaces and quotes in a note or a path need no escaping.
        std::vector<std::string> argv = {program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The working folder is the test's own, so files with a relative default name, such as
        // ticket.json, land in dir_ where tests look for them. HOME points there too, which keeps
        // a developer's ~/.aws files out of the run, and TZ is fixed so that local-time output
        // does not depend on the machine.
        base::ProcessOptions options{
            .timeout = 120s,
            .cwd = dir_.path(),
            .env = {{"QZ_S3_ENDPOINT", moto_->endpoint()},
                    {"QZ_STS_ENDPOINT", moto_->endpoint()},
                    {"HOME", (dir_ / "home").string()},
                    {"TZ", "UTC"}},
            .unset_env = {"QZ_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "QZ_LANG"}};
        // The caller's values replace the defaults above. QZ_TOKEN, the AWS keys and
        // AWS_CONFIG_FILE can then be both in unset_env and in env; the tests that pass them rely
        // on the value in env winning.
        for (const auto& [k, v] : env) options.env[k] = v;
        return base::run_process(argv, options);
    }

    // A `watch` of a one-clip card A001 at 100 kB/s, given back once its bar shows: the clip takes
    // many seconds to go up, so what the test does next meets it in the middle.
    std::unique_ptr<base::BackgroundProcess> slow_watch(const fs::path& offload, const std::string& day,
                                                        const fs::path& log) const;

    // Gives the options without a subcommand. Callers put "upload" or "close-day" in front
    // themselves, or append these to a command line that already has one.
    std::vector<std::string> server_args(const std::string& day = "DAY01") const {
        return {"--server", varnex_->url(), "--token", TOKEN, "--project", "p1", "--day", day};
    }

    // Runs the row's command line and checks what it gave; nothing it prints may show a secret.
    void check(const Row& row) {
        // Names the row in each failure below, since the rows of a table share the same assertion
        // lines.
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        const auto r = run(row.args, row.env);
        // Both outputs are attached to the failure, because a wrong exit code says little by
        // itself.
        EXPECT_EQ(r.exit_code, row.code) << r.out << r.err;
        const std::string out = unstamped(r.out);
        // Tests whether the row sets an expectation, not whether the text is empty: with .out = ""
        // the comparison still runs and demands no output.
        if (row.out) {
            EXPECT_EQ(out, *row.out);
        }
        for (const auto& part : row.out_has) EXPECT_THAT(out, HasSubstr(part));
        for (const auto& part : row.out_lacks) EXPECT_THAT(out, ::testing::Not(HasSubstr(part)));
        if (row.err) {
            EXPECT_EQ(r.err, *row.err);
        }
        for (const auto& part : row.err_has) EXPECT_THAT(r.err, HasSubstr(part));
        // Looks through the raw text of both outputs. TOKEN is what server_args() passes, and
        // "admin-secret" is the secret key that the ticket tests put in the environment, so a row
        // fails if the program echoes either one, even inside an error message.
        for (const std::string secret : {TOKEN, "admin-secret"})
            EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(secret)));
        // A plain substring search, so paths and card names that end up in the output must not
        // contain one of these words either.
        for (const auto& word : SPANISH_WORDS) EXPECT_THAT(out + r.err, ::testing::Not(HasSubstr(word)));
        // Comes last, so that a callback may run the program again, as the status checks after an
        // upload do.
        if (row.after) row.after();
    }

    // The bytes of an object in the bucket, through the AWS command line.
    static std::string object(const std::string& key) {
        // The "-" target makes the AWS command line write the object to standard output, so r.out
        // holds its bytes. The keys are placeholders that the tool needs in order to sign the
        // request.
        const auto r = base::run_process({"aws", "--endpoint-url", moto_->endpoint(), "s3", "cp", fmt_s3(key), "-"},
                                         {.timeout = 60s,
                                          .env = {{"AWS_ACCESS_KEY_ID", "testing"},
                                                  {"AWS_SECRET_ACCESS_KEY", "testing"},
                                                  {"AWS_DEFAULT_REGION", "us-east-1"}}});
        // EXPECT and not ASSERT: GoogleTest's fatal assertions need a function that returns void,
        // and this one returns the bytes.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    static std::string fmt_s3(const std::string& key) { return std::string("s3://") + BUCKET + "/" + key; }

    // The moto backends' state, where STS keeps the sessions it gave out.
    static base::Json moto_data() {
        // With -f curl gives no body for an HTTP error, so an error page is not taken for the
        // state. The answer is a snapshot; call again to see sessions made later.
        const auto r = base::run_process({"curl", "-fsS", moto_->endpoint() + "/moto-api/data.json"}, {.timeout = 30s});
        return base::parse_json(r.out);
    }

    static standin::s3::MotoServer* moto_;
    static standin::varnex::Server* varnex_;
    // One folder per test object. It is the program's working folder and holds the cards, states,
    // logs and tickets of that test.
    test::TempDir dir_;
};

standin::s3::MotoServer* IngestCli::moto_ = nullptr;
standin::varnex::Server* IngestCli::varnex_ = nullptr;

// The cards and states are laid out first, then the rows run in the order listed against the same
// folders and servers. Rows that change a card have one of their own, so what verify or upload
// records for one card does not alter another row's result. A new row that uploads or verifies
// should bring its own card as well.
TEST_F(IngestCli, CommandLines) {
    const fs::path d = dir_.path();
    const std::string ds = d.string();
    // Days for scan: a camera card and a loose WAV; the card alone; nothing.
    make_card(d / "with_sound", "A001");
    // The sizes add up in the scan row: 39 B of clips, 12 B for this text and 4 B for the LUT make
    // the total of 55 B. The card's manifest is not part of the sum.
    test::write_file(d / "with_sound/sound/day01.wav", "RIFF....WAVE");
    test::write_file(d / "with_sound/grade/show.cube", "LUT1");
    // The same card without any sound: scan then exits with 1 and warns that the dailies would be
    // silent.
    make_card(d / "silent", "A001");
    // Used by scan, which exits with 2 here, and by two status rows. One of those checks that no
    // state folder appears in it, so nothing should be recorded here.
    fs::create_directories(d / "empty");
    // A state with two cards for status.
    {
        // The block closes this State before the program opens the same folder in its own process.
        uploader::state::State st(d / "offload");
        uploader::state::FileState f{
            .card = "A001", .rel_path = "A001C001.mov", .size = 10, .status = uploader::state::FileStatus::done};
        // The first of two files of A001. Done counts as uploaded, the mismatch below does not,
        // which gives the expected "1/2 files uploaded · 1 with problems".
        st.upsert(f);
        // The error text is what status -v prints in brackets after the file name.
        f = {.card = "A001",
             .rel_path = "A001C002.mov",
             .size = 10,
             .status = uploader::state::FileStatus::mismatch,
             .error = "xxh64 differs"};
        st.upsert(f);
        // A file still uploading counts neither as uploaded nor as a problem, so B001 shows "0/1
        // files uploaded" and nothing more.
        f = {.card = "B001", .rel_path = "B001C001.mov", .size = 10, .status = uploader::state::FileStatus::uploading};
        st.upsert(f);
        // The card's status is recorded apart from those of its files, so it has to be set here
        // for status to show "incomplete".
        st.set_card("A001", uploader::state::CardStatus::incomplete);
        st.set_card("B001", uploader::state::CardStatus::uploading);
    }
    // A card recorded without a status (a process ended between its steps).
    {
        // One verified file and a card without a status: the row expects "no status recorded · 0/1
        // files uploaded", since verified does not yet mean uploaded.
        uploader::state::State st(d / "unsettled");
        uploader::state::FileState f{
            .card = "C001", .rel_path = "C001C001.mov", .size = 10, .status = uploader::state::FileStatus::verified};
        st.upsert(f);
        st.set_card("C001", uploader::state::CardStatus::none);
    }
    // Cards for verify and upload: complete, one clip altered (same size), one clip gone, no
    // manifest at all, and one whose state folder cannot be made.
    const fs::path cards = d / "cards";
    // These stay as made, except that X001 keeps its state in another folder. There is one card
    // per row so that a verification recorded for one does not carry over to another.
    for (const auto* name : {"V001", "U001", "T001", "R001", "X001"}) make_card(cards, name);
    for (const auto* name : {"M001", "N001"}) {
        make_card(cards, name);
        // "ONE" for "one" keeps the clip at 16 bytes, and the manifest was written before, so the
        // size still agrees and only the md5 gives the change away.
        test::write_file(cards / name / (std::string(name) + "C001.mov"), "clip ONE of " + std::string(name));
    }
    for (const auto* name : {"G001", "H001"}) {
        make_card(cards, name);
        // The manifest still lists two clips, so one is verified or uploaded and the other is
        // reported as missing.
        fs::remove(cards / name / (std::string(name) + "C002.mov"));
        // Gone from a card that has not moved for long: missing, not still to come.
        for (const auto& f : fs::recursive_directory_iterator(cards / name))
            if (f.is_regular_file()) test::age_file(f.path());
    }
    // A clip but no .mhl beside it: verify and upload both answer "No MHL in" and exit with 2.
    test::write_file(cards / "bare/clip.mov", "no manifest here");
    make_card(cards, "W001");
    // A plain file where a folder is wanted makes the creation fail whatever the user's rights, so
    // this also works when the tests run as root. The state folder itself can still be used; only
    // the reports have no place.
    test::write_file(cards / "W001/.qz_uploader/reports", "a file where the reports folder goes");
    make_card(cards, "S001");
    // One level higher than W001: here no state can be kept at all, so verify stops with an error
    // and suggests --state-dir.
    test::write_file(cards / "S001/.qz_uploader", "a file where the state folder goes");
    // A clip whose entry gives only a hash this program does not compute.
    test::write_file(cards / "K001/K001C001.mov", "clip of K001");
    // The size of 12 is that of "clip of K001", so the file agrees with its entry. With no hash to
    // compare, verify counts it as "1 by size only" and still exits with 0.
    test::write_file(cards / "K001/K001.mhl",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"1.1\">\n  <hash><file>"
                     "K001C001.mov</file><size>12</size><c4>c45WP5PmhJ3HtT5GVjPwCvH1Tq9KeLmWKudwy3gsgTx1UnXnwBSP9bN5VxJ"
                     "AvyFM7q4YTsaHU8Sm1axgxNh8oxy2GR</c4></hash>\n</hashlist>\n");
    const std::string cs = cards.string();
    // Gives "upload <card folder> <server options> <extra>". The extra options come last, and
    // DAY01 is the day unless a row writes its own command line.
    auto upload = [&](const std::string& card, std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"upload", cs + "/" + card};
        for (auto& s : server_args()) a.push_back(s);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const std::string reports_path = "/projects/p1/ingest/reports";

    // A valid ticket, for the commands that must refuse one.
    test::write_file(d / "ticket.json", base::dump_json(base::Json{{"access_key_id", "AK"},
                                                                   {"secret_access_key", "SK"},
                                                                   {"session_token", "ST"},
                                                                   {"expiration", "2099-01-01T00:00:00Z"},
                                                                   {"bucket", BUCKET},
                                                                   {"prefix", "projects/p1/ocf/DAY01/"},
                                                                   {"region", "us-east-1"},
                                                                   {"report_url", nullptr}}));
    // The full text when none of the credentials is given. With some of them given, the program
    // names the ones still lacking in front of the same advice, so those rows spell out their own
    // text.
    const std::string missing_credentials =
        "Missing credentials: use --ticket ticket.json, or --server, --token, --project and --day.\n";
    // Follows the "Blocked:" line in the rows where the day is not closed, whatever reason was
    // given.
    const std::string reupload = "Re-upload what is missing (or close with --force from Varnex if that is intended).\n";
    // The close-day rows have a day of their own, where no card has been reported.
    const std::string close_path = "/projects/p1/nimbara/days/DAY02/close";

    // The table also fixes which stream a message uses: bad arguments, with their usage text, and
    // missing credentials go to standard error, while a folder that is not there is reported on
    // standard output. Exit code 2 stands for bad arguments, a missing folder or a card without a
    // manifest; 1 covers failed checks, errors and a blocked day.
    const std::vector<Row> rows = {
        // The entry.
        {.name = "version", .args = {"--version"}, .code = 0, .out = "qz-uploader 0.1.2\n", .err = ""},
        {.name = "no subcommand", .args = {}, .code = 2, .out = "", .err_has = {"Usage: qz-uploader", "subcommand"}},
        {.name = "unknown subcommand",
         .args = {"frobnicate"},
         .code = 2,
         .out = "",
         .err_has = {"Usage: qz-uploader", "qz-uploader: error: unknown subcommand 'frobnicate'\n"}},
        {.name = "a mistyped subcommand",
         .args = {"verfy", ds},
         .code = 2,
         .out = "",
         .err_has = {"Usage: qz-uploader", "qz-uploader: error: unknown subcommand 'verfy'; did you mean 'verify'?\n"}},
        {.name = "two letters swapped",
         .args = {"stauts", ds},
         .code = 2,
         .err_has = {"unknown subcommand 'stauts'; did you mean 'status'?"}},
        {.name = "the start of a subcommand",
         .args = {"close", "--force"},
         .code = 2,
         .err_has = {"unknown subcommand 'close'; did you mean 'close-day'?"}},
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
         .out_has = {"the day folder, e.g. /media/$USER/OFFLOAD/DAY 03"},
         .out_lacks = {"/Volumes"}},
        {.name = "verify help",
         .args = {"verify", "--help"},
         .code = 0,
         .out_has = {"card TEXT REQUIRED", "the card folder (its MHL inside it or beside it)",
                     "folder for the state (default: inside the given folder)"}},
        {.name = "upload help",
         .args = {"upload", "--help"},
         .code = 0,
         .out_has = {"the card folder", "MiB per part (64)", "parallel parts (8)", "(default: no limit)",
                     "wins over --limit", "fixed limit in bytes per second, e.g. 50MB/s", "a bare number is bytes",
                     "50Mbps is 50", "megabytes a second, not megabits", "windows from 00:00 to", "24:00"}},
        {.name = "watch help",
         .args = {"watch", "--help"},
         .code = 0,
         .out_has = {"the offload folder of the shoot day", "seconds between checks (30)"}},
        {.name = "status help",
         .args = {"status", "--help"},
         .code = 0,
         .out_has = {"the offload or card folder whose state is shown",
                     "one line per file, with its status and error"}},
        {.name = "snapshot help",
         .args = {"snapshot", "--help"},
         .code = 0,
         .out_has = {"the day folder on each disk", "(default: {day}.snapshot.json in the working folder)",
                     "frame rate of the clips, frames per second (24)"}},
        {.name = "ticket help",
         .args = {"ticket", "--help"},
         .code = 0,
         .out_has = {"ARN of the ingest role to assume", "the bucket the day's cards go to",
                     "the bucket's AWS region, e.g. eu-west-1", "projects/{project}/ocf/{day}/",
                     "hours the credentials last (12)", "ARN of the KMS key the uploads are encrypted with",
                     "Varnex address of the card reports", "the ticket file, written with mode 0600 (ticket.json)"}},

        // A folder that is not there is named, whatever the subcommand.
        {.name = "scan: no such folder",
         .args = {"scan", ds + "/no/day"},
         .code = 2,
         .out = ds + "/no/day: no such folder\n",
         .err = ""},
        {.name = "status: no such folder",
         .args = {"status", ds + "/no/day"},
         .code = 2,
         .out = ds + "/no/day: no such folder\n"},
        {.name = "status: no such state folder",
         .args = {"status", ds + "/offload", "--state-dir", ds + "/no/state"},
         .code = 2,
         .out = ds + "/no/state: no such folder\n"},
        {.name = "verify: no such folder",
         .args = {"verify", cs + "/Z999"},
         .code = 2,
         .out = cs + "/Z999: no such folder\n",
         .after = [&] { EXPECT_FALSE(fs::exists(cards / "Z999")); }},
        {.name = "upload: no such folder",
         .args = upload("Z999"),
         .code = 2,
         .out = cs + "/Z999: no such folder\n",
         .after = [&] { EXPECT_TRUE(varnex_->requests().empty()); }},
        {.name = "watch: no such folder",
         .args = {"watch", ds + "/no/day", "--ticket", ds + "/ticket.json"},
         .code = 2,
         .out = ds + "/no/day: no such folder\n",
         .after = [&] { EXPECT_FALSE(fs::exists(d / "no")); }},
        {.name = "snapshot: no such folder",
         .args = {"snapshot", ds + "/with_sound", ds + "/no/day"},
         .code = 2,
         .out = ds + "/no/day: no such folder\n",
         .after = [&] { EXPECT_FALSE(fs::exists(d / "with_sound.snapshot.json")); }},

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
         .out_has = {"silent · ready to upload\n",
                     "  Sound        not found — the executive dailies would be silent\n"}},
        {.name = "scan: empty folder",
         .args = {"scan", ds + "/empty"},
         .code = 2,
         .out = "empty · ready to upload\n"
                "  Cards        none found — is this the day folder?\n"
                "  Sound        not found — the executive dailies would be silent\n"
                "  Total        0 B\n"},

        // verify.
        {.name = "verify: no manifest",
         .args = {"verify", cs + "/bare"},
         .code = 2,
         .out = "No MHL in " + cs + "/bare\n",
         .err = ""},
        {.name = "verify: a complete card",
         .args = {"verify", cs + "/V001"},
         .code = 0,
         .out_has = {"\r  V001 hashing: 100.0%", "\n2 verified, 0 mismatched, 0 missing\n"},
         .after =
             [&] {
                 // The results are kept for the upload; the card itself is not recorded yet.
                 uploader::state::State st(cards / "V001");
                 // The row is for a card with nothing wrong, so each recorded file must be
                 // verified; the path in the message tells which one is not.
                 for (const auto& f : st.files_of("V001"))
                     EXPECT_EQ(f.status, uploader::state::FileStatus::verified) << f.rel_path;
                 // Without this count an empty record would pass the loop above.
                 EXPECT_EQ(st.files_of("V001").size(), 2u);
                 // nullopt means the card has no entry at all, which differs from CardStatus::none
                 // as set for C001. Verify records files and leaves the card's own entry to the
                 // upload.
                 EXPECT_EQ(st.card_status("V001"), std::nullopt);
             }},
        {.name = "verify: an altered clip",
         .args = {"verify", cs + "/M001"},
         .code = 1,
         .out_has = {"1 verified, 1 mismatched, 0 missing\n  \u2717 M001C001.mov: md5 mismatch: MHL "}},
        {.name = "verify: a clip with a c4 hash only",
         .args = {"verify", cs + "/K001"},
         .code = 0,
         .out_has = {"1 verified (1 by size only: no hash this program reads), 0 mismatched, 0 missing\n"}},
        {.name = "verify: a clip gone",
         .args = {"verify", cs + "/G001"},
         .code = 1,
         .out_has = {"1 verified, 0 mismatched, 1 missing\n"}},
        {.name = "verify: the state elsewhere",
         .args = {"verify", cs + "/X001", "--state-dir", ds + "/xstate"},
         .code = 0,
         .after =
             [&] {
                 // The folder given with --state-dir gets its own .qz_uploader inside it, and it
                 // did not exist before the run.
                 EXPECT_TRUE(fs::exists(d / "xstate/.qz_uploader/state.db"));
                 // With the state elsewhere nothing is written into the card folder, which matters
                 // for cards that cannot be written to.
                 EXPECT_FALSE(fs::exists(cards / "X001/.qz_uploader"));
             }},
        {.name = "verify: the state folder cannot be made",
         .args = {"verify", cs + "/S001"},
         .code = 1,
         .out_has = {"Error: ", "S001/.qz_uploader", "give --state-dir a writable folder for the state"}},

        // upload.
        {.name = "upload: no manifest", .args = upload("bare"), .code = 2, .out = "No MHL in " + cs + "/bare\n"},
        {.name = "upload: everything but the token",
         .args = {"upload", cs + "/U001", "--server", varnex_->url(), "--project", "p1", "--day", "DAY01"},
         .code = 1,
         .out = "",
         .err = "Missing credentials: --token (or QZ_TOKEN) not given; use --ticket ticket.json, or --server, "
                "--token, --project and --day.\n"},
        {.name = "upload: missing credentials",
         .args = {"upload", cs + "/U001"},
         .code = 1,
         .out = "",
         .err = missing_credentials},
        {.name = "upload: a complete card",
         .args = upload("U001", {"--limit", "50MB/s", "--part-size", "5", "--concurrency", "2"}),
         .code = 0,
         .out_has = {"Limit: 50.0 MB/s\n", "Card U001: 2 files, 39 B, manifest mhl1\n",
                     "\r  U001 hashing:", "\r  U001 uploading: 100.0%",
                     "Report in S3: projects/p1/ocf/DAY01/_reports/U001.json\n", "Report sent to Varnex\n",
                     "Card U001: 2 uploaded, 0 mismatched, 0 missing, 0 failed. Report: " + cs +
                         "/U001/.qz_uploader/reports/U001.json\n"},
         .after =
             [&] {
                 const auto report = varnex_->last_report("p1", "DAY01", "U001");
                 // A fatal assertion inside a lambda leaves only the lambda: the read below is
                 // skipped, and the table goes on with the next row.
                 ASSERT_TRUE(report.has_value());
                 EXPECT_EQ((*report)["summary"]["ok"], true);
                 // Runs the program a second time on the card folder itself, because upload
                 // without --state-dir keeps its state there. This shows that the result was
                 // recorded and not just printed.
                 EXPECT_EQ(unstamped(run({"status", cs + "/U001"}).out), "U001: done · 2/2 files uploaded\n");
             }},
        {.name = "upload: an altered clip leaves the card incomplete",
         .args = upload("N001"),
         .code = 1,
         .out_has = {"Card N001: 1 uploaded, 1 mismatched, 0 missing, 0 failed. Report: "},
         .after =
             [&] {
                 // The mismatched clip is not uploaded and counts as a problem, so one of two
                 // files is up and the card stays incomplete.
                 EXPECT_EQ(unstamped(run({"status", cs + "/N001"}).out),
                           "N001: incomplete · 1/2 files uploaded · 1 with problems\n");
             }},
        {.name = "upload: a clip gone",
         .args = upload("H001"),
         .code = 1,
         .out_has = {"Card H001: 1 uploaded, 0 mismatched, 1 missing, 0 failed. Report: "}},
        {.name = "upload: a report the server refuses is kept for a retry",
         .args = upload("R001"),
         .code = 0,
         .out_has = {"Report in S3: projects/p1/ocf/DAY01/_reports/R001.json\n",
                     "Varnex did not accept the report (503 busy); the local and S3 copies remain\n"},
         .before =
             [&] {
                 // The started report and the final one.
                 varnex_->script("POST", reports_path, standin::varnex::Reply::detail(503, "busy"));
                 // One scripted reply answers one request. With a single 503 the final report
                 // would be accepted and no R001.unsent would be left to check.
                 varnex_->script("POST", reports_path, standin::varnex::Reply::detail(503, "busy"));
             },
         .after = [&] { EXPECT_TRUE(fs::exists(cards / "R001/.qz_uploader/reports/R001.unsent")); }},
        {.name = "upload with a ticket posts nothing",
         .args = {"upload", cs + "/T001", "--ticket", ds + "/ticket.json", "--schedule", "0:00-24:00=0, 8:00-8:00=1"},
         .code = 0,
         .out_has = {"Limit: 00:00-24:00 none, 08:00-08:00 1.0 B/s (local time; none outside these windows)\n",
                     "Report in S3: projects/p1/ocf/DAY01/_reports/T001.json\n", "Card T001: 2 uploaded"},
         .out_lacks = {"Varnex"},
         .after = [&] { EXPECT_TRUE(varnex_->requests().empty()); }},
        // The card went up whole: the report is still stored and posted, and the card's result
        // decides the exit code.
        {.name = "upload: the report cannot be written",
         .args = upload("W001"),
         .code = 0,
         .out_has = {"Card W001: 2 files",
                     "The report of W001 is in the bucket and at Varnex; it was not written to disk: cannot create " +
                         cs + "/W001/.qz_uploader/reports",
                     "Report in S3: projects/p1/ocf/DAY01/_reports/W001.json\n", "Report sent to Varnex\n",
                     "Card W001: 2 uploaded, 0 mismatched, 0 missing, 0 failed. Report: not written\n"},
         .out_lacks = {"next pass"}},
        // Values are read before any work: a bad one is a bad argument, with the usage.
        {.name = "upload: a bad limit",
         .args = upload("U001", {"--limit", "fast"}),
         .code = 2,
         .out = "",
         .err_has = {"Usage: qz-uploader upload [OPTIONS] card",
                     "qz-uploader: error: --limit: invalid rate: 'fast' (examples: 20MB/s, 500kb/s, 0)\n"},
         .after = [&] { EXPECT_TRUE(varnex_->requests().empty()); }},
        {.name = "upload: a bad schedule",
         .args = upload("U001", {"--schedule", "8-19"}),
         .code = 2,
         .out = "",
         .err_has = {"qz-uploader: error: --schedule: invalid window: '8-19' (format HH:MM-HH:MM=20MB/s)\n"}},
        {.name = "upload: a bad schedule beside a bad limit",
         .args = upload("U001", {"--limit", "fast", "--schedule", "8-19"}),
         .code = 2,
         .out = "",
         .err_has = {"Usage: qz-uploader upload [OPTIONS] card", "qz-uploader: error: --"}},
        {.name = "upload: a window outside the day",
         .args = upload("U001", {"--schedule", "25:00-26:00=1MB/s"}),
         .code = 2,
         .out = "",
         .err_has = {"--schedule: invalid window: '25:00-26:00=1MB/s' (format HH:MM-HH:MM=20MB/s)\n"}},
        {.name = "upload: a part size S3 refuses",
         .args = upload("U001", {"--part-size", "1"}),
         .code = 2,
         .out = "",
         .err_has = {"qz-uploader: error: --part-size: part size must be between 5 and 5120, not 1\n"}},
        {.name = "upload: a mistyped option is named with the nearest",
         .args = upload("U001", {"--limt", "5MB/s"}),
         .code = 2,
         .out = "",
         .err_has = {"Usage: qz-uploader upload [OPTIONS] card",
                     "qz-uploader: error: unknown option '--limt'; did you mean '--limit'?\n"}},
        {.name = "watch: a mistyped option is named with the nearest",
         .args = {"watch", ds + "/empty", "--ticket", ds + "/ticket.json", "--setle=5"},
         .code = 2,
         .out = "",
         .err_has = {"qz-uploader: error: unknown option '--setle'; did you mean '--settle'?\n"}},
        {.name = "ticket: hours STS does not grant",
         .args = {"ticket", "--role-arn", "r", "--bucket", "b", "--region", "r", "--project", "p", "--day", "D",
                  "--hours", "0"},
         .code = 2,
         .err_has = {"qz-uploader: error: --hours: hours must be between 1 and 12, not 0\n"}},
        {.name = "upload: the server cannot be reached",
         .args = {"upload", cs + "/U001", "--server",
                  "http://127.0.0.1:" + std::to_string(standin::s3::free_loopback_port()), "--token", TOKEN,
                  "--project", "p1", "--day", "DAY01"},
         .code = 1,
         .out_has = {"Could not tell Varnex the card started: ", "\nError: "}},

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
        {.name = "status of a card without a status",
         .args = {"status", ds + "/unsettled"},
         .code = 0,
         .out = "C001: no status recorded · 0/1 files uploaded\n"},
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
        {.name = "close-day without credentials",
         .args = {"close-day"},
         .code = 1,
         .out = "",
         .err = missing_credentials},
        {.name = "close-day with only some server options",
         .args = {"close-day", "--server", "http://127.0.0.1:9", "--day", "DAY02"},
         .code = 1,
         .err = "Missing credentials: --token (or QZ_TOKEN) and --project not given; use --ticket ticket.json, or "
                "--server, --token, --project and --day.\n"},
        {.name = "close-day with only a day",
         .args = {"close-day", "--day", "DAY02"},
         .code = 1,
         .err = "Missing credentials: --server, --token (or QZ_TOKEN) and --project not given; use --ticket "
                "ticket.json, or --server, --token, --project and --day.\n"},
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
         .args =
             [&] {
                 // The lambda is called on the spot, so the field gets the finished list. It is
                 // needed because the subcommand has to go in front of the server options and the
                 // note behind them.
                 auto a = server_args("DAY02");
                 a.insert(a.begin(), "close-day");
                 a.insert(a.end(), {"--note", "card B003 missing, goes tomorrow"});
                 return a;
             }(),
         .code = 1,
         .out = "Day DAY02: 0/0 cards verified · status blocked\nBlocked: no card of DAY02 has arrived\n" + reupload,
         .err = "",
         .after =
             [&] {
                 // Requests are cleared after each row, so exactly one call is expected here
                 // although other rows post to the same path.
                 const auto calls = varnex_->requests_to("POST", close_path);
                 ASSERT_EQ(calls.size(), 1u);
                 // Compares the whole body: a field added to the request, or force left out when
                 // it is false, would fail here.
                 EXPECT_EQ(calls[0].json(),
                           (base::Json{{"note", "card B003 missing, goes tomorrow"}, {"force", false}}));
                 // The token given with --token travels in the Authorization header.
                 EXPECT_EQ(calls[0].header("Authorization"), std::string("Bearer ") + TOKEN);
             }},
        {.name = "close-day forced, token from QZ_TOKEN",
         .args = {"close-day", "--server", varnex_->url(), "--project", "p1", "--day", "DAY02", "--force"},
         .code = 0,
         .out = "Day DAY02: 0/0 cards verified · status queued\n"
                "Queued: the dailies node picks it up as soon as it is free. Varnex will e-mail the team.\n",
         .env = {{"QZ_TOKEN", TOKEN}},
         .after =
             [&] {
                 // Reaching the server at all shows that the token was taken from the environment,
                 // since this command line has no --token.
                 const auto calls = varnex_->requests_to("POST", close_path);
                 ASSERT_EQ(calls.size(), 1u);
                 // Without --note the field is still sent, as null and not as an empty string.
                 EXPECT_EQ(calls[0].json(), (base::Json{{"note", nullptr}, {"force", true}}));
             }},
        {.name = "close-day: no label, no reason from the server",
         .args =
             [&] {
                 auto a = server_args("DAY02");
                 a.insert(a.begin(), "close-day");
                 return a;
             }(),
         .code = 1,
         .out = "Day DAY02: 1/2 cards verified · status blocked\nBlocked: some cards did not verify\n" + reupload,
         .before =
             [&] {
                 // The reply leaves label and error null to reach the fallbacks: the day's own
                 // name stands in for the label, and "some cards did not verify" for the reason.
                 // The counts of 1 and 2 appear as "1/2 cards verified".
                 varnex_->script("POST", close_path,
                                 standin::varnex::Reply::json(200, {{"day", "DAY02"},
                                                                    {"label", nullptr},
                                                                    {"status", "blocked"},
                                                                    {"cards_ok", 1},
                                                                    {"cards_total", 2},
                                                                    {"error", nullptr}}));
             }},
        {.name = "close-day: an answer without counts",
         .args =
             [&] {
                 auto a = server_args("DAY02");
                 a.insert(a.begin(), "close-day");
                 return a;
             }(),
         .code = 1,
         .out =
             "Day DAY02: Varnex gave no card counts · status blocked\nBlocked: some cards did not verify\n" + reupload,
         .before =
             [&] {
                 // Goes one step further than the row before: cards_ok and cards_total are absent,
                 // and the output must say that no counts came instead of showing "0/0".
                 varnex_->script("POST", close_path,
                                 standin::varnex::Reply::json(200, {{"day", "DAY02"}, {"status", "blocked"}}));
             }},
        {.name = "close-day refused by the server",
         .args = {"close-day", "--server", varnex_->url(), "--token", "stale", "--project", "p1", "--day", "DAY02"},
         .code = 1,
         .out = "Error: Varnex did not close the day (401): session_expired\n"},
    };
    // The rows run one after another in this process; a failed expectation in one does not stop
    // the others.
    for (const auto& row : rows) {
        check(row);
        // Lets the next row's callback speak of its own requests alone, as in requests().empty()
        // or a count of one.
        varnex_->clear_requests();
        // Drops replies a row scripted but did not use, which would otherwise answer a later row's
        // request.
        varnex_->clear_scripts();
    }
}

TEST_F(IngestCli, LogLinesCarryTheLocalTime) {
    // A ticket file that is not there is a quick way to one error line, without any server.
    const auto r = run({"close-day", "--ticket", (dir_ / "nope.json").string()});
    // Reads r.out as it came, because unstamped() would remove the very part under test.
    // regex_match must cover the whole text and '.' does not match a line break, so exactly one
    // line is allowed. The pattern checks the form [hh:mm:ss], not the hour itself.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[\d\d:\d\d:\d\d\] Error: .*\n)"))) << r.out;
}

// Issues three tickets: one with the options spelled out, one on the defaults with a long day name
// and a KMS key, and one with keys from a config file. The first two are compared with the session
// moto recorded, found by its access key.
TEST_F(IngestCli, TicketFromSts) {
    const fs::path out = dir_ / "day01.json";
    test::write_file(dir_ / "victim.json", "not a ticket");
    // The ticket's path is a link to a file with known text, so following the link and replacing
    // it can be told apart afterwards.
    fs::create_symlink(dir_ / "victim.json", out);
    const std::map<std::string, std::string> admin = {{"AWS_ACCESS_KEY_ID", "AKADMIN"},
                                                      {"AWS_SECRET_ACCESS_KEY", "admin-secret"}};
    // Holds what the three command lines share. The day is left out on purpose, since each run
    // adds its own.
    const std::vector<std::string> base_args = {"ticket",    "--role-arn", "arn:aws:iam::123456789012:role/qz-ingest",
                                                "--bucket",  BUCKET,       "--region",
                                                "eu-west-1", "--project",  "p1"};
    auto args = base_args;
    args.insert(args.end(), {"--day", "DAY01", "--hours", "2", "--out", out.string(), "--report-url",
                             "https://varnex.example.com/projects/p1/ingest/reports"});
    // A link where the ticket goes is neither followed nor replaced.
    const auto refused = run(args, admin);
    // The refusal counts as an error (1), not as a bad argument (2).
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_THAT(refused.out, HasSubstr("Error: " + out.string() + ": not a regular file; not written\n"));
    // Had the link been followed, the ticket and its keys would now be in this file.
    EXPECT_EQ(base::read_file(dir_ / "victim.json"), "not a ticket");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Removes the link and not its target. Without this the next run would be refused as well.
    fs::remove(out);

    // This time and the one taken after the run enclose the moment STS was asked, which bounds the
    // expiry below without knowing it exactly.
    const auto before = std::chrono::system_clock::now();
    const auto r = run(args, admin);
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // The ticket is the owner's alone.
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the set-user, set-group and sticky bits in the comparison, so the mode must
    // be 0600 and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string text = base::read_file(out);
    const base::Json ticket = base::parse_json(text);
    // Parsing the file and writing it out again with an indent of 2 must give the same text, so
    // spacing and line ends are checked as well as values.
    EXPECT_EQ(text, base::dump_json(ticket, {.indent = 2}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : ticket.items()) keys.push_back(k);
    // Checks names and order together. The expected order is not alphabetical, so it relies on
    // base::Json keeping the order found in the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"access_key_id", "secret_access_key", "session_token", "expiration",
                                              "bucket", "prefix", "region", "report_url"}));
    EXPECT_EQ(ticket["bucket"], BUCKET);
    EXPECT_EQ(ticket["prefix"], "projects/p1/ocf/DAY01/");
    EXPECT_EQ(ticket["region"], "eu-west-1");
    EXPECT_EQ(ticket["report_url"], "https://varnex.example.com/projects/p1/ingest/reports");
    const auto expires = base::parse_iso(ticket["expiration"].get<std::string>()).instant;
    // The second of slack allows for an expiry cut to whole seconds: asked at 10:00:00.9, a
    // two-hour ticket may say 12:00:00, and 12:00:01 is then not before 12:00:00.9. The clock is
    // cast to microseconds to suit the parsed instant.
    EXPECT_GE(expires + 1s, std::chrono::time_point_cast<std::chrono::microseconds>(before) + 2h);
    // The upper bound: two hours after the program had already ended, with the same second of
    // slack.
    EXPECT_LE(expires, std::chrono::time_point_cast<std::chrono::microseconds>(after) + 2h + 1s);

    // STS was asked with the session name and the day's policy.
    const auto roles = moto_data()["sts"]["AssumedRole"];
    // The list may hold sessions of other tests and their order is not relied on, so the one
    // wanted is found by the access key in the ticket.
    const auto session = std::find_if(roles.begin(), roles.end(), [&](const base::Json& role) {
        return role["access_key_id"] == ticket["access_key_id"];
    });
    // Fatal, because the iterator is dereferenced from here on.
    ASSERT_NE(session, roles.end());
    EXPECT_EQ((*session)["session_name"], "qz-ingest-DAY01");
    EXPECT_EQ((*session)["role_arn"], "arn:aws:iam::123456789012:role/qz-ingest");
    // The expected policy comes from the program's own builder, so this shows that the right
    // bucket and prefix were passed and that STS got the policy; it says nothing about the rules
    // inside it.
    EXPECT_EQ((*session)["policy"], uploader::build_session_policy(BUCKET, "projects/p1/ocf/DAY01/"));
    // The ticket must carry the keys STS issued for this session, not the administrator's.
    EXPECT_EQ((*session)["secret_access_key"], ticket["secret_access_key"]);

    // One log line naming the file and the expiry; no secret anywhere.
    EXPECT_EQ(unstamped(r.out), "Ticket written to " + out.string() + "; expires " +
                                    ticket["expiration"].get<std::string>() +
                                    ". Hand it over through a secure channel.\n");
    // Two of these are made by STS during the run, so the fixed list in check() could not know
    // them; they are read from the ticket.
    for (const auto& secret : {ticket["secret_access_key"].get<std::string>(),
                               ticket["session_token"].get<std::string>(), std::string("admin-secret")})
        EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(secret)));

    // A 60-character day: the session name is cut to 64; with a KMS key the policy says so.
    const std::string day60(60, 'D');
    // Starts again from the shared options, so the hours, output path and report address of the
    // first run are gone.
    args = base_args;
    // Without --out the ticket goes to ticket.json in the working folder, which run() sets to
    // dir_.
    args.insert(args.end(), {"--day", day60, "--kms-key-arn", "arn:aws:kms:eu-west-1:123456789012:key/k1"});
    const auto r60 = run(args, admin);
    ASSERT_EQ(r60.exit_code, 0) << r60.out << r60.err;
    const base::Json t60 = base::read_json_file(dir_ / "ticket.json");
    // The key is present with a null value when no --report-url is given.
    EXPECT_EQ(t60["report_url"], nullptr);
    // The prefix keeps the full 60 characters; only the session name is shortened.
    EXPECT_EQ(t60["prefix"], "projects/p1/ocf/" + day60 + "/");
    // A new snapshot, since the first was taken before this session existed. It is copied by value
    // because moto_data() returns a temporary.
    const auto roles60 = moto_data()["sts"]["AssumedRole"];
    const auto s60 = std::find_if(roles60.begin(), roles60.end(), [&](const base::Json& role) {
        return role["access_key_id"] == t60["access_key_id"];
    });
    ASSERT_NE(s60, roles60.end());
    // "qz-ingest-" has 10 characters, so with the day the name would have 70; cut to 64 it keeps
    // 54 of the 60.
    EXPECT_EQ((*s60)["session_name"], ("qz-ingest-" + day60).substr(0, 64));
    // The third argument adds the KMS key to the expected policy; the first ticket was compared
    // with a policy built without it.
    EXPECT_EQ((*s60)["policy"], uploader::build_session_policy(BUCKET, "projects/p1/ocf/" + day60 + "/",
                                                               "arn:aws:kms:eu-west-1:123456789012:key/k1"));

    // Keys only in the config file reach STS as they reach the node's storage.
    test::write_file(dir_ / "aws-config",
                     "[default]\naws_access_key_id = AKCONFIG\naws_secret_access_key = config-secret\n");
    args = base_args;
    args.insert(args.end(), {"--day", "DAY02", "--out", (dir_ / "day02.json").string()});
    // The administrator's variables are not passed here and run() unsets any from the machine, so
    // the file is the source of keys given to this run.
    const auto from_config = run(args, {{"AWS_CONFIG_FILE", (dir_ / "aws-config").string()}});
    ASSERT_EQ(from_config.exit_code, 0) << from_config.out << from_config.err;
    const base::Json t02 = base::read_json_file(dir_ / "day02.json");
    EXPECT_EQ(t02["prefix"], "projects/p1/ocf/DAY02/");
    // This secret is not in the list that check() knows, so it is looked for here.
    EXPECT_THAT(from_config.out + from_config.err, ::testing::Not(HasSubstr("config-secret")));
}

// None of these command lines may reach the point of issuing a ticket: the number of STS sessions
// and the missing output file are compared at the end for the whole table.
TEST_F(IngestCli, TicketRefusals) {
    const std::map<std::string, std::string> admin = {{"AWS_ACCESS_KEY_ID", "AKADMIN"},
                                                      {"AWS_SECRET_ACCESS_KEY", "admin-secret"}};
    // A complete command line in which only the day varies, so the day or the environment is the
    // sole reason for a refusal.
    auto ticket = [](const std::string& day) {
        return std::vector<std::string>{"ticket",    "--role-arn", "arn:aws:iam::123456789012:role/qz-ingest",
                                        "--bucket",  BUCKET,       "--region",
                                        "eu-west-1", "--project",  "p1",
                                        "--day",     day};
    };
    // Moto is shared by the suite and may already hold sessions of other tests, so the count is
    // compared with this one and not with zero.
    const auto sessions_before = moto_data()["sts"]["AssumedRole"].size();
    // The first row has valid keys, so its error comes from the day alone: the space and the slash
    // are outside the listed characters. The second sets no env, which leaves the run without
    // keys. The third fails on the command line and so exits with 2.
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
    // Equal counts mean that none of the refused commands obtained a session.
    EXPECT_EQ(moto_data()["sts"]["AssumedRole"].size(), sessions_before);
    // No row gives --out, so a ticket written by mistake would be at the default name in the
    // working folder.
    EXPECT_FALSE(fs::exists(dir_ / "ticket.json"));
}

TEST_F(IngestCli, AChangeInPlaceAfterVerifyIsFoundWithItsTimePutBack) {
    const fs::path card = make_card(dir_ / "day", "A001");
    // Puts both clips on record as verified; the rest of the test is about when that record stops
    // counting.
    const auto verified = run({"verify", card.string()});
    ASSERT_EQ(verified.exit_code, 0) << verified.out;

    // Other bytes of the same size written in place, same inode, the modification time put
    // back: the change time moved, so the verification on record no longer counts, and the
    // upload hashes the file again, finds what it now is and sends none of it.
    const fs::path clip = card / "A001C001.mov";
    // Read before the change so that it can be put back exactly.
    const auto mtime = fs::last_write_time(clip);
    // Differs from the clip's text in case alone, which keeps the length at 16 bytes.
    const std::string altered = "CLIP ONE OF A001";
    // With another size the change would be found without hashing, and the test would no longer
    // show what it is meant to.
    ASSERT_EQ(altered.size(), fs::file_size(clip));
    test::write_file(clip, altered);
    // Has to follow the write, which sets a new modification time. Setting it back moves the
    // inode's change time once more, and that is the trace left of the change.
    fs::last_write_time(clip, mtime);
    const auto again = run({"verify", card.string()});
    EXPECT_EQ(again.exit_code, 1) << again.out;
    // The untouched second clip is still verified, so one altered file does not discard the
    // results of the others.
    EXPECT_THAT(unstamped(again.out), HasSubstr("1 verified, 1 mismatched, 0 missing"));

    // A day used by no other upload here, so the listing further down holds only what this test
    // sent.
    auto args = server_args("DAY03");
    args.insert(args.begin(), {"upload", card.string()});
    const auto uploaded = run(args);
    EXPECT_EQ(uploaded.exit_code, 1) << uploaded.out;
    const std::string out = unstamped(uploaded.out);
    EXPECT_THAT(out, HasSubstr("Card A001: 1 uploaded, 1 mismatched, 0 missing, 0 failed."));
    const auto listed = base::run_process(
        {"aws", "--endpoint-url", moto_->endpoint(), "s3", "ls", fmt_s3("projects/p1/ocf/DAY03/A001/")},
        {.timeout = 60s,
         .env = {{"AWS_ACCESS_KEY_ID", "testing"},
                 {"AWS_SECRET_ACCESS_KEY", "testing"},
                 {"AWS_DEFAULT_REGION", "us-east-1"}}});
    // Also proves that the listing worked: an empty answer would satisfy the next check by itself.
    EXPECT_THAT(listed.out, HasSubstr("A001C002.mov"));
    EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("A001C001.mov"))) << "the changed bytes never went up";

    // Without the verification on record the same upload hashes, and catches the change.
    args.insert(args.end(), {"--state-dir", (dir_ / "fresh").string()});
    // The state folder is new, so no earlier verification is there to be used and the mismatch has
    // to come from hashing in this run.
    const auto fresh = run(args);
    EXPECT_EQ(fresh.exit_code, 1);
    EXPECT_THAT(unstamped(fresh.out), HasSubstr("Card A001: 1 uploaded, 1 mismatched"));
}

// The program's standard output so far, time stamps removed.
std::string output_of(const fs::path& log) {
    // The overload with an error code does not throw, which suits a function called again and
    // again while the program is starting.
    std::error_code ec;
    // A log that does not exist yet reads as empty text, so the polling loops simply go on
    // waiting.
    return fs::exists(log, ec) ? unstamped(base::read_file(log)) : std::string();
}

std::unique_ptr<base::BackgroundProcess> IngestCli::slow_watch(const fs::path& offload, const std::string& day,
                                                               const fs::path& log) const {
    const fs::path card = offload / "A001";
    // 2,000,000 bytes at 100 kB/s take about 20 seconds, which leaves time to act after the bar
    // first shows. A smaller clip or a higher limit would let the upload end first.
    test::write_file(card / "A001C001.mov", std::string(2'000'000, 'f'));
    write_mhl_v1(card, {"A001C001.mov"});
    // The state stays in the offload folder because no --state-dir is given. A test that wants to
    // resume this upload must point at that folder.
    std::vector<std::string> argv = {program().string(), "watch",  offload.string(), "--settle", "0",
                                     "--limit",          "100kB/s"};
    for (auto& a : server_args(day)) argv.push_back(a);
    auto watch = std::make_unique<base::BackgroundProcess>(
        argv, base::ProcessOptions{.env = {{"QZ_S3_ENDPOINT", moto_->endpoint()}}, .unset_env = {"QZ_TOKEN"}}, log);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Stops at the first of three events: the bar shows, the program ends, or 120 seconds pass.
    // The text starts with "\r" because the bar redraws its own line.
    while (output_of(log).find("\r  A001 uploading:") == std::string::npos && watch->running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The process is handed over in each of those cases. The caller owns it, and finds out that it
    // ended early when the signal cannot be sent or the log lacks the expected text.
    return watch;
}

// Follows one watch through several passes: the first card and the loose files, the retried
// report, an idle stretch, a card that arrives later, a second idle stretch and the interrupt. The
// waits in between fix that order, so they cannot be moved without changing what is tested.
TEST_F(IngestCli, WatchUploadsCardsAndMaterialsRetriesReportsAndStopsOnCtrlC) {
    const fs::path offload = dir_ / "offload";
    make_card(offload, "A001");
    test::write_file(offload / "sound/day04.wav", "RIFF....WAVE");
    test::write_file(offload / "grade/show.cube", "LUT1");
    // The started report and the final one of A001 are refused: the final one goes again on
    // the next pass.
    varnex_->script("POST", "/projects/p1/ingest/reports", standin::varnex::Reply::detail(503, "busy"));
    // Two replies for two posts. The retry on the next pass finds none left and is accepted.
    varnex_->script("POST", "/projects/p1/ingest/reports", standin::varnex::Reply::detail(503, "busy"));

    // An interval of 0.1 seconds in place of the default 30 brings the later passes within the
    // test's waiting time.
    std::vector<std::string> argv = {program().string(), "watch", offload.string(), "--interval", "0.1",
                                     "--settle",         "0",     "--limit",        "20MB/s"};
    for (auto& a : server_args("DAY04")) argv.push_back(a);
    const fs::path log = dir_ / "watch.log";
    base::BackgroundProcess watch(
        argv, {.env = {{"QZ_S3_ENDPOINT", moto_->endpoint()}, {"TZ", "UTC"}}, .unset_env = {"QZ_TOKEN", "AWS_PROFILE"}},
        log);
    // Waits for the output to hold `part` `n` times; false when the program ended first.
    auto await = [&](const std::string& part, std::size_t n = 1) {
        // Each call has 120 seconds of its own.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // Counts over the whole log from its start, not from the last wait, so waiting for the
        // second idle line takes n = 2.
        while (count_of(output_of(log), part) < n) {
            if (!watch.running() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    const std::string idle = "No new cards. Waiting.\n";
    // Waits for the first idle line, so that B001 arrives while the watch has nothing to do and a
    // later pass has to find it.
    ASSERT_TRUE(await(idle)) << output_of(log);
    // A card that arrives later is picked up on a later pass.
    make_card(offload, "B001");
    ASSERT_TRUE(await("Card B001: 2 uploaded")) << output_of(log);
    // The idle line comes back because B001 ended the first stretch without work.
    ASSERT_TRUE(await(idle, 2)) << output_of(log);

    ASSERT_TRUE(watch.send_signal(SIGINT));
    // An interrupted watch ends normally with 0, unlike an interrupted upload command, which ends
    // with 130.
    EXPECT_EQ(watch.wait(60s), 0);
    // Read after the process has ended, so the closing line is included.
    const std::string out = output_of(log);
    // The limit in force comes first, then the watch.
    EXPECT_TRUE(out.starts_with("Limit: 20.0 MB/s\nWatching " + offload.string() + " every ")) << out;
    EXPECT_THAT(out, HasSubstr("Card A001: 2 files, 39 B, manifest mhl1\n"));
    EXPECT_THAT(out, HasSubstr("Varnex did not accept the report (503 busy); the local and S3 copies remain\n"));
    // The two failed posts leave the final report waiting, and this line shows the next pass
    // delivering it.
    EXPECT_THAT(out, HasSubstr("Report A001 delivered on retry\n"));
    // The two are the WAV and the LUT written at the top of the test; the clips belong to the
    // cards and are not counted.
    EXPECT_THAT(out, HasSubstr("Materials: 2 loose file(s) (sound, LUT, CDL, metadata)\n"));
    EXPECT_THAT(out, HasSubstr("Materials: 2 uploaded, 0 failed\n"));
    // Once per stretch without work, however many passes it lasted.
    EXPECT_EQ(count_of(out, idle), 2u) << out;
    EXPECT_TRUE(out.ends_with("Stopped. Partial uploads resume on the next run.\n")) << out;

    // Both cards reached the server; the retried report is the final one.
    const auto a001 = varnex_->last_report("p1", "DAY04", "A001");
    ASSERT_TRUE(a001.has_value());
    EXPECT_EQ((*a001)["summary"]["ok"], true);
    EXPECT_TRUE(varnex_->last_report("p1", "DAY04", "B001").has_value());
    // The .unsent file marks a report still to be delivered, as in the R001 row above, and must go
    // once the retry succeeds.
    EXPECT_FALSE(fs::exists(offload / ".qz_uploader/reports/A001.unsent"));
    EXPECT_TRUE(fs::exists(offload / ".qz_uploader/reports/_materiales.json"));
    // Loose files keep their path relative to the offload folder, below _materiales in the day's
    // prefix.
    EXPECT_EQ(object("projects/p1/ocf/DAY04/_materiales/grade/show.cube"), "LUT1");
    // Checks only that the object exists and starts like a JSON object; its fields are not
    // compared.
    EXPECT_EQ(object("projects/p1/ocf/DAY04/_reports/_materiales.json").substr(0, 1), "{");
}

// A card is worked on by one process at a time: an `upload` of a card that a `watch` is sending
// (with another state folder, the card's own) is turned away naming the card, and sends nothing.
TEST_F(IngestCli, ACardBeingUploadedByAnotherProcessIsLeftToIt) {
    const fs::path offload = dir_ / "offload";
    const fs::path card = offload / "A001";
    const fs::path log = dir_ / "watch.log";
    // Returns with the bar of A001 already showing, so the watch is at work on the card when the
    // second process starts.
    const auto slow = slow_watch(offload, "DAY07", log);
    auto& watch = *slow;

    auto args = server_args("DAY07");
    // No --state-dir here, so the two processes keep their state in different folders, and the
    // refusal cannot come from a shared one.
    args.insert(args.begin(), {"upload", card.string()});
    const auto second = run(args);
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_THAT(second.out, HasSubstr("Error: A001 is being uploaded by another process\n"));
    // Neither the opening nor the closing line of a card may appear: the second process must stop
    // before it begins.
    EXPECT_THAT(second.out, ::testing::Not(HasSubstr("Card A001:")));
    EXPECT_FALSE(fs::exists(card / ".qz_uploader" / "reports")) << "the second process made no report";

    // The watch must still be running here, which also shows that the refused upload did not
    // disturb it.
    ASSERT_TRUE(watch.send_signal(SIGINT)) << output_of(log);
    EXPECT_EQ(watch.wait(60s), 0);
}

// Two folders of one card name in one day would share their objects and report: the second is
// refused before anything is sent, and the first card's clip stays in the bucket.
TEST_F(IngestCli, UploadRefusesASecondFolderOfTheSameCardName) {
    const fs::path day = dir_ / "DAY08";
    make_card(day / "CAM_A", "A001");
    make_card(day / "CAM_B", "A001");
    // Gives camera B's clip its own content, so that an overwritten object in the bucket could be
    // recognised.
    test::write_file(day / "CAM_B/A001/A001C001.mov", "camera B's own clip");
    // The manifest is written again to match the new clip. Card B is valid by itself, which leaves
    // the shared name as the reason for the refusal.
    write_mhl_v1(day / "CAM_B/A001", {"A001C001.mov", "A001C002.mov"});
    auto args = [&](const char* cam) {
        auto a = server_args("DAY08");
        // Both uploads keep their state in the day folder, so the second run works with the state
        // the first one left.
        a.insert(a.begin(), {"upload", (day / cam / "A001").string(), "--state-dir", day.string()});
        return a;
    };
    const auto first = run(args("CAM_A"));
    ASSERT_EQ(first.exit_code, 0) << first.out;
    // Taken between the two runs as the reference for the last check.
    const std::string clip = object("projects/p1/ocf/DAY08/A001/A001C001.mov");
    const auto second = run(args("CAM_B"));
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_THAT(second.out, HasSubstr("Error: two cards are named A001: " + (day / "CAM_A/A001").string() + " and " +
                                      (day / "CAM_B/A001").string()));
    // Camera B's first clip has other bytes under the same key, so equal content means that the
    // second run did not write there.
    EXPECT_EQ(object("projects/p1/ocf/DAY08/A001/A001C001.mov"), clip);
}

// A manifest cut short lists nothing to check against: no card, no report, exit 1.
TEST_F(IngestCli, UploadOfAManifestThatListsNothingFails) {
    const fs::path card = dir_ / "DAY09" / "B001";
    test::write_file(card / "a.mov", "clip");
    // The text breaks off inside the opening tag of the size, so even its one entry is incomplete.
    test::write_file(card / "B001.mhl", "<hashlist><hash><file>a.mov</file><si");
    auto args = server_args("DAY09");
    args.insert(args.begin(), {"upload", card.string()});
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Two messages will do: that the manifest lists nothing, or an error naming the file. The test
    // leaves open at which stage the broken text is noticed.
    EXPECT_THAT(r.out, AnyOf(HasSubstr("the manifest lists no files"), HasSubstr("B001.mhl")));
    // A card with nothing to check must not come out as one with no problems.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Card B001: 0 uploaded")));
    EXPECT_FALSE(varnex_->last_report("p1", "DAY09", "B001")) << "no report may say the card is verified";
}

TEST_F(IngestCli, CtrlCDuringAnUploadStopsAndTheNextRunResumes) {
    const fs::path offload = dir_ / "offload";
    const fs::path card = offload / "A001";
    // At 100 kB/s the clip takes many seconds to go up: the interrupt comes in the middle.
    const fs::path log = dir_ / "watch.log";
    // Sends one clip of about 20 seconds and returns in the middle of it.
    const auto slow = slow_watch(offload, "DAY05", log);
    auto& watch = *slow;
    ASSERT_TRUE(watch.send_signal(SIGINT)) << output_of(log);
    EXPECT_EQ(watch.wait(60s), 0);
    const std::string out = output_of(log);
    // The line break in front belongs to the expectation: the progress bar stays on its line, so
    // the program must end that line before the message.
    EXPECT_TRUE(out.ends_with("\nStopped. Partial uploads resume on the next run.\n")) << out;
    // Guards the setup as well: had the clip gone up in full before the signal, this line would be
    // in the log.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Card A001: 1 uploaded")));
    {
        // Opened on the offload folder, where the watch keeps its state, after the watch has
        // ended. The block closes it again before the next run opens the same folder.
        uploader::state::State st(offload);
        // Passes for any other status and also when none is recorded; the point is that the card
        // is not taken for finished.
        EXPECT_NE(st.card_status("A001"), uploader::state::CardStatus::done);
    }

    // The next run takes the card up again and finishes it.
    auto args = server_args("DAY05");
    // The upload has to use the watch's state folder. By default it would look in the card's own,
    // find nothing and start from the beginning.
    args.insert(args.begin(), {"upload", card.string(), "--state-dir", offload.string()});
    // No --limit this time, so the rest goes up at full speed.
    const auto again = run(args);
    EXPECT_EQ(again.exit_code, 0) << again.out;
    EXPECT_THAT(unstamped(again.out), HasSubstr("Card A001: 1 uploaded, 0 mismatched, 0 missing, 0 failed."));
    // What the first run hashed and sent counts too: the resumed card's bar ends full.
    EXPECT_THAT(again.out, HasSubstr("100.0%"));
}

// `upload` stopped by Ctrl+C says how it goes on, as `watch` does, and ends with 130.
TEST_F(IngestCli, CtrlCDuringAnUploadCommandSaysHowItGoesOn) {
    const fs::path card = dir_ / "DAY10" / "A001";
    // The same size and limit as in slow_watch(), about 20 seconds of upload, but under the upload
    // command and with the state in the card folder.
    test::write_file(card / "A001C001.mov", std::string(2'000'000, 'u'));
    write_mhl_v1(card, {"A001C001.mov"});
    std::vector<std::string> argv = {program().string(), "upload", card.string(), "--limit", "100kB/s"};
    for (auto& a : server_args("DAY10")) argv.push_back(a);
    const fs::path log = dir_ / "upload.log";
    base::BackgroundProcess upload(
        argv, base::ProcessOptions{.env = {{"QZ_S3_ENDPOINT", moto_->endpoint()}}, .unset_env = {"QZ_TOKEN"}}, log);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Waits until the upload is visibly under way. A signal sent earlier could arrive before there
    // is anything to resume.
    while (output_of(log).find("\r  A001 uploading:") == std::string::npos && upload.running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(upload.send_signal(SIGINT)) << output_of(log);
    // 130 is 128 plus 2, the number of SIGINT, as shells report a command ended by Ctrl+C.
    EXPECT_EQ(upload.wait(60s), 130);
    const std::string out = output_of(log);
    EXPECT_TRUE(out.ends_with("\nStopped. Partial uploads resume on the next run.\n")) << out;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Card A001: 1 uploaded")));
}

TEST_F(IngestCli, WatchGoesOnWhenAReportCannotBeWritten) {
    const fs::path offload = dir_ / "offload";
    make_card(offload, "A001");
    test::write_file(offload / "SOUND/T001.WAV", "loose sound");
    // Placed before the program starts, as for W001 above, but in the offload folder, where the
    // watch keeps its state for the cards and the loose files.
    test::write_file(offload / ".qz_uploader/reports", "a file where the reports folder goes");
    std::vector<std::string> argv = {program().string(), "watch", offload.string(), "--interval", "0.1",
                                     "--settle",         "0"};
    for (auto& a : server_args("DAY06")) argv.push_back(a);
    const fs::path log = dir_ / "watch.log";
    base::BackgroundProcess watch(argv, {.env = {{"QZ_S3_ENDPOINT", moto_->endpoint()}}, .unset_env = {"QZ_TOKEN"}},
                                  log);
    // Ends at the path, because the reason that follows comes from the system and may differ.
    const std::string failed =
        "Could not write the report of A001 to disk: cannot create " + (offload / ".qz_uploader/reports").string();
    const std::string materials_failed = "Could not write the materials report to disk: ";
    // Polls like the loops above and then looks once more, since the text may have been written
    // between the last look and the end of the program.
    const auto until = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (output_of(log).find(text) == std::string::npos && watch.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return output_of(log).find(text) != std::string::npos;
    };
    ASSERT_TRUE(until(failed)) << output_of(log);
    // Both failures must be in the log before the file is removed below. Otherwise the second
    // report could be written at once, and its retry would not be tested.
    ASSERT_TRUE(until(materials_failed)) << output_of(log);
    // The folder takes reports again: both kept reports are written on a later pass.
    fs::remove(offload / ".qz_uploader/reports");
    // The folder does not exist at this point; the program has to create it on a later pass.
    const fs::path reports = offload / ".qz_uploader/reports";
    // The report written later must be under its usual name, as if the first attempt had worked.
    EXPECT_TRUE(until("Report A001 written to " + (reports / "A001.json").string())) << output_of(log);
    EXPECT_TRUE(until("Materials report written to " + (reports / "_materiales.json").string())) << output_of(log);
    ASSERT_TRUE(watch.send_signal(SIGINT)) << output_of(log);
    EXPECT_EQ(watch.wait(60s), 0);
    const std::string out = output_of(log);
    // A watch promises another attempt. The upload command, which has no next pass, must not print
    // this, as the W001 row checks.
    EXPECT_THAT(out, HasSubstr("It is kept and written on the next pass\n")) << out;
    // The card's own line still appears and says that its report was not written, so the failed
    // write did not keep the card from finishing.
    EXPECT_THAT(out, HasSubstr(" failed. Report: not written\n"));
    EXPECT_TRUE(fs::exists(reports / "_materiales.json"));
    // The watch ran until it was told to stop: neither the failed writes nor the later ones ended
    // it.
    EXPECT_TRUE(out.ends_with("Stopped. Partial uploads resume on the next run.\n")) << out;
}

}  // namespace
}  // namespace qz::ingest_cli_test
