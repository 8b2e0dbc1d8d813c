#include "qz_core/cli.hpp"

#include "base/command_line.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/interrupt.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_core/agent.hpp"
#include "qz_core/agent_queue.hpp"
#include "qz_core/core.hpp"
#include "qz_core/watch_factory.hpp"
#include "qz_dailies_node/analysis/corpus.hpp"
#include "qz_uploader/card_pipeline.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/policy.hpp"
#include "qz_uploader/s3/aws_profile.hpp"
#include "qz_uploader/s3/sts.hpp"
#include "qz_uploader/scan.hpp"
#include "qz_uploader/state.hpp"
#include "qz_uploader/throttle.hpp"
#include "qz_uploader/transfer.hpp"
#include "qz_uploader/verdict.hpp"
#include "qz_uploader/version.hpp"
#include "qz_uploader/watch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace qz::cli {
using namespace qz::uploader;

namespace fs = std::filesystem;
using base::Json;

// ---------------------------------------------------------------------------------------------
// Output

std::string log_line(std::string_view text, base::SysTime now) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("[{:02}:{:02}:{:02}] {}", local.tm_hour, local.tm_min, local.tm_sec, text);
}

Console::Console(std::FILE* out, std::FILE* err, const base::Clock& clock) : out_(out), err_(err), clock_(&clock) {}

void Console::put(std::FILE* file, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
}

void Console::put_line(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string line = open_ ? "\n" : "";
    line.append(text);
    line += '\n';
    put(out_, line);
    open_ = false;
}

void Console::log(std::string_view text) {
    put_line(log_line(text, clock_->now()));
}

void Console::print(std::string_view text) {
    put_line(text);
}

void Console::error(std::string_view text) {
    std::lock_guard lock(mutex_);
    put(err_, std::string(text) + "\n");
}

void Console::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (bytes.empty() || (bytes == "\n" && !open_)) return;
    put(out_, bytes);
    open_ = bytes.back() != '\n';
}

base::LogSink Console::sink() {
    return [this](std::string_view line) { log(line); };
}

// ---------------------------------------------------------------------------------------------
// Progress bar

namespace {
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(500);

std::string rate_text(double bytes_per_second) {
    if (bytes_per_second < 1000) return base::format_shortest(bytes_per_second) + " B/s";
    return scan::human(static_cast<std::uint64_t>(bytes_per_second)) + "/s";
}
}  // namespace

Progress::Progress(std::int64_t total, std::string label, Writer write, const base::Clock& clock)
    : total_(std::max<std::int64_t>(total, 1)),
      label_(std::move(label)),
      write_(std::move(write)),
      clock_(&clock),
      phase_started_(clock.monotonic()),
      phase_until_(total_) {
    rate_.restart(phase_started_, 0);
}

std::string Progress::render(std::string_view label, std::string_view phase, const Figures& f) {
    const std::int64_t total = std::max<std::int64_t>(f.total, 1);
    const double percent = std::min(100.0, static_cast<double>(f.done) * 100.0 / static_cast<double>(total));
    std::string left;
    if (f.rate > 0) {
        const double seconds = static_cast<double>(std::max<std::int64_t>(f.phase_left, 0)) / f.rate;
        left = seconds < 60 ? fmt::format("{} s left", static_cast<std::int64_t>(std::ceil(seconds)))
                            : fmt::format("~{} min left", static_cast<std::int64_t>(seconds / 60.0));
    }
    const std::string head = phase.empty() ? std::string(label) : fmt::format("{} {}", label, phase);
    // No rate is drawn until there is one, as no time left is; a slow one keeps its unit (a rate of
    // 40 KB/s is no "0.0 MB/s").
    return fmt::format("\r  {}: {:5.1f}%  {:>9}  {:>11}  {:<13}   ", head, percent,
                       scan::human(static_cast<std::uint64_t>(std::max<std::int64_t>(f.phase_done, 0))),
                       f.rate > 0 ? rate_text(f.rate) : std::string(), left);
}

void Progress::phase(std::string name, std::int64_t until) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(name);
    phase_from_ = done_;
    phase_until_ = until;
    last_rate_ = 0;
    phase_started_ = clock_->monotonic();
    rate_.restart(phase_started_, static_cast<std::uint64_t>(std::max<std::int64_t>(moved_, 0)));
}

void Progress::draw() {
    write_(render(label_, phase_,
                  {.done = done_,
                   .total = total_,
                   .phase_done = done_ - phase_from_,
                   .rate = last_rate_,
                   .phase_left = phase_until_ - done_}));
}

void Progress::add(std::int64_t bytes) {
    count(bytes, true);
}

void Progress::already(std::int64_t bytes) {
    count(bytes, false);
}

void Progress::idle() {
    std::lock_guard lock(mutex_);
    rate_.pause(clock_->monotonic());
}

void Progress::count(std::int64_t bytes, bool now_moved) {
    std::lock_guard lock(mutex_);
    done_ += bytes;
    if (now_moved) moved_ += bytes;
    const auto now = clock_->monotonic();
    // Every count is noted: the rate is that of the phase's last seconds however seldom the
    // line is drawn.
    const double rate = rate_.note(now, static_cast<std::uint64_t>(std::max<std::int64_t>(moved_, 0)));
    // No time since the phase began gives no rate yet, rather than bytes over a microsecond.
    last_rate_ = now > phase_started_ ? rate : 0.0;
    if (drawn_at_ && now - *drawn_at_ < REDRAW_EVERY && done_ < total_) return;
    drawn_at_ = now;
    draw();
}

void Progress::finish() {
    std::lock_guard lock(mutex_);
    // The last count is drawn whatever the redraw pace held back, so the bar ends where the card did.
    draw();
    write_("\n");
}

std::int64_t Progress::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

// ---------------------------------------------------------------------------------------------
// Packaged tools

std::optional<std::string> packaged_search_path(const fs::path& exe_dir, const char* path_env) {
    std::error_code ec;
    const fs::path bin = exe_dir / "bin";
    if (!fs::is_directory(bin, ec)) return std::nullopt;
    // The programs are built at the top of the build folder, beside CMake's cache; there the
    // tools on PATH are the developer's own.
    if (fs::exists(exe_dir / "CMakeCache.txt", ec)) return std::nullopt;
    if (path_env == nullptr || *path_env == '\0') return bin.string();
    return bin.string() + ":" + path_env;
}

void use_packaged_tools() {
    std::error_code ec;
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return;
    if (auto path = packaged_search_path(exe.parent_path(), std::getenv("PATH"))) ::setenv("PATH", path->c_str(), 1);
}

void write_private_file(const fs::path& path, std::string_view content) {
    base::write_file_atomic(path, content, {.mode = 0600, .private_file = true});
}

// ---------------------------------------------------------------------------------------------
// The command line

namespace {

constexpr std::string_view PROGRAM = "qz-uploader";
constexpr std::string_view MISSING_CREDENTIALS =
    "Missing credentials: use --ticket ticket.json, or --server, --token, --project and --day.";
constexpr std::string_view STATE_DIR_HELP = "folder for the state (default: inside the given folder)";
constexpr std::string_view CARD_HELP = "the card folder (its MHL inside it or beside it)";
constexpr std::string_view OFFLOAD_HELP = "the offload folder of the shoot day (its cards and loose materials)";

// A failure in this command line's language. The file layer words its refusals in the node's
// Spanish; they keep what they refused, so they are said again here in English.
std::string failure_text(const std::exception& e) {
    if (const auto* refused = dynamic_cast<const base::NotRegularFileError*>(&e))
        return fmt::format("{}: not a regular file{}", refused->path().string(),
                           refused->refused() == base::NotRegularFileError::Refused::write ? "; not written" : "");
    if (const auto* large = dynamic_cast<const base::FileTooLargeError*>(&e))
        return fmt::format("{}: larger than {}", large->path().string(), large->limit());
    return e.what();
}

// A folder a subcommand works on must be there: a mistyped path is named, never read as an empty
// day or a card without records. The text names the path as given.
bool folder_is_there(const std::string& given, Console& console) {
    std::error_code ec;
    if (fs::is_directory(base::expand_user(given), ec)) return true;
    console.log(given + ": no such folder");
    return false;
}

struct CredentialArgs {
    std::string ticket;
    std::string server;
    std::string token;
    std::string project;
    std::string day;
};

void add_credential_options(CLI::App& sub, CredentialArgs& args) {
    sub.add_option("--ticket", args.ticket, "JSON ticket issued by Varnex");
    sub.add_option("--server", args.server, "Varnex backend URL, e.g. https://varnex.example.com");
    sub.add_option("--token", args.token,
                   "Varnex session token (or the QZ_TOKEN environment variable, which the process list does "
                   "not show)");
    sub.add_option("--project", args.project, "Varnex project ID");
    sub.add_option("--day", args.day, "shoot day, e.g. DAY01");
}

// What the credential options lack: the whole choice when none of them is given, else the
// server options still missing by name.
std::string missing_credentials(const CredentialArgs& args) {
    std::vector<std::string> missing;
    if (args.server.empty()) missing.emplace_back("--server");
    if (args.token.empty()) missing.emplace_back("--token (or QZ_TOKEN)");
    if (args.project.empty()) missing.emplace_back("--project");
    if (args.day.empty()) missing.emplace_back("--day");
    if (missing.size() == 4) return std::string(MISSING_CREDENTIALS);
    std::string names = missing.front();
    for (std::size_t i = 1; i < missing.size(); ++i) names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return fmt::format(
        "Missing credentials: {} not given; use --ticket ticket.json, or --server, --token, --project "
        "and --day.",
        names);
}

// The provider the credential options name; nullptr (with the text on standard error) when they
// name none. A ticket is read at once.
std::shared_ptr<CredentialProvider> make_provider(CredentialArgs args, Console& console) {
    if (args.ticket.empty() && args.token.empty())
        if (const char* env = std::getenv("QZ_TOKEN")) args.token = env;
    auto provider = agent::make_provider({.ticket = args.ticket.empty() ? "" : base::expand_user(args.ticket).string(),
                                          .server = args.server,
                                          .token = args.token,
                                          .project = args.project,
                                          .day = args.day});
    if (!provider) console.error(missing_credentials(args));
    return provider;
}

struct TransferArgs {
    int part_size = 64;
    int concurrency = 8;
    std::string limit;
    std::string schedule;
    std::string state_dir;
};

// A whole number from `low` to `high`, checked before any work.
CLI::Validator whole_range(std::string name, long long low, long long high) {
    return CLI::Validator(
        [name, low, high](std::string& text) -> std::string {
            const auto n = base::parse_int(text);
            if (n && *n >= low && *n <= high) return {};
            return fmt::format("{} must be between {} and {}, not {}", name, low, high, text);
        },
        fmt::format("{}..{}", low, high));
}

// A text the throttle will read, read now: a bad one is a bad argument, not a failure once the
// manifest has been looked up and the credentials read.
CLI::Validator read_by(std::function<void(std::string_view)> parse) {
    return CLI::Validator(
        [parse = std::move(parse)](std::string& text) -> std::string {
            try {
                parse(text);
            } catch (const base::ValueError& e) {
                return e.what();
            }
            return {};
        },
        "");
}

void add_transfer_options(CLI::App& sub, TransferArgs& args) {
    base::trimmed(sub.add_option("--part-size", args.part_size, "MiB per part (64)"))
        ->check(whole_range("part size", agent::MIN_PART_SIZE_MIB, agent::MAX_PART_SIZE_MIB));
    base::trimmed(sub.add_option("--concurrency", args.concurrency, "parallel parts (8)"))
        ->check(whole_range("concurrency", agent::MIN_CONCURRENCY, agent::MAX_CONCURRENCY));
    sub.add_option("--limit", args.limit,
                   "fixed limit in bytes per second, e.g. 50MB/s (50 megabytes a second): a bare number is bytes "
                   "per second, k, M, G (x1000) and KiB, MiB, GiB (x1024) are bytes too, so 50Mbps is 50 "
                   "megabytes a second, not megabits; 0 is no limit (default: no limit)")
        ->check(read_by([](std::string_view text) { throttle::parse_rate(text); }));
    sub.add_option("--schedule", args.schedule,
                   "limit by local time of day, e.g. \"08:00-19:00=20MB/s,19:00-08:00=0\": windows from 00:00 to "
                   "24:00, each with a rate in the units of --limit (0 is no limit); no limit outside the windows; "
                   "wins over --limit (default: none)")
        ->check(read_by([](std::string_view text) { throttle::parse_schedule(text); }));
    sub.add_option("--state-dir", args.state_dir, std::string(STATE_DIR_HELP));
}

// The state store of a command: in --state-dir when given, else in the folder worked on. A card
// on a read-only disk cannot hold it, so the failure says where else it can go.
std::shared_ptr<state::State> open_state(const std::string& state_dir, const fs::path& folder) {
    const fs::path root = state_dir.empty() ? folder : base::expand_user(state_dir);
    try {
        return std::make_shared<state::State>(root);
    } catch (const base::Error& e) {
        throw base::Error(fmt::format("{} (give --state-dir a writable folder for the state)", failure_text(e)));
    }
}

// The limit of the transfer options: a schedule wins over a fixed limit; neither, none.
std::shared_ptr<throttle::Throttle> make_throttle(const TransferArgs& args) {
    return agent::make_throttle({.schedule = args.schedule, .limit = args.limit}, base::system_clock(),
                                base::system_sleeper());
}

std::string clock_text(int minutes) {
    return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

// The limit in force, as the operator asked for it: "50.0 MB/s", the windows of a schedule, or
// none.
std::string limit_line(const throttle::Throttle* limit) {
    if (limit == nullptr) return "Limit: none";
    if (limit->windows().empty())
        return limit->base_rate() > 0 ? "Limit: " + rate_text(limit->base_rate()) : std::string("Limit: none");
    std::vector<std::string> windows;
    for (const auto& w : limit->windows())
        windows.push_back(fmt::format("{}-{} {}", clock_text(w.start_min), clock_text(w.end_min),
                                      w.rate > 0 ? rate_text(w.rate) : std::string("none")));
    return fmt::format("Limit: {} (local time; none outside these windows)", fmt::join(windows, ", "));
}

// The uploader of `upload` and `watch`; says the limit it sends under.
transfer::Uploader make_uploader(std::shared_ptr<CredentialProvider> provider, std::shared_ptr<state::State> state,
                                 const TransferArgs& args, Console& console,
                                 double settle_seconds = verdict::DEFAULT_SETTLE_SECONDS) {
    auto limit = make_throttle(args);
    console.log(limit_line(limit.get()));
    return transfer::Uploader(std::move(provider), std::move(state),
                              {.part_size = static_cast<std::int64_t>(args.part_size) * 1024 * 1024,
                               .concurrency = args.concurrency,
                               .throttle = std::move(limit),
                               .log = console.sink(),
                               .settle_seconds = settle_seconds});
}

// Credentials that reach nothing, for verifying without the network.
class OfflineProvider final : public CredentialProvider {
public:
    Credentials current() override {
        return Credentials{.expiration = {base::SysTime::max()}, .bucket = "-", .prefix = "verify/", .region = "-"};
    }
};

// Hands the uploader's byte counts to a bar for as long as the bar lives. With `sends`, the bar
// counts the card twice (hashed, then sent): hashing up to the card's bytes, and from the card's
// "uploading" event on, uploading up to the total.
class BarOnUploader {
public:
    BarOnUploader(transfer::Uploader& uploader, Progress& bar, std::int64_t card_bytes, bool sends)
        : uploader_(uploader) {
        bar.phase("hashing", card_bytes);
        uploader_.set_progress([&bar](std::uint64_t bytes) { bar.add(static_cast<std::int64_t>(bytes)); });
        uploader_.set_already([&bar](std::uint64_t bytes) { bar.already(static_cast<std::int64_t>(bytes)); });
        uploader_.set_idle([&bar] { bar.idle(); });
        if (sends)
            uploader_.set_events([&bar, card_bytes](const transfer::UploadEvent& event) {
                if (event.kind == transfer::UploadEvent::Kind::card &&
                    event.card_status == state::CardStatus::uploading)
                    bar.phase("uploading", 2 * card_bytes);
            });
    }
    ~BarOnUploader() {
        uploader_.set_progress({});
        uploader_.set_already({});
        uploader_.set_idle({});
        uploader_.set_events({});
    }
    BarOnUploader(const BarOnUploader&) = delete;
    BarOnUploader& operator=(const BarOnUploader&) = delete;

private:
    transfer::Uploader& uploader_;
};

// What the report pipelines of `upload` and `watch` are given, with the command line's lines;
// `one_pass` for `upload`, which has no later pass to write a kept report.
card_pipeline::PipelineOptions pipeline_options(transfer::Uploader& uploader, Console& console, bool one_pass) {
    return {.credentials = [&uploader] { return uploader.provider()->current(); },
            .storage = [&uploader] { return uploader.client(); },
            .log = console.sink(),
            .lines = {.successes = true,
                      .refused_tail = "; the local and S3 copies remain",
                      .refused_tail_local = "; the local copy remains",
                      .retried_later = !one_pass,
                      .retried = "Report {} delivered on retry",
                      .retry_failed = "Error with the reports left unsent: {}. Retried on the next pass."}};
}

card_pipeline::CardPipeline make_pipeline(transfer::Uploader& uploader, Console& console, bool one_pass = false) {
    return card_pipeline::CardPipeline(pipeline_options(uploader, console, one_pass));
}

// One card of `upload` and `watch`, its progress on a bar. True when the card is complete.
bool process_one_card(transfer::Uploader& uploader, card_pipeline::CardPipeline& pipeline,
                      const mhl::MHLManifest& manifest, Console& console) {
    const std::string card = manifest.card_name();
    std::optional<Progress> bar;
    const auto bytes = static_cast<std::int64_t>(manifest.total_bytes());
    bar.emplace(2 * bytes, card, [&console](std::string_view s) { console.write(s); });
    std::optional<BarOnUploader> feed;
    feed.emplace(uploader, *bar, bytes, true);
    const card_pipeline::CardRun run = pipeline.run(uploader, manifest, [&] {
        feed.reset();
        bar->finish();
        bar.reset();
    });
    const std::string path = run.delivery.path.empty() ? std::string("not written") : run.delivery.path.string();
    const std::string incomplete = run.result.incomplete.empty()
                                       ? std::string()
                                       : fmt::format(", {} still being copied", run.result.incomplete.size());
    console.log(fmt::format("Card {}: {} uploaded, {} mismatched, {} missing{}, {} failed. Report: {}", card,
                            run.result.uploaded, run.result.mismatched.size(), run.result.missing.size(), incomplete,
                            run.result.failed.size(), path));
    return run.ok();
}

// --- verify ----------------------------------------------------------------------------------

struct VerifyArgs {
    std::string card;
    std::string state_dir;
};

// Why a manifest that lists nothing cannot verify its card: the reader's error of its newest
// unreadable file (garbage, cut off, empty, nested too deep), else that it lists no files, or
// nothing that can be checked.
std::string unusable_reason(const mhl::MHLManifest& manifest) {
    if (manifest.fmt == "mhl1" && manifest.entries.empty())
        for (auto it = manifest.sources.rbegin(); it != manifest.sources.rend(); ++it) {
            try {
                (void)mhl::parse_mhl_v1(*it);
            } catch (const std::exception& e) {
                return e.what();
            }
        }
    try {
        transfer::require_entries(manifest);
    } catch (const base::Error& e) {
        return e.what();
    }
    return {};
}

// The cards of the folder given to `verify` and `upload`, once the folder's own card is known:
// that card, then the cards below it (histories nested at any depth, histories its history
// references), found by the same discovery the node verifies a day's folders with. What could
// not be checked below it (a card whose history cannot be read, a folder that cannot be listed)
// is said, and fails the command.
struct GivenCards {
    std::vector<mhl::MHLManifest> cards;
    bool problems = false;
};

GivenCards with_cards_below(mhl::FolderCards found, Console& console) {
    GivenCards out;
    out.cards.push_back(std::move(*found.own));
    for (auto& card : found.below) out.cards.push_back(std::move(card));
    for (const auto& p : found.unreadable) console.log("Could not read the folder: " + p.message);
    for (const auto& p : found.broken)
        console.log(fmt::format("Cannot read the manifest of {}: {}", p.folder.string(), p.message));
    out.problems = !found.unreadable.empty() || !found.broken.empty();
    return out;
}

int run_verify(const VerifyArgs& args, Console& console) {
    if (!folder_is_there(args.card, console)) return 2;
    const fs::path card = base::expand_user(args.card);
    auto found = mhl::cards_of(card);
    if (found.own_error) {
        console.log(fmt::format("No MHL in {}: {}", args.card, *found.own_error));
        return 2;
    }
    if (!found.own) {
        console.log("No MHL in " + args.card);
        return 2;
    }
    // Nothing to check would read as a card that passed.
    if (const std::string why = unusable_reason(*found.own); !why.empty()) {
        console.log(fmt::format("No MHL in {}: {}", args.card, why));
        return 2;
    }
    const GivenCards given = with_cards_below(std::move(found), console);
    auto state = open_state(args.state_dir, card);
    // Verifying sends nothing: the rows keep the objects they went up to.
    transfer::Uploader uploader(std::make_shared<OfflineProvider>(), state, {.log = console.sink(), .retarget = false});
    const auto& cards = given.cards;
    bool all_ok = !given.problems;
    for (const auto& one : cards) {
        transfer::CardResult result;
        result.card = one.card_name();
        if (cards.size() > 1) console.log("Card " + result.card + ":");
        {
            const auto bytes = static_cast<std::int64_t>(one.total_bytes());
            Progress bar(bytes, result.card, [&console](std::string_view s) { console.write(s); });
            BarOnUploader feed(uploader, bar, bytes, false);
            uploader.verify_card(one, result);
            bar.finish();
        }
        // A file whose entry gives no hash read here (only c4, say) matched its size and nothing more.
        const std::string by_size =
            result.size_only.empty()
                ? std::string()
                : fmt::format(" ({} by size only: no hash this program reads)", result.size_only.size());
        const std::string arriving = result.incomplete.empty()
                                         ? std::string()
                                         : fmt::format(", {} still being copied", result.incomplete.size());
        console.log(fmt::format("{} verified{}, {} mismatched, {} missing{}", result.verified, by_size,
                                result.mismatched.size(), result.missing.size(), arriving));
        // Every file that keeps the card from verifying is named with why: a file that could not
        // be read fails the card like a mismatch, and a missing one is named as they are.
        const auto why = [&](const std::string& path, std::string_view otherwise) {
            if (const auto it = result.reasons.find(path); it != result.reasons.end()) return it->second;
            const auto row = state->get(result.card, path);
            return row && row->error ? *row->error : std::string(otherwise);
        };
        for (const auto* paths : {&result.mismatched, &result.failed})
            for (const auto& path : *paths)
                console.log(fmt::format("  \u2717 {}: {}", mhl::shown_path(path), why(path, "")));
        for (const auto& path : result.missing)
            console.log(fmt::format("  \u2717 {}: {}", mhl::shown_path(path), why(path, "missing on disk")));
        // A file still arriving is no file verified: the card is not whole yet.
        all_ok = all_ok && result.ok();
    }
    return all_ok ? 0 : 1;
}

// --- upload ----------------------------------------------------------------------------------

struct UploadArgs {
    std::string card;
    CredentialArgs credentials;
    TransferArgs transfer;
};

constexpr std::string_view STOPPED = "Stopped. Partial uploads resume on the next run.";

int run_upload(const UploadArgs& args, Console& console) {
    if (!folder_is_there(args.card, console)) return 2;
    const fs::path card = base::expand_user(args.card);
    auto found = mhl::cards_of(card);
    if (found.own_error) throw base::Error(*found.own_error);
    if (!found.own) {
        console.log("No MHL in " + args.card);
        return 2;
    }
    const GivenCards given = with_cards_below(std::move(found), console);
    auto provider = make_provider(args.credentials, console);
    if (!provider) return 1;
    auto uploader = make_uploader(provider, open_state(args.transfer.state_dir, card), args.transfer, console);
    auto pipeline = make_pipeline(uploader, console, true);
    // Ctrl+C ends the upload at once, with the line that says how it goes on (exit code 130):
    // every state change is committed as it happens, so the next run resumes where this one
    // stopped.
    base::Interrupt interrupt({.say = [&console] { console.log(STOPPED); }, .exit_code = 130, .grace = std::nullopt});
    base::Interrupt::Busy busy(interrupt);
    bool all_ok = !given.problems;
    for (const auto& one : given.cards) all_ok = process_one_card(uploader, pipeline, one, console) && all_ok;
    return all_ok ? 0 : 1;
}

// --- watch -----------------------------------------------------------------------------------

// Ctrl+C during a watch ends the watch at once when it is waiting between passes. During an
// upload it ends the process there: every state change is committed as it happens, so the next
// run resumes where this one stopped.
base::InterruptOptions watch_interrupt(Console& console) {
    return {.say = [&console] { console.log(STOPPED); }, .exit_code = 0, .grace = std::nullopt};
}

// The rules every watch's waits follow (watch.hpp): a number of seconds, finite, above 0 (from 0
// up for the settle time).
CLI::Validator seconds_check(bool interval) {
    return CLI::Validator(
        [interval](std::string& text) -> std::string {
            const auto value = base::parse_real(text);
            if (interval) return value && watch::poll_interval(*value) ? "" : watch::interval_refusal(text);
            return value && watch::settle_time(*value) ? "" : watch::settle_refusal(text);
        },
        "SECONDS");
}

struct WatchArgs {
    std::string offload;
    double interval = 30.0;
    double settle = 60.0;
    CredentialArgs credentials;
    TransferArgs transfer;
};

void process_materials(transfer::Uploader& uploader, card_pipeline::MaterialsPipeline& materials, const fs::path& day,
                       const std::vector<std::string>& paths, Console& console) {
    console.log(fmt::format("Materials: {} loose file(s) (sound, LUT, CDL, metadata)", paths.size()));
    uploader.set_progress({});
    const auto result = materials.run(uploader, day, paths).result;
    console.log(fmt::format("Materials: {} uploaded, {} failed", result.uploaded, result.failed.size()));
}

int run_watch(const WatchArgs& args, Console& console) {
    if (!folder_is_there(args.offload, console)) return 2;
    const fs::path offload = base::expand_user(args.offload);
    auto provider = make_provider(args.credentials, console);
    if (!provider) return 1;
    auto state = open_state(args.transfer.state_dir, offload);
    // A card's files are judged still arriving by the settle time the watch waits for them.
    auto uploader = make_uploader(provider, state, args.transfer, console, args.settle);
    auto pipeline = make_pipeline(uploader, console);
    card_pipeline::MaterialsPipeline materials(pipeline_options(uploader, console, false));

    base::Interrupt interrupt(watch_interrupt(console));
    watch::WatchOptions options{
        .materials =
            [&](const std::vector<std::string>& paths) {
                base::Interrupt::Busy busy(interrupt);
                if (interrupt.requested()) return;
                try {
                    process_materials(uploader, materials, offload, paths, console);
                } catch (const std::exception& e) {
                    console.log(fmt::format("Error with the day materials: {}. Retried on the next pass.",
                                            base::trim_sentence(failure_text(e))));
                }
            },
        .on_pass =
            [&] {
                base::Interrupt::Busy busy(interrupt);
                if (interrupt.requested()) return;
                // A materials report written now leaves its storage copy to the pipeline's retry.
                materials.retry(*state);
                pipeline.retry(*state);
            },
        // Checked by the option: a shorter wait is raised, a longer one cut to what the clock holds.
        .interval = watch::wait_of(watch::poll_interval(args.interval).value_or(watch::MIN_INTERVAL_SECONDS)),
        .settle_seconds = args.settle,
        .log = console.sink(),
        .stop = [&] { return interrupt.requested(); },
        .stop_token = interrupt.token(),
    };
    watch::watch(
        offload, *state,
        [&](const mhl::MHLManifest& manifest) {
            base::Interrupt::Busy busy(interrupt);
            if (interrupt.requested()) return;
            try {
                process_one_card(uploader, pipeline, manifest, console);
            } catch (const card_pipeline::CardBusy& e) {
                console.log(e.what());
            } catch (const std::exception& e) {
                console.log(fmt::format("Error with card {}: {}. It will be retried on the next pass.",
                                        manifest.card_name(), base::trim_sentence(failure_text(e))));
            }
        },
        options);
    interrupt.say_stopped();
    return 0;
}

// --- scan ----------------------------------------------------------------------------------

int run_scan(const std::string& day, Console& console) {
    if (!folder_is_there(day, console)) return 2;
    const auto found = scan::scan_day(day);
    std::string root = found.root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string name = fs::path(root).filename().string();
    console.print((name.empty() ? found.root : name) + " · ready to upload");
    for (const auto& line : scan::describe(found)) console.print(line);
    console.print(fmt::format("  {:<12} {}", "Total", scan::human(found.total_bytes())));
    if (found.camera_cards().empty()) return 2;
    return found.has_sound() ? 0 : 1;
}

// --- status ----------------------------------------------------------------------------------

struct StatusArgs {
    std::string offload;
    std::string state_dir;
    bool verbose = false;
};

int run_status(const StatusArgs& args, Console& console) {
    if (!folder_is_there(args.offload, console)) return 2;
    if (!args.state_dir.empty() && !folder_is_there(args.state_dir, console)) return 2;
    const fs::path root = base::expand_user(args.state_dir.empty() ? args.offload : args.state_dir);
    // Looking must not leave a state folder behind (a mistyped path would otherwise grow one).
    std::error_code ec;
    if (!fs::exists(root / ".qz_uploader" / "state.db", ec)) {
        console.print("No cards recorded yet.");
        return 0;
    }
    state::State store(root);
    const auto cards = store.cards();
    if (cards.empty()) {
        console.print("No cards recorded yet.");
        return 0;
    }
    for (const auto& [card, status] : cards) {
        const auto files = store.files_of(card);
        const auto done = std::count_if(files.begin(), files.end(),
                                        [](const auto& f) { return f.status == state::FileStatus::done; });
        const auto problems = std::count_if(files.begin(), files.end(), [](const auto& f) {
            return f.status == state::FileStatus::mismatch || f.status == state::FileStatus::failed;
        });
        const std::string shown = status == state::CardStatus::none ? std::string("no status recorded")
                                                                    : std::string(state::status_text(status));
        std::string line = fmt::format("{}: {} · {}/{} files uploaded", card, shown, done, files.size());
        if (problems > 0) line += fmt::format(" · {} with problems", problems);
        console.print(line);
        if (!args.verbose) continue;
        for (const auto& f : files) {
            std::string file_line = fmt::format("    {:<9} {}", state::status_text(f.status), f.rel_path);
            if (f.error && !f.error->empty()) file_line += fmt::format("  ({})", *f.error);
            console.print(file_line);
        }
    }
    return 0;
}

// --- close-day -------------------------------------------------------------------------------

struct CloseDayArgs {
    CredentialArgs credentials;
    std::optional<std::string> note;
    bool force = false;
};

// A member of the server's answer as the terminal shows it: a value that is not text in its
// JSON form, a text that holds control characters (an escape sequence would clear the screen or
// retitle the window) quoted as the node quotes outside text; a long one cut.
std::string server_text(const Json& record, std::string_view key) {
    constexpr std::size_t shown = 200;
    const Json* value = base::find_member(record, key);
    if (!value) return {};
    const std::string text = value->is_string() ? value->get<std::string>() : base::dump_json(*value);
    const std::string cut = base::sanitize_utf8(base::shown_cut(text, shown));
    const bool plain =
        std::none_of(cut.begin(), cut.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    return plain ? cut : base::quote_literal(cut);
}

// A count of cards from the server's answer: a whole number from 0 up, nullopt for anything else.
std::optional<std::int64_t> card_count(const Json& record, std::string_view key) {
    const Json* value = base::find_member(record, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    const auto n = base::whole_number(*value);
    if (!n || *n < 0) return std::nullopt;
    return n;
}

int run_close_day(const CloseDayArgs& args, Console& console) {
    const auto provider = make_provider(args.credentials, console);
    if (!provider) return 1;
    auto* varnex = dynamic_cast<VarnexProvider*>(provider.get());
    if (varnex == nullptr) {
        console.log("Closing the day requires --server, --token, --project and --day (not a ticket).");
        return 2;
    }
    const Json record = varnex->close_day(args.note, args.force);
    std::string label = server_text(record, "label");
    if (label.empty()) label = args.credentials.day;
    const Json* status_value = base::find_member(record, "status");
    const bool queued = status_value && *status_value == "queued";
    std::string status = server_text(record, "status");
    if (status_value && !status_value->is_string()) status += " (not a text)";
    const auto count = [&](std::string_view key) { return card_count(record, key); };
    std::string counts;
    if (!base::find_member(record, "cards_ok") || !base::find_member(record, "cards_total"))
        counts = "Varnex gave no card counts";
    else if (const auto ok = count("cards_ok"), total = count("cards_total"); ok && total && *ok <= *total)
        counts = fmt::format("{}/{} cards verified", *ok, *total);
    else
        counts = fmt::format("Varnex gave card counts that are no counts ({}/{})", server_text(record, "cards_ok"),
                             server_text(record, "cards_total"));
    console.log(fmt::format("Day {}: {} · status {}", label, counts, status.empty() ? "not given" : status));
    if (queued) {
        console.log("Queued: the dailies node picks it up as soon as it is free. Varnex will e-mail the team.");
        return 0;
    }
    std::string reason = server_text(record, "error");
    if (reason.empty()) reason = "some cards did not verify";
    console.log("Blocked: " + reason);
    console.log("Re-upload what is missing (or close with --force from Varnex if that is intended).");
    return 1;
}

// --- ticket ----------------------------------------------------------------------------------

struct TicketArgs {
    std::string role_arn;
    std::string bucket;
    std::string region;
    std::string project;
    std::string day;
    int hours = 12;
    std::string kms_key_arn;
    std::string report_url;
    std::string out = "ticket.json";
};

// --- snapshot --------------------------------------------------------------------------------

struct SnapshotArgs {
    std::vector<std::string> day_dirs;
    std::string out;
    double fps = 24.0;
};

int run_snapshot(const SnapshotArgs& args, Console& console) {
    for (const auto& dir : args.day_dirs)
        if (!folder_is_there(dir, console)) return 2;
    const std::vector<fs::path> day_dirs(args.day_dirs.begin(), args.day_dirs.end());
    const Json snapshot =
        node::corpus::capture(day_dirs, args.fps, std::nullopt, std::nullopt, [&](const fs::path& sound_file) {
            console.log(fmt::format("{}: not readable as sound; left out of the snapshot",
                                    base::shown_outside(sound_file.string())));
        });
    const std::string day = snapshot["day"].get<std::string>();
    // A day named by a root folder must not put the file at the root.
    const fs::path file = !args.out.empty()            ? fs::path(args.out)
                          : base::is_safe_segment(day) ? fs::path(day + ".snapshot.json")
                                                       : fs::path("snapshot.json");
    base::write_json_atomic(file, snapshot, {.indent = 1});
    console.print(fmt::format("{}: {} clips, {} WAV, {} camera CSV, {} script PDF", file.string(),
                              snapshot["clips"].size(), snapshot["wavs"].size(), snapshot["camera_csv"].size(),
                              snapshot["script_lines"].size()));
    return 0;
}

int run_ticket(const TicketArgs& args, Console& console) {
    const auto kms = args.kms_key_arn.empty() ? std::nullopt : std::optional<std::string_view>(args.kms_key_arn);
    const auto issued = s3::issue_ticket(
        {.role_arn = args.role_arn,
         .region = args.region,
         .project = args.project,
         .day = args.day,
         .hours = args.hours,
         .policy = [&](std::string_view prefix) { return build_session_policy(args.bucket, prefix, kms); }},
        s3::process_environment(), console.sink());
    Credentials ticket{.access_key_id = issued.credentials.access_key_id,
                       .secret_access_key = issued.credentials.secret_access_key,
                       .session_token = issued.credentials.session_token,
                       .expiration = issued.expiration,
                       .bucket = args.bucket,
                       .prefix = issued.prefix,
                       .region = args.region};
    if (!args.report_url.empty()) ticket.report_url = args.report_url;
    const Json dict = ticket.to_dict();
    write_private_file(base::expand_user(args.out), base::dump_json(dict, {.indent = 2}));
    console.log(fmt::format("Ticket written to {}; expires {}. Hand it over through a secure channel.", args.out,
                            dict["expiration"].get<std::string>()));
    return 0;
}

// --- parsing ---------------------------------------------------------------------------------

}  // namespace

std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::string_view program,
                                   Console& console, const ParseWords& words) {
    const std::vector<std::string> after_program(args.empty() ? args.end() : args.begin() + 1, args.end());
    return base::parse_arguments(
        app, after_program, program,
        {.help = [&](const std::string& help) { console.write(help); },
         .version = [&](const std::string& line) { console.print(line); },
         .error = [&](const base::ParseFailure& failure) { console.error(failure.usage + failure.line); }},
        words);
}

int run(const std::vector<std::string>& args, Console& console) {
    CLI::App app{"Varnex OCF ingest client", std::string(PROGRAM)};
    app.set_version_flag("--version", fmt::format("{} {}", PROGRAM, VERSION));
    app.require_subcommand(1);

    VerifyArgs verify;
    auto* verify_cmd = app.add_subcommand("verify", "verify a card against its MHL");
    verify_cmd->add_option("card", verify.card, std::string(CARD_HELP))->required();
    verify_cmd->add_option("--state-dir", verify.state_dir, std::string(STATE_DIR_HELP));

    std::string scan_day;
    auto* scan_cmd = app.add_subcommand("scan", "what is inside a shoot day folder, without uploading");
    scan_cmd->add_option("day", scan_day, "the day folder, e.g. /media/$USER/OFFLOAD/DAY 03")->required();

    UploadArgs upload;
    auto* upload_cmd = app.add_subcommand("upload", "verify and upload a card");
    upload_cmd->add_option("card", upload.card, std::string(CARD_HELP))->required();
    add_credential_options(*upload_cmd, upload.credentials);
    add_transfer_options(*upload_cmd, upload.transfer);

    WatchArgs watch;
    auto* watch_cmd = app.add_subcommand("watch", "watch the offload folder and upload every card");
    watch_cmd->add_option("offload", watch.offload, std::string(OFFLOAD_HELP))->required();
    base::trimmed(watch_cmd->add_option("--interval", watch.interval, "seconds between checks (30)"))
        ->check(seconds_check(true));
    base::trimmed(watch_cmd->add_option("--settle", watch.settle,
                                        "seconds without changes in the MHL before the card counts as finished (60)"))
        ->check(seconds_check(false));
    add_credential_options(*watch_cmd, watch.credentials);
    add_transfer_options(*watch_cmd, watch.transfer);

    StatusArgs status;
    auto* status_cmd = app.add_subcommand("status", "status of cards and files");
    status_cmd->add_option("offload", status.offload, "the offload or card folder whose state is shown")->required();
    status_cmd->add_option("--state-dir", status.state_dir, std::string(STATE_DIR_HELP));
    status_cmd->add_flag("-v,--verbose", status.verbose, "one line per file, with its status and error");

    CloseDayArgs close_day;
    auto* close_cmd = app.add_subcommand("close-day", "close the day in Varnex (queues the dailies)");
    add_credential_options(*close_cmd, close_day.credentials);
    close_cmd->add_option("--note", close_day.note, "note for Varnex (e.g. \"card B003 missing, goes tomorrow\")");
    close_cmd->add_flag("--force", close_day.force, "queue even if a card did not verify");

    SnapshotArgs snapshot;
    auto* snapshot_cmd = app.add_subcommand("snapshot", "capture a shoot day's metadata for the test corpus");
    snapshot_cmd->add_option("day_dirs", snapshot.day_dirs, "the day folder on each disk")->required();
    snapshot_cmd->add_option("-o,--out", snapshot.out,
                             "the snapshot file (default: {day}.snapshot.json in the working folder)");
    base::trimmed(snapshot_cmd->add_option("--fps", snapshot.fps, "frame rate of the clips, frames per second (24)")
                      ->capture_default_str())
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                const auto rate = base::parse_real(text);
                if (!rate || !std::isfinite(*rate) || *rate <= 0) return "a frame rate above 0 is needed: " + text;
                if (*rate > agent::MAX_FRAME_RATE)
                    return fmt::format("a frame rate above 0 and up to {} is needed: {}",
                                       base::format_general(agent::MAX_FRAME_RATE, 10), text);
                return {};
            },
            "RATE"));

    auto* agent_cmd = app.add_subcommand("agent", "agent mode for the desktop app: JSON over stdin/stdout");

    TicketArgs ticket;
    auto* ticket_cmd = app.add_subcommand("ticket", "(admin) issue a credentials ticket");
    ticket_cmd->add_option("--role-arn", ticket.role_arn, "ARN of the ingest role to assume, arn:aws:iam::...:role/...")
        ->required();
    ticket_cmd->add_option("--bucket", ticket.bucket, "the bucket the day's cards go to")->required();
    ticket_cmd->add_option("--region", ticket.region, "the bucket's AWS region, e.g. eu-west-1")->required();
    ticket_cmd
        ->add_option("--project", ticket.project, "Varnex project ID (the prefix is projects/{project}/ocf/{day}/)")
        ->required();
    ticket_cmd->add_option("--day", ticket.day, "shoot day, e.g. DAY01")->required();
    // STS grants a role session 1 to 12 hours.
    base::trimmed(
        ticket_cmd->add_option("--hours", ticket.hours, "hours the credentials last (12)")->capture_default_str())
        ->check(whole_range("hours", 1, 12));
    ticket_cmd->add_option("--kms-key-arn", ticket.kms_key_arn,
                           "ARN of the KMS key the uploads are encrypted with (default: none)");
    ticket_cmd->add_option("--report-url", ticket.report_url,
                           "Varnex address of the card reports, kept in the ticket (default: none)");
    ticket_cmd->add_option("--out", ticket.out, "the ticket file, written with mode 0600 (ticket.json)")
        ->capture_default_str();

    if (const auto code = parse_arguments(app, args, PROGRAM, console)) return *code;

    try {
        if (verify_cmd->parsed()) return run_verify(verify, console);
        if (scan_cmd->parsed()) return run_scan(scan_day, console);
        if (upload_cmd->parsed()) return run_upload(upload, console);
        if (watch_cmd->parsed()) return run_watch(watch, console);
        if (status_cmd->parsed()) return run_status(status, console);
        if (close_cmd->parsed()) return run_close_day(close_day, console);
        if (ticket_cmd->parsed()) return run_ticket(ticket, console);
        if (snapshot_cmd->parsed()) return run_snapshot(snapshot, console);
        if (agent_cmd->parsed()) agent::run_core_agent();
        return 2;  // unreachable: a subcommand is required
    } catch (const std::runtime_error& e) {
        // Errors of ours, of the operating system and of the file system.
        console.log("Error: " + failure_text(e));
        return 1;
    } catch (const std::exception& e) {
        console.error(fmt::format("{}: unexpected failure: {}", PROGRAM, e.what()));
        return 1;
    }
}

int main(int argc, char** argv) {
    Console console;
    return run(std::vector<std::string>(argv, argv + argc), console);
}

}  // namespace qz::cli
