#pragma once
// Parsing a command line with CLI11, the one way every program of the system does it: help and
// the version line, a parse error worded with the usage of the subcommand reached, the exit
// codes. Each program says where the words go.
//
//   CLI::App app{"The daily order's check", "qz-check"};
//   app.add_option("order", order_path)->required();
//   if (const auto code = base::parse_arguments(app, args, "qz-check",
//           {.help = [&](const std::string& help) { out(help); },
//            .error = [&](const base::ParseFailure& failure) { err(failure.line); }}))
//       return *code;

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace qz::base {

//! Words a parse error for the user; the default gives CLI11's own message.
using ParseErrorText = std::function<std::string(const CLI::ParseError&)>;

//! Words a first argument that names no subcommand, with the nearest name when one is near; the
//! default gives "unknown subcommand 'verfy'; did you mean 'verify'?".
using UnknownSubcommandText = std::function<std::string(std::string_view given, std::optional<std::string> nearest)>;

//! A parse error, worded.
struct ParseFailure {
    //! The usage of the deepest subcommand the parse reached (usage_of), ending in a newline.
    std::string usage;
    //! What went wrong: the words of `unknown_text` or `error_text`, else CLI11's message.
    std::string text;
    //! "{program}: error: {text}".
    std::string line;
};

//! Where a parse puts what it has to say; a sink left empty drops its words.
struct ParseSinks {
    //! The help text as CLI11 formats it (it ends in a newline).
    std::function<void(const std::string& help)> help;
    //! The version line, without its newline.
    std::function<void(const std::string& line)> version;
    //! A parse error.
    std::function<void(const ParseFailure& failure)> error;
};

//! The usage of the deepest subcommand a parse of `app` reached, named from `program` down, for
//! a parse error.
std::string usage_of(const CLI::App& app, std::string_view program);

//! The one of `names` that `given` most likely meant: the only name that `given` (two characters
//! or more) begins, else the nearest name at most two edits away (an adjacent swap counts as one)
//! and fewer than the name's own length; the first of equally near names wins. Nothing when no
//! name is that near.
std::optional<std::string> nearest_name(std::string_view given, const std::vector<std::string>& names);

//! Parses the arguments (those after the program's name) into `app`. Help (-h, --help, and the
//! full help when the app offers it) goes to `sinks.help` and the version line to
//! `sinks.version`, giving 0; a parse error goes to `sinks.error` and gives 2 (in an app with
//! subcommands, a first argument that names none is worded by `unknown_text`); a value of an
//! option or positional that is not valid UTF-8 is such an error too (CLI::ValidationError
//! "{option} is not valid UTF-8: '...'"); nullopt when the parse went through and the program
//! is to run. Other exceptions (an option's own callback's)
//! propagate.
std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::string_view program,
                                   const ParseSinks& sinks, const ParseErrorText& error_text = {},
                                   const UnknownSubcommandText& unknown_text = {});

}  // namespace qz::base
