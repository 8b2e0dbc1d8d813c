// The built qz-dailies-node driven by its command lines: exit codes and output (time stamps of
// log lines removed) against moto_server and the Varnex stand-in on loopback, the sign-in on a
// pseudo-terminal, and Ctrl+C in the middle of work.
#include "base/file_lock.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_uploader/s3/curl_client.hpp"
#include "standins/s3/moto.hpp"
#include "standins/varnex/server.hpp"
#include "tests/support/clip_fixture.hpp"
#include "tests/support/offload.hpp"
#include "tests/support/support.hpp"
#include "tests/support/wav.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qz::node_cli_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* TOKEN = "n0de-t0ken";
constexpr const char* BUCKET = "qz-ingest";

using test::unstamped;

// Polls every 10 ms on the steady clock, so a change of the system time cannot shorten or stretch
// the limit. The condition is tried before the deadline is looked at, so it is tested at least
// once even with a limit of zero.
template <typename Condition>
bool wait_for(Condition done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A file that does not exist reads as empty text. The polling loops depend on that, since they
// look into logs and pid files that the started program may not have made yet.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A purge report as Varnex was sent it: without this machine's record of the request.
base::Json as_certified(base::Json report) {
    // The report is taken by value, so the caller's copy keeps its certificate part and can still
    // be checked for the answer.
    report.erase("certificate");
    return report;
}

// No such process, or only its exit status left.
bool gone(pid_t pid) {
    // Signal 0 delivers nothing; the call just tells whether the process can be found.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may hold spaces or parentheses itself, so the
    // last one is taken. In "123 (sleep) Z 1" it is at index 10, and the state letter is two
    // further on, at 12. If the process vanishes between the two looks, the text is empty, the
    // answer is false and the caller's next poll settles it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A loopback proxy in front of moto_server that passes every request on, except that the first
// request `hold` picks is passed on and then held: the service has done it, the program never
// hears back. Released (or destroyed), the held request is answered 503. Made `before_passing`,
// the picked request is held before it reaches the service instead, and passed on when released
// with the service's answer. With `how_many`, that many picked requests are held.
class HoldingProxy {
public:
    using Pick = std::function<bool(const httplib::Request&)>;
    // The predicate runs on the server's worker threads while the proxy's mutex is held, so it
    // must not call back into the proxy. Whatever it captures by reference has to outlive the
    // proxy.
    HoldingProxy(int upstream_port, Pick hold, bool before_passing = false, std::size_t how_many = 1)
        : upstream_port_(upstream_port), hold_(std::move(hold)), before_passing_(before_passing), how_many_(how_many) {
        const auto pass = [this](const httplib::Request& req, httplib::Response& res) { forward(req, res); };
        // httplib sends HEAD requests to the GET handlers too, so these four routes also cover the
        // HEAD calls an S3 client makes.
        server_.Get(".*", pass);
        server_.Put(".*", pass);
        server_.Post(".*", pass);
        server_.Delete(".*", pass);
        // Binding comes before the thread starts, so the port is known when endpoint() is first
        // asked. The loop that follows keeps the constructor from returning before the server
        // accepts connections.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~HoldingProxy() {
        // Handlers may still be waiting on the condition variable. They have to be let go first,
        // or the server could not finish them and joining its thread would block.
        release();
        server_.stop();
    }
    std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
    // This stays true once a request has been picked, even after release, whereas held() falls
    // again when the waiting requests go on.
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    //! How many requests are held now.
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The flag is not reset, so a request picked after the release goes straight through the
        // wait. When picking happens after passing, that request is still answered 503.
        released_ = true;
        changed_.notify_all();
    }

private:
    void forward(const httplib::Request& req, httplib::Response& res) {
        // Requests arrive on several threads at once, so each one gets a client of its own.
        httplib::Client upstream("127.0.0.1", upstream_port_);
        upstream.set_read_timeout(60, 0);
        httplib::Request out;
        out.method = req.method;
        // The raw target keeps the query string and the percent encoding as they came. A decoded
        // path would ask the service for something else.
        out.path = req.target;
        out.body = req.body;
        // The four address fields are added to a received request by httplib itself and were not
        // sent by the program. The length is left out here and set again from the body, so it
        // appears once.
        for (const auto& [name, value] : req.headers)
            if (name != "Content-Length" && name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT")
                out.headers.emplace(name, value);
        if (!req.body.empty()) out.headers.emplace("Content-Length", std::to_string(req.body.size()));
        // Picks one request at a time under the lock, then waits. Waiting gives the mutex up, so
        // other requests can be picked meanwhile and held() can reach how_many.
        const auto pick = [&] {
            std::unique_lock lock(mutex_);
            // Once the quota is used up the predicate is not asked again, so later requests that
            // match, such as retries, pass without a hold.
            if (picked_ == how_many_ || !hold_(req)) return false;
            ++picked_;
            ++held_;
            holding_ = true;
            changed_.wait(lock, [this] { return released_; });
            --held_;
            return true;
        };
        // The two short-circuits make sure pick() runs at most once for a request, either before
        // the service sees it or after it has answered.
        const bool held_first = before_passing_ && pick();
        const auto got = upstream.send(out);
        const bool hold = !before_passing_ && pick();
        (void)held_first;
        // A request held after passing is answered 503 although the service has done the work. One
        // held before passing does not come here unless the service failed to answer; it gets the
        // real answer below.
        if (hold || !got) {
            res.status = 503;
            return;
        }
        res.status = got->status;
        // httplib sets the length from the body copied below, so a second one would clash. A HEAD
        // answer has no body, and its length is the object's size, so there it has to be copied.
        // The other three headers concern a single connection and are not passed on.
        for (const auto& [name, value] : got->headers)
            if (name != "Content-Length" || req.method == "HEAD")
                if (name != "Transfer-Encoding" && name != "Connection" && name != "Keep-Alive")
                    res.headers.emplace(name, value);
        res.body = got->body;
    }

    int upstream_port_;
    Pick hold_;
    bool before_passing_;
    httplib::Server server_;
    int port_ = 0;
    std::jthread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t how_many_;
    std::size_t picked_ = 0, held_ = 0;
    bool holding_ = false, released_ = false;
};

// One command line and what it must give.
struct Row {
    std::string name;
    std::vector<std::string> args;
    int code = 0;
    std::optional<std::string> out;  // the whole standard output, time stamps removed
    std::vector<std::string> out_has;
    std::vector<std::string> out_lacks;
    std::vector<std::string> err_has;
};

// The servers are static and live for the whole suite; dir_ belongs to one test. A test that
// changes how a server behaves has to put it back, or the tests after it run against the changed
// one.
class NodeCli : public ::testing::Test {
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

    // The program's environment: storage at moto with its keys, HOME in the test's folder, no
    // token, language, session bus (no credential store) or AWS profile of the machine's own.
    base::ProcessOptions options(const std::map<std::string, std::string>& env = {}) const {
        // The working folder is the test's own, so relative arguments such as "archive" or "work"
        // land there, and the program prints them back relative as the expected texts have them.
        base::ProcessOptions o{
            .timeout = 120s,
            .cwd = dir_.path(),
            .env = {{"QZ_S3_ENDPOINT", moto_->endpoint()},
                    {"AWS_ACCESS_KEY_ID", "testing"},
                    {"AWS_SECRET_ACCESS_KEY", "testing"},
                    {"HOME", (dir_ / "home").string()},
                    {"TZ", "UTC"}},
            .unset_env = {"QZ_TOKEN", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "QZ_LANG",
                          "DBUS_SESSION_BUS_ADDRESS", "QZ_VOLUMES_ROOT"}};
        // The caller's values go in last and win, which is how a test puts the proxy's address in
        // place of moto's.
        for (const auto& [k, v] : env) o.env[k] = v;
        return o;
    }

    // Waits for the program to end, at most 120 seconds by the options, so a command that hangs
    // shows up as a failed check and does not stall the suite.
    base::ProcessResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {test::node_program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return base::run_process(argv, options(env));
    }

    // Checks one command line. Texts for standard output are compared without time stamps, and the
    // whole output is compared when the row gives one. Failures are EXPECTs, so the remaining
    // parts of the row and the rows after it are still checked.
    void check(const Row& row) {
        SCOPED_TRACE(row.name);
        const auto r = run(row.args);
        const std::string out = unstamped(r.out);
        EXPECT_EQ(r.exit_code, row.code) << out << r.err;
        if (row.out) {
            EXPECT_EQ(out, *row.out) << r.err;
        }
        for (const auto& part : row.out_has) EXPECT_THAT(out, HasSubstr(part)) << r.err;
        for (const auto& part : row.out_lacks) EXPECT_THAT(out, Not(HasSubstr(part)));
        for (const auto& part : row.err_has) EXPECT_THAT(r.err, HasSubstr(part));
        // The token must not show in either stream, whichever row is run. The raw output is
        // searched, before any stamps are removed.
        EXPECT_THAT(r.out + r.err, Not(HasSubstr(TOKEN)));
    }

    // Cards of a day uploaded by the real ingest command line, with their reports.
    void upload_day(const std::string& project, const std::string& day, const std::vector<std::string>& cards) {
        const fs::path folder = dir_ / "set" / project / day;
        for (const auto& card : cards) {
            const fs::path path = test::make_small_card(folder, card);
            // All uploads of a test share one state folder. Two days made from an identical card
            // would therefore meet the uploader's memory of the first, which is why tests choose a
            // different card name for each day.
            const auto r = base::run_process(
                {test::uploader_program().string(), "upload", path.string(), "--server", varnex_->url(), "--token",
                 TOKEN, "--project", project, "--day", day, "--state-dir", (dir_ / "state").string()},
                options());
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
    }

    // The saved session of `login` in its older form, the token in the file: what a node
    // without a credential store reads.
    fs::path saved_session(const std::string& server) const {
        // This is the place the program looks in by default under HOME, which options() points at
        // the same folder.
        const fs::path path = dir_ / "home/.qz-dailies-node/session.json";
        test::write_file(path,
                         base::dump_json(base::Json{
                             {"server", server}, {"email", "node@qz.test"}, {"saved_at", 1.9e9}, {"token", TOKEN}}));
        return path;
    }

    static standin::s3::MotoServer* moto_;
    static standin::varnex::Server* varnex_;
    test::TempDir dir_;
};

standin::s3::MotoServer* NodeCli::moto_ = nullptr;
standin::varnex::Server* NodeCli::varnex_ = nullptr;

TEST_F(NodeCli, UsageAndRefusals) {
    const std::vector<std::string> storage = {"--project", "p1", "--day", "DAY01"};
    // The head is taken by value and returned longer, so the shared tail stays as it is for the
    // rows after it.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Rows with .out compare standard output as a whole, the others look for parts. Bad usage ends
    // with 2 and goes to standard error; a folder that is not there also ends with 2 but is told
    // on standard output. The value 18446744073709551616 is 2^64, one more than a 64-bit unsigned
    // number holds: it has to be refused with its own digits, not wrapped to 0.
    const std::vector<Row> rows = {
        {.name = "version", .args = {"--version"}, .code = 0, .out = "qz-dailies-node 0.1.0\n"},
        {.name = "no subcommand",
         .args = {},
         .code = 2,
         .out = "",
         .err_has = {"Uso: qz-dailies-node [OPCIONES] SUBCOMANDO", "qz-dailies-node: error: falta el subcomando"}},
        {.name = "unknown subcommand",
         .args = {"fly"},
         .code = 2,
         .out = "",
         .err_has = {"Uso: qz-dailies-node", "qz-dailies-node: error: subcomando desconocido 'fly'\n"}},
        {.name = "a mistyped subcommand",
         .args = {"verfy", "OCF"},
         .code = 2,
         .out = "",
         .err_has = {"qz-dailies-node: error: subcomando desconocido 'verfy'; ¿quisiste decir 'verify'?\n"}},
        {.name = "the start of a subcommand",
         .args = {"install", "--dest", "x"},
         .code = 2,
         .err_has = {"subcomando desconocido 'install'; ¿quisiste decir 'install-resolve-scripts'?"}},
        {.name = "an argument too many",
         .args = {"verify", "a", "b"},
         .code = 2,
         .err_has = {"Uso: qz-dailies-node verify", "error: argumentos de más: b"}},
        {.name = "an option missing",
         .args = with({"download"}, storage),
         .code = 2,
         .err_has = {"Uso: qz-dailies-node download", "error: falta --dest"}},
        {.name = "an option without its value",
         .args = {"list", "--project"},
         .code = 2,
         .err_has = {"error: --project: falta su valor"}},
        // A mistyped option is named, with the nearest, before what it leaves missing.
        {.name = "a mistyped option",
         .args = {"watch", "--project", "p1", "--wrok", "w"},
         .code = 2,
         .err_has = {"Uso: qz-dailies-node watch [OPCIONES]",
                     "qz-dailies-node: error: opción desconocida '--wrok'; ¿quisiste decir '--work'?\n"}},
        {.name = "a mistyped option with its value",
         .args = with({"download", "--dest", "x", "--concurency=4"}, storage),
         .code = 2,
         .err_has = {"opción desconocida '--concurency'; ¿quisiste decir '--concurrency'?\n"}},
        {.name = "an unknown option near none",
         .args = with({"list", "--zzzzzz"}, storage),
         .code = 2,
         .err_has = {"qz-dailies-node: error: opción desconocida '--zzzzzz'\n"}},
        {.name = "help",
         .args = {"download", "--help"},
         .code = 0,
         .out_has = {"Uso: qz-dailies-node download [OPCIONES]", "Opciones:\n", "-h,--help",
                     "mostrar esta ayuda y salir", "--dest TEXTO OBLIGATORIO"},
         .out_lacks = {"Usage", "Options", "Print this help", "REQUIRED"}},
        {.name = "help of the program",
         .args = {"--help"},
         .code = 0,
         .out_has = {"Subcomandos:\n", "mostrar la versión y salir", "procesar la jornada en esta máquina"},
         .out_lacks = {"Subcommands", "Display program version", "Mac"}},
        {.name = "help of local",
         .args = {"local", "--help"},
         .code = 0,
         .out_has = {"full = hash de cada archivo antes del render", "(full)", "dejar la orden (auto)",
                     "por defecto la de la sesión guardada"},
         .out_lacks = {"Mac"}},
        {.name = "help of purge",
         .args = {"purge", "--help"},
         .code = 0,
         .out_has = {"por defecto el último que haya en el bucket", "(OCF_<día>_purge.json)"}},

        // A folder that is not there is named, whatever the subcommand.
        {.name = "verify: no such folder",
         .args = {"verify", "no/OCF"},
         .code = 2,
         .out = "Error: no es una carpeta: no/OCF\n"},
        {.name = "import: no such folder",
         .args = with({"import", "--from", "no/DAY01", "--work", "w"}, storage),
         .code = 2,
         .out = "Error: no es una carpeta: no/DAY01\n"},
        {.name = "local: one disk of two not there",
         .args = with({"local", "--from", "empty", "--from", "no/DAY01", "--work", "w"}, storage),
         .code = 2,
         .out = "Error: no es una carpeta: no/DAY01\n"},
        {.name = "agent: no such folder",
         .args = with({"agent", "no/DAY01", "-q", "¿qué falta?"}, storage),
         .code = 2,
         .out = "Error: no es una carpeta: no/DAY01\n"},
        {.name = "project with a slash",
         .args = {"list", "--project", "../p1", "--day", "DAY01"},
         .code = 2,
         .err_has = {"Uso: qz-dailies-node list", "--project no válido: '../p1'"}},
        {.name = "day with a query",
         .args = {"list", "--project", "p1", "--day", "DAY01?x=1"},
         .code = 2,
         .err_has = {"--day no válido"}},
        {.name = "day missing", .args = {"list", "--project", "p1"}, .code = 2, .err_has = {"--day"}},
        {.name = "no concurrency",
         .args = with({"download", "--dest", "x", "--concurrency", "0"}, storage),
         .code = 2,
         .err_has = {"se espera un entero de 1 a 64: 0"}},
        {.name = "part smaller than S3 takes",
         .args = with({"download", "--dest", "x", "--part-size", "1"}, storage),
         .code = 2,
         .err_has = {"se espera un entero de 5 a 5120: 1"}},
        {.name = "part size not a number",
         .args = with({"download", "--dest", "x", "--part-size", "64MB"}, storage),
         .code = 2},
        {.name = "interval not finite",
         .args = {"watch", "--project", "p1", "--work", "w", "--interval", "nan"},
         .code = 2,
         .err_has = {"se espera un número mayor que 0: nan"}},
        {.name = "wait of minus a minute",
         .args = with({"run", "--work", "w", "--wait-min", "-1"}, storage),
         .code = 2},
        {.name = "no frame rate", .args = {"precheck", "day", "--fps", "0"}, .code = 2},
        {.name = "a frame rate of 1e308",
         .args = {"precheck", "empty", "--fps", "1e308"},
         .code = 2,
         .err_has = {"--fps: se espera un número mayor que 0 y hasta 1000000000: 1e308"}},
        {.name = "a frame rate of 2^64",
         .args = {"slates", "empty", "--out", "strips", "--fps", "18446744073709551616"},
         .code = 2,
         .err_has = {"--fps: se espera un número mayor que 0 y hasta 1000000000: 18446744073709551616"}},
        {.name = "2^64 transfers at a time",
         .args = with({"download", "--dest", "x", "--concurrency", "18446744073709551616"}, storage),
         .code = 2,
         .err_has = {"--concurrency: se espera un entero de 1 a 64: 18446744073709551616"}},
        // White space around a number is dropped before it is read: each value below converts,
        // and the next option's bad one is what is refused.
        {.name = "transfers at a time with a blank after them",
         .args = with({"download", "--dest", "x", "--concurrency", "5 ", "--part-size", "1"}, storage),
         .code = 2,
         .err_has = {"--part-size: se espera un entero de 5 a 5120: 1"}},
        {.name = "a part size with a tab after it",
         .args = with({"download", "--dest", "x", "--part-size", "64\t", "--concurrency", "0"}, storage),
         .code = 2,
         .err_has = {"se espera un entero de 1 a 64: 0"}},
        {.name = "a wait with a blank before it",
         .args = with({"run", "--work", "w", "--wait-min", " 5", "--via", "nowhere"}, storage),
         .code = 2,
         .err_has = {"--via: nowhere no es uno de {"}},
        {.name = "an interval with a blank after it",
         .args = {"watch", "--project", "p1", "--work", "w", "--interval", "5 ", "--via", "nowhere"},
         .code = 2,
         .err_has = {"--via: nowhere no es uno de {"}},
        {.name = "a frame rate with a blank after it",
         .args = {"precheck", "empty", "--fps", "24 "},
         .code = 0,
         .out_has = {"Todo cuadra por timecode."}},
        {.name = "unknown resolve mode",
         .args = with({"run", "--work", "w", "--resolve", "studio"}, storage),
         .code = 2,
         .err_has = {"--resolve: studio no es uno de {"}},
        {.name = "run without a work folder", .args = with({"run"}, storage), .code = 2, .err_has = {"--work"}},
        {.name = "watch without server or token",
         .args = {"watch", "--project", "p1", "--work", "w"},
         .code = 2,
         .out = "El vigilante necesita --server y --token, o una sesión guardada con `qz-dailies-node login`.\n"},
        {.name = "purge without --yes",
         .args = with({"purge"}, storage),
         .code = 2,
         .out = "El borrado es definitivo: repite el comando con --yes.\n"},
        {.name = "verify without cards", .args = {"verify", "empty"}, .code = 2, .out = "No hay tarjetas en empty\n"},
        {.name = "slates picks without packets",
         .args = {"slates", "day", "--out", "nowhere", "--picks", "picks.json"},
         .code = 1,
         .out_has = {"Error: "}},
    };
    // The rows name this folder by its relative path, so it is enough that it exists before the
    // loop runs them.
    fs::create_directories(dir_ / "empty");
    for (const auto& row : rows) check(row);

    // Every help is in one language: no word of the parser's English frame stands in any.
    const std::vector<std::string> english = {"Usage",
                                              "Options",
                                              "OPTIONS",
                                              "Positionals",
                                              "Subcommands",
                                              "SUBCOMMAND",
                                              "TEXT",
                                              "INT",
                                              "UINT",
                                              "FLOAT",
                                              "REQUIRED",
                                              "Env",
                                              "Needs",
                                              "Excludes",
                                              "Print this help",
                                              "Display program version"};
    // Looks for a word that stands alone. In "--dest TEXTO" the search for "TEXT" finds a place,
    // but the O after it is a letter, so that place does not count and the search goes on from the
    // next character.
    const auto has_word = [](const std::string& text, const std::string& word) {
        // Bytes with the high bit set are parts of accented letters in UTF-8, so they count as
        // letters: a word next to "ó" is not standing alone.
        const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || (c & 0x80) != 0; };
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            const bool starts = at == 0 || !letter(text[at - 1]);
            const bool ends = at + word.size() == text.size() || !letter(text[at + word.size()]);
            if (starts && ends) return true;
        }
        return false;
    };
    // The first entry is empty and asks for the help of the program itself; the others ask for the
    // help of one subcommand.
    for (const std::string sub : {"", "run", "import", "local", "watch", "list", "verify", "precheck", "slates",
                                  "agent", "download", "purge", "login", "install-resolve-scripts"}) {
        SCOPED_TRACE("help of '" + sub + "'");
        const auto r = run(sub.empty() ? std::vector<std::string>{"--help"} : std::vector<std::string>{sub, "--help"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr("Uso: qz-dailies-node"));
        for (const auto& word : english) EXPECT_FALSE(has_word(r.out, word)) << word << " in\n" << r.out;
    }

    // A recipe file is read, and refused when bad, before the queue is asked: an empty queue
    // does not hide it.
    test::write_file(dir_ / "broken.json", "{\"project_name\": ");
    test::write_file(
        dir_ / "recipe.json",
        base::dump_json(base::Json{{"project_name", "P"}, {"outputs", {{{"label", "REVIEW"}, {"preset", "H264"}}}}}));
    const std::vector<std::string> watch = {"watch",  "--project", "p1",           "--work",  "w",
                                            "--once", "--server",  varnex_->url(), "--token", TOKEN};
    // Forgets what earlier tests asked, so the check further down speaks about the two runs with a
    // bad recipe and nothing else.
    varnex_->clear_requests();
    check({.name = "watch with a recipe that is not there",
           .args = with(watch, {"--recipe", "no/recipe.json"}),
           .code = 1,
           .out_has = {"Error: receta inválida (", "no/recipe.json"},
           .out_lacks = {"Sin jornadas en cola"}});
    check({.name = "watch with a recipe that is no JSON",
           .args = with(watch, {"--recipe", "broken.json"}),
           .code = 1,
           .out_has = {"Error: receta inválida (", "broken.json"},
           .out_lacks = {"Sin jornadas en cola"}});
    // Proof from the server's side that the recipe was refused first: the queue was not asked at
    // all.
    EXPECT_TRUE(varnex_->requests_to("GET", "/projects/p1/nimbara/days/next").empty());
    // The counterpart of the two refusals: with the same arguments and a readable recipe, the
    // program gets as far as the idle line.
    check({.name = "watch with a good recipe and an empty queue",
           .args = with(watch, {"--recipe", "recipe.json"}),
           .code = 0,
           .out_has = {"Sin jornadas en cola. Esperando.\n"}});
}

TEST_F(NodeCli, ListsADayInTheBucket) {
    upload_day("p1", "DAY01", {"A001", "B001"});
    const fs::path sample = dir_ / "set/p1/DAY01/A001/A001C001.mov";
    const std::string prefix = "s3://qz-ingest/projects/p1/ocf/DAY01/\n";
    // Listing an empty day prints its address and still ends with 1, so a script can tell it from
    // a day that holds cards.
    check({.name = "empty day",
           .args = {"list", "--project", "p1", "--day", "DAY09"},
           .code = 1,
           .out = "s3://qz-ingest/projects/p1/ocf/DAY09/\n  (vacía)\n"});
    // The whole output is compared, so this also fixes the order of the cards and the count of
    // three files for each. Sizes this small show as 0.0 GB.
    check({.name = "cards",
           .args = {"list", "--project", "p1", "--day", "DAY01"},
           .code = 0,
           .out = prefix +
                  "  A001: 3 archivo(s), 0.0 GB · ok en el set\n  B001: 3 archivo(s), 0.0 GB · ok en el set\n" +
                  "  Total: 0.0 GB\n"});
    check({.name = "verbose",
           .args = {"list", "--project", "p1", "--day", "DAY01", "-v"},
           .code = 0,
           .out_has = {"\n         0.00 GB  A001/A001C001.mov\n", "  Total: 0.0 GB\n"}});
    (void)sample;
}

// Walks one project through the life of its days in a fixed order. Later steps rest on earlier
// ones: the first purge needs the evidence left by the downloads, and the purge run from the other
// folder needs the bucket to be empty by then.
TEST_F(NodeCli, DownloadsVerifiesAndPurgesWithItsEvidence) {
    upload_day("3f2a-77", "DAY01", {"A001"});
    // The recipe is on the server from the start, yet the first download is given no server and so
    // cannot know the code; its folder is 3f2a and not QZX.
    varnex_->set_recipe("3f2a-77", {{"project_code", "QZX"}});

    // Without a name or a session, the project id's first part names the folder.
    check({.name = "download by the id",
           .args = {"download", "--project", "3f2a-77", "--day", "DAY01", "--dest", "archive"},
           .code = 0,
           .out_has = {"OCF de DAY01 bajado y verificado: 3/3 archivos, 0.0 GB en archive/3f2a/DAY 01/OCF. "
                       "Reporte: archive/3f2a/DAY 01/OCF_DAY01_download.json\n"}});
    EXPECT_TRUE(fs::exists(dir_ / "archive/3f2a/DAY 01/OCF/A001/A001C001.mov"));

    // With the server: the recipe's code, the server told.
    const std::vector<std::string> server = {"--server", varnex_->url(), "--token", TOKEN};
    std::vector<std::string> args = {"download", "--project", "3f2a-77", "--day", "DAY01", "--dest", "archive"};
    args.insert(args.end(), server.begin(), server.end());
    // The same day is fetched a second time, now below QZX. The day's folder is written "DAY 01",
    // while the report keeps DAY01 in its name.
    check({.name = "download by the recipe's code",
           .args = args,
           .code = 0,
           .out_has = {"Varnex avisado: OCF bajado y verificado\n", " en archive/QZX/DAY 01/OCF. "}});
    // One event for two downloads: the first had no server to tell.
    ASSERT_EQ(varnex_->ocf_events("3f2a-77", "DAY01").size(), 1u);

    args = {"purge", "--project", "3f2a-77", "--day", "DAY01", "--yes"};
    args.insert(args.end(), server.begin(), server.end());
    // The expected evidence path stops one character after "_download_", because the rest of the
    // name differs from run to run.
    check({.name = "purge on the latest download",
           .args = args,
           .code = 0,
           .out_has = {"Evidencia: bajada verificada el ",
                       " (s3://qz-ingest/projects/3f2a-77/ocf/DAY01/_reports/_download_2",
                       "Varnex emitió el certificado de borrado (Drive del proyecto y correo a producción)\n",
                       "OCF de DAY01 borrado: ", " objeto(s), 0.0 GB. Reporte: OCF_DAY01_purge.json\n"}});
    // No --out was given, so the report lies in the folder the command ran in.
    const auto purge = base::parse_json(file_text(dir_ / "OCF_DAY01_purge.json"));
    EXPECT_EQ(purge["ok"], true);
    EXPECT_EQ(varnex_->ocf_events("3f2a-77", "DAY01").back().kind, "deleted");

    // The same purge again from another folder: the bucket holds nothing of the day, its
    // evidence gone with it, and the report is where the purge ran, not here.
    fs::create_directories(dir_ / "elsewhere");
    // run() is tied to the test's own folder, so this call builds its options by hand and changes
    // just the working folder.
    auto elsewhere = options();
    elsewhere.cwd = dir_ / "elsewhere";
    std::vector<std::string> again = {test::node_program().string()};
    again.insert(again.end(), args.begin(), args.end());
    const auto rerun = base::run_process(again, elsewhere);
    EXPECT_EQ(rerun.exit_code, 1) << rerun.out << rerun.err;
    // An empty day is an error for purge and not a success, and the message has to lead the
    // operator to the report. The path is canonical here because the program prints the resolved
    // form of its working folder.
    EXPECT_EQ(unstamped(rerun.out),
              "No se borró nada: la jornada está vacía en s3://qz-ingest/projects/3f2a-77/ocf/DAY01/. Si ya se "
              "borró, su reporte está en la carpeta donde corrió aquel `purge`: OCF_DAY01_purge.json no está en " +
                  fs::canonical(dir_ / "elsewhere").string() + "\n");
    EXPECT_EQ(varnex_->ocf_events("3f2a-77", "DAY01").back().kind, "deleted");

    // A day never downloaded: no evidence, nothing deleted unless forced.
    upload_day("3f2a-77", "DAY02", {"B001"});
    // The refusal ends with 1 and the listing after it still shows three files. The forced purge
    // then deletes them and must not speak of evidence, since there is none.
    check({.name = "purge without evidence",
           .args = {"purge", "--project", "3f2a-77", "--day", "DAY02", "--yes"},
           .code = 1,
           .out = "No hay una bajada verificada de esta jornada en el bucket. Corre `download` primero (o --report con "
                  "su reporte, o --force si sabes lo que haces).\n"});
    check({.name = "list after the refusal",
           .args = {"list", "--project", "3f2a-77", "--day", "DAY02"},
           .code = 0,
           .out_has = {"B001: 3 archivo(s)"}});
    check({.name = "forced purge",
           .args = {"purge", "--project", "3f2a-77", "--day", "DAY02", "--yes", "--force", "--out", "forced.json"},
           .code = 0,
           .out_has = {"OCF de DAY02 borrado: "},
           .out_lacks = {"Evidencia"}});

    // A recipe's code is a server-given name. The recipe comes with its template: a download it
    // refuses writes nothing, the template included.
    varnex_->set_recipe(
        "3f2a-77",
        {{"project_code", "../../etc"},
         {"template", {{"drp_file", "T.drp"}, {"download_url", varnex_->add_file("T.drp", "template bytes")}}}});
    // The destination is new, so finding it absent afterwards shows that the refusal came before
    // the first write.
    args = {"download", "--project", "3f2a-77", "--day", "DAY01", "--dest", "refused"};
    args.insert(args.end(), server.begin(), server.end());
    upload_day("3f2a-77", "DAY01", {"A001"});
    check({.name = "a code outside the archive", .args = args, .code = 1, .out_has = {"Error: "}});
    EXPECT_FALSE(fs::exists(dir_ / "etc"));
    EXPECT_FALSE(fs::exists(dir_ / "refused"));

    // A link planted where a file's download is written first: refused on either road, its
    // target untouched, and the server told of a download with problems, not of a verified one.
    upload_day("3f2a-77", "DAY03", {"D001"});
    const fs::path target = test::write_file(dir_ / "outside.txt", "not the archive's");
    // Downloads are first written under the final name plus ".part"; the link has to stand at
    // exactly that path to be met.
    const fs::path part = dir_ / "archive/QZX/DAY 03/OCF/D001/D001C001.mov.part";
    fs::create_directories(part.parent_path());
    fs::create_symlink(target, part);
    // The link is still in place after the first pass, since the program must not remove it, so
    // the second way of fetching meets the same obstacle.
    for (const std::string via : {"s3", "cdn"}) {
        args = {"download", "--project", "3f2a-77", "--day", "DAY03", "--dest",
                "archive",  "--name",    "QZX",     "--via", via};
        args.insert(args.end(), server.begin(), server.end());
        check(
            {.name = "a link at the part file, via " + via,
             .args = args,
             .code = 1,
             .out_has = {"Falló la bajada de D001/D001C001.mov: cannot write archive/QZX/DAY 03/OCF/D001/"
                         "D001C001.mov.part: a link stands there (not followed)\n",
                         "Varnex avisado: la bajada del OCF quedó con problemas\n",
                         "  - no bajó D001/D001C001.mov: cannot write archive/QZX/DAY 03/OCF/D001/D001C001.mov.part: a "
                         "link stands there (not followed)\n"},
             .out_lacks = {"bajado y verificado"}});
        // Checked in each pass: a write that followed the link would have changed a file outside
        // the archive.
        EXPECT_EQ(file_text(target), "not the archive's");
        EXPECT_TRUE(fs::is_symlink(part));
    }

    // A card whose MHL carries no digest: measured, not verified by content, and said so.
    const fs::path bare = dir_ / "set/3f2a-77/DAY04/C001";
    // The clip text is 9 bytes with its newline, the size the MHL states, so the size check holds.
    // With no checksum in the list there is nothing to compare the content with.
    test::write_aged(bare / "C001C001.mov", "clip one\n");
    test::write_aged(bare / "C001.mhl",
                     "<?xml version=\"1.0\"?>\n<hashlist version=\"1.1\">\n"
                     "  <hash><file>C001C001.mov</file><size>9</size></hash>\n</hashlist>\n");
    const auto up = base::run_process(
        {test::uploader_program().string(), "upload", bare.string(), "--server", varnex_->url(), "--token", TOKEN,
         "--project", "3f2a-77", "--day", "DAY04", "--state-dir", (dir_ / "state").string()},
        options());
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    args = {"download", "--project", "3f2a-77", "--day", "DAY04", "--dest", "archive", "--name", "QZX"};
    args.insert(args.end(), server.begin(), server.end());
    // The day still ends with 0, but the text must not call it verified without saying that one
    // file was compared by size. The count 2/2 is the clip and the MHL itself.
    check({.name = "an MHL without digests",
           .args = args,
           .code = 0,
           .out_has = {"  C001: 1 archivo(s) verificados contra mhl1 · ⚠ 1 solo por tamaño (el MHL no trae checksum)\n",
                       "Varnex avisado: OCF bajado, 1 archivo(s) solo tamaño\n",
                       "OCF de DAY04 bajado: 2/2 archivos verificados, 1 solo tamaño (el MHL no trae checksum), "},
           .out_lacks = {"bajado y verificado"}});
}

// The server's notices as their outcomes: a refusal says the server did not record it, no
// answer says the server did not answer; neither is taken for the other.
TEST_F(NodeCli, ANoticeRefusedIsSaidApartFromOneUnanswered) {
    upload_day("p31", "DAY01", {"A001"});
    // Just the notice of the download is scripted to fail; other requests to the server are
    // answered as usual.
    varnex_->script("POST", "/projects/p31/nimbara/days/DAY01/ocf/downloaded",
                    standin::varnex::Reply::detail(500, "db down"));
    // With --name and --via given, neither the folder's name nor the way of fetching has to come
    // from the server.
    const std::vector<std::string> download = {"download", "--project", "p31",   "--day", "DAY01",
                                               "--name",   "QZX",       "--via", "s3"};
    std::vector<std::string> args = download;
    args.insert(args.end(), {"--dest", "archive", "--server", varnex_->url(), "--token", TOKEN});
    check({.name = "download refused",
           .args = args,
           .code = 0,
           .out_has = {"Varnex no registró la bajada (500 db down)\n", "OCF de DAY01 bajado y verificado: "},
           .out_lacks = {"Varnex avisado", "no respondió"}});

    // Nothing listens at the server's address: the download goes straight to the bucket.
    const std::vector<std::string> gone = {"--server", "http://127.0.0.1:1", "--token", TOKEN};
    args = download;
    // Another destination, so this download does not find the files of the one before.
    args.insert(args.end(), {"--dest", "archive2"});
    args.insert(args.end(), gone.begin(), gone.end());
    check({.name = "download unanswered",
           .args = args,
           .code = 0,
           .out_has = {"Varnex no respondió al aviso de la bajada (", "OCF de DAY01 bajado y verificado: "},
           .out_lacks = {"Varnex no registró", "Varnex avisado"}});
    args = {"purge", "--project", "p31", "--day", "DAY01", "--yes"};
    args.insert(args.end(), gone.begin(), gone.end());
    // The deletion goes through without an answer about the certificate; the message has to say
    // so, and the exit code speaks for the deletion.
    check({.name = "purge unanswered",
           .args = args,
           .code = 0,
           .out_has = {"Varnex no respondió al pedido del certificado de borrado (", "OCF de DAY01 borrado: "},
           .out_lacks = {"Varnex no registró", "Varnex emitió"}});
}

// kill -9 while the service deletes the day: the started report keeps the evidence and the
// keys, and a rerun completes the certificate and tells Varnex once.
TEST_F(NodeCli, APurgeKilledAfterItsDeletionIsCompletedByARerun) {
    upload_day("p7", "DAY01", {"A001"});
    // This download leaves its verified report in the bucket, which is the evidence the purge
    // below rests on.
    check({.name = "download",
           .args = {"download", "--project", "p7", "--day", "DAY01", "--dest", "archive"},
           .code = 0,
           .out_has = {"OCF de DAY01 bajado y verificado: "}});
    const std::vector<std::string> purge = {"purge", "--project", "p7",           "--day",   "DAY01",
                                            "--yes", "--server",  varnex_->url(), "--token", TOKEN};
    const fs::path certificate = dir_ / "OCF_DAY01_purge.json";
    {
        // Every key's deletion reaches the service, and none is answered.
        s3::CurlClient client(s3::ClientConfig{.region = "us-east-1",
                                               .credentials =
                                                   [] {
                                                       return s3::AwsCredentials{"testing", "testing", ""};
                                                   },
                                               .endpoint = moto_->endpoint()});
        // The clips go first; the card's manifest once they are gone, the day's reports last.
        std::size_t material = 0;
        // Counted from the bucket and not written down as a number. Manifests and reports are left
        // out because they are deleted after the clips, and with the clips' answers held the
        // program does not get that far.
        for (const auto& o : client.list_objects_v2({.bucket = BUCKET, .prefix = "projects/p7/ocf/DAY01/"}).contents)
            if (o.key.find("/_reports/") == std::string::npos && !o.key.ends_with(".mhl")) ++material;
        HoldingProxy proxy(
            moto_->port(),
            [](const httplib::Request& req) {
                // A DELETE with an uploadId ends an unfinished multipart upload and removes no
                // object, so it must not use up one of the holds.
                return req.method == "DELETE" && req.target.find("uploadId") == std::string::npos;
            },
            false, material);
        std::vector<std::string> argv = {test::node_program().string()};
        argv.insert(argv.end(), purge.begin(), purge.end());
        const fs::path log = dir_ / "purge.log";
        base::BackgroundProcess first(argv, options({{"QZ_S3_ENDPOINT", proxy.endpoint()}}), log);
        // Demands that the deletions of the clips are all under way at the same moment. At that
        // point the service has removed them and the program knows of none.
        ASSERT_TRUE(wait_for([&] { return proxy.held() == material; })) << file_text(log);
        // SIGKILL cannot be caught, so what the rerun finds is just what the program had put on
        // disk before it sent the deletions.
        ASSERT_TRUE(first.send_signal(SIGKILL));
        ASSERT_TRUE(first.wait(30s).has_value());
        EXPECT_THAT(unstamped(file_text(log)),
                    HasSubstr(" (s3://qz-ingest/projects/p7/ocf/DAY01/_reports/_download_2"));
    }
    {
        // The clips are gone; their card's manifest and the day's reports were never sent.
        s3::CurlClient client(s3::ClientConfig{.region = "us-east-1",
                                               .credentials =
                                                   [] {
                                                       return s3::AwsCredentials{"testing", "testing", ""};
                                                   },
                                               .endpoint = moto_->endpoint()});
        for (const auto& o : client.list_objects_v2({.bucket = BUCKET, .prefix = "projects/p7/ocf/DAY01/"}).contents)
            EXPECT_TRUE(o.key.find("/_reports/") != std::string::npos || o.key.ends_with(".mhl")) << o.key;
    }
    const auto started = base::parse_json(file_text(certificate));
    EXPECT_EQ(started["state"], "started");
    // The plan was written before the first deletion, so it names the clips that are already gone
    // along with the objects still there.
    const std::size_t planned = started["to_delete"].size();
    EXPECT_GE(planned, 4u);  // the card's files, its report and the evidence
    // The server must not have been told of a deletion that was not completed.
    EXPECT_TRUE(varnex_->ocf_events("p7", "DAY01").empty());

    // The rerun takes its evidence from the started report, and the printed number is the whole
    // plan: objects deleted by the killed run count as well as those deleted now.
    check({.name = "rerun",
           .args = purge,
           .code = 0,
           .out_has = {"Evidencia: bajada verificada el ",
                       " (borrado sin terminar en OCF_DAY01_purge.json, sobre s3://qz-ingest/projects/p7/ocf/DAY01/"
                       "_reports/_download_2",
                       "Varnex emitió el certificado de borrado",
                       fmt::format("OCF de DAY01 borrado: {} objeto(s), ", planned)}});
    const auto report = base::parse_json(file_text(certificate));
    EXPECT_EQ(report["ok"], true);
    // A finished report has no state field; its absence is what sets it apart from a started one.
    EXPECT_FALSE(report.contains("state"));
    EXPECT_EQ(report["count"], planned);
    EXPECT_EQ(report["evidence"]["totals"], started["rests_on"]["evidence"]["totals"]);
    ASSERT_EQ(varnex_->ocf_events("p7", "DAY01").size(), 1u);
    // What the server received and what lies on disk have to be the same report, apart from the
    // record of the request itself.
    EXPECT_EQ(varnex_->ocf_events("p7", "DAY01")[0].body["report"], as_certified(report));
    // The answer is recorded in the report, and the next run relies on it to know that nothing is
    // left to ask.
    EXPECT_EQ(report["certificate"]["answer"]["accepted"], true);

    // Finished and certified: another run only says so, and tells nobody.
    check({.name = "third run",
           .args = purge,
           .code = 0,
           .out_has = {"Este borrado (" + report["purge_id"].get<std::string>() +
                       ") ya tiene la respuesta de Varnex: certificado emitido. Reporte: OCF_DAY01_purge.json\n"}});
    EXPECT_EQ(varnex_->ocf_events("p7", "DAY01").size(), 1u);
}

// The certificate is asked only once the finished report is on disk, saying it is asked. A run
// killed while the request is out, or one whose disk refuses the answer's record, leaves that
// report: the rerun asks again with the same purge identifier, and Varnex issues one
// certificate; once an answer is on record, a rerun only says so.
TEST_F(NodeCli, ACertificateIsAskedOnceItsReportIsOnDiskAndAgainOnlyWithoutAnAnswer) {
    struct Row {
        std::string project;
        std::string card;  // each day its own: the uploader's state would take the same card for sent
        bool kill;         // else the process's files stop growing once the request is out (a full disk)
    };
    for (const auto& row : std::vector<Row>{{"p30", "A001", true}, {"p31", "B001", false}}) {
        SCOPED_TRACE(row.project);
        upload_day(row.project, "DAY01", {row.card});
        check({.name = "download",
               .args = {"download", "--project", row.project, "--day", "DAY01", "--dest", "archive"},
               .code = 0,
               .out_has = {"OCF de DAY01 bajado y verificado: "}});
        // Both rows purge a DAY01 from the same folder, so each names its own report; with the
        // default name the second would meet the first one's.
        const std::string out = row.project + "_purge.json";
        const std::vector<std::string> purge = {"purge", "--project", row.project, "--day",        "DAY01",   "--yes",
                                                "--out", out,         "--server",  varnex_->url(), "--token", TOKEN};
        // Files that cannot grow fail their writes (EFBIG) instead of ending the program.
        std::vector<std::string> argv = {"/bin/bash", "-c", "trap '' XFSZ; exec \"$0\" \"$@\"",
                                         test::node_program().string()};
        argv.insert(argv.end(), purge.begin(), purge.end());
        // Set before the program starts, so the request for the certificate cannot be answered
        // early.
        varnex_->hold_ocf_answers(true);
        // Without a full log file: the program's output would stop growing too.
        const fs::path log = row.kill ? dir_ / (row.project + ".log") : fs::path();
        {
            base::BackgroundProcess running(argv, options(), log);
            ASSERT_TRUE(wait_for([&] { return varnex_->certificates(row.project, "DAY01").size() == 1; }));
            // Read while the request is out. The report is already finished and carries the purge
            // identifier the server was given, so a crash from here on loses nothing but the
            // answer.
            const auto asked = base::parse_json(file_text(dir_ / out));
            EXPECT_FALSE(asked.contains("state"));
            EXPECT_TRUE(asked["certificate"]["answer"].is_null());
            EXPECT_EQ(asked["purge_id"], varnex_->certificates(row.project, "DAY01")[0]["purge_id"]);
            if (row.kill) {
                ASSERT_TRUE(running.send_signal(SIGKILL));
                ASSERT_TRUE(running.wait(30s).has_value());
                // The hold is lifted after the kill, so no answer can reach the program, and the
                // rerun below is answered normally.
                varnex_->hold_ocf_answers(false);
            } else {
                // A limit of one byte makes later writes of real content fail in the running
                // program. It is set while the answer is held, so the report written earlier is
                // whole and just the answer's record is hit.
                const rlimit full{1, 1};
                ASSERT_EQ(::prlimit(running.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
                varnex_->hold_ocf_answers(false);
                const auto ended = running.wait(60s);
                ASSERT_TRUE(ended.has_value());
                // Failing to write the answer down does not turn the finished purge into an error.
                EXPECT_EQ(*ended, 0);
            }
        }
        const auto unanswered = base::parse_json(file_text(dir_ / out));
        // Both ways of stopping lead to the same state on disk, so the rest of the loop is common
        // to them.
        EXPECT_TRUE(unanswered["certificate"]["answer"].is_null());
        const std::string id = unanswered["purge_id"].get<std::string>();
        EXPECT_EQ(id.size(), 32u);

        // Neither "Evidencia" nor "Borrando" may appear: the deletion is over, and the rerun has
        // just the certificate to ask for.
        check({.name = "rerun",
               .args = purge,
               .code = 0,
               .out_has = {"Varnex emitió el certificado de borrado"},
               .out_lacks = {"Evidencia", "Borrando"}});
        const auto events = varnex_->ocf_events(row.project, "DAY01");
        ASSERT_EQ(events.size(), 2u);  // the request, and the same one again
        EXPECT_EQ(events[0].body["report"]["purge_id"], id);
        // The second request has to be identical, identifier included, or the server could not
        // tell that it is the same purge and would issue another certificate.
        EXPECT_EQ(events[1].body["report"], events[0].body["report"]);
        EXPECT_EQ(varnex_->certificates(row.project, "DAY01").size(), 1u);
        const auto answered = base::parse_json(file_text(dir_ / out));
        EXPECT_EQ(answered["certificate"]["answer"]["accepted"], true);
        EXPECT_EQ(answered["purge_id"], id);

        check({.name = "third run",
               .args = purge,
               .code = 0,
               .out_has = {"Este borrado (" + id + ") ya tiene la respuesta de Varnex: certificado emitido."}});
        // The third run sends nothing, so the count stays at two.
        EXPECT_EQ(varnex_->ocf_events(row.project, "DAY01").size(), 2u);
    }
}

// A purge made without the server keeps its report; a rerun in its folder asks the certificate
// of that purge, and says so without the server.
TEST_F(NodeCli, APurgeMadeWithoutTheServerHasItsCertificateAskedByARerun) {
    upload_day("p32", "DAY01", {"E001"});
    check({.name = "download",
           .args = {"download", "--project", "p32", "--day", "DAY01", "--dest", "archive"},
           .code = 0,
           .out_has = {"OCF de DAY01 bajado y verificado: "}});
    const std::vector<std::string> purge = {"purge", "--project", "p32",   "--day",
                                            "DAY01", "--yes",     "--out", "p32.json"};
    // The same command line plus the server, so the runs differ in nothing else, the report's name
    // included.
    std::vector<std::string> certified = purge;
    certified.insert(certified.end(), {"--server", varnex_->url(), "--token", TOKEN});
    check({.name = "without the server",
           .args = purge,
           .code = 0,
           .out_has = {"Sin --server y --token: no se pidió certificado de este borrado a Varnex\n",
                       "OCF de DAY01 borrado: "}});
    // Kept to compare later: asking for the certificate must not rewrite what the purge recorded
    // as deleted.
    const auto first = base::parse_json(file_text(dir_ / "p32.json"));
    // Without a server the rerun can just say what is missing. The whole output is compared, so it
    // must not claim or delete anything else.
    check({.name = "again without the server",
           .args = purge,
           .code = 0,
           .out = "Esta jornada ya se borró (reporte p32.json) y su certificado no se pidió: corre de nuevo con "
                  "--server y --token para pedirlo\n"});
    // "no está en" belongs to the message for a day whose report cannot be found; seeing it here
    // would mean the report had been overlooked.
    check({.name = "with the server",
           .args = certified,
           .code = 0,
           .out_has = {"Esta jornada ya se borró (reporte p32.json): se pide su certificado\n",
                       "Varnex emitió el certificado de borrado"},
           .out_lacks = {"no está en", "Borrando"}});
    const auto asked = base::parse_json(file_text(dir_ / "p32.json"));
    EXPECT_EQ(asked["deleted"], first["deleted"]);
    EXPECT_EQ(asked["certificate"]["answer"]["accepted"], true);
    ASSERT_EQ(varnex_->certificates("p32", "DAY01").size(), 1u);
    EXPECT_EQ(varnex_->certificates("p32", "DAY01")[0]["purge_id"], asked["purge_id"]);
    check({.name = "once more",
           .args = certified,
           .code = 0,
           .out_has = {") ya tiene la respuesta de Varnex: certificado emitido."}});
    EXPECT_EQ(varnex_->certificates("p32", "DAY01").size(), 1u);
}

// What a purge finds changed, never covered or no longer archived stays in the bucket, and the
// incomplete purge says why, key by key.
TEST_F(NodeCli, APurgeKeepsWhatItCannotStandBehindAndSaysWhy) {
    // This client talks to moto directly, so the test can change an object while the program's own
    // request waits in the proxy.
    s3::CurlClient client(s3::ClientConfig{.region = "us-east-1",
                                           .credentials =
                                               [] {
                                                   return s3::AwsCredentials{"testing", "testing", ""};
                                               },
                                           .endpoint = moto_->endpoint()});
    // Each day its own card: the uploader's state would take the same card for sent already.
    const auto prepare = [&](const std::string& project, const std::string& card) {
        upload_day(project, "DAY01", {card});
        check({.name = "download of " + project,
               .args = {"download", "--project", project, "--day", "DAY01", "--dest", "archive"},
               .code = 0,
               .out_has = {"OCF de DAY01 bajado y verificado: "}});
    };
    // Each project writes its own report file, since the purges share one working folder.
    const auto purge = [&](const std::string& project) {
        return std::vector<std::string>{"purge",    "--project",    project,   "--day",
                                        "DAY01",    "--yes",        "--out",   project + "_purge.json",
                                        "--server", varnex_->url(), "--token", TOKEN};
    };

    // The clip replaced while its own DeleteObject is held on its way to the service: the service
    // refuses the deletion, the new object stays.
    struct Replace {
        std::string project;
        std::string card;
        std::string bytes;  // a new size, or the same size
    };
    // The first row changes the size of the clip; the second keeps it, so a comparison by size
    // alone would not notice. Both must end the same way.
    for (const auto& row : std::vector<Replace>{{"p20", "A001", "a new take, longer than the first\n"},
                                                {"p21", "C001", "C001 clip X\n"}}) {
        SCOPED_TRACE(row.project);
        prepare(row.project, row.card);
        const std::string key = "projects/" + row.project + "/ocf/DAY01/" + row.card + "/" + row.card + "C001.mov";
        // Held before passing, so the service has not seen the deletion yet when the object is
        // replaced.
        HoldingProxy proxy(
            moto_->port(),
            [&](const httplib::Request& req) {
                return req.method == "DELETE" && req.target.find(row.card + "C001.mov") != std::string::npos;
            },
            true);
        std::vector<std::string> argv = {test::node_program().string()};
        const auto args = purge(row.project);
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path log = dir_ / (row.project + ".log");
        base::BackgroundProcess running(argv, options({{"QZ_S3_ENDPOINT", proxy.endpoint()}}), log);
        ASSERT_TRUE(wait_for([&] { return proxy.holding(); })) << file_text(log);
        // The program checked the clip earlier and its request is already on the way, so no
        // further look by the program could notice this change. The service itself has to refuse.
        client.put_object({.bucket = BUCKET, .key = key, .body = s3::Body::from_string(row.bytes)});
        // The held deletion now goes on to the service and the program gets the service's own
        // answer, not the 503 of a request held after passing.
        proxy.release();
        const auto ended = running.wait(120s);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(*ended, 1);
        const std::string out = unstamped(file_text(log));
        // The clip, its card's manifest, and the day's reports beside it (the card's and the
        // download's evidence).
        EXPECT_THAT(out, HasSubstr("Borrado incompleto: 0 error(es), 4 objeto(s) quedan. Reporte: " + row.project +
                                   "_purge.json\n"));
        EXPECT_THAT(out, HasSubstr("  - " + key + ": cambió después de la bajada verificada\n"));
        EXPECT_THAT(out, HasSubstr(".mhl: se guarda mientras quede material de su tarjeta\n"));
        EXPECT_THAT(out, HasSubstr("  - projects/" + row.project + "/ocf/DAY01/_reports/" + row.card +
                                   ".json: se guarda mientras quede material de la jornada\n"));
        // Read back in full, since a count of objects would not show which version of the clip
        // survived.
        EXPECT_EQ(client.get_object({.bucket = BUCKET, .key = key}).body, row.bytes);
        const auto report = base::parse_json(file_text(dir_ / (row.project + "_purge.json")));
        EXPECT_EQ(report["ok"], false);
        // One clip that stays keeps its manifest and both reports in the bucket, so four objects
        // remain although a single one was changed.
        ASSERT_EQ(report["remaining"].size(), 4u);
        EXPECT_EQ(std::ranges::count(report["remaining"], base::Json(key)), 1);
        // The list of deletions is what gets certified, so the kept clip must not be in it.
        for (const auto& d : report["deleted"]) EXPECT_NE(d["key"], key);
    }

    // Versioning turned on while a deletion is held: that key is hidden behind a delete marker,
    // not deleted, and nothing is certified for it.
    {
        prepare("p22", "D001");
        const std::string key = "projects/p22/ocf/DAY01/D001/D001C001.mov";
        HoldingProxy proxy(
            moto_->port(),
            [&](const httplib::Request& req) {
                return req.method == "DELETE" && req.target.find("D001C001.mov") != std::string::npos;
            },
            true);
        std::vector<std::string> argv = {test::node_program().string()};
        const auto args = purge("p22");
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path log = dir_ / "p22.log";
        base::BackgroundProcess running(argv, options({{"QZ_S3_ENDPOINT", proxy.endpoint()}}), log);
        ASSERT_TRUE(wait_for([&] { return proxy.holding(); })) << file_text(log);
        // Versioning goes on while the deletion waits, after whatever the program had looked up
        // before sending it. A plain delete then adds a marker and the old version stays.
        moto_->set_versioning(BUCKET, "Enabled");
        proxy.release();
        const auto ended = running.wait(120s);
        // A bucket that kept versions keeps "Suspended" at best: the tests after this one get
        // a bucket that never did.
        moto_->reset();
        moto_->create_bucket(BUCKET);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(*ended, 1);
        const std::string out = unstamped(file_text(log));
        // Named with why, as a kept line (or, when every material deletion met versioning, as
        // the reason nothing was deleted).
        EXPECT_THAT(out, HasSubstr(key + ": el bucket guarda versiones: los objetos no se borraron del todo"));
        EXPECT_THAT(out, Not(HasSubstr("OCF de DAY01 borrado")));
        const auto report = base::parse_json(file_text(dir_ / "p22_purge.json"));
        EXPECT_EQ(report["ok"], false);
        for (const auto& d : report["deleted"]) EXPECT_NE(d["key"], key);
        // Whether another object was deleted before versioning was turned on depends on timing, so
        // both outcomes are accepted. If something was deleted, the server has to have been sent
        // that same report.
        if (!report["deleted"].empty()) {
            ASSERT_FALSE(varnex_->ocf_events("p22", "DAY01").empty());
            EXPECT_EQ(varnex_->ocf_events("p22", "DAY01").back().body["report"], as_certified(report));
        }
    }
}

TEST_F(NodeCli, APurgeRestsOnlyOnEvidenceThatNamesAndStillHoldsWhatItDeletes) {
    s3::CurlClient client(s3::ClientConfig{.region = "us-east-1",
                                           .credentials =
                                               [] {
                                                   return s3::AwsCredentials{"testing", "testing", ""};
                                               },
                                           .endpoint = moto_->endpoint()});
    upload_day("p23", "DAY01", {"A001"});
    check({.name = "download",
           .args = {"download", "--project", "p23", "--day", "DAY01", "--dest", "archive"},
           .code = 0,
           .out_has = {"OCF de DAY01 bajado y verificado: "}});
    const std::string prefix = "projects/p23/ocf/DAY01/";
    // Compares by key. Refused purges must leave the set exactly as it was, reports included.
    const auto listed = [&] {
        std::vector<std::string> keys;
        for (const auto& o : client.list_objects_v2({.bucket = BUCKET, .prefix = prefix}).contents)
            keys.push_back(o.key);
        return keys;
    };
    const auto before = listed();
    const std::vector<std::string> purge = {"purge", "--project", "p23",          "--day",   "DAY01",
                                            "--yes", "--server",  varnex_->url(), "--token", TOKEN};
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = purge;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };

    // The download report as older versions wrote it, and a clip replaced at the same size.
    const fs::path written = dir_ / "archive/p23/DAY 01/OCF_DAY01_download.json";
    auto old = base::parse_json(file_text(written));
    // Takes the checksum fields out of a real report, so the one thing wrong with it is that it
    // cannot show which bytes were verified.
    for (auto& o : old["objects"]) {
        o.erase("etag");
        o.erase("crc32");
    }
    test::write_file(dir_ / "old_download.json", base::dump_json(old));
    // "A001 clip X" and a newline are 12 bytes, as many as the clip it replaces. With sizes alone
    // the purge would delete a clip nobody has downloaded.
    client.put_object(
        {.bucket = BUCKET, .key = prefix + "A001/A001C002.mov", .body = s3::Body::from_string("A001 clip X\n")});
    check({.name = "evidence without ETags",
           .args = with({"--report", "old_download.json", "--out", "old.json"}),
           .code = 1,
           .out_has = {"No se borró nada: La evidencia old_download.json no registra los ETag de los objetos: corre "
                       "`download` de nuevo antes de borrar\n"}});
    // Puts the original text back, so the cases that follow are refused for their own reason and
    // not for this change.
    client.put_object(
        {.bucket = BUCKET, .key = prefix + "A001/A001C002.mov", .body = s3::Body::from_string("A001 clip 2\n")});

    // A started report planted in the working folder, resting on nothing.
    base::Json to_delete = base::Json::array();
    // The planted plan lists the real keys with their real sizes and ETags. Nothing but the
    // missing evidence is left to refuse it for.
    for (const auto& o : client.list_objects_v2({.bucket = BUCKET, .prefix = prefix}).contents)
        to_delete.push_back({{"key", o.key}, {"size", o.size}, {"etag", o.etag}});
    // This is the default report name in the purge's own folder, the place where it looks for an
    // unfinished purge to complete.
    test::write_file(dir_ / "OCF_DAY01_purge.json",
                     base::dump_json(base::Json{{"schema", "varnex.dailies.ocf_purge/1"},
                                                {"state", "started"},
                                                {"project_id", "p23"},
                                                {"day", "DAY01"},
                                                {"bucket", BUCKET},
                                                {"rests_on", {{"source", ""}, {"evidence", nullptr}}},
                                                {"to_delete", to_delete},
                                                {"sent", 0}}));
    check({.name = "a planted started report",
           .args = purge,
           .code = 1,
           .out = "No se borró nada: el borrado sin terminar no descansa en una bajada verificada de p23/DAY01\n",
           .out_lacks = {"Evidencia", "Varnex emitió"}});
    EXPECT_EQ(listed(), before);
    // Removed, or the purges below that use the default name would find it again.
    fs::remove(dir_ / "OCF_DAY01_purge.json");

    // A report named on the command line is evidence or nothing, forced or not: refused with
    // why, before it is taken for evidence, and nothing is deleted.
    const auto downloaded = base::parse_json(file_text(written));
    // Starts from the good report and changes one thing, so each refusal can be traced to that
    // change. It returns the file's name, which lets the table below write the file and name it in
    // one step.
    const auto bad = [&](const std::string& name, const std::function<void(base::Json&)>& change) {
        base::Json evidence = downloaded;
        change(evidence);
        test::write_file(dir_ / name, base::dump_json(evidence));
        return name;
    };
    const fs::path large = dir_ / "large.json";
    test::write_file(large, "{}");
    // (64 << 20) + 1 = 67,108,865 bytes, one more than 64 MiB. Growing the file this way writes no
    // data, so it costs next to no disk.
    fs::resize_file(large, (std::uintmax_t(64) << 20) + 1);  // sparse: past the reports' cap
    struct Bad {
        std::string file;
        std::string why;
    };
    // A wrong type, another day, an unknown schema and a key outside the day: the reason has to
    // name what is wrong. In the last one a single foreign key among good ones is enough to refuse
    // the report.
    const std::vector<Bad> bads = {
        {bad("types.json", [](base::Json& e) { e["objects"][0]["size"] = "big"; }),
         "no tiene la forma de un reporte de bajada: objects[0]"},
        {bad("other_day.json",
             [](base::Json& e) {
                 e["day"] = "DAY02";
                 e["prefix"] = "projects/p23/ocf/DAY02/";
             }),
         "es de p23/DAY02 en s3://qz-ingest/projects/p23/ocf/DAY02/, no de p23/DAY01"},
        {bad("schema.json", [](base::Json& e) { e["schema"] = "varnex.dailies.ocf_download/7"; }),
         "no es un reporte de bajada (esquema 'varnex.dailies.ocf_download/7')"},
        {bad("outside.json",
             [](base::Json& e) {
                 e["objects"].push_back(
                     {{"key", "projects/p23/ocf/DAY02/B001/B001C001.mov"}, {"size", 4}, {"etag", "e"}});
             }),
         "nombra 1 clave(s) fuera de s3://qz-ingest/projects/p23/ocf/DAY01/: "
         "['projects/p23/ocf/DAY02/B001/B001C001.mov']"},
    };
    // These run with --force, which lets a purge go without evidence but must not make it accept
    // bad evidence that was named.
    for (const auto& b : bads)
        check({.name = "a forced purge on " + b.file,
               .args = with({"--force", "--report", b.file, "--out", "bad.json"}),
               .code = 1,
               .out = "No se borró nada: La evidencia " + b.file + " " + b.why + "\n"});
    check({.name = "a forced purge on a report past the cap",
           .args = with({"--force", "--report", "large.json", "--out", "bad.json"}),
           .code = 1,
           .out = "No se borró nada: large.json: pasa de 64 MiB\n"});
    EXPECT_EQ(listed(), before);

    // The archive on this machine gone from where the evidence says (its OCF folder, or the root
    // above it, moved away, or no folder to read there): the bucket's copy may be the last one,
    // so nothing goes, not even the reports.
    const fs::path ocf = dir_ / "archive/p23/DAY 01/OCF";
    struct Gone {
        std::string name;
        fs::path moved;
        bool unreadable = false;
    };
    for (const auto& gone : std::vector<Gone>{{"the OCF folder moved away", ocf},
                                              {"the archive root moved away", dir_ / "archive"},
                                              {"the OCF folder unreadable", ocf, true}}) {
        // Moved aside and put back at the end of the pass, so each case starts from the same good
        // archive.
        fs::rename(gone.moved, dir_ / "moved");
        // An ordinary file now stands where the folder was: the path exists, yet there is nothing
        // to read in it as a folder.
        if (gone.unreadable) test::write_file(ocf, "no folder");
        check(
            {.name = gone.name,
             .args = with({"--out", "gone.json"}),
             .code = 1,
             .out_has = {"No se borró nada: la copia del archivo en " + ocf.string() + " no está o no se puede leer\n"},
             .out_lacks = {"no se comprobó desde aquí", "Borrado incompleto"}});
        EXPECT_EQ(listed(), before);
        if (gone.unreadable) fs::remove(ocf);
        fs::rename(dir_ / "moved", gone.moved);
    }
    // Not one of the refused purges may have told the server anything.
    EXPECT_TRUE(varnex_->ocf_events("p23", "DAY01").empty());
}

// A day whose keys are no path inside it: the download says which, and why.
TEST_F(NodeCli, ADownloadNamesWhatItDidNotFetchAndWhy) {
    upload_day("p24", "DAY01", {"A001"});
    const std::string key = "projects/p24/ocf/DAY01/A001/../../DAYY/A001C001.mov";
    httplib::Client raw("127.0.0.1", moto_->port());
    // A plain HTTP PUT sends the key as it is written, dots included, so the object really has
    // this name in the bucket.
    const auto put = raw.Put("/" + std::string(BUCKET) + "/" + key, "climbs", "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200);
    // The good card comes down, but one key left behind is enough for exit code 1 and for leaving
    // out the words "bajado y verificado".
    check({.name = "download",
           .args = {"download", "--project", "p24", "--day", "DAY01", "--dest", "archive"},
           .code = 1,
           .out_has = {"  - no bajó " + key + ": la clave no es una ruta segura dentro del día; no se baja\n"},
           .out_lacks = {"bajado y verificado"}});
    EXPECT_FALSE(fs::exists(dir_ / "archive/p24/DAYY"));
}

TEST_F(NodeCli, AVersionedBucketIsNotPurgedNorCertified) {
    // A bucket of its own, so the one the other tests share keeps its plain state.
    moto_->create_bucket("qz-versioned");
    moto_->set_versioning("qz-versioned", "Enabled");
    s3::CurlClient client(s3::ClientConfig{.region = "us-east-1",
                                           .credentials =
                                               [] {
                                                   return s3::AwsCredentials{"testing", "testing", ""};
                                               },
                                           .endpoint = moto_->endpoint()});
    client.put_object({.bucket = "qz-versioned",
                       .key = "projects/p8/ocf/DAY01/A001/A001C001.mov",
                       .body = s3::Body::from_string("clip")});
    // Even --force does not help: the flag gives up the evidence, not the rule that a deletion has
    // to be a real one.
    check({.name = "forced purge of a versioned bucket",
           .args = {"purge", "--project", "p8", "--day", "DAY01", "--bucket", "qz-versioned", "--yes", "--force",
                    "--server", varnex_->url(), "--token", TOKEN},
           .code = 1,
           .out_has = {"No se borró nada: el bucket guarda versiones: los objetos no se borraron del todo. Reporte: "
                       "OCF_DAY01_purge.json\n"},
           .out_lacks = {"Varnex emitió", "Varnex no registró", "Borrado incompleto"}});
    EXPECT_TRUE(varnex_->ocf_events("p8", "DAY01").empty());
    // The object still shows in a plain listing, so it was not even hidden behind a delete marker.
    EXPECT_EQ(client.list_objects_v2({.bucket = "qz-versioned", .prefix = "projects/p8/"}).contents.size(), 1u);
    const auto report = base::parse_json(file_text(dir_ / "OCF_DAY01_purge.json"));
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["count"], 0);
}

TEST_F(NodeCli, VerifiesALocalOcfFolder) {
    const fs::path ocf = dir_ / "OCF";
    test::make_small_card(ocf, "A001");
    test::make_small_card(ocf, "B001");
    check({.name = "good cards", .args = {"verify", ocf.string()}, .code = 0, .out_lacks = {"\u2717"}});
    // Changed after the card and its MHL were made, so the file no longer matches the recorded
    // checksum.
    test::write_file(ocf / "B001/B001C002.mov", "not what the MHL says");
    // The report names the bad file and must not mention the good card.
    check({.name = "a changed clip",
           .args = {"verify", ocf.string()},
           .code = 1,
           .out_has = {"  \u2717 B001/B001C002.mov: "},
           .out_lacks = {"A001/"}});
}

TEST_F(NodeCli, PrechecksAndSlatesADay) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    const fs::path day = dir_ / "DAY01";
    // 24 frames from 10:00:00:00; the sound file below is placed in time to cover them.
    test::make_clip(day / "A001/A001C001.mov", {.frames = 24, .timecode = "10:00:00:00"});
    // A clip without sound ends precheck with 2, and the clip is named.
    check({.name = "no sound", .args = {"precheck", day.string()}, .code = 2, .out_has = {"A001C001"}});
    // The time reference is 48000 * (36000 - 5) = 1,727,760,000 samples, which is 09:59:55. With
    // 20 seconds of length the file runs to 10:00:15, so the clip at 10:00:00 lies well inside.
    test::write_wav(day / "sound/T001.WAV", {.bext = test::Bext{.description = test::bext_description("12", "3"),
                                                                .time_reference = 48000ull * (10 * 3600 - 5)},
                                             .seconds = 20});
    check({.name = "covered",
           .args = {"precheck", day.string(), "--json", "pc.json"},
           .code = 0,
           .out_lacks = {"Escena y toma: el cruce de fuentes falló"}});
    EXPECT_EQ(base::parse_json(file_text(dir_ / "pc.json"))["ok"], true);

    // Strips, then the operator's picks: a silent WAV has no clap to show.
    check({.name = "strips",
           .args = {"slates", day.string(), "--out", "slates"},
           .code = 0,
           .out_has = {"1 tira(s) en slates (packets.json)\n"}});
    const auto packets = base::parse_json(file_text(dir_ / "slates/packets.json"));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]["clip"], "A001C001");
    // A null pick is valid: the operator found no frame to choose. It adds no rule, hence the
    // empty array expected below.
    test::write_file(dir_ / "picks.json", R"({"A001C001": null})");
    check({.name = "picks",
           .args = {"slates", day.string(), "--out", "slates", "--picks", "picks.json", "--rules", "rules.json"},
           .code = 0,
           .out_has = {"Reglas: rules.json\n"}});
    EXPECT_EQ(base::parse_json(file_text(dir_ / "rules.json"))["rules"], base::Json::array());
    // The number is given as a string; the pick has to be refused with the clip's name instead of
    // being read as frame 12.
    test::write_file(dir_ / "picks.json", R"({"A001C001": "12"})");
    check({.name = "a pick that is no frame",
           .args = {"slates", day.string(), "--out", "slates", "--picks", "picks.json"},
           .code = 1,
           .out_has = {"Error: ", "A001C001"}});
}

TEST_F(NodeCli, ADayThatIsNoFolderIsRefusedAsTheAgentRefusesIt) {
    const std::string missing = (dir_ / "no/such/DAY05").string();
    const fs::path file = test::write_file(dir_ / "DAY05.txt", "not a day");
    // A missing path, an ordinary file and a device get the same answer. The /dev/zero row would
    // not end if the program tried to read it.
    const std::vector<Row> rows = {
        {.name = "precheck of a missing folder",
         .args = {"precheck", missing, "--json", "pc.json"},
         .code = 2,
         .out_has = {"Error: no es una carpeta: " + missing},
         .out_lacks = {"Revisión previa", "Todo cuadra"}},
        {.name = "precheck of a file",
         .args = {"precheck", file.string()},
         .code = 2,
         .out_has = {"Error: no es una carpeta: " + file.string()}},
        {.name = "precheck of a device",
         .args = {"precheck", "/dev/zero"},
         .code = 2,
         .out_has = {"Error: no es una carpeta: /dev/zero"}},
        {.name = "slates of a missing folder",
         .args = {"slates", missing, "--out", "strips"},
         .code = 2,
         .out_has = {"Error: no es una carpeta: " + missing},
         .out_lacks = {"tira(s)"}},
    };
    for (const auto& row : rows) check(row);
    // The refusal comes before anything is written, so neither the JSON file nor the strips folder
    // may exist.
    EXPECT_FALSE(fs::exists(dir_ / "pc.json"));
    EXPECT_FALSE(fs::exists(dir_ / "strips"));
}

TEST_F(NodeCli, SpecialFilesAreRefusedByNameWithoutWaiting) {
    // Opening a FIFO for reading waits until somebody opens it for writing, and here nobody does.
    // A program that just opened these paths would hang until the 120-second limit.
    const auto fifo = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    };
    // A day whose camera reports are FIFOs: in the day, and inside a card.
    const fs::path day = dir_ / "DAY01";
    fifo(day / "camera_report.csv");
    fifo(day / "A001/A001_report.csv");
    const fs::path session = fifo(dir_ / "home/.qz-dailies-node/session.json");
    const fs::path recipe = fifo(dir_ / "recipe.json");
    const fs::path evidence = fifo(dir_ / "OCF_DAY01_download.json");
    const std::vector<std::string> storage = {"--project", "p1", "--day", "DAY01"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The camera reports are passed over, as precheck can do without them. The session, the recipe
    // and the evidence are needed, so those commands stop with the file's name.
    const std::vector<Row> rows = {
        {.name = "precheck past FIFO camera reports",
         .args = {"precheck", day.string()},
         .code = 0,
         .out_has = {"Revisión previa: 0 clips, 0 WAV"}},
        {.name = "a FIFO as the saved session",
         .args = {"watch", "--project", "p1", "--work", "work", "--once"},
         .code = 1,
         .out_has = {"Error: " + session.string() + ": no es un archivo regular"}},
        {.name = "a FIFO as the recipe",
         .args = with({"local", "--work", "work", "--recipe", recipe.string(), "--from", day.string(), "--resolve",
                       "skip", "--no-drive", "--no-vistello", "--token", "t"},
                      storage),
         .code = 1,
         .out_has = {recipe.string() + ": no es un archivo regular"}},
        {.name = "a FIFO as the purge's evidence",
         .args = with({"purge", "--yes", "--report", evidence.string(), "--token", "t"}, storage),
         .code = 1,
         .out_has = {"No se borró nada: " + evidence.string() + ": no es un archivo regular"}},
    };
    for (const auto& row : rows) check(row);
    // The run registry of the work folder as an endless device: the run is recorded all the same.
    fs::remove(session);
    fs::create_directories(dir_ / "work");
    // Reading this link to its end would not finish, so the program has to see that it is no
    // regular file.
    fs::create_symlink("/dev/zero", dir_ / "work/local_runs.json");
    test::write_file(
        dir_ / "recipe2.json",
        base::dump_json(base::Json{{"project_name", "P"}, {"outputs", {{{"label", "REVIEW"}, {"preset", "H264"}}}}}));
    // The exit code 1 comes from the missing cards. Reaching that message at all shows that the
    // registry did not stop the run.
    check({.name = "/dev/zero as the run registry",
           .args = with({"local", "--work", "work", "--recipe", (dir_ / "recipe2.json").string(), "--from",
                         day.string(), "--resolve", "skip", "--no-drive", "--no-vistello"},
                        storage),
           .code = 1,
           .out_has = {"Jornada DAY01 con problemas:\n  - no hay tarjetas con MHL debajo de "}});
}

TEST_F(NodeCli, RunTakesTheSessionOnlyWithoutAToken) {
    // A file that cannot be read as a session is never read with --token.
    test::write_file(dir_ / "home/.qz-dailies-node/session.json", "not json");
    const std::vector<std::string> day = {"run",    "--project", "p1",        "--day", "DAY01",
                                          "--work", "work",      "--resolve", "skip"};
    std::vector<std::string> args = day;
    args.insert(args.end(), {"--server", varnex_->url(), "--token", "not-the-token"});
    // The wrong token is tried as it is and fails at the recipe. The program must not fall back on
    // the saved session when the given token is refused.
    check({.name = "token given",
           .args = args,
           .code = 1,
           .out_has = {"Jornada DAY01 con problemas:\n  - receta: "},
           .out_lacks = {"Sesión de Varnex", "Error: "}});
    fs::remove(dir_ / "home/.qz-dailies-node/session.json");
    args = day;
    args.insert(args.end(), {"--server", varnex_->url()});
    check({.name = "server without token or session",
           .args = args,
           .code = 1,
           .out_has = {"Jornada DAY01 con problemas:\n  - receta: ", "Reporte: "}});
}

TEST_F(NodeCli, WatchTakesTheServerFromTheSession) {
    // Saved with a slash at the end, while the line expected below shows the address without it:
    // the address is normalised before it is used and printed.
    saved_session(varnex_->url() + "/");
    varnex_->clear_requests();
    check({.name = "once on an empty queue",
           .args = {"watch", "--project", "p1", "--work", "work", "--once"},
           .code = 0,
           .out_has = {"Sesión de Varnex de node@qz.test (" + varnex_->url() + "); se renueva sola\n",
                       "Sin jornadas en cola. Esperando.\n"}});
    const auto asked = varnex_->requests_to("GET", "/projects/p1/nimbara/days/next");
    // With --once the queue is asked a single time, and the header shows that the token came from
    // the session file.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), std::string("Bearer ") + TOKEN);
    // The token from the environment wins over the session, and stays out of the process list.
    varnex_->clear_requests();
    // Called through run() and not check(), because a Row has no place for environment variables.
    const auto from_env = run({"watch", "--project", "p1", "--work", "work", "--once", "--server", varnex_->url()},
                              {{"QZ_TOKEN", TOKEN}});
    EXPECT_EQ(from_env.exit_code, 0) << from_env.out << from_env.err;
    EXPECT_THAT(from_env.out, Not(HasSubstr("Sesión de Varnex")));
    EXPECT_EQ(varnex_->requests_to("GET", "/projects/p1/nimbara/days/next").size(), 1u);
    // Another server than the session's gets neither the session nor its token.
    check({.name = "another server",
           .args = {"watch", "--project", "p1", "--work", "work", "--once", "--server", "http://127.0.0.1:9"},
           .code = 2,
           .out_has = {"no se usa", "El vigilante necesita --server y --token"}});
}

// An unattended watcher that stops for good tells its service manager so.
TEST_F(NodeCli, WatchEndingsAndTheirExitCodes) {
    // With --once a queue that cannot be reached is an error, unlike an empty queue, which ends
    // with 0.
    check({.name = "once, the queue unreachable",
           .args = {"watch", "--project", "p1", "--work", "work", "--once", "--server", "http://127.0.0.1:9", "--token",
                    TOKEN},
           .code = 1,
           .out_has = {"No se pudo consultar la cola: "}});
    // An answer of another shape: one line naming the route and what was wrong, no idle line.
    varnex_->script("GET", "/projects/p1/nimbara/days/next",
                    standin::varnex::Reply::json(200, base::Json::array({"DAY01"})));
    // Valid JSON of the wrong shape must not be taken for an empty queue, so the idle line is
    // ruled out.
    check(
        {.name = "once, a queue answer of another shape",
         .args = {"watch", "--project", "p1", "--work", "work", "--once", "--server", varnex_->url(), "--token", TOKEN},
         .code = 1,
         .out_has = {"No se pudo consultar la cola: la respuesta de la cola no es válida (GET "
                     "/projects/p1/nimbara/days/next): no es un objeto: [\"DAY01\"]\n"},
         .out_lacks = {"Sin jornadas en cola"}});
    // A token the server no longer renews, and no password to sign in again: the session dies.
    const fs::path path = dir_ / "home/.qz-dailies-node/session.json";
    test::write_file(path, base::dump_json(base::Json{{"server", varnex_->url()},
                                                      {"email", "node@qz.test"},
                                                      {"saved_at", "2026-01-01T00:00:00+00:00"},
                                                      {"token", "rejected-token"}}));
    varnex_->set_refresh(standin::varnex::Server::Refresh::Reject);
    // There is no --once here: the watcher has to end its loop by itself. The interval of one
    // second brings it to the refused session soon.
    check({.name = "the session died",
           .args = {"watch", "--project", "p1", "--work", "work", "--interval", "1"},
           .code = 1,
           .out_has = {"El vigilante se detiene: Varnex rechazó la sesión"}});
    // The server is shared by the suite, so its normal behaviour is put back before the next case.
    varnex_->set_refresh(standin::varnex::Server::Refresh::Same);
    // A session file without its token (written where no credential store kept it) is not
    // described as a session the watcher could use.
    test::write_file(
        path, base::dump_json(base::Json{
                  {"server", varnex_->url()}, {"email", "node@qz.test"}, {"saved_at", "2026-01-01T00:00:00+00:00"}}));
    check({.name = "a session without its token",
           .args = {"watch", "--project", "p1", "--work", "work", "--once"},
           .code = 2,
           .out_has = {"La sesión guardada de node@qz.test (" + varnex_->url() + ") no tiene su token",
                       "El vigilante necesita --server y --token"},
           .out_lacks = {"se renueva sola"}});
}

TEST_F(NodeCli, LocalRunsADayFromTheDisks) {
    test::write_file(dir_ / "T.drp", "template");
    test::write_file(dir_ / "recipe.json",
                     base::dump_json(base::Json{{"project_name", "P"},
                                                {"project_code", "P"},
                                                {"template_drp", (dir_ / "T.drp").string()},
                                                {"outputs", {{{"label", "REVIEW"}, {"preset", "H264"}}}}}));
    // Resolve and both deliveries are turned off, so the run needs neither a render host nor a
    // server.
    const std::vector<std::string> day = {"local",        "--project", "p1",
                                          "--day",        "DAY01",     "--work",
                                          "work",         "--recipe",  (dir_ / "recipe.json").string(),
                                          "--resolve",    "skip",      "--no-drive",
                                          "--no-vistello"};
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = day;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    fs::create_directories(dir_ / "diskA/DAY01");
    // The folder exists but holds no card, which is a problem of the day and ends with 1. A folder
    // that does not exist is bad usage and ends with 2.
    check({.name = "no cards",
           .args = with({"--from", "diskA/DAY01"}),
           .code = 1,
           .out_has = {"Jornada DAY01 con problemas:\n  - no hay tarjetas con MHL debajo de "}});
    test::make_small_card(dir_ / "diskA/DAY01", "A001");
    // A disk that is not there is a mistyped path: refused before the day is touched (the local
    // mode itself records a disk it cannot read as a problem of the day).
    check({.name = "a disk that is not there",
           .args = with({"--from", "diskA/DAY01", "--from", "diskC/DAY01"}),
           .code = 2,
           .out = "Error: no es una carpeta: diskC/DAY01\n"});
    // A card folder that is a link is not followed, and not passed over in silence.
    test::make_small_card(dir_ / "elsewhere", "C001");
    // The link leads to a good card, so being a link is the one reason left to refuse it.
    fs::create_directory_symlink(dir_ / "elsewhere/C001", dir_ / "diskA/DAY01/C001");
    check({.name = "a card folder that is a link",
           .args = with({"--from", "diskA/DAY01"}),
           .code = 1,
           .out_has = {"Jornada DAY01 con problemas:\n  - " + (dir_ / "diskA/DAY01/C001").string() +
                       ": la tarjeta es un enlace; no se copia\n"},
           .out_lacks = {"lista desde el disco"}});
    // Removes the link itself and not the card it leads to. Without this the run below would fail
    // for the same reason.
    fs::remove(dir_ / "diskA/DAY01/C001");
    test::make_small_card(dir_ / "diskB/DAY01", "B001");
    // The output holds the seconds the run took, so it is matched with a pattern and the command
    // is not put through check().
    const auto r = run(with({"--from", "diskA/DAY01", "--from", "diskB/DAY01", "--verify", "trust"}));
    const std::string out = unstamped(r.out);
    EXPECT_EQ(r.exit_code, 0) << out << r.err;
    EXPECT_THAT(out, testing::ContainsRegex("Jornada DAY01 lista desde el disco \\([0-9.]+ s\\)\\.\n$"))
        << out << r.err;
    // Both disks' cards are the day's, linked and never copied.
    EXPECT_TRUE(fs::is_symlink(dir_ / "work/P/DAY01/OCF/A001")) << out;
    EXPECT_TRUE(fs::is_symlink(dir_ / "work/P/DAY01/OCF/B001")) << out;
    const auto runs = base::parse_json(file_text(dir_ / "work/local_runs.json"));
    // The registry in the work folder uses the project and the day joined by a slash as its key.
    EXPECT_TRUE(runs.contains("p1/DAY01")) << runs.dump();
}

TEST_F(NodeCli, ImportsADayFromAShuttleDisk) {
    test::make_small_card(dir_ / "taxi/DAY03", "A001");
    varnex_->set_recipe("p1", {{"project_name", "P"}, {"outputs", base::Json::array()}});
    // The same command is repeated through the test while the shuttle disk changes, so each result
    // comes from the disk and not from the arguments.
    const std::vector<std::string> args = {"import",       "--from",  "taxi/DAY03", "--project", "p1",
                                           "--day",        "DAY03",   "--work",     "work",      "--server",
                                           varnex_->url(), "--token", TOKEN,        "--name",    "P"};
    check(
        {.name = "copied, registered and closed",
         .args = args,
         .code = 0,
         .out_has = {"Jornada DAY03 importada. Reporte: " + (dir_ / "work/P/DAY03/import_report.json").string() + "\n",
                     "El vigilante (`qz-dailies-node watch`) la procesará; o corre `run --no-fetch`.\n"}});
    EXPECT_TRUE(fs::exists(dir_ / "work/P/DAY03/OCF/A001/A001C001.mov"));
    // A clean import closes the day on the server exactly once.
    EXPECT_EQ(varnex_->requests_to("POST", "/projects/p1/nimbara/days/DAY03/close").size(), 1u);
    // The clip no longer matches its MHL. The copy made by the first import is still there, and
    // the import has to report the problem all the same.
    test::write_file(dir_ / "taxi/DAY03/A001/A001C002.mov", "changed on the disk");
    check({.name = "a clip that does not match its MHL",
           .args = args,
           .code = 1,
           .out_has = {"Jornada DAY03 con problemas:\n  - ", "Reporte: "}});

    // A card folder that is a link is not followed, and not passed over in silence.
    test::write_file(dir_ / "taxi/DAY03/A001/A001C002.mov", "A001 clip 2\n");
    test::make_small_card(dir_ / "elsewhere", "B001");
    fs::create_directory_symlink(dir_ / "elsewhere/B001", dir_ / "taxi/DAY03/B001");
    check({.name = "a card folder that is a link",
           .args = args,
           .code = 1,
           .out_has = {"  - " + (dir_ / "taxi/DAY03/B001").string() + ": la tarjeta es un enlace; no se copia\n"},
           .out_lacks = {"importada"}});
    EXPECT_FALSE(fs::exists(dir_ / "work/P/DAY03/OCF/B001"));

    // Nor is a folder of sound that is a link: the day is not closed without its sound.
    fs::remove(dir_ / "taxi/DAY03/B001");
    test::write_file(dir_ / "elsewhere/SOUND/T001.wav", "RIFF sound");
    fs::create_directory_symlink(dir_ / "elsewhere/SOUND", dir_ / "taxi/DAY03/SOUND");
    // Taken before the command and compared after it, since earlier imports in this test have
    // closed the day already.
    const std::size_t closes = varnex_->requests_to("POST", "/projects/p1/nimbara/days/DAY03/close").size();
    check({.name = "a sound folder that is a link",
           .args = args,
           .code = 1,
           .out_has = {"  - " + (dir_ / "taxi/DAY03/SOUND").string() + ": es un enlace; no se copia\n"},
           .out_lacks = {"importada"}});
    EXPECT_EQ(varnex_->requests_to("POST", "/projects/p1/nimbara/days/DAY03/close").size(), closes);
}

// The same card on two shuttle disks, imported from one and then from the other: the second
// import changes nothing of the day the server has queued, which is no error, and the run then
// takes the day from the copies.
TEST_F(NodeCli, TheSameCardFromASecondDiskLeavesTheQueuedDayAsItWas) {
    test::make_small_card(dir_ / "disk1/DAY07", "A001");
    fs::create_directories(dir_ / "disk2");
    // The copy is made with cp -a, which also keeps the modification times, so the two disks hold
    // the same card down to its metadata.
    ASSERT_EQ(
        base::run_process({"cp", "-a", (dir_ / "disk1/DAY07").string(), (dir_ / "disk2/DAY07").string()}).exit_code, 0);
    varnex_->set_recipe("p1", {{"project_name", "P"}, {"outputs", base::Json::array()}});
    const auto import_from = [&](const std::string& disk) {
        return std::vector<std::string>{"import",       "--from",  disk + "/DAY07", "--project", "p1",
                                        "--day",        "DAY07",   "--work",        "work",      "--server",
                                        varnex_->url(), "--token", TOKEN,           "--name",    "P"};
    };
    check({.name = "from the first disk", .args = import_from("disk1"), .code = 0});
    // The files are verified against the second disk and found in place already. The server
    // answers that the day is queued, and that counts as success.
    check({.name = "the same card from the second disk",
           .args = import_from("disk2"),
           .code = 0,
           .out_has = {"  A001: 2 archivo(s) verificados, 2 ya estaban\n",
                       "Jornada DAY07 ya en cola en Varnex; esta importación no cambió nada.\n",
                       "Jornada DAY07 importada. Reporte: "},
           .out_lacks = {"Varnex no cerró"}});
    // The second import does send its close request; it is the server's answer that nothing
    // changed.
    EXPECT_EQ(varnex_->requests_to("POST", "/projects/p1/nimbara/days/DAY07/close").size(), 2u);
    test::write_file(dir_ / "recipe7.json",
                     R"({"project_name": "P", "outputs": [{"label": "REVIEW", "preset": "H264"}]})");
    // What counts is the output: the card is verified from the copies in the work folder, and no
    // line about the import may appear.
    const auto r = run({"run", "--no-fetch", "--project", "p1", "--day", "DAY07", "--work", "work", "--recipe",
                        (dir_ / "recipe7.json").string(), "--resolve", "skip"});
    const std::string out = unstamped(r.out);
    EXPECT_THAT(out, HasSubstr("  A001: 2 archivo(s) verificados contra mhl1")) << out << r.err;
    EXPECT_THAT(out, Not(HasSubstr("importación"))) << out;
}

// A run whose work folder lies inside the shuttle day itself writes nothing there, whether or not
// a record of the day says where its cards came from: here the import was refused before it
// wrote any.
TEST_F(NodeCli, ARunWritesNothingInsideTheDayItsCardsLieIn) {
    test::make_small_card(dir_ / "taxi/DAY34", "A001");
    test::write_file(dir_ / "recipe.json",
                     R"({"project_name": "QZ Demo", "outputs": [{"label": "REVIEW", "preset": "H264"}]})");
    // The work folder is given relative to the test's folder and lies inside the shuttle day.
    const std::vector<std::string> the_day = {
        "--project", "p1", "--day", "DAY34", "--work", "taxi/DAY34/work", "--recipe", (dir_ / "recipe.json").string()};
    const auto with_day = [&](std::vector<std::string> args) {
        args.insert(args.end(), the_day.begin(), the_day.end());
        return args;
    };
    // The message shows both paths in full, although the commands are given relative ones.
    const std::string inside = "la carpeta de trabajo " + (dir_ / "taxi/DAY34/work").string() +
                               " está dentro de la jornada " + (dir_ / "taxi/DAY34").string() + "; usa otra";
    // The import is refused first and leaves no record of the day. The run after it has to find
    // out from the folders themselves where it stands.
    check({.name = "the import", .args = with_day({"import", "--from", "taxi/DAY34"}), .code = 1, .out_has = {inside}});
    check({.name = "the run after it, no record of the day anywhere",
           .args = with_day({"run", "--no-fetch"}),
           .code = 1,
           .out_has = {inside}});
    // A work folder inside a card, or inside a camera folder holding cards, likewise.
    test::make_small_card(dir_ / "taxi/DAY35/CAM_A", "A001");
    // The two work folders lie at different depths, one inside the card and one beside it in the
    // camera folder. The program has to look further up than the nearest parent.
    for (const std::string work : {"taxi/DAY35/CAM_A/A001/work", "taxi/DAY35/CAM_A/work"}) {
        SCOPED_TRACE(work);
        const auto r = run({"run", "--no-fetch", "--project", "p1", "--day", "DAY35", "--work", work, "--recipe",
                            (dir_ / "recipe.json").string()});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("la carpeta de trabajo " + (dir_ / work).string() + " está dentro de la jornada "))
            << r.out;
        // The work folder must not even be created, since making it would already write into the
        // day.
        EXPECT_FALSE(fs::exists(dir_ / work)) << r.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "taxi/DAY34/work"));
    // Beside the day, on the same disk, is no day's folder.
    check({.name = "a work folder beside the day",
           .args = {"run", "--no-fetch", "--project", "p1", "--day", "DAY34", "--work", "taxi/work", "--recipe",
                    (dir_ / "recipe.json").string(), "--resolve", "skip"},
           .code = 1,
           .out_has = {"no hay tarjetas en "},
           .out_lacks = {"está dentro de la jornada"}});
}

// One writer per day: whatever writes a day (an import, a local run, a run, a download, a
// purge) is refused at once while another process holds it, naming that process, and writes
// nothing. The first is held by a child of the test, never raced.
TEST_F(NodeCli, ASecondWriterOfADayIsRefusedAtOnceNamingTheFirst) {
    test::make_small_card(dir_ / "taxi/DAY03", "A001");
    test::write_file(dir_ / "recipe.json", R"({"project_name": "P", "outputs": []})");
    const fs::path day = dir_ / "work/P/DAY03";
    const std::vector<std::string> the_day = {"--project", "p1",   "--day",    "DAY03",
                                              "--work",    "work", "--recipe", (dir_ / "recipe.json").string()};
    const auto with_day = [&](std::vector<std::string> args) {
        args.insert(args.end(), the_day.begin(), the_day.end());
        return args;
    };
    {
        // A child process takes the lock with the program's own function and keeps it for the
        // length of this block. The commands below therefore meet a holder that is certain to be
        // there.
        test::HeldChild first(
            [day] { return std::make_shared<base::FileLock>(node::day_run::lock_day(day, "DAY03")); });
        ASSERT_TRUE(first.held());
        // The pid in the message has to be the child's, which proves that the holder is named and
        // not the program that was refused.
        const std::string busy = "la jornada DAY03 ya la está procesando el proceso " + std::to_string(first.pid());
        check(
            {.name = "an import", .args = with_day({"import", "--from", "taxi/DAY03"}), .code = 1, .out_has = {busy}});
        check(
            {.name = "a local run", .args = with_day({"local", "--from", "taxi/DAY03"}), .code = 1, .out_has = {busy}});
        check({.name = "a run", .args = with_day({"run", "--no-fetch"}), .code = 1, .out_has = {busy}});
        // A second node resuming the day while the first still works on it.
        check({.name = "a second node's resume",
               .args = with_day({"local", "--from", "taxi/DAY03", "--resume"}),
               .code = 1,
               .out_has = {busy}});
        // The queue watcher says so in a line of its own and goes on with the queue.
        varnex_->queue_day("p9", "DAY03", "disk");
        // For the watcher a busy day is no error: it says so, finds nothing more in the queue and
        // ends with 0. A direct command on the same day ends with 1.
        check({.name = "the queue watcher",
               .args = {"watch", "--project", "p9", "--work", "work", "--recipe", (dir_ / "recipe.json").string(),
                        "--once", "--server", varnex_->url(), "--token", TOKEN},
               .code = 0,
               .out_has = {"Jornada en cola: DAY03 (origen: disco)\n",
                           "La jornada DAY03 la está procesando el proceso " + std::to_string(first.pid()) +
                               "; se retoma más tarde\n",
                           "Sin jornadas en cola. Esperando.\n"},
               .out_lacks = {"Error:"}});
        // None of the refused commands may have left a trace: no cards, no reports and no entry in
        // the run registry.
        EXPECT_FALSE(fs::exists(day / "OCF"));
        EXPECT_FALSE(fs::exists(day / "import_report.json"));
        EXPECT_FALSE(fs::exists(day / "node_report.json"));
        EXPECT_FALSE(fs::exists(dir_ / "work/local_runs.json"));
    }

    // Two purges (or a download and a purge) of one day of the bucket.
    upload_day("3f2a-77", "DAY05", {"A001"});
    check({.name = "the archive download",
           .args = {"download", "--project", "3f2a-77", "--day", "DAY05", "--dest", "archive"},
           .code = 0});
    // The lock of a bucket's day is the storage's: the child holds it for the programs' storage.
    test::HeldChild purging([endpoint = moto_->endpoint()] {
        ::setenv("QZ_S3_ENDPOINT", endpoint.c_str(), 1);
        return std::make_shared<base::FileLock>(node::day_run::lock_bucket_day(BUCKET, "3f2a-77", "DAY05"));
    });
    ASSERT_TRUE(purging.held());
    const std::string busy = "la jornada DAY05 ya la está procesando el proceso " + std::to_string(purging.pid());
    check({.name = "a second purge",
           .args = {"purge", "--project", "3f2a-77", "--day", "DAY05", "--yes"},
           .code = 1,
           .out_has = {"No se borró nada: " + busy}});
    check({.name = "a download during the purge",
           .args = {"download", "--project", "3f2a-77", "--day", "DAY05", "--dest", "archive"},
           .code = 1,
           .out_has = {busy}});
    EXPECT_FALSE(fs::exists(dir_ / "OCF_DAY05_purge.json"));
    // The lock has to be free again before the loop below, where new holders take the same one.
    EXPECT_EQ(purging.release(), 0);

    // One lock however the storage address is spelled, and whatever the environment (a desktop
    // session against cron or ssh).
    struct Spelling {
        std::string name;
        std::string holder_endpoint;
        std::map<std::string, std::string> env;  // of the second purge
        bool holder_runtime_dir = false;         // the holder has XDG_RUNTIME_DIR, the purge none
    };
    fs::create_directories(dir_ / "run");
    const std::string endpoint = moto_->endpoint();
    const std::vector<Spelling> spellings = {
        {"the holder's address ends in /", endpoint + "/", {}},
        {"the purge's address ends in /, in upper case",
         endpoint,
         {{"QZ_S3_ENDPOINT", "HTTP://" + endpoint.substr(7) + "/"}}},
        {"the purge with XDG_RUNTIME_DIR", endpoint, {{"XDG_RUNTIME_DIR", (dir_ / "run").string()}}},
        {"the holder with XDG_RUNTIME_DIR", endpoint, {}, true},
    };
    for (const auto& row : spellings) {
        SCOPED_TRACE(row.name);
        // The environment is changed in the child that holds the lock; the purge gets its own
        // through row.env, so the two can differ.
        test::HeldChild other([&] {
            ::setenv("QZ_S3_ENDPOINT", row.holder_endpoint.c_str(), 1);
            if (row.holder_runtime_dir) ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
            return std::make_shared<base::FileLock>(node::day_run::lock_bucket_day(BUCKET, "3f2a-77", "DAY05"));
        });
        ASSERT_TRUE(other.held());
        const auto r = run({"purge", "--project", "3f2a-77", "--day", "DAY05", "--yes"}, row.env);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("No se borró nada: la jornada DAY05 ya la está procesando el proceso " +
                                     std::to_string(other.pid())));
        EXPECT_EQ(other.release(), 0);
    }

    // A run fetching the day from the bucket, held on its way: a purge of the day is refused,
    // naming the run.
    {
        // This hold comes after passing, so the fetch of the clip stays unanswered and the run
        // keeps its lock on the day for as long as the test needs.
        HoldingProxy proxy(moto_->port(), [](const httplib::Request& req) {
            return req.method == "GET" && req.target.find("A001C001.mov") != std::string::npos;
        });
        test::write_file(dir_ / "recipe5.json",
                         R"({"project_name": "P5", "outputs": [{"label": "REVIEW", "preset": "H264"}]})");
        std::vector<std::string> argv = {test::node_program().string(),
                                         "run",
                                         "--project",
                                         "3f2a-77",
                                         "--day",
                                         "DAY05",
                                         "--work",
                                         "work5",
                                         "--recipe",
                                         (dir_ / "recipe5.json").string()};
        const fs::path log = dir_ / "run5.log";
        base::BackgroundProcess fetching(argv, options({{"QZ_S3_ENDPOINT", proxy.endpoint()}}), log);
        ASSERT_TRUE(wait_for([&] { return proxy.holding(); })) << file_text(log);
        // The purge has to name the proxy too, because the lock goes by the storage address; with
        // moto's own address it would be a different storage. The slash at the end repeats the
        // spelling case.
        const auto r = run({"purge", "--project", "3f2a-77", "--day", "DAY05", "--yes"},
                           {{"QZ_S3_ENDPOINT", proxy.endpoint() + "/"}});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("No se borró nada: la jornada DAY05 ya la está procesando el proceso " +
                                     std::to_string(fetching.pid())));
        // The killed run cannot give its lock back itself. The purge that follows succeeds, so the
        // lock ends with its process.
        ASSERT_TRUE(fetching.send_signal(SIGKILL));
        ASSERT_TRUE(fetching.wait(30s).has_value());
    }
    // Once the other is done, in the operator's language: every line of it.
    const auto done = run({"purge", "--project", "3f2a-77", "--day", "DAY05", "--yes"}, {{"QZ_LANG", "en"}});
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    const std::string out = unstamped(done.out);
    for (const std::string line :
         {"Evidence: verified download of ", "Deleting ",
          "Without --server and --token: no certificate of this purge was asked of Varnex\n", "OCF of DAY05 purged: "})
        EXPECT_THAT(out, HasSubstr(line));
    // These words belong to the Spanish texts of the same steps; one of them here would mean a
    // line that ignores the chosen language.
    for (const std::string spanish : {"Evidencia", "Borrando", "borrado", "archivo"})
        EXPECT_THAT(out, Not(HasSubstr(spanish)));
}

// A watching node killed while it delivers to Vistello: the server shows the day processing
// and its queue, which hands a day out once, has nothing more. Started again, the node takes the
// day up before asking the queue, renders nothing again, leaves QZ Drive and Vistello one whole
// copy of each daily and tells the server; the start after that finds nothing left to take up.
// A run asked to resume the day keeps its renders as the watcher does.
TEST_F(NodeCli, AWatcherKilledMidDeliveryTakesItsDayUpAgainAtTheNextStart) {
    if (!test::have_ffmpeg()) FAIL() << "ffmpeg is missing (scripts/setup installs it)";
    const std::string project = "7c1e-51";
    std::vector<test::Clip> clips;
    for (const std::string name : {"A001C001", "A001C002"})
        clips.push_back({name + ".mov", base::read_file(test::make_clip(
                                            dir_ / "scratch" / (name + ".mov"),
                                            {.frames = 6, .timecode = "10:00:00:00", .width = 32, .height = 18}))});
    // The card is put straight into the day's OCF folder of the work folder, so the day counts as
    // coming from disk and nothing is fetched from the bucket.
    test::make_card(dir_ / "work/Siete/DAY01/OCF", "A001", clips);
    const auto output = [](const char* label, const char* container) {
        return base::Json{{"label", label}, {"container", container}, {"codec", "H264"},
                          {"width", 64},    {"height", 36},           {"enabled", true}};
    };
    // Two clips with two outputs give four dailies: the .mov files go to QZ Drive, the .mp4 files
    // to Vistello.
    base::Json review = output("REVIEW", "mp4");
    review["purpose"] = "review";
    varnex_->set_recipe(
        project, base::Json{{"template",
                             {{"drp_file", "QZ_Plantilla.drp"},
                              {"download_url", varnex_->add_file("QZ_Plantilla.drp",
                                                                 R"({"qz_resolve_project": 1, "name": "Plantilla"})")},
                              {"key", "QZ185"}}},
                            {"project_code", "SIE"},
                            {"outputs", {output("EDITORIAL", "mov"), review}}});
    fs::create_directories(dir_ / "LUT");
    test::write_file(dir_ / "resolve.json", base::dump_json(base::Json{{"lut_root", (dir_ / "LUT").string()}}));
    const std::map<std::string, std::string> env = {
        {"RESOLVE_SCRIPT_API", (test::binary_dir() / "resolve/Developer/Scripting").string()},
        {"QZ_RESOLVE_STANDIN", (dir_ / "resolve.json").string()},
        {"QZ_RESOLVE_LUT_ROOTS", (dir_ / "LUT").string()},
        {"QZ_ART_CMD", ""}};
    // With --once each start handles what there is to do and ends, so the three starts can be
    // compared one by one.
    const std::vector<std::string> watch = {"watch",        "--project", project,    "--work", "work",
                                            "--name",       "Siete",     "--bucket", BUCKET,   "--server",
                                            varnex_->url(), "--token",   TOKEN,      "--once"};
    varnex_->queue_day(project, "DAY01", "disk");
    // One confirmation gets through and the next is held, as the sizes read further down show: the
    // first asset has its size, the second still has 0.
    varnex_->hold_vistello_confirms(1);
    {
        const fs::path log = dir_ / "killed.log";
        std::vector<std::string> argv = {test::node_program().string()};
        argv.insert(argv.end(), watch.begin(), watch.end());
        base::BackgroundProcess node(argv, options(env), log);
        // Five minutes, because four renders come before the delivery the test is waiting for.
        ASSERT_TRUE(wait_for([&] { return varnex_->vistello_confirms_held() == 1; }, 300s)) << file_text(log);
        ASSERT_TRUE(node.send_signal(SIGKILL));
        ASSERT_TRUE(node.wait(30s).has_value());
    }
    // Lifted before the second start, or its own confirmations would be held as well.
    varnex_->hold_vistello_confirms(std::nullopt);
    const auto statuses = [&] {
        std::vector<std::string> out;
        for (const auto& s : varnex_->node_statuses(project, "DAY01")) out.push_back(s["status"]);
        return out;
    };
    ASSERT_FALSE(statuses().empty());
    // The killed node left the day as processing, and the queue has already handed it out. Without
    // something kept on the node nobody would take it up again.
    EXPECT_EQ(statuses().back(), "processing");
    // No final report exists, so the restart cannot take the day for finished.
    EXPECT_FALSE(fs::exists(dir_ / "work/Siete/DAY01/node_report.json"));
    // Vistello holds the first daily whole, the second unconfirmed.
    std::vector<std::uint64_t> sizes;
    for (const auto& a : varnex_->vistello_assets(project)) sizes.push_back(a["original_size"]);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_GT(sizes[0], 0u);
    EXPECT_EQ(sizes[1], 0u);

    const auto again = run(watch, env);
    const std::string out = unstamped(again.out);
    EXPECT_EQ(again.exit_code, 0) << out << again.err;
    EXPECT_THAT(out, HasSubstr("Jornada sin terminar de una corrida anterior: DAY01; se retoma (origen: disco)\n"));
    // The idle line would show that the queue had been asked with nothing found; the resumed day
    // has to come first and fill this start.
    EXPECT_THAT(out, Not(HasSubstr("Sin jornadas en cola")));
    EXPECT_EQ(statuses().back(), "done") << out;
    const base::Json report = base::read_json_file(dir_ / "work/Siete/DAY01/node_report.json");
    EXPECT_TRUE(report["ok"]) << report["errors"].dump();
    // The list of updated renders is empty: the files from the killed run were kept as they were.
    EXPECT_EQ(report["phases"]["resolve"]["updated"], base::Json::array()) << out;
    // One whole copy of each daily: the editorial ones in QZ Drive, the review ones in Vistello.
    std::map<std::string, std::uint64_t> assets, files;
    // emplace reports false when the name is there already, so a second copy of a daily fails the
    // check even if both copies are whole.
    for (const auto& a : varnex_->vistello_assets(project))
        EXPECT_TRUE(assets.emplace(a["name"], a["original_size"]).second) << a.dump();
    for (const auto& n : varnex_->drive_nodes(project))
        if (!n["is_folder"].get<bool>()) EXPECT_TRUE(files.emplace(n["name"], n["size_bytes"]).second) << n.dump();
    std::size_t dailies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "work/Siete/DAY01/out")) {
        const fs::path& path = entry.path();
        // The map gives 0 for a name it does not hold, so a daily that was not delivered fails
        // here as a size mismatch. Vistello names have no extension, hence the stem for the .mp4
        // files.
        if (path.extension() == ".mov") EXPECT_EQ(files[path.filename().string()], entry.file_size()) << path;
        if (path.extension() == ".mp4") EXPECT_EQ(assets[path.stem().string()], entry.file_size()) << path;
        dailies += path.extension() == ".mov" || path.extension() == ".mp4";
    }
    // Two clips times two outputs. The count also guards the loop above, which would pass without
    // checking anything if the folder were empty.
    EXPECT_EQ(dailies, 4u);
    EXPECT_EQ(assets.size(), 2u);

    const auto third = run(watch, env);
    EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
    EXPECT_THAT(unstamped(third.out), Not(HasSubstr("sin terminar")));
    EXPECT_THAT(unstamped(third.out), HasSubstr("Sin jornadas en cola. Esperando.\n"));

    // A run resumes a day as the watcher does, when asked to.
    const auto resumed =
        run({"run", "--project", project, "--day", "DAY01", "--work", "work", "--name", "Siete", "--bucket", BUCKET,
             "--server", varnex_->url(), "--token", TOKEN, "--no-fetch", "--resume"},
            env);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_THAT(unstamped(resumed.out),
                HasSubstr("Reanudando: se conservan los renders completos de la corrida anterior\n"));
    EXPECT_EQ(base::read_json_file(dir_ / "work/Siete/DAY01/node_report.json")["phases"]["resolve"]["updated"],
              base::Json::array());
}

TEST_F(NodeCli, AgentAsksAboutADayWithTheSavedSession) {
    saved_session(varnex_->url());
    const fs::path day = dir_ / "DAY05";
    test::make_small_card(day, "A001");
    // The first turn asks for a tool and the second gives the answer, so the program has to run
    // the tool and send its result before it can finish.
    varnex_->add_assistant_turn(base::Json::array(
        {{{"type", "text"}, {"text", "Miro el registro."}},
         {{"type", "tool_use"}, {"id", "t1"}, {"name", "log_tail"}, {"input", {{"n", 3}, {"contains", "render"}}}}}));
    varnex_->add_assistant_turn(base::Json::array({{{"type", "text"}, {"text", "Nada raro en la jornada."}}}));
    // The whole output is compared: the tool call is shown as one line, and the text that came
    // with it, "Miro el registro.", is not printed.
    check({.name = "one question",
           .args = {"agent", day.string(), "-q", "¿Qué pasó?", "--project", "p1", "--day", "DAY05", "--work", "work"},
           .code = 0,
           .out = "Sesión de Varnex de node@qz.test (" + varnex_->url() +
                  "); se renueva sola\n  \u2192 log_tail n=3 contains=render\n\nNada raro en la jornada.\n"});
    const auto bodies = varnex_->assistant_bodies("p1", "DAY05");
    // Two requests for one question: the question itself, and then the tool's result.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["lang"], "es");
    EXPECT_EQ(bodies[0]["model"], "deep");
    fs::remove(dir_ / "home/.qz-dailies-node/session.json");
    // Without a session or a token the command ends with 2 before the assistant is asked anything.
    check({.name = "no session",
           .args = {"agent", day.string(), "-q", "¿Y?", "--project", "p1", "--day", "DAY05"},
           .code = 2,
           .out = "falta la sesión de Varnex (login) o --server/--token\n"});
}

// --- Ctrl+C ------------------------------------------------------------------------------------

TEST_F(NodeCli, CtrlCStopsTheWatcher) {
    saved_session(varnex_->url());
    const fs::path log = dir_ / "watch.log";
    // With an interval of an hour the watcher is asleep when the signal comes. It has to wake at
    // once, as the wait below allows 30 seconds.
    base::BackgroundProcess watch(
        {test::node_program().string(), "watch", "--project", "p1", "--work", "work", "--interval", "3600"}, options(),
        log);
    ASSERT_TRUE(wait_for([&] { return file_text(log).find("Sin jornadas en cola") != std::string::npos; }))
        << file_text(log);
    ASSERT_TRUE(watch.send_signal(SIGINT));
    const auto code = watch.wait(30s);
    ASSERT_TRUE(code.has_value()) << file_text(log);
    // 130 is 128 plus 2, the number of SIGINT, the code a shell reports for a command ended by
    // Ctrl+C.
    EXPECT_EQ(*code, 130);
    EXPECT_TRUE(unstamped(file_text(log)).ends_with("\nVigilante detenido.\n")) << file_text(log);
}

// A day whose camera files are on the node already, with an ffprobe that never answers and
// leaves a child of its own: Ctrl+C must end both and exit 130.
TEST_F(NodeCli, CtrlCInARunEndsItsChildren) {
    const fs::path bin = dir_ / "bin";
    const fs::path pids = dir_ / "probe.pids";
    // The script writes its own pid and that of its sleeping child on one line and then waits.
    // Ending just the script would leave the sleep running for ten minutes.
    test::write_file(bin / "ffprobe", "#!/bin/sh\nsleep 600 &\necho $$ $! >> " + pids.string() + "\nwait\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    test::make_small_card(dir_ / "work/P/DAY01/OCF", "A001");
    test::write_file(dir_ / "T.drp", "template");
    test::write_file(dir_ / "recipe.json",
                     base::dump_json(base::Json{{"project_name", "P"},
                                                {"project_code", "P"},
                                                {"template_drp", (dir_ / "T.drp").string()},
                                                {"outputs", {{{"label", "REVIEW"}, {"preset", "H264"}}}}}));
    const fs::path log = dir_ / "run.log";
    // The folder with the false ffprobe goes first in PATH, so it is found before a real one; the
    // rest of PATH stays for the other tools.
    base::ProcessOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    base::BackgroundProcess run(
        {test::node_program().string(), "run", "--project", "p1", "--day", "DAY01", "--work", (dir_ / "work").string(),
         "--recipe", (dir_ / "recipe.json").string(), "--no-fetch", "--resolve", "skip"},
        o, log);
    // The space stands between the two pids, so seeing it means that the script has started its
    // child and written both down.
    ASSERT_TRUE(wait_for([&] { return file_text(pids).find(' ') != std::string::npos; }, 60s)) << file_text(log);
    ASSERT_TRUE(run.send_signal(SIGINT));
    const auto code = run.wait(30s);
    ASSERT_TRUE(code.has_value()) << file_text(log);
    EXPECT_EQ(*code, 130) << file_text(log);
    EXPECT_TRUE(unstamped(file_text(log))
                    .ends_with("Detenido. Vuelve a correr el nodo: lo bajado y verificado no se repite.\n"))
        << file_text(log);
    std::istringstream in(file_text(pids));
    // A process that has ended may wait as a zombie until its new parent collects it; gone()
    // counts that as ended.
    for (pid_t pid; in >> pid;) EXPECT_TRUE(wait_for([&] { return gone(pid); }, 10s)) << pid;
}

// --- Sign-in on a terminal -----------------------------------------------------------------------

// The program on a pseudo-terminal of its own (its controlling terminal, as in a shell).
class Pty {
public:
    // The pointer arrays are built before the fork, so the child has nothing to do but exec. They
    // point into the caller's strings, which live until the constructor returns, and by then the
    // child has its own copy. A failed exec ends with 127, as in a shell.
    Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Pty() {
        // A failed ASSERT can leave the block while the program still waits at a prompt; it is
        // killed and collected here so that it does not outlive the test.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    // Reads until the text has come (true) or the program closed the terminal (false).
    bool expect(const std::string& text, std::chrono::seconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The search starts after the last match, so a prompt that was already answered cannot
        // satisfy a second wait for the same text.
        while (seen_.find(text, from_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
        }
        from_ = seen_.find(text, from_) + text.size();
        return true;
    }
    void type(const std::string& text) { [[maybe_unused]] auto n = ::write(master_, text.data(), text.size()); }
    // Asks the terminal itself whether typed characters are shown, through the master side, which
    // shares the settings the program changes.
    bool echo_on() const {
        termios t{};
        return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // Reads to the end and gives the exit code.
    int finish() {
        // The output is read to its end before waiting for the process. A program that still had
        // much to print could otherwise block on a full terminal while the test waits for it.
        while (read_some()) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // Ending by a signal gives -1, so it cannot be confused with an exit code the program
        // chose.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& seen() const { return seen_; }

private:
    bool read_some() {
        pollfd p{master_, POLLIN, 0};
        // A second without output is not the end: while the program runs this gives true, and
        // expect() goes back to look at its own deadline.
        if (::poll(&p, 1, 1000) <= 0) return ::waitpid(pid_, nullptr, WNOHANG) == 0 || (p.revents & POLLIN);
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        // On Linux the master side gives an error, not an end of file, once the program has closed
        // the terminal; both count as the end here.
        if (n <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string seen_;
    std::size_t from_ = 0;
};

// Without a credential store nothing of a session can be kept for the next command: the sign-in
// says so before asking anything, claims no saved session and fails.
TEST(NodeLogin, WithoutACredentialStoreNothingIsClaimed) {
    standin::varnex::Server varnex({.token = ""});
    varnex.start();
    varnex.add_account("node@qz.test", "pa55", false);
    test::TempDir dir;
    fs::create_directories(dir / "run");
    const fs::path session = dir / "session.json";
    // The second list removes variables. With neither a session bus nor a display, and an empty
    // runtime folder, the program has no way to a credential store of the machine.
    const std::vector<std::string> env = base::child_environment(
        {{"HOME", dir.path().string()}, {"TZ", "UTC"}, {"XDG_RUNTIME_DIR", (dir / "run").string()}},
        {"QZ_TOKEN", "QZ_LANG", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"});
    struct Row {
        std::string name;
        std::vector<std::string> more;
        std::string says;
    };
    const std::vector<Row> rows = {
        {"plain", {}, "No hay almacén de credenciales (Secret Service): no se entró ni se guardó ninguna sesión."},
        {"remembering the password",
         {"--remember-password"},
         "No hay almacén de credenciales (Secret Service): la contraseña no se puede recordar"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {test::node_program().string(),
                                         "login",
                                         "--server",
                                         varnex.url(),
                                         "--email",
                                         "node@qz.test",
                                         "--session",
                                         session.string()};
        argv.insert(argv.end(), row.more.begin(), row.more.end());
        Pty pty(argv, env);
        // Nothing is typed: if the program asked for the password it would wait, so reaching the
        // end already shows that it did not ask.
        EXPECT_EQ(pty.finish(), 1) << pty.seen();
        EXPECT_THAT(pty.seen(), HasSubstr(row.says));
        EXPECT_THAT(pty.seen(), HasSubstr("Los demás subcomandos necesitan QZ_TOKEN"));
        EXPECT_THAT(pty.seen(), Not(HasSubstr("Contraseña de")));
        EXPECT_THAT(pty.seen(), Not(HasSubstr("Sesión guardada")));
        EXPECT_FALSE(fs::exists(session));
    }
    // The server saw no sign-in attempt from either row.
    EXPECT_TRUE(varnex.requests_to("POST", "/auth/login").empty());
}

// The sign-in needs the credential store for the trusted device: the test runs again on a
// private session bus with gnome-keyring.
TEST(NodeLogin, TwoFactorTrustedDeviceAndCtrlCAtThePrompt) {
    // The variable marks the inner run. Without it the test starts itself again on a private bus
    // and judges the outcome; with it the real steps below are run.
    if (!std::getenv("QZ_PRIVATE_SECRET_BUS")) {
        const auto runner = base::find_program("dbus-run-session");
        const auto gkd = base::find_program("gnome-keyring-daemon");
        // Skipped here and not failed, unlike the tests that need ffmpeg: these two programs are
        // not expected on every machine.
        if (!runner || !gkd) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon on this machine";
        test::TempDir home;
        fs::create_directories(home / "run");
        // The runtime folder holds the sockets of the bus and the keyring; it is meant to belong
        // to its owner alone.
        fs::permissions(home / "run", fs::perms::owner_all);
        // The link leads to the test binary itself, so the inner run is this same program with a
        // filter for this one test.
        const auto r = base::run_process({runner->string(), "--", fs::read_symlink("/proc/self/exe").string(),
                                          "--gtest_filter=NodeLogin.TwoFactor*"},
                                         {.timeout = 180s,
                                          .env = {{"QZ_PRIVATE_SECRET_BUS", "1"},
                                                  {"HOME", home.path().string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_RUNTIME_DIR", (home / "run").string()}},
                                          .merge_stderr = true});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        // Exit code 0 is not enough, since a filter that matches nothing, or a skipped test, ends
        // with 0 too. The line shows that one test really passed.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    ASSERT_EQ(test::start_unlocked_keyring("qz-test-keyring"), "");

    standin::varnex::Server varnex({.token = ""});
    varnex.start();
    // Both accounts ask for the second factor, unlike the account of the test before, which is
    // added with false.
    varnex.add_account("node@qz.test", "pa55", true);
    varnex.add_account("other@qz.test", "pa55", true);
    test::TempDir dir;
    const fs::path session = dir / "session.json";
    const std::vector<std::string> env =
        base::child_environment({{"HOME", dir.path().string()}, {"TZ", "UTC"}}, {"QZ_TOKEN", "QZ_LANG"});
    // The keyring and the session file are shared by all sign-ins below, so each block builds on
    // what the ones before it left. The address is given with a slash at the end.
    auto login = [&](const std::string& email, std::vector<std::string> more = {}) {
        std::vector<std::string> argv = {test::node_program().string(),
                                         "login",
                                         "--server",
                                         varnex.url() + "/",
                                         "--email",
                                         email,
                                         "--session",
                                         session.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return std::make_unique<Pty>(argv, env);
    };
    const std::string code_prompt = "Código 2FA que llegó al correo: ";

    {
        SCOPED_TRACE("first sign-in: the code is asked");
        auto pty = login("node@qz.test");
        ASSERT_TRUE(pty->expect("Contraseña de node@qz.test: ")) << pty->seen();
        // The terminal's echo has to be off before the password is typed, and on again for the
        // code, which is no lasting secret.
        EXPECT_FALSE(pty->echo_on());
        pty->type("pa55\n");
        ASSERT_TRUE(pty->expect(code_prompt)) << pty->seen();
        EXPECT_TRUE(pty->echo_on());
        pty->type(std::string(standin::varnex::Server::TWO_FACTOR_CODE) + "\n");
        EXPECT_EQ(pty->finish(), 0) << pty->seen();
        EXPECT_THAT(pty->seen(), HasSubstr("Sesión guardada en " + session.string() +
                                           " (sin contraseña: tras 24 h o una expulsión habrá que volver a hacer "
                                           "login)"));
        EXPECT_THAT(pty->seen(), Not(HasSubstr("pa55")));
        // The token goes to the credential store; the session file must not even hold a field of
        // that name.
        EXPECT_THAT(file_text(session), Not(HasSubstr("token")));
    }
    {
        SCOPED_TRACE("the same account again: the trusted device skips the code");
        // The first sign-in made this device a trusted one for the account, so the password alone
        // is enough now. With the flag the closing line also changes.
        auto pty = login("node@qz.test", {"--remember-password"});
        ASSERT_TRUE(pty->expect("Contraseña de node@qz.test: ")) << pty->seen();
        pty->type("pa55\n");
        EXPECT_EQ(pty->finish(), 0) << pty->seen();
        EXPECT_THAT(pty->seen(), Not(HasSubstr(code_prompt)));
        EXPECT_THAT(pty->seen(), HasSubstr(" (con contraseña: el vigilante vuelve a entrar solo)"));
    }
    {
        SCOPED_TRACE("another account: the code again, given on the command line");
        // Trust belongs to an account and not to the machine: the second account has to give the
        // code although the first no longer does.
        auto pty = login("other@qz.test", {"--code", std::string(standin::varnex::Server::TWO_FACTOR_CODE)});
        ASSERT_TRUE(pty->expect("Contraseña de other@qz.test: ")) << pty->seen();
        pty->type("pa55\n");
        EXPECT_EQ(pty->finish(), 0) << pty->seen();
        EXPECT_THAT(pty->seen(), Not(HasSubstr(code_prompt)));
        // Two checks of the code in three sign-ins: the first and this one. The second was let
        // through by the trusted device.
        EXPECT_EQ(varnex.requests_to("POST", "/auth/verify-2fa").size(), 2u);
    }
    {
        SCOPED_TRACE("a wrong password");
        auto pty = login("other@qz.test");
        ASSERT_TRUE(pty->expect("Contraseña de other@qz.test: ")) << pty->seen();
        // A wrong password is refused before the second factor is reached, and the server's status
        // is shown.
        pty->type("wrong\n");
        EXPECT_EQ(pty->finish(), 1) << pty->seen();
        EXPECT_THAT(pty->seen(), HasSubstr("Error: Varnex no aceptó el login (401)"));
    }
    {
        SCOPED_TRACE("Ctrl+C at the password prompt");
        auto pty = login("node@qz.test");
        ASSERT_TRUE(pty->expect("Contraseña de node@qz.test: ")) << pty->seen();
        EXPECT_FALSE(pty->echo_on());
        // The terminal turns this character into SIGINT for the program, because the
        // pseudo-terminal is its controlling terminal.
        pty->type("\x03");
        EXPECT_EQ(pty->finish(), 130) << pty->seen();
        // The program had switched the echo off for the password. Stopped at that point, it has to
        // switch it on again, or the operator's shell would stay without echo.
        EXPECT_TRUE(pty->echo_on());
        EXPECT_THAT(pty->seen(), HasSubstr("Detenido. Vuelve a correr el nodo"));
        // The stop text starts a line of its own, not the prompt's.
        const std::string prompt = "Contraseña de node@qz.test: ";
        // Takes the text right after the prompt. It has to start with a line break, as "\r\n" or
        // "\n", since a terminal usually writes the first for the second.
        const auto after = pty->seen().find(prompt) + prompt.size();
        EXPECT_TRUE(pty->seen().compare(after, 2, "\r\n") == 0 || pty->seen().compare(after, 1, "\n") == 0)
            << pty->seen();
    }
}

}  // namespace
}  // namespace qz::node_cli_test
