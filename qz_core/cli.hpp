#pragma once
// The ingest command line `qz-uploader`: verifies and uploads cards, watches an offload folder,
// shows what a day folder holds and what the state store recorded, closes the day on Varnex and
// issues credential tickets. It is the program's face for operators and administrators; the
// work is done by the ingest modules, and this layer turns their results and failures into log
// lines, a progress bar and exit codes.
//
//   int main(int argc, char** argv) {
//       qz::cli::use_packaged_tools();
//       return qz::cli::main(argc, argv);
//   }

#include "base/clock.hpp"
#include "base/command_line.hpp"
#include "base/log.hpp"
#include "base/rate.hpp"
#include "qz_uploader/s3/sigv4.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::cli {

//! "[HH:MM:SS] text": the instant in local time, then the text.
std::string log_line(std::string_view text, base::SysTime now);

//! The command line's standard output and error: whole lines under one lock, each flushed at
//! once, so lines from upload threads and the progress bar never interleave inside a line.
class Console {
public:
    explicit Console(std::FILE* out = stdout, std::FILE* err = stderr, const base::Clock& clock = base::system_clock());

    //! A log line: log_line(text, now) and a newline on standard output. A line left open by
    //! write() (a progress bar being redrawn) is ended first, so the log line starts a line.
    void log(std::string_view text);
    //! The text and a newline on standard output, without a time stamp; ends an open line first.
    void print(std::string_view text);
    //! The text and a newline on standard error.
    void error(std::string_view text);
    //! The bytes as they are on standard output (the progress bar's redraws), except that a
    //! lone newline (a bar's finish) is dropped when the line has been ended already.
    void write(std::string_view bytes);
    //! log() as a sink for the library modules; valid while the console lives.
    base::LogSink sink();

private:
    void put(std::FILE* file, std::string_view bytes);
    void put_line(std::string_view text);

    std::FILE* out_;
    std::FILE* err_;
    const base::Clock* clock_;
    std::mutex mutex_;
    bool open_ = false;  //!< standard output's last byte was not a newline
};

//! One line that shows how far a card's hashing and sending have come, redrawn in place:
//! "\r  A001 uploading:  72.5%    12.3 MB     6.2 MB/s  ~3 min left    ".
class Progress {
public:
    using Writer = std::function<void(std::string_view)>;

    //! What one line shows.
    struct Figures {
        std::int64_t done = 0;        //!< bytes counted, every phase's
        std::int64_t total = 0;       //!< below 1 counts as 1
        std::int64_t phase_done = 0;  //!< bytes of the current phase
        double rate = 0;              //!< the current phase's recent bytes per second
        std::int64_t phase_left = 0;  //!< bytes the current phase still has to go
    };

    //! A total below 1 counts as 1. Until phase() is called the bar has one phase, unnamed, up
    //! to the total, whose rate is measured from construction on.
    Progress(std::int64_t total, std::string label, Writer write, const base::Clock& clock = base::system_clock());

    //! A phase begins ("hashing", "uploading"): its name follows the label, its rate counts from
    //! here and its time left is what remains up to `until` (a count) over that rate.
    void phase(std::string name, std::int64_t until);
    //! Adds the bytes hashed or sent now (any thread); redraws when 0.5 s have passed since the
    //! last redraw (or nothing was drawn yet) or the total is reached.
    void add(std::int64_t bytes);
    //! Adds bytes found done (hashed on an earlier run, already in storage): they move the bar,
    //! never its rate.
    void already(std::int64_t bytes);
    //! Nothing goes out until the next count (base::RecentRate::pause).
    void idle();
    //! Ends the line.
    void finish();

    std::int64_t done() const;

    //! The line drawn for these figures: the label and phase, the percentage of the total
    //! (capped at 100), the phase's bytes in decimal units with one decimal, its rate in the
    //! same units a second ("6.2 MB/s", "40.0 KB/s") and its time left at that rate (seconds
    //! below a minute, else whole minutes); both blank while the rate is 0, as it is until a phase
    //! has run long enough to tell.
    static std::string render(std::string_view label, std::string_view phase, const Figures& figures);

private:
    void draw();
    void count(std::int64_t bytes, bool now_moved);

    std::int64_t total_;
    std::string label_;
    Writer write_;
    const base::Clock* clock_;
    std::string phase_;
    std::int64_t phase_from_ = 0;
    base::MonoTime phase_started_;
    std::int64_t phase_until_;
    base::RecentRate rate_{base::SHOWN_RATE};
    double last_rate_ = 0;
    std::optional<base::MonoTime> drawn_at_;
    std::int64_t done_ = 0;
    //! Of done_, the bytes hashed or sent now: the count the rate follows.
    std::int64_t moved_ = 0;
    mutable std::mutex mutex_;
};

//! The PATH value that puts the packaged tools first: `<exe_dir>/bin` in front of `path_env`
//! (joined with ":"; alone when PATH is unset or empty) when that folder exists and
//! `exe_dir` is not a build folder (one holding the CMakeCache.txt that CMake leaves there);
//! nullopt when PATH stays as it is.
std::optional<std::string> packaged_search_path(const std::filesystem::path& exe_dir, const char* path_env);

//! Applies packaged_search_path to this process, for the executable's own folder. Call it
//! first in main, before any thread starts. Never throws.
void use_packaged_tools();

//! Writes the content to `path` so that it is never readable by anyone but the owner: a new
//! temporary file in the same folder (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), written, synced,
//! then renamed over `path` (a link at `path` is replaced, never followed); the folder is
//! synced too. Throws base::Error naming the file on any failure, leaving no temporary behind.
void write_private_file(const std::filesystem::path& path, std::string_view content);

using base::nearest_name;
using base::ParseWords;
using base::usage_of;

//! base::parse_arguments on the arguments (argv[0] included), the one way both command lines do
//! it, speaking on `console`: help on its output and gives 0, as does the version line; a parse
//! error puts the usage of the subcommand reached and "{program}: error: {text}" on its error
//! stream and gives 2 (the text in `words`); nullopt when the parse went through and the
//! subcommand is to run.
std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::string_view program,
                                   Console& console, const ParseWords& words = {});

//! Runs the command line on the arguments (argv[0] included) and gives the exit code: 0, 1 for
//! failures and incomplete work, 2 for bad arguments and missing manifests. Parse errors print
//! the usage on `console`'s error stream; help and --version print on its output.
int run(const std::vector<std::string>& args, Console& console);

//! run() on the process's arguments and standard streams, for the program's main.
int main(int argc, char** argv);

}  // namespace qz::cli
