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
class Option;
class ParseError;
}  // namespace CLI

namespace qz::base {

//! Words a parse error for the user; the default gives CLI11's own message.
using ParseErrorText = std::function<std::string(const CLI::ParseError&)>;

//! Words a name the command line does not know (a first argument that names no subcommand, an
//! option the subcommand reached does not have), with the nearest known name when one is near.
using UnknownNameText = std::function<std::string(std::string_view given, std::optional<std::string> nearest)>;

//! How a program words its parse errors; each one left empty takes the English default:
//! CLI11's message, "unknown subcommand 'verfy'; did you mean 'verify'?" and "unknown option
//! '--limt'; did you mean '--limit'?".
struct ParseWords {
    ParseErrorText error;
    UnknownNameText unknown_subcommand;
    UnknownNameText unknown_option;
};

//! The Spanish words of a parse error: CLI11's texts translated ("falta --work", "argumentos de
//! más: …"), the texts of the options' own checks as they are, "subcomando desconocido 'x';
//! ¿quisiste decir 'y'?" and "opción desconocida '--wrok'; ¿quisiste decir '--work'?".
ParseWords spanish_words();

//! Makes the parser's own words in `app`'s help Spanish: the usage line, the headings, the type
//! tags ("TEXTO", "ENTERO:1..64", "OBLIGATORIO") and the help and version flags' texts, so a
//! Spanish help has no English frame. Call it before adding subcommands (they take the
//! heading over when they are made).
void speak_spanish(CLI::App& app);

//! Makes an option that holds a number take it with white space around it ("5 ", a value copied
//! with its tab): the white space is dropped before the option's checks run and its number is
//! read, so both see the same text. Give every numeric option to it before its checks; it
//! returns the option:
//!   base::trimmed(sub.add_option("--interval", interval, "..."))->check(seconds_check());
CLI::Option* trimmed(CLI::Option* option);

//! A parse error, worded.
struct ParseFailure {
    //! The usage of the deepest subcommand the parse reached (usage_of), ending in a newline.
    std::string usage;
    //! What went wrong, in the words of ParseWords.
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
//! `sinks.version`, giving 0; a parse error goes to `sinks.error` and gives 2; nullopt when the
//! parse went through and the program is to run. A parse error is worded by `words`: in an app
//! with subcommands a first argument that names none is an unknown subcommand; else an argument
//! written as an option ("--name", "--name=value", "-x") that neither the subcommand reached
//! nor those above it have is an unknown option, named with the nearest of their options
//! (whatever else went wrong: a typed name is the likeliest cause); else the error's own text.
//! A value of an option or positional that is not valid UTF-8 is such an error too
//! (CLI::ValidationError "{option} is not valid UTF-8: '...'").
//! Other exceptions (an option's own callback's) propagate.
std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::string_view program,
                                   const ParseSinks& sinks, const ParseWords& words = {});

}  // namespace qz::base
