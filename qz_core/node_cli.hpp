#pragma once
// The dailies node's command line `qz-dailies-node`: the same program as qz-uploader-core under
// another name. It processes a day end to end, imports a day from a shuttle disk, runs the
// local mode, watches the server's queue, lists, verifies, pre-checks and slates a day, asks
// the assistant, downloads a day's camera files for the archive and purges them from the
// bucket, signs the node in and installs Resolve's launcher scripts. The work is the pipeline's;
// this layer turns options into the node's settings and results into Spanish lines and exit
// codes: 0 done, 1 failures and days with problems, 2 bad arguments and refusals to start,
// 130 after Ctrl+C.
//
//   int main(int argc, char** argv) {
//       if (qz::node_cli::is_node_program(argv[0])) return qz::node_cli::main(argc, argv);
//       ...
//   }

#include "base/clock.hpp"
#include "qz_core/cli.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::node_cli {

inline constexpr std::string_view PROGRAM = "qz-dailies-node";

//! True when the program was started under the node's name (argv[0]'s last component).
bool is_node_program(std::string_view argv0);

//! The transfer meter of long work: bytes from the pipeline's worker threads, redrawn in place
//! at most once a second: "\r      1.23 GB   110.5 MB/s   " (gigabytes so far, the average rate
//! since the start; both decimal).
class Meter {
public:
    using Writer = std::function<void(std::string_view)>;

    explicit Meter(Writer write, const base::Clock& clock = base::system_clock());

    //! Adds the bytes (any thread); redraws when nothing was drawn yet or a second has passed.
    void add(std::uint64_t bytes);
    //! Ends the line (a newline) when something was drawn, drawing the last figures first when
    //! bytes came after the last redraw.
    void line();
    std::uint64_t bytes() const;

    //! The line drawn for these figures.
    static std::string render(std::uint64_t bytes, double seconds);

private:
    Writer write_;
    const base::Clock* clock_;
    base::MonoTime started_;
    std::optional<base::MonoTime> drawn_at_;
    std::uint64_t bytes_ = 0;
    std::uint64_t drawn_bytes_ = 0;
    mutable std::mutex mutex_;
};

//! Runs the command line on the arguments (argv[0] included) and gives the exit code. Parse
//! errors print the usage on `console`'s error stream and give 2; help prints on its output.
int run(const std::vector<std::string>& args, cli::Console& console);

//! run() on the process's arguments and standard streams.
int main(int argc, char** argv);

}  // namespace qz::node_cli
