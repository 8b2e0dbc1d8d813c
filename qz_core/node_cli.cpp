/*
 * Parses the node's command line, runs the one subcommand it names and turns the result into an
 * exit code. The options land in plain structs owned by run(); the subcommands that work on a
 * project's day pass them through make_config, most after resolve_session has settled server and
 * token, and hand the NodeConfig to the pipeline modules. Progress callbacks feed a Meter, while
 * log lines and the meter share one Console. Long work gets the token of a single base::Interrupt,
 * and a stop ends in exit code 130 whichever way the work unwinds.
 */
#include "qz_core/node_cli.hpp"

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/interrupt.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "protocol/agent_protocol.hpp"
#include "qz_core/agent.hpp"
#include "qz_core/agent_chat.hpp"
#include "qz_core/agent_checks.hpp"
#include "qz_dailies_node/analysis/day_checks.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/analysis/precheck.hpp"
#include "qz_dailies_node/analysis/recipe.hpp"
#include "qz_dailies_node/analysis/scene_take.hpp"
#include "qz_dailies_node/assistant/agent_tools.hpp"
#include "qz_dailies_node/pipeline/day_pipeline.hpp"
#include "qz_dailies_node/pipeline/day_run.hpp"
#include "qz_dailies_node/pipeline/fetch.hpp"
#include "qz_dailies_node/pipeline/importer.hpp"
#include "qz_dailies_node/pipeline/local.hpp"
#include "qz_dailies_node/pipeline/ocf_download.hpp"
#include "qz_dailies_node/pipeline/purge.hpp"
#include "qz_dailies_node/pipeline/reports.hpp"
#include "qz_dailies_node/pipeline/session.hpp"
#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_dailies_node/pipeline/storage.hpp"
#include "qz_dailies_node/pipeline/watcher.hpp"
#include "qz_dailies_node/render/runner.hpp"
#include "qz_dailies_node/slates/slate.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/s3/sigv4.hpp"
#include "varnex/varnex.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace qz::node_cli {

namespace fs = std::filesystem;
using base::Json;
using cli::Console;
using node::i18n::tr;
using node::settings::NodeConfig;

// Only the last path segment counts: in "/opt/bin/x" the last slash is at 8, so the name is what
// starts at 9. Without a slash the whole text is the name, and a path that ends in a slash has an
// empty name and does not match.
bool is_node_program(std::string_view argv0) {
    const auto slash = argv0.rfind('/');
    return argv0.substr(slash == std::string_view::npos ? 0 : slash + 1) == PROGRAM;
}

// ---------------------------------------------------------------------------------------------
// Transfer meter

namespace {
// The least time between two redraws. It is tested only when bytes arrive, so the figures stand
// still while a transfer stalls.
constexpr auto METER_EVERY = std::chrono::seconds(1);
}

// The clock is kept by address and must outlive the meter. The time starts here, not at the first
// byte, so whatever happens between construction and the transfer lowers the rate shown.
Meter::Meter(Writer write, const base::Clock& clock)
    : write_(std::move(write)), clock_(&clock), started_(clock.monotonic()) {}

// Decimal units and the average since the start, not a recent rate: 5,000,000,000 bytes in 50 s
// give "5.00 GB" and "100.0 MB/s". The leading carriage return redraws the line in place, and the
// fixed widths with trailing blanks cover what the former drawing left.
std::string Meter::render(std::uint64_t bytes, double seconds) {
    // The first count can come in the same clock tick as the start; the rate is then 0 instead of
    // a division by zero.
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
    return fmt::format("\r  {:8.2f} GB  {:6.1f} MB/s   ", static_cast<double>(bytes) / 1e9, rate / 1e6);
}

// The total and the redraw share one lock, so counts from several threads neither get lost nor
// draw out of order. The first call draws at once because nothing was drawn yet; later ones draw
// only after a full second. With calls at 0.0, 0.4 and 1.0 s, the second only adds and the third
// shows the sum of all three.
void Meter::add(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    const auto now = clock_->monotonic();
    if (drawn_at_ && now - *drawn_at_ < METER_EVERY) return;
    drawn_at_ = now;
    // Remembered so that line() can tell whether bytes came in after this drawing.
    drawn_bytes_ = bytes_;
    write_(render(bytes_, std::chrono::duration<double>(now - started_).count()));
}

// Ends the bar once the work is over. If nothing was ever drawn it writes nothing, so work without
// progress leaves no blank line.
void Meter::line() {
    std::lock_guard lock(mutex_);
    if (!drawn_at_) return;
    // Work quicker than the redraw pace would otherwise leave its first figures on the screen.
    if (drawn_bytes_ != bytes_)
        write_(render(bytes_, std::chrono::duration<double>(clock_->monotonic() - started_).count()));
    // Sent as a write of its own: the console drops a lone newline when a log line has already
    // ended the bar's line.
    write_("\n");
}

// Takes the lock because add() may be changing the total on another thread.
std::uint64_t Meter::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

// ---------------------------------------------------------------------------------------------
// The command line

namespace {

constexpr std::string_view STOPPED = "Detenido. Vuelve a correr el nodo: lo bajado y verificado no se repite.";
constexpr std::string_view WATCH_STOPPED = "Vigilante detenido.";

// --- Option checks ---------------------------------------------------------------------------

// A project id or a shoot day: one path segment that goes into routes, bucket prefixes and
// folder names as it is, so nothing in it may need escaping in an address.
CLI::Validator route_segment_check(std::string what) {
    // For CLI11 an empty return accepts the value and any other text is the parse error. The
    // validator owns a copy of `what`, since it is called long after this function has returned.
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            // Comparing the text with its own encoding refuses every character that would need
            // escaping: "DAY 01" differs from its encoded form and is refused, "DAY01" is
            // unchanged and passes. The message quotes a sanitized copy, as the argument may hold
            // bytes that are not UTF-8.
            if (!base::is_safe_segment(text) || s3::uri_encode(text) != text)
                return fmt::format("{} no válido: {}", what, base::quote_literal(base::sanitize_utf8(text)));
            return {};
        },
        "SEGMENTO");
}

// Both ends are allowed: with 5 to 5120, "5" and "5120" pass while "4" and "5121" fail. Text that
// parse_int does not take as a whole number is refused with the same message.
CLI::Validator whole_range(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            const auto n = base::parse_int(text);
            if (!n || *n < low || *n > high) return fmt::format("se espera un entero de {} a {}: {}", low, high, text);
            return {};
        },
        fmt::format("{}..{}", low, high));
}

// A number above 0 (frames a second, seconds, minutes), and no larger than any count it becomes
// can hold (frame rates: no larger than every fps takes).
CLI::Validator positive_number(double largest = 1e9) {
    return CLI::Validator(
        [largest](std::string& text) -> std::string {
            // The finite test must stand beside the comparison with 0: a NaN is not <= 0, nor is
            // it above the largest value, so it would pass both range tests.
            const auto x = base::parse_real(text);
            if (!x || !std::isfinite(*x) || *x <= 0) return "se espera un número mayor que 0: " + text;
            // A value that is too large gets its own message, which names the limit; the one above
            // speaks only of numbers greater than 0.
            if (*x > largest)
                return fmt::format("se espera un número mayor que 0 y hasta {}: {}", base::format_general(largest, 10),
                                   text);
            return {};
        },
        ">0");
}

// --- Option groups ---------------------------------------------------------------------------

struct StorageArgs {
    // Which day of which project, and the bucket it lies in. Project and day go through
    // route_segment_check before any subcommand sees them.
    std::string project;
    // Stays empty for `watch`, which takes its days from the queue and has no --day option.
    std::string day;
    std::string bucket = node::settings::default_bucket();
    std::string region = std::string(node::settings::DEFAULT_REGION);
    std::string profile;
};

// CLI11 keeps a reference to the field and fills it during the parse, so the struct passed here,
// as in the other add_ functions, must outlive the parse.
void add_project(CLI::App& sub, StorageArgs& args) {
    sub.add_option("--project", args.project, "ID del proyecto en Varnex (UUID)")
        ->required()
        ->check(route_segment_check("--project"));
}

void add_bucket_options(CLI::App& sub, StorageArgs& args) {
    // The help text is put together now from the values the struct holds, so this has to run
    // before the parse, while they are still the defaults.
    sub.add_option("--bucket", args.bucket, "bucket de OCF (" + args.bucket + ")");
    sub.add_option("--region", args.region, "región (" + args.region + ")");
    sub.add_option("--profile", args.profile, "perfil de AWS (p. ej. nimbara); sin él, la cadena por defecto");
}

void add_storage(CLI::App& sub, StorageArgs& args) {
    add_project(sub, args);
    sub.add_option("--day", args.day, "jornada, p. ej. DAY01")->required()->check(route_segment_check("--day"));
    add_bucket_options(sub, args);
}

// All three are optional, and empty means not given. resolve_session alone decides how they
// combine with the environment and the saved session.
struct ServerArgs {
    std::string server;
    std::string token;
    std::string session;
};

void add_server(CLI::App& sub, ServerArgs& args) {
    sub.add_option("--server", args.server, "dirección del servidor de Varnex (por defecto la de la sesión guardada)");
    sub.add_option("--token", args.token,
                   "token de sesión de Varnex (o la variable QZ_TOKEN, que la lista de procesos no muestra; por "
                   "defecto el de la sesión guardada)");
    sub.add_option("--session", args.session,
                   "archivo de sesión guardado por `login` (por defecto ~/.qz-dailies-node/session.json)");
}

// Options shared by the subcommands that can process a day: `run`, `import`, `local` and `watch`.
// The --no- flags are kept as typed and turned round in make_config, so a default of false here
// means that the delivery takes place.
struct ProcessingArgs {
    std::string recipe;
    std::string templates_dir;
    std::string work;
    std::string name;
    std::string resolve = "auto";
    bool no_deliver = false;
    bool no_drive = false;
    std::string drive_root = "Dailies";
    bool no_vistello = false;
    std::string vistello_root = "Dailies";
    bool force = false;
    bool require_audio = false;
    int concurrency = 8;
    int part_size = 64;
    // Minutes, unlike the watcher's --interval, which counts seconds.
    double wait_min = 240.0;
};

// Concurrency and part sizes the transfers can work with: S3 parts are 5 MiB to 5 GiB.
void add_concurrency(CLI::App& sub, int& concurrency) {
    base::trimmed(sub.add_option("--concurrency", concurrency, "transferencias en paralelo (8)"))
        ->check(whole_range(1, 64));
}

void add_part_size(CLI::App& sub, int& part_size) {
    base::trimmed(sub.add_option("--part-size", part_size, "MiB por parte (64)"))->check(whole_range(5, 5120));
}

// Only --work is required here; an option left empty becomes "not set" in make_config and leaves
// the choice to the pipeline.
void add_processing(CLI::App& sub, ProcessingArgs& args) {
    sub.add_option("--recipe", args.recipe,
                   "receta local (JSON); si no, la del proyecto en Varnex (--server + --token)");
    sub.add_option("--templates-dir", args.templates_dir, "carpeta de plantillas (por defecto <work>/templates)");
    sub.add_option("--work", args.work, "disco de trabajo; la jornada va en <work>/<proyecto>/<día>")->required();
    sub.add_option("--name", args.name,
                   "nombre corto del proyecto para carpetas y Resolve (por defecto el de la receta)");
    // These names must stay in step with resolve_mode_named: one that is accepted here but unknown
    // there would silently run as automatic.
    sub.add_option("--resolve", args.resolve,
                   "auto = Studio por scripting externo; manual = gratuito, clic en el menú Scripts; skip = solo "
                   "dejar la orden (auto)")
        ->check(CLI::IsMember({"auto", "manual", "skip"}));
    sub.add_flag("--no-deliver", args.no_deliver, "no subir las entregas al bucket");
    sub.add_flag("--no-drive", args.no_drive, "no entregar a QZ Drive");
    sub.add_option("--drive-root", args.drive_root, "carpeta raíz en QZ Drive (Dailies)");
    sub.add_flag("--no-vistello", args.no_vistello, "no entregar a Vistello");
    sub.add_option("--vistello-root", args.vistello_root, "carpeta raíz en Vistello (Dailies)");
    sub.add_flag("--force", args.force, "seguir aunque falten tarjetas o no verifiquen");
    sub.add_flag("--require-audio", args.require_audio, "fallar si la jornada no tiene sonido");
    add_concurrency(sub, args.concurrency);
    add_part_size(sub, args.part_size);
    base::trimmed(sub.add_option("--wait-min", args.wait_min, "minutos de espera en modo manual (240)"))
        ->check(positive_number());
}

CLI::Option* add_via(CLI::App& sub, std::string& via) {
    return sub
        .add_option("--via", via,
                    "por dónde bajan los bytes: auto (CloudFront si hay --server/--token), cdn o s3 (egreso "
                    "facturado) (auto)")
        ->check(CLI::IsMember({"auto", "cdn", "s3"}));
}

// An option given as an empty text counts as not given, so `--name ""` is the same as no --name.
std::optional<std::string> text_or_none(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// --- Session ---------------------------------------------------------------------------------

std::string without_trailing_slash(std::string server) {
    while (!server.empty() && server.back() == '/') server.pop_back();
    // Several slashes go, so "x//" and "x" give the same text. The servers in resolve_session and
    // run_login are compared as plain strings and depend on this.
    return server;
}

// The server and token a subcommand works with: --token (or QZ_TOKEN) as given, else the
// node's saved session when its file exists.
struct Access {
    // May be set without a token, when --server was given but no token was found; callers that
    // need both ask has_server_and_token().
    std::optional<std::string> server;
    std::optional<std::string> token;
    // Set only when the token came from the saved session. A token that was typed or read from the
    // environment has no session behind it, and Keeper then does nothing.
    std::shared_ptr<node::session::NodeSession> session;
    bool has_server_and_token() const { return server && token; }
};

// Settles server and token in a fixed order: --token, then QZ_TOKEN, then the session file.
// Finding nothing is not an error here: whatever was found is returned, and each subcommand
// decides whether it can work without the rest.
Access resolve_session(const ServerArgs& args, Console& console) {
    Access access{.server = text_or_none(args.server), .token = text_or_none(args.token)};
    if (!access.token)
        if (const char* env = std::getenv("QZ_TOKEN"); env != nullptr && *env != '\0') access.token = env;
    // An explicit token ends the search before the session file is opened. The server is not
    // filled in from that file either, so a token without --server leaves has_server_and_token()
    // false.
    if (access.token) return access;
    const fs::path path =
        base::expand_user(args.session.empty() ? std::string(node::session::DEFAULT_PATH) : args.session);
    // The error_code form keeps a path that cannot be examined from throwing; it counts as no
    // saved session.
    std::error_code ec;
    if (!fs::exists(path, ec)) return access;
    std::shared_ptr<node::session::NodeSession> session =
        node::session::NodeSession::load(path, {.log = console.sink()});
    // The session's token is the bearer of its own server only.
    if (access.server && without_trailing_slash(*access.server) != session->server()) {
        console.log(fmt::format("La sesión guardada es de {}, no de {}: no se usa", http::redact_url(session->server()),
                                http::redact_url(*access.server)));
        // Returns with the server the user asked for and no token, so the session's token does not
        // travel to that server.
        return access;
    }
    // Its token lives in the credential store: without one (or with the entry gone) the file
    // names a session nothing here can use.
    if (!session->token()) {
        console.log(
            fmt::format("La sesión guardada de {} ({}) no tiene su token (¿no hay almacén de credenciales?): "
                        "no se usa; pasa QZ_TOKEN o --token, o entra de nuevo con `qz-dailies-node login`",
                        session->email(), http::redact_url(session->server())));
        return access;
    }
    // Filled in only now, after both checks, so a session that was turned down leaves no server
    // behind in the result.
    if (!access.server) access.server = session->server();
    access.token = session->token();
    console.log(fmt::format("Sesión de Varnex de {} ({}); se renueva sola", session->email(),
                            http::redact_url(session->server())));
    // Moved last, because the lines above still read the session.
    access.session = std::move(session);
    return access;
}

// Stops the keeper on every way out.
struct Keeper {
    // Holds its own reference, so the session outlives the keeper it started. A null session makes
    // both constructor and destructor do nothing, which lets callers create one without asking
    // where the token came from.
    std::shared_ptr<node::session::NodeSession> session;
    explicit Keeper(std::shared_ptr<node::session::NodeSession> s) : session(std::move(s)) {
        if (session) session->start_keeper();
    }
    // A local object's destructor also runs when the work throws, so the subcommands need no stop
    // call on their error paths. Create it before the work begins and let it live until the work
    // has ended.
    ~Keeper() {
        if (session) session->stop_keeper();
    }
    // A copy would stop the same keeper a second time, and the first copy to go would stop it
    // under the other.
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
};

// The one place where typed options become a NodeConfig. `processing` is null for `list`,
// `download` and `purge`, whose config keeps the defaults in those fields. What belongs to a
// single subcommand, such as fetch, via or resume, is set by the caller afterwards.
NodeConfig make_config(const StorageArgs& storage, const Access& access, const ProcessingArgs* processing) {
    NodeConfig cfg{.project_id = storage.project, .day = storage.day, .recipe_path = {}, .work_dir = {}};
    cfg.server = access.server;
    cfg.token = node::settings::SharedText(access.token);
    cfg.session = access.session;
    cfg.bucket = storage.bucket;
    cfg.region = storage.region;
    cfg.profile = text_or_none(storage.profile);
    if (processing != nullptr) {
        const ProcessingArgs& p = *processing;
        cfg.recipe_path = text_or_none(p.recipe);
        cfg.work_dir = p.work;
        cfg.templates_dir = text_or_none(p.templates_dir);
        cfg.project_name = text_or_none(p.name);
        // The parser has already limited the text to the known names; the fallback only covers a
        // name that resolve_mode_named does not know.
        cfg.resolve_mode =
            node::settings::resolve_mode_named(p.resolve).value_or(node::settings::ResolveMode::automatic);
        // The command line says what to leave out and the config what to do: --no-deliver is true,
        // so `deliver` becomes false. The Drive and Vistello flags are turned round in the same
        // way.
        cfg.deliver = !p.no_deliver;
        cfg.deliver_drive = !p.no_drive;
        cfg.drive_root = p.drive_root;
        cfg.deliver_vistello = !p.no_vistello;
        cfg.vistello_root = p.vistello_root;
        cfg.force = p.force;
        cfg.require_audio = p.require_audio;
        cfg.concurrency = p.concurrency;
        cfg.part_size_mib = p.part_size;
        cfg.wait_minutes = p.wait_min;
    }
    return cfg;
}

// Decimal gigabytes, as in the meter: 1,234,567,890 bytes give "1.2" with one decimal and "1.23"
// with two.
std::string gb(double bytes, int decimals) {
    return base::format_fixed(bytes / 1e9, decimals);
}

// Reads a figure for display only. A missing member, another type or a value that is no object
// gives 0, so a sparse report still prints a line instead of throwing.
double number_of(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

using base::member_text;

// A count or a list's length.
std::size_t count_of(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? base::find_member(object, key) : nullptr;
    if (v == nullptr) return 0;
    if (v->is_array()) return v->size();
    // Clamped at 0 first, because converting a negative double to an unsigned type is undefined. A
    // list of two gives 2, the number 3 gives 3, and -1 gives 0.
    if (v->is_number()) return static_cast<std::size_t>(std::max(0.0, v->get<double>()));
    return 0;
}

// The report's errors, one line each.
void log_problems(const std::string& day, const std::vector<std::string>& errors, Console& console) {
    console.log(fmt::format("Jornada {} con problemas:", day));
    for (const auto& e : errors) console.log("  - " + e);
}

// --- run -------------------------------------------------------------------------------------

struct DayArgs {
    // What a subcommand for one named day takes: where the day lies, how to reach the server and
    // how to process it. `watch` holds the same three groups on its own, without a day.
    StorageArgs storage;
    ServerArgs server;
    ProcessingArgs processing;
};

struct RunArgs {
    DayArgs day;
    bool no_fetch = false;
    bool keep_ocf = false;
    bool resume = false;
    std::string via = "auto";
};

// One day end to end with the meter as its progress; the report's lines and the exit code.
int process_day(NodeConfig& cfg, Console& console, base::Interrupt& interrupt) {
    Meter meter([&console](std::string_view s) { console.write(s); });
    const node::reports::DayReport report = node::day_pipeline::run_day(
        cfg,
        {.log = console.sink(), .progress = [&meter](std::uint64_t n) { meter.add(n); }, .stop = interrupt.token()});
    // Ends the bar before the summary is logged, and brings its last figures up to date.
    meter.line();
    const std::string report_path = report.day_dir + "/" + std::string(node::reports::DAY_REPORT_FILE);
    if (report.ok) {
        console.log(fmt::format("Jornada {} lista. Reporte: {}", cfg.day, report_path));
        return 0;
    }
    log_problems(cfg.day, report.errors, console);
    console.log("Reporte: " + report_path);
    return 1;
}

int run_run(const RunArgs& args, Console& console, base::Interrupt& interrupt) {
    const Access access = resolve_session(args.day.server, console);
    // Started before the config is used, so the session can be renewed for as long as the day is
    // processed; its destructor stops it when this function leaves.
    Keeper keeper(access.session);
    NodeConfig cfg = make_config(args.day.storage, access, &args.day.processing);
    cfg.fetch = !args.no_fetch;
    cfg.keep_ocf = args.keep_ocf;
    cfg.resume = args.resume;
    cfg.via = node::settings::via_named(args.via).value_or(node::settings::Via::automatic);
    return process_day(cfg, console, interrupt);
}

// --- watch -----------------------------------------------------------------------------------

struct WatchArgs {
    // The day in here is never filled by an option; each round's day comes from the watcher.
    StorageArgs storage;
    ServerArgs server;
    ProcessingArgs processing;
    bool no_fetch = false;
    bool keep_ocf = false;
    double interval = 60.0;
    std::string via = "auto";
    bool once = false;
};

int run_watch(const WatchArgs& args, Console& console, base::Interrupt& interrupt) {
    const Access access = resolve_session(args.server, console);
    // Unlike `run`, which can go on without a server, the watcher has no queue to ask without one.
    // This is a usage error (2), told before any keeper starts.
    if (!access.has_server_and_token()) {
        console.log("El vigilante necesita --server y --token, o una sesión guardada con `qz-dailies-node login`.");
        return 2;
    }
    Keeper keeper(access.session);
    NodeConfig cfg = make_config(args.storage, access, &args.processing);
    cfg.fetch = !args.no_fetch;
    cfg.keep_ocf = args.keep_ocf;
    cfg.via = node::settings::via_named(args.via).value_or(node::settings::Via::automatic);
    // A recipe file that cannot serve any day is refused before the queue is asked: an empty
    // queue must not hide it until the first day comes.
    if (cfg.recipe_path) node::recipe::Recipe::load(*cfg.recipe_path);
    Meter meter([&console](std::string_view s) { console.write(s); });
    // The watcher decides when a day runs; the lambda only passes that day's config and callbacks
    // on to run_day. One meter serves the whole watch, so its bytes and its average rate cover all
    // the days processed, not just the latest.
    const node::watcher::WatchResult watched =
        node::watcher::watch_days(cfg,
                                  [](NodeConfig& day, const node::day_pipeline::DayRunArgs& run) {
                                      return node::day_pipeline::run_day(day, run);
                                  },
                                  {.interval = args.interval,
                                   .once = args.once,
                                   .log = console.sink(),
                                   .progress = [&meter](std::uint64_t n) { meter.add(n); },
                                   .stop_token = interrupt.token()});
    meter.line();
    // A watcher that stopped for good is a failure to whoever keeps it running.
    if (watched.end == node::watcher::WatchEnd::session_dead ||
        watched.end == node::watcher::WatchEnd::queue_unreachable)
        return 1;
    // One failed day is enough for exit code 1, even if later days went well. A watch that
    // processed no day and ended in neither of the two ways above gives 0.
    for (const auto& report : watched.reports)
        if (!report.ok) return 1;
    return 0;
}

// The day folders as the agent's day checks take them, so a mistyped path fails in every
// subcommand that takes a folder as it does there (exit 2, "no es una carpeta: {path}") and never reads as an empty
// day.
std::optional<std::vector<fs::path>> folders_of(const std::vector<std::string>& dirs, Console& console) {
    try {
        return node::day_checks::day_folders(dirs);
    } catch (const base::Error& e) {
        // The reason is logged here, so callers just return 2 when they get nullopt and must not
        // report it again. Only base::Error is handled; other exceptions go up to run().
        console.log(std::string("Error: ") + e.what());
        return std::nullopt;
    }
}

// --- import ----------------------------------------------------------------------------------

struct ImportArgs {
    DayArgs day;
    std::string from;
    std::string note;
    bool no_close = false;
    bool run = false;
};

int run_import(const ImportArgs& args, Console& console, base::Interrupt& interrupt) {
    // Comes before resolve_session, so a mistyped folder is told without loading the saved session
    // or logging about it.
    if (!folders_of({args.from}, console)) return 2;
    const Access access = resolve_session(args.day.server, console);
    Keeper keeper(access.session);
    NodeConfig cfg = make_config(args.day.storage, access, &args.day.processing);
    // The material comes from the disk, not from the bucket. The setting stays in cfg for the
    // processing that --run starts below, which therefore works on the imported copy and downloads
    // nothing.
    cfg.fetch = false;
    cfg.via = node::settings::Via::s3;
    Meter meter([&console](std::string_view s) { console.write(s); });
    const node::reports::ImportReport report =
        node::importer::import_day(cfg, base::expand_user(args.from),
                                   {.close = !args.no_close,
                                    .note = text_or_none(args.note),
                                    .log = console.sink(),
                                    .progress = [&meter](std::uint64_t n) { meter.add(n); },
                                    .stop = interrupt.token()});
    meter.line();
    const std::string report_path = report.day_dir + "/" + std::string(node::importer::IMPORT_REPORT_FILE);
    // A failed import ends here: --run does not process a day whose import report is not ok.
    if (!report.ok) {
        log_problems(cfg.day, report.errors, console);
        console.log("Reporte: " + report_path);
        return 1;
    }
    console.log(fmt::format("Jornada {} importada. Reporte: {}", cfg.day, report_path));
    // From here on the exit code is that of the processing: an import that went well followed by a
    // day with problems gives 1.
    if (args.run) return process_day(cfg, console, interrupt);
    // Said only when the day was closed. After --no-close the line is left out, since it promises
    // that the watcher will take the day.
    if (report.closed) console.log("El vigilante (`qz-dailies-node watch`) la procesará; o corre `run --no-fetch`.");
    return 0;
}

// --- local -----------------------------------------------------------------------------------

struct LocalArgs {
    // Like `import`, but --from can be repeated, as one day may be spread over several disks that
    // are read in place.
    DayArgs day;
    std::vector<std::string> from;
    // Both this flag and the --verify text go to verify_mode_of, which settles them into one mode;
    // neither is read anywhere else here.
    bool size_only = false;
    std::string verify = "full";
    bool resume = false;
    std::string note;
    // Accepted as `import` takes them; the local mode closes nothing more and runs itself.
    bool no_close = false;
    bool run = false;
};

int run_local(const LocalArgs& args, Console& console, base::Interrupt& interrupt) {
    // All the folders are checked together, so one bad path among several disks stops the run
    // before anything starts.
    if (!folders_of(args.from, console)) return 2;
    const Access access = resolve_session(args.day.server, console);
    Keeper keeper(access.session);
    // run_local makes it a local day (no fetch, no bucket delivery).
    NodeConfig cfg = make_config(args.day.storage, access, &args.day.processing);
    cfg.verify_mode = node::settings::verify_mode_of(args.verify, args.size_only);
    cfg.resume = args.resume;
    std::vector<fs::path> offloads;
    // Adds the folders in the order they were typed, with "~" expanded: the shell leaves it alone
    // in a quoted argument.
    for (const auto& f : args.from) offloads.push_back(base::expand_user(f));
    // The command line's road asks for nothing before the run (the agent's checks Resolve).
    node::local::check_start(cfg.resolve_mode, {});
    Meter meter([&console](std::string_view s) { console.write(s); });
    const node::reports::LocalResult result = node::local::run_local(
        cfg, offloads, text_or_none(args.note),
        {.log = console.sink(), .progress = [&meter](std::uint64_t n) { meter.add(n); }, .stop = interrupt.token()});
    meter.line();
    // The result answers through ok(), errors() and local_seconds() instead of plain fields, so
    // the failure lines are gathered from it only when they are needed.
    if (!result.ok()) {
        log_problems(cfg.day, result.errors(), console);
        return 1;
    }
    console.log(
        fmt::format("Jornada {} lista desde el disco ({} s).", cfg.day, base::format_shortest(result.local_seconds())));
    return 0;
}

// --- agent -----------------------------------------------------------------------------------

struct AgentArgs {
    // The questions need a project and a day as well as folders: the answer comes from the server,
    // while the tools read the material on this machine.
    std::vector<std::string> day_dirs;
    std::string question;
    std::string project;
    std::string day;
    ServerArgs server;
    // Still holds the "~"; run_agent expands it when it builds the subject.
    std::string work = "~/QZ_node";
    std::string model = "deep";
    double fps = 24.0;
};

// A tool's input as the operator reads it: "clip=A001C003 n=3", nothing when empty.
std::string readable_input(const Json& input) {
    // Null and an empty object both mean a call without input. The caller then leaves out the
    // separating blank too, and the line shows just the tool's name.
    if (input.is_null() || (input.is_object() && input.empty())) return "";
    if (!input.is_object()) return base::dump_json(input);
    std::string out;
    for (const auto& [key, value] : input.items()) {
        if (!out.empty()) out += ' ';
        // Strings go in bare for easy reading and everything else as JSON text, so a string that
        // contains blanks is not told apart from the next pair. The result is for display and not
        // meant to be parsed back.
        out += key + "=" + (value.is_string() ? value.get<std::string>() : base::dump_json(value));
    }
    return out;
}

// Takes no interrupt token, so Ctrl+C ends it through the grace period that run() sets. It starts
// no keeper either: the token found at the start is used for the whole question.
int run_agent(const AgentArgs& args, Console& console) {
    namespace field = protocol::field;
    if (!folders_of(args.day_dirs, console)) return 2;
    const Access access = resolve_session(args.server, console);
    if (!access.has_server_and_token()) {
        console.log("falta la sesión de Varnex (login) o --server/--token");
        return 2;
    }
    // The day folders as the agent takes an offload list: trimmed, repeats dropped.
    std::vector<std::string> offloads;
    for (const auto& d : args.day_dirs) {
        // Expanded before it is trimmed and compared, so two spellings of one home folder count as
        // the same. Repeats are dropped and the order is kept: "/a", "/a " and "/b" give "/a" and
        // "/b".
        const std::string folder = base::trim(base::expand_user(d).string());
        if (!folder.empty() && std::find(offloads.begin(), offloads.end(), folder) == offloads.end())
            offloads.push_back(folder);
    }
    namespace tools = node::agent_tools;
    const tools::Subject subject{.offloads = offloads,
                                 .work_dir = base::expand_user(args.work),
                                 .project_id = args.project,
                                 .day = args.day,
                                 .fps = args.fps};
    // A recipe for the tool context, not the context itself: nothing is built until tools::ask
    // calls it. It captures by reference, so `subject`, `access` and `args` must stay alive until
    // the answer is back. The dereferences of server and token rely on the check above.
    const auto context = [&] {
        auto made = std::make_shared<tools::ToolContext>(subject, agent::day_prober());
        made->set_locate(node::slate::varnex_reader(*access.server, *access.token, args.project));
        return made;
    };
    // Only the tools the answer calls are shown.
    const auto shown = [&console](const std::string& name, const Json& input) {
        const std::string text = readable_input(input);
        console.log(fmt::format("  \u2192 {}{}{}", name, text.empty() ? "" : " ", text));
    };
    const tools::Answer reply = tools::ask({.server = *access.server,
                                            .token = *access.token,
                                            .project = args.project,
                                            .day = args.day,
                                            .question = args.question,
                                            .model = args.model},
                                           context, shown);
    // A blank line sets the answer apart from the tool lines. Both go through print(), so the
    // answer carries no time stamp and can be copied as it is.
    console.print("");
    console.print(reply.answer);
    return 0;
}

// --- list ------------------------------------------------------------------------------------

struct ListArgs {
    StorageArgs storage;
    bool verbose = false;
};

int run_list(const ListArgs& args, Console& console) {
    // An empty Access and no processing options: the listing goes straight to the bucket with the
    // AWS profile or the default credentials, and needs no Varnex session.
    const NodeConfig cfg = make_config(args.storage, {}, nullptr);
    const auto s3 = node::storage::make_s3(cfg);
    const auto day = node::fetch::list_day(*s3, cfg.bucket, cfg.project_id, cfg.day);
    console.print(fmt::format("s3://{}/{}", day.bucket, day.prefix));
    // Exit code 1 lets a script tell an empty day from one that holds files without reading the
    // text.
    if (day.files.empty()) {
        console.print("  (vacía)");
        return 1;
    }
    for (const auto& card : day.cards()) {
        const auto files = day.files_of(card);
        double bytes = 0;
        for (const auto& f : files) bytes += static_cast<double>(f.size);
        // Three outcomes: no report for the card, a report whose summary says ok, and any other
        // report, including one without a summary, which reads as incomplete. This is what the
        // report on the set recorded; nothing is verified here.
        std::string status = "sin reporte";
        if (auto it = day.reports.find(card); it != day.reports.end()) {
            const Json* summary = base::find_member(it->second, "summary");
            const bool ok = summary != nullptr && summary->is_object() && summary->value("ok", false) == true;
            status = ok ? "ok en el set" : "INCOMPLETA en el set";
        }
        console.print(fmt::format("  {}: {} archivo(s), {} GB · {}", card, files.size(), gb(bytes, 1), status));
        if (!args.verbose) continue;
        for (const auto& f : files)
            console.print(fmt::format("      {:>7} GB  {}", gb(static_cast<double>(f.size), 2), f.rel_path));
    }
    console.print(fmt::format("  Total: {} GB", gb(static_cast<double>(day.total_bytes()), 1)));
    return 0;
}

// --- verify ----------------------------------------------------------------------------------

int run_verify(const std::string& ocf_dir, Console& console, base::Interrupt& interrupt) {
    if (!folders_of({ocf_dir}, console)) return 2;
    const fs::path folder = base::expand_user(ocf_dir);
    Meter meter([&console](std::string_view s) { console.write(s); });
    // Each card is held against the reports that lie in the folder itself, so the check works
    // without the server or the bucket.
    const auto checks = node::fetch::verify_day(
        folder, node::fetch::local_reports(folder),
        {.progress = [&meter](std::uint64_t n) { meter.add(n); }, .log = console.sink(), .stop = interrupt.token()});
    meter.line();
    // A folder without cards is an error of its own (2). Otherwise the loop below would find
    // nothing wrong and give 0 for a day that was never checked.
    if (checks.empty()) {
        console.log("No hay tarjetas en " + ocf_dir);
        return 2;
    }
    bool all_ok = true;
    for (const auto& check : checks) {
        // Goes on after the first bad card, so one run names every card that could not be checked.
        if (check.ok()) continue;
        all_ok = false;
        // A card that could not be checked at all has no file lines: its reason stands instead.
        // (Its files' lines are the verification's own, under its card.)
        if (check.error) console.log(fmt::format("  \u2717 {}: {}", check.card, *check.error));
    }
    return all_ok ? 0 : 1;
}

// --- precheck and slates ---------------------------------------------------------------------

struct PrecheckArgs {
    std::vector<std::string> day_dirs;
    double fps = 24.0;
    std::string json;
};

// Two parts with different weight. The timecode check between sound and camera decides the exit
// code; the scene and take lines are extra information, and their failure changes nothing in the
// result.
int run_precheck(const PrecheckArgs& args, Console& console) {
    const auto folders = folders_of(args.day_dirs, console);
    if (!folders) return 2;
    node::day_checks::DayMaterial day = node::day_checks::discover(*folders);
    node::day_checks::DayStepsOptions options;
    // Without --json the path stays unset and the report is not saved.
    if (!args.json.empty()) options.report = base::expand_user(args.json);
    node::day_checks::precheck_day(day, args.fps, options);
    // A reference into `day`, which later steps keep filling. The lines are printed before the
    // probe, so the main result is on the screen even if probing fails or is interrupted.
    const auto& pc = day.precheck;
    for (const auto& line : node::precheck::describe(pc)) console.print(line);
    try {
        // Probing belongs inside the try: the cross of sources needs it, and a clip that cannot be
        // probed should cost only the scene and take lines.
        node::day_checks::probe(day, options);
        std::vector<node::scene_take::Resolution> resolutions;
        for (const auto& s : node::day_checks::gather_day_sources(day))
            resolutions.push_back(node::scene_take::resolve(s));
        for (const auto& line : node::scene_take::describe(resolutions)) console.print(line);
    } catch (const base::Interrupted&) {
        // Must be let through ahead of the general handler, which would print a stop as a failed
        // cross and carry on. run() turns it into exit code 130.
        throw;
    } catch (const std::exception& e) {
        console.print(fmt::format("Escena y toma: el cruce de fuentes falló ({})",
                                  base::trim_sentence(base::sanitize_utf8(e.what()))));
    }
    // A day that does not match gives 2, so a script can hold back the processing on any code
    // other than 0.
    return pc.ok() ? 0 : 2;
}

struct SlatesArgs {
    // Serves both steps of the work: the first makes the strips in `out`, the second reads them
    // back from there together with the picks. --out must therefore be the same folder in both
    // runs.
    std::vector<std::string> day_dirs;
    std::string out;
    double fps = 24.0;
    std::string picks;
    std::string rules;
    std::string server;
    std::string token;
    std::string project;
};

// With --picks this is the second step: it applies the chosen frames to the packets stored earlier
// and returns without looking at the day folders. Without it, the first step finds the clips,
// prepares the strips and leaves packets.json.
int run_slates(const SlatesArgs& args, Console& console) {
    const fs::path out = base::expand_user(args.out);
    if (!args.picks.empty()) {
        const Json stored = base::read_json_file(out / "packets.json");
        // The shape is checked before the loop, so a wrong file is reported by its name and not by
        // an obscure JSON type error.
        if (!stored.is_array())
            throw base::ValueError(fmt::format("{} no es una lista", (out / "packets.json").string()));
        std::vector<node::slate::SlatePacket> packets;
        for (const auto& p : stored) packets.push_back(node::slate::SlatePacket::from_dict(p));
        const Json picks = base::read_json_file(base::expand_user(args.picks));
        if (!picks.is_object()) throw base::ValueError(fmt::format("{} no es un objeto JSON", args.picks));
        const Json applied = node::slate::apply_picks(packets, picks, args.fps);
        for (const auto& line : applied["summary"])
            console.print(line.is_string() ? line.get<std::string>() : line.dump());
        // The summary above is printed in any case; the rules reach the disk only when a
        // destination was given, so a run without --rules is a trial of the picks.
        if (!args.rules.empty()) {
            std::vector<Json> rules(applied["rules"].begin(), applied["rules"].end());
            const fs::path written = node::slate::write_rules(base::expand_user(args.rules), rules);
            console.print("Reglas: " + written.string());
        }
        return 0;
    }
    const auto folders = folders_of(args.day_dirs, console);
    if (!folders) return 2;
    const auto day = node::day_checks::common_day_steps(*folders, args.fps, {.gather = false});
    // Only --token and QZ_TOKEN count here; the saved session is not consulted. An empty variable
    // leaves the token empty, which the test below treats as missing.
    std::string token = args.token;
    if (token.empty())
        if (const char* env = std::getenv("QZ_TOKEN")) token = env;
    // Stays empty unless server, token and project are all known. The strips are still made then,
    // only nobody reads the slates.
    node::slate::Reader reader;
    if (!args.server.empty() && !token.empty() && !args.project.empty())
        reader = node::slate::varnex_reader(args.server, token, args.project);
    const auto packets = node::slate::prepare_day(day.precheck, day.clips, day.wavs, out,
                                                  node::slate::default_extractor(), reader, console.sink());
    console.print(fmt::format("{} tira(s) en {} (packets.json)", packets.size(), args.out));
    return 0;
}

// --- download and purge ----------------------------------------------------------------------

struct DownloadArgs {
    // Has its own --dest and --name instead of the processing options, since a download goes to an
    // archive disk and not to the work disk.
    StorageArgs storage;
    ServerArgs server;
    std::string dest;
    std::string name;
    int concurrency = 8;
    int part_size = 64;
    std::string via = "auto";
};

int run_download(const DownloadArgs& args, Console& console, base::Interrupt& interrupt) {
    const Access access = resolve_session(args.server, console);
    // Kept alive beyond the transfer: the keeper stops only when the function returns, after the
    // outcome has been logged.
    Keeper keeper(access.session);
    NodeConfig cfg = make_config(args.storage, access, nullptr);
    cfg.via = node::settings::via_named(args.via).value_or(node::settings::Via::automatic);
    cfg.concurrency = args.concurrency;
    cfg.part_size_mib = args.part_size;

    // The meter starts with the download itself, once the transport and the client are made.
    std::optional<Meter> meter;
    // Both the progress callback and the line() call below dereference the optional meter. They
    // rely on download_day calling on_start before the first progress and before every normal
    // return; a new early return there would break this.
    const auto day = node::ocf::download_day(
        cfg, base::expand_user(args.dest),
        {.code = args.name,
         .on_start = [&] { meter.emplace([&console](std::string_view s) { console.write(s); }); },
         .progress = [&meter](std::uint64_t n) { meter->add(n); },
         .log = console.sink(),
         .stop = interrupt.token()});
    meter->line();
    const auto& got = day.got;
    const Json& report = got.report;
    const std::size_t size_only = day.size_only;
    // The order of the tests matters. A refusal and a missing reply say that the server recorded
    // nothing, so they come before the three that tell what it was informed of: problems, files
    // compared by size only, or a full verification.
    if (day.notice) {
        const varnex::Outcome& told = *day.notice;
        if (told.kind == varnex::Outcome::Kind::refused)
            console.log(fmt::format("Varnex no registró la bajada ({})", told.text()));
        else if (!told.accepted())
            console.log(fmt::format("Varnex no respondió al aviso de la bajada ({})", told.text()));
        else if (!got.ok())
            console.log("Varnex avisado: la bajada del OCF quedó con problemas");
        else if (size_only > 0)
            console.log(fmt::format("Varnex avisado: OCF bajado, {} archivo(s) solo tamaño", size_only));
        else
            console.log("Varnex avisado: OCF bajado y verificado");
    }
    // A report without totals gives an empty object, from which count_of and number_of read zeros.
    const Json totals = report.contains("totals") ? report["totals"] : Json::object();
    if (got.ok()) {
        // Files without a checksum are told separately, so the message never calls the whole day
        // verified when part of it was compared by size only. Either way the download counts as
        // done and gives 0.
        if (size_only > 0)
            console.log(
                fmt::format("OCF de {} bajado: {}/{} archivos verificados, {} solo tamaño (el MHL no trae "
                            "checksum), {} GB en {}. Reporte: {}",
                            cfg.day, count_of(totals, "verified"), count_of(totals, "files"), size_only,
                            gb(number_of(totals, "bytes"), 1), got.dest.string(), got.report_path.string()));
        else
            console.log(fmt::format("OCF de {} bajado y verificado: {}/{} archivos, {} GB en {}. Reporte: {}", cfg.day,
                                    count_of(totals, "verified"), count_of(totals, "files"),
                                    gb(number_of(totals, "bytes"), 1), got.dest.string(), got.report_path.string()));
        return 0;
    }
    // An empty path means there is no report file to point to, so the heading leaves it out; the
    // details below come from the report in memory.
    if (got.report_path.empty())
        console.log(fmt::format("OCF de {} con problemas:", cfg.day));
    else
        console.log(fmt::format("OCF de {} con problemas (ver {}):", cfg.day, got.report_path.string()));
    if (const Json* cards = base::find_member(report, "cards"); cards != nullptr && cards->is_array())
        for (const auto& card : *cards) {
            // A card without an "ok" member counts as bad and is listed, so an incomplete entry
            // cannot hide a problem.
            if (card.is_object() && card.value("ok", false)) continue;
            console.log(fmt::format("  - {}: {} no coinciden, {} faltan", member_text(card, "card"),
                                    count_of(card, "mismatched"), count_of(card, "missing")));
        }
    // Each file that did not come down with why ("{path}: {why}"), then what else went wrong.
    if (const Json* download = base::find_member(report, "download"); download != nullptr && download->is_object()) {
        const Json* errors = base::find_member(*download, "errors");
        // Prefers the "errors" list, which says why each file failed, and falls back to "failed"
        // when there is no such list. An empty "errors" list is still the one chosen, and then
        // nothing is shown.
        const Json* failed = errors != nullptr && errors->is_array() ? errors : base::find_member(*download, "failed");
        if (failed != nullptr && failed->is_array()) {
            std::size_t shown = 0;
            for (const auto& f : *failed) {
                // Shows at most five: the counter runs 0 to 4 for the lines printed, and a sixth
                // entry finds it at 5 and ends the loop. The general problems further down have no
                // such limit.
                if (shown++ == 5) break;
                console.log("  - no bajó " + (f.is_string() ? f.get<std::string>() : f.dump()));
            }
        }
    }
    if (const Json* problems = base::find_member(report, "problems"); problems != nullptr && problems->is_array())
        for (const auto& p : *problems) console.log("  - " + (p.is_string() ? p.get<std::string>() : p.dump()));
    return 1;
}

// --force lets the purge go on without evidence but does not replace --yes, which run_purge asks
// for first.
struct PurgeArgs {
    StorageArgs storage;
    ServerArgs server;
    bool yes = false;
    std::string report;
    bool force = false;
    std::string out;
};

// Why a purge that deleted nothing stopped: its errors, else what it found uncovered.
std::string nothing_deleted(const node::reports::PurgeReport& report) {
    // Errors go first because the list is cut at five: with six errors and two uncovered entries,
    // only the first five errors are shown.
    std::vector<std::string> why = report.errors;
    why.insert(why.end(), report.uncovered.begin(), report.uncovered.end());
    if (why.size() > 5) why.resize(5);
    return fmt::format("{}", fmt::join(why, "; "));
}

// Asks for confirmation, runs the purge, then translates its ending. Only an ending of `finished`
// gets past the switch to the summary at the bottom; every other case returns with its own message
// and code.
int run_purge(const PurgeArgs& args, Console& console) {
    // Comes before the session, the storage client and any request, so a command without --yes
    // touches nothing.
    if (!args.yes) {
        console.log(tr("El borrado es definitivo: repite el comando con --yes.",
                       "The purge cannot be undone: repeat the command with --yes."));
        return 2;
    }
    const Access access = resolve_session(args.server, console);
    Keeper keeper(access.session);
    const NodeConfig cfg = make_config(args.storage, access, nullptr);
    const auto s3 = node::storage::make_s3(cfg);
    // By default the report goes to the current folder, as OCF_DAY01_purge.json for DAY01. Running
    // the command again from another folder therefore does not find it, which the empty-day case
    // below explains to the user.
    const fs::path path =
        args.out.empty() ? fs::path(fmt::format("OCF_{}_purge.json", cfg.day)) : base::expand_user(args.out);
    // Left unset, the evidence is looked for in the bucket, as the help of --report says.
    std::optional<fs::path> evidence_file;
    if (!args.report.empty()) evidence_file = base::expand_user(args.report);
    const node::ocf::PurgeDay purged = node::ocf::purge_day(
        cfg, *s3, {.report_path = path, .evidence_file = evidence_file, .force = args.force, .log = console.sink()});
    switch (purged.end) {
        case node::ocf::PurgeEnd::finished: break;
        case node::ocf::PurgeEnd::answered:
        // Neither ending prints anything here; the exit code comes straight from the report.
        case node::ocf::PurgeEnd::uncertified: return purged.report.ok ? 0 : 1;
        case node::ocf::PurgeEnd::no_evidence:
            console.log(
                tr("No hay una bajada verificada de esta jornada en el bucket. Corre `download` primero (o "
                   "--report con su reporte, o --force si sabes lo que haces).",
                   "The bucket holds no verified download of this day. Run `download` first (or --report "
                   "with its report, or --force if you know what you are doing)."));
            return 1;
        case node::ocf::PurgeEnd::empty_day: {
            // Most often the day was purged from another folder: its report is there, not here.
            std::error_code ec;
            // Made absolute so the message can name a real folder even for the default, which is a
            // bare file name. The error_code form avoids a throw in the middle of reporting.
            const fs::path report = fs::absolute(path, ec);
            // Looks at the entry itself and not at what a link points to, so a dangling link also
            // counts as a file that is there. A file that exists at this point did not serve as
            // this day's purge report.
            if (fs::exists(fs::symlink_status(path, ec))) {
                console.log(
                    tr("No se borró nada: {error}. {name} en {dir} no es el reporte de un borrado de esta "
                       "jornada",
                       "Nothing was deleted: {error}. {name} in {dir} is no report of a purge of this day",
                       {{"error", purged.error},
                        {"name", report.filename().string()},
                        {"dir", report.parent_path().string()}}));
                return 1;
            }
            console.log(
                tr("No se borró nada: {error}. Si ya se borró, su reporte está en la carpeta donde corrió "
                   "aquel `purge`: {name} no está en {dir}",
                   "Nothing was deleted: {error}. If it was purged already, its report is in the folder "
                   "that `purge` ran in: {name} is not in {dir}",
                   {{"error", purged.error},
                    {"name", report.filename().string()},
                    {"dir", report.parent_path().string()}}));
            return 1;
        }
        case node::ocf::PurgeEnd::refused:
        case node::ocf::PurgeEnd::failed:
            console.log(tr("No se borró nada: {error}", "Nothing was deleted: {error}", {{"error", purged.error}}));
            return 1;
        // Something may be gone already, so unlike the cases above this one does not say that
        // nothing was deleted, and asks for another run.
        case node::ocf::PurgeEnd::cut:
            console.log(
                tr("El borrado se cortó: {error}. Vuelve a correr el comando para completarlo (reporte: "
                   "{path})",
                   "The purge was cut short: {error}. Run the command again to complete it (report: {path})",
                   {{"error", purged.error}, {"path", path.string()}}));
            return 1;
    }
    const node::reports::PurgeReport& report = purged.report;
    // Separates the two failures below: with a count of 0 the day is untouched, and with more it
    // is half deleted and the user must know what is left.
    const bool deleted_any = report.count > 0;
    if (report.ok) {
        console.log(
            tr("OCF de {day} borrado: {n} objeto(s), {gb} GB. Reporte: {path}",
               "OCF of {day} purged: {n} object(s), {gb} GB. Report: {path}",
               {{"day", cfg.day}, {"n", report.count}, {"gb", gb(double(report.bytes), 1)}, {"path", path.string()}}));
        return 0;
    }
    if (!deleted_any) {
        console.log(tr("No se borró nada: {why}. Reporte: {path}", "Nothing was deleted: {why}. Report: {path}",
                       {{"why", nothing_deleted(report)}, {"path", path.string()}}));
        return 1;
    }
    console.log(tr("Borrado incompleto: {errors} error(es), {left} objeto(s) quedan. Reporte: {path}",
                   "Incomplete purge: {errors} error(s), {left} object(s) left. Report: {path}",
                   {{"errors", report.errors.size()}, {"left", report.remaining.size()}, {"path", path.string()}}));
    // Why: each key that stays in the bucket (and each upload left arriving), with its reason.
    constexpr std::size_t SHOWN = 10;
    // At most ten reasons, then how many more there are: 13 kept keys give ten lines and "and 3
    // more".
    for (std::size_t i = 0; i < report.kept.size() && i < SHOWN; ++i) console.log("  - " + report.kept[i]);
    if (report.kept.size() > SHOWN)
        console.log(tr("  y {n} más", "  and {n} more", {{"n", report.kept.size() - SHOWN}}));
    return 1;
}

// --- login -----------------------------------------------------------------------------------

// Set while a prompt waits at the terminal: the stop text then starts a line of its own there.
std::atomic<bool> prompt_open{false};

// Ends the prompt's line on the terminal when one is open (from the interrupt's thread).
void end_prompt_line() {
    // The exchange lets one side only end the line: if ask_terminal has already cleared the flag,
    // this does nothing, and the other way round. Without it the terminal could get two newlines.
    if (!prompt_open.exchange(false)) return;
    // Opened anew, because this runs on another thread and does not know the descriptor
    // ask_terminal holds. Standard output would not do: it may be redirected while the prompt
    // stands on the terminal.
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, "\n", 1);
    ::close(fd);
}

// A line typed at the process's terminal (never its standard input, which may be a pipe), the
// prompt written there too; without echo for a secret. The terminal's settings come back on
// every way out, and after Ctrl+C through the interrupt.
std::string ask_terminal(const std::string& prompt, bool secret) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw base::Error("no hay una terminal donde preguntar: " + base::trim(prompt));
    // Undoes the changes when the function returns or throws: the saved settings go back first,
    // while the descriptor is still open. `saved` stays empty when the echo was never touched, and
    // then only the close happens.
    struct Restore {
        int fd;
        std::optional<termios> saved;
        ~Restore() {
            if (saved) ::tcsetattr(fd, TCSAFLUSH, &*saved);
            ::close(fd);
        }
    } restore{fd, std::nullopt};
    termios settings{};
    if (secret && ::tcgetattr(fd, &settings) == 0) {
        // Saved before the change, so the destructor already knows the original settings when the
        // echo goes off.
        restore.saved = settings;
        termios quiet = settings;
        // Only the echo is cleared. The terminal's line editing stays on, so backspace still works
        // while a password is typed blind.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    [[maybe_unused]] auto n = ::write(fd, prompt.data(), prompt.size());
    // Set after the prompt is on the screen: from here on a stop has to end the prompt's line
    // before printing its own text.
    prompt_open = true;
    std::string line;
    // Reads byte by byte up to the newline. A read broken by a signal is repeated; end of input or
    // another error ends the loop with what has come so far, possibly nothing. Carriage returns
    // are skipped, so "ab\r\n" gives "ab".
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        if (c != '\r') line += c;
    }
    // Without echo the user's own Enter does not show, so a newline is written for it; with echo
    // the terminal has already moved on. Nothing is written if the interrupt's thread has ended
    // the line.
    if (prompt_open.exchange(false) && secret) n = ::write(fd, "\n", 1);
    return line;
}

struct LoginArgs {
    std::string server;
    std::string email;
    // Empty means the code is asked for at the terminal, and only when the sign-in wants one.
    std::string code;
    bool remember_password = false;
    std::string session;
};

// Signs in and leaves a session that resolve_session finds later. The order keeps failures cheap:
// the credential store is checked first, then an earlier session is looked at, and only then is
// the password asked for.
int run_login(const LoginArgs& args, Console& console, base::Interrupt& interrupt) {
    namespace ns = node::session;
    const fs::path path = base::expand_user(args.session.empty() ? std::string(ns::DEFAULT_PATH) : args.session);
    // Normalized in the same way as in resolve_session, so the comparison with the saved server
    // below does not fail over a final slash.
    const std::string server = without_trailing_slash(args.server);
    // The tokens live only in the credential store. Without one a sign-in would keep nothing for
    // the next command, and would still end the account's session elsewhere (one per account).
    const std::shared_ptr<ns::SecretStore> store = ns::secret_service_store();
    if (!store) {
        console.log(
            args.remember_password
                ? "No hay almacén de credenciales (Secret Service): la contraseña no se puede recordar; no se entró "
                  "ni se guardó nada."
                : "No hay almacén de credenciales (Secret Service): no se entró ni se guardó ninguna sesión.");
        console.log(
            "Los demás subcomandos necesitan QZ_TOKEN (o --token), o un Secret Service en marcha para "
            "`qz-dailies-node login`.");
        return 1;
    }
    // Carried over from an earlier session only if both account and server are the same; one that
    // belongs to another account or server is left behind.
    std::optional<std::string> trusted;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        try {
            const auto saved = ns::NodeSession::load(path, {.store = store});
            if (saved->email() == args.email && saved->server() == server) trusted = saved->trusted_device_token();
        } catch (const std::exception&) {
            // A file that cannot be read is signed over.
        }
    }
    std::string password;
    {
        // Ctrl+C at a prompt ends the program at once, the echo back on.
        base::Interrupt::Busy busy(interrupt);
        // The block around this limits Busy to the prompt. Once it is left, Ctrl+C goes back to
        // stopping work through the token.
        password = ask_terminal(fmt::format("Contraseña de {}: ", args.email), true);
    }
    // The password goes into the session's options only with --remember-password. Otherwise it is
    // just an argument to login() below, and a later sign-in needs the user again.
    ns::NodeSession session(server, args.email,
                            {.trusted_device_token = trusted,
                             .password = args.remember_password ? std::optional<std::string>(password) : std::nullopt,
                             .path = path,
                             .log = console.sink(),
                             .store = store});
    session.login(
        password,
        [&]() -> std::string {
            // A code from the command line is returned without a prompt, so the terminal is needed
            // only for the password.
            if (!args.code.empty()) return args.code;
            base::Interrupt::Busy busy(interrupt);
            return ask_terminal("Código 2FA que llegó al correo: ", false);
        },
        interrupt.token());
    console.log(fmt::format("Sesión guardada en {}{}", path.string(),
                            args.remember_password
                                ? " (con contraseña: el vigilante vuelve a entrar solo)"
                                : " (sin contraseña: tras 24 h o una expulsión habrá que volver a hacer login)"));
    return 0;
}

// --- install-resolve-scripts -----------------------------------------------------------------

int run_install_scripts(const std::string& dest, Console& console) {
    // Left unset, the destination is this machine's own Scripts folder, as the help says.
    std::optional<fs::path> target;
    if (!dest.empty()) target = base::expand_user(dest);
    for (const auto& path : render_job::runner::install_scripts(target)) console.log("Instalado " + path.string());
    console.log("En Resolve: Workspace \u2192 Scripts. Si no aparecen, reinicia Resolve.");
    return 0;
}

// --- parsing ---------------------------------------------------------------------------------

}  // namespace

// Declares all the subcommands, parses, then runs the one that was named. Each struct is a local
// of this function because the options write into it during the parse and the dispatch reads it
// afterwards; none may move to a narrower scope.
int run(const std::vector<std::string>& args, Console& console) {
    CLI::App app{"Nodo de dailies de Varnex", std::string(PROGRAM)};
    base::speak_spanish(app);
    app.set_version_flag("--version", fmt::format("{} {}", PROGRAM, node::settings::NODE_VERSION));
    // Exactly one subcommand: none, or two at once, is a parse error, so the dispatch below finds
    // one that was parsed.
    app.require_subcommand(1);

    RunArgs run_args;
    auto* run_cmd = app.add_subcommand("run", "procesar una jornada de punta a punta");
    add_storage(*run_cmd, run_args.day.storage);
    add_server(*run_cmd, run_args.day.server);
    add_processing(*run_cmd, run_args.day.processing);
    run_cmd->add_flag("--no-fetch", run_args.no_fetch, "no bajar del bucket: el OCF ya está en <work>/.../OCF");
    run_cmd->add_flag("--keep-ocf", run_args.keep_ocf, "no liberar el OCF al terminar");
    run_cmd->add_flag("--resume", run_args.resume, "retomar una corrida anterior de la jornada");
    add_via(*run_cmd, run_args.via);

    ImportArgs import;
    auto* import_cmd = app.add_subcommand(
        "import", "jornada desde un disco taxi (México): copiar, verificar contra el MHL y dejar en cola");
    import_cmd->add_option("--from", import.from, "la carpeta de la jornada en el disco")->required();
    add_storage(*import_cmd, import.day.storage);
    add_server(*import_cmd, import.day.server);
    add_processing(*import_cmd, import.day.processing);
    import_cmd->add_option("--note", import.note, "nota para Varnex al cerrar la jornada");
    import_cmd->add_flag("--no-close", import.no_close, "registrar las tarjetas sin cerrar la jornada");
    import_cmd->add_flag("--run", import.run, "procesar la jornada al terminar la importación");

    LocalArgs local;
    auto* local_cmd =
        app.add_subcommand("local",
                           "modo local: procesar la jornada en esta máquina directo del disco (sin copiar ni "
                           "subir el OCF): verificar, Resolve, Drive y Vistello");
    // Each --from takes a single folder, so several disks are written as `--from a --from b`;
    // without this limit the option would also swallow the words that follow it.
    local_cmd->add_option("--from", local.from, "la carpeta de la jornada en el disco (repetible: varios discos)")
        ->required()
        ->allow_extra_args(false);
    local_cmd->add_flag("--size-only", local.size_only, "verificar solo tamaños");
    local_cmd
        ->add_option("--verify", local.verify,
                     "full = hash de cada archivo antes del render; deferred = tamaños y el hash mientras "
                     "renderiza; trust = solo tamaños (full)")
        ->check(CLI::IsMember({"trust", "deferred", "full"}));
    local_cmd->add_flag("--resume", local.resume, "retomar una corrida anterior de la jornada");
    add_storage(*local_cmd, local.day.storage);
    add_server(*local_cmd, local.day.server);
    add_processing(*local_cmd, local.day.processing);
    local_cmd->add_option("--note", local.note, "nota para Varnex al cerrar la jornada");
    local_cmd->add_flag("--no-close", local.no_close, "sin efecto en modo local");
    local_cmd->add_flag("--run", local.run, "sin efecto en modo local");

    WatchArgs watch;
    auto* watch_cmd = app.add_subcommand("watch", "vigilar Varnex y procesar las jornadas en cola");
    // Built from the smaller groups and not with add_storage, which would make --day required.
    add_project(*watch_cmd, watch.storage);
    add_server(*watch_cmd, watch.server);
    add_bucket_options(*watch_cmd, watch.storage);
    add_processing(*watch_cmd, watch.processing);
    watch_cmd->add_flag("--no-fetch", watch.no_fetch, "no bajar del bucket");
    watch_cmd->add_flag("--keep-ocf", watch.keep_ocf, "no liberar el OCF al terminar");
    base::trimmed(watch_cmd->add_option("--interval", watch.interval, "segundos entre consultas (60)"))
        ->check(positive_number());
    add_via(*watch_cmd, watch.via);
    watch_cmd->add_flag("--once", watch.once, "una sola vuelta: a lo más una jornada");

    ListArgs list;
    auto* list_cmd = app.add_subcommand("list", "qué hay de una jornada en el bucket");
    add_storage(*list_cmd, list.storage);
    list_cmd->add_flag("-v,--verbose", list.verbose, "un renglón por archivo");

    std::string verify_dir;
    auto* verify_cmd = app.add_subcommand("verify", "verificar una carpeta OCF local contra sus MHL");
    verify_cmd->add_option("ocf_dir", verify_dir, "la carpeta OCF")->required();

    PrecheckArgs precheck;
    auto* precheck_cmd = app.add_subcommand(
        "precheck", "revisión previa: ¿el sonido cuadra con la cámara por timecode? (antes de procesar)");
    precheck_cmd->add_option("day_dir", precheck.day_dirs, "la carpeta de la jornada en cada disco")->required();
    base::trimmed(precheck_cmd->add_option("--fps", precheck.fps, "cuadros por segundo (24)"))
        ->check(positive_number(agent::MAX_FRAME_RATE));
    precheck_cmd->add_option("--json", precheck.json, "dónde guardar el reporte en JSON (por defecto no se guarda)");

    SlatesArgs slates;
    auto* slates_cmd = app.add_subcommand(
        "slates", "tiras de claqueta de la jornada (golpe en el WAV + cuadros) para confirmar la sincronía");
    slates_cmd->add_option("day_dir", slates.day_dirs, "la carpeta de la jornada en cada disco")->required();
    slates_cmd->add_option("--out", slates.out, "carpeta de las tiras y de packets.json")->required();
    base::trimmed(slates_cmd->add_option("--fps", slates.fps, "cuadros por segundo (24)"))
        ->check(positive_number(agent::MAX_FRAME_RATE));
    slates_cmd->add_option("--picks", slates.picks, "JSON clip → primer cuadro cerrado (o null)");
    slates_cmd->add_option("--rules", slates.rules,
                           "dónde escribir las reglas de sincronía (por defecto no se escriben)");
    slates_cmd->add_option("--server", slates.server,
                           "dirección del servidor de Varnex (lector de claquetas; sin él no se leen)");
    slates_cmd->add_option("--token", slates.token, "token de sesión de Varnex (o la variable QZ_TOKEN)");
    slates_cmd->add_option("--project", slates.project, "ID del proyecto en Varnex (UUID)")
        ->check(route_segment_check("--project"));

    AgentArgs agent_args;
    auto* agent_cmd = app.add_subcommand("agent", "preguntarle al agente de QZ Ferrix por una jornada");
    agent_cmd->add_option("day_dir", agent_args.day_dirs, "la carpeta de la jornada en cada disco")->required();
    agent_cmd->add_option("-q,--question", agent_args.question, "la pregunta")->required();
    agent_cmd->add_option("--project", agent_args.project, "ID del proyecto en Varnex (UUID)")
        ->required()
        ->check(route_segment_check("--project"));
    agent_cmd->add_option("--day", agent_args.day, "jornada, p. ej. DAY01")
        ->required()
        ->check(route_segment_check("--day"));
    // Declared here and not through add_server, so there is no --session option. The field stays
    // empty and resolve_session looks at the default session path.
    agent_cmd->add_option("--server", agent_args.server.server,
                          "dirección del servidor de Varnex (por defecto la de la sesión guardada)");
    agent_cmd->add_option("--token", agent_args.server.token, "token de sesión de Varnex (o la variable QZ_TOKEN)");
    agent_cmd->add_option("--work", agent_args.work, "carpeta de trabajo del nodo (~/QZ_node)");
    agent_cmd->add_option("--model", agent_args.model, "fast o deep (deep)")->check(CLI::IsMember({"fast", "deep"}));
    base::trimmed(agent_cmd->add_option("--fps", agent_args.fps, "cuadros por segundo (24)"))
        ->check(positive_number(agent::MAX_FRAME_RATE));

    DownloadArgs download;
    auto* download_cmd =
        app.add_subcommand("download", "bajar el OCF de una jornada a un disco y verificarlo contra el MHL");
    add_storage(*download_cmd, download.storage);
    download_cmd
        ->add_option("--dest", download.dest, "raíz del archivo en el disco (el OCF va en <dest>/<código>/<día>/OCF)")
        ->required();
    download_cmd->add_option("--name", download.name, "código de carpeta del proyecto (por defecto el de la receta)");
    add_server(*download_cmd, download.server);
    add_concurrency(*download_cmd, download.concurrency);
    add_part_size(*download_cmd, download.part_size);
    add_via(*download_cmd, download.via);

    PurgeArgs purge;
    auto* purge_cmd = app.add_subcommand(
        "purge", "borrar el OCF de una jornada del bucket con certificado (exige bajada verificada)");
    add_storage(*purge_cmd, purge.storage);
    add_server(*purge_cmd, purge.server);
    purge_cmd->add_flag("--yes", purge.yes, "confirmar el borrado");
    purge_cmd->add_option("--report", purge.report,
                          "reporte de la bajada verificada (JSON; por defecto el último que haya en el bucket)");
    purge_cmd->add_flag("--force", purge.force, "borrar aunque no haya evidencia");
    purge_cmd->add_option("--out", purge.out, "dónde escribir el reporte del borrado (OCF_<día>_purge.json)");

    LoginArgs login;
    auto* login_cmd = app.add_subcommand("login", "entrar a Varnex y guardar la sesión del nodo (se renueva sola)");
    login_cmd->add_option("--server", login.server, "dirección del servidor de Varnex")->required();
    login_cmd->add_option("--email", login.email, "correo de la cuenta")->required();
    login_cmd->add_option("--code", login.code, "código 2FA (si no, se pregunta)");
    login_cmd->add_flag("--remember-password", login.remember_password,
                        "guardar la contraseña en el llavero para volver a entrar solo");
    login_cmd->add_option("--session", login.session,
                          "archivo de sesión (por defecto ~/.qz-dailies-node/session.json)");

    std::string scripts_dest;
    auto* scripts_cmd = app.add_subcommand("install-resolve-scripts", "copiar el lanzador al menú Scripts de Resolve");
    scripts_cmd->add_option("--dest", scripts_dest, "carpeta Scripts de Resolve (por defecto la de esta máquina)");

    // Help, version and parse errors all end here with their code, before an Interrupt exists or
    // any work begins.
    if (const auto code = cli::parse_arguments(app, args, PROGRAM, console, base::spanish_words())) return *code;

    // The watcher has its own text, since the general one tells the user to run the node again to
    // finish the work.
    const std::string_view stopped = watch_cmd->parsed() ? WATCH_STOPPED : STOPPED;
    // A purge cannot stop half-way and still write its report: Ctrl+C waits for it (a second
    // one ends it at once); other work stops through the token or is ended after a grace.
    const std::optional<std::chrono::milliseconds> grace =
        purge_cmd->parsed() ? std::nullopt : std::optional(std::chrono::milliseconds(3000));
    base::Interrupt interrupt({.say =
                                   [&console, stopped] {
                                       end_prompt_line();
                                       console.log(stopped);
                                   },
                               .exit_code = 130,
                               .grace = grace});
    try {
        // One parsed() is true, so one branch replaces this value. The 2 would stand only for a
        // subcommand that was declared above and never added to this list.
        int code = 2;
        if (run_cmd->parsed()) code = run_run(run_args, console, interrupt);
        if (watch_cmd->parsed()) code = run_watch(watch, console, interrupt);
        if (local_cmd->parsed()) code = run_local(local, console, interrupt);
        if (agent_cmd->parsed()) code = run_agent(agent_args, console);
        if (import_cmd->parsed()) code = run_import(import, console, interrupt);
        if (list_cmd->parsed()) code = run_list(list, console);
        if (verify_cmd->parsed()) code = run_verify(verify_dir, console, interrupt);
        if (precheck_cmd->parsed()) code = run_precheck(precheck, console);
        if (slates_cmd->parsed()) code = run_slates(slates, console);
        if (download_cmd->parsed()) code = run_download(download, console, interrupt);
        if (purge_cmd->parsed()) code = run_purge(purge, console);
        if (login_cmd->parsed()) code = run_login(login, console, interrupt);
        if (scripts_cmd->parsed()) code = run_install_scripts(scripts_dest, console);
        // Work cut short by Ctrl+C may end as a failure of its own (a killed child): it is the stop.
        if (interrupt.requested()) {
            interrupt.say_stopped();
            return 130;
        }
        return code;
    } catch (const base::Interrupted&) {
        // Must stay ahead of the broader handlers, so that a stop is not logged as an error and
        // keeps its exit code of 130.
        interrupt.say_stopped();
        return 130;
    } catch (const std::runtime_error& e) {
        // Work that is stopped can fail in its own way before it notices the token. With a stop
        // requested, such an error is a consequence of it and is not shown.
        if (interrupt.requested()) {
            interrupt.say_stopped();
            return 130;
        }
        console.log(std::string("Error: ") + e.what());
        return 1;
    } catch (const std::exception& e) {
        // What is not a runtime_error, such as a logic_error or a JSON exception, was not foreseen
        // as a message for the operator. It goes to standard error under the program's name, where
        // expected failures use the normal log.
        console.error(fmt::format("{}: fallo inesperado: {}", PROGRAM, e.what()));
        return 1;
    }
}

int main(int argc, char** argv) {
    Console console;
    // The program's name stays in as the first element, since the parser expects argv[0] there.
    return node_cli::run(std::vector<std::string>(argv, argv + argc), console);
}

}  // namespace qz::node_cli
