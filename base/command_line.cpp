#include "base/command_line.hpp"

#include "base/paths.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <sstream>

namespace qz::base {

std::string usage_of(const CLI::App& app, std::string_view program) {
    const CLI::App* at = &app;
    std::string name(program);
    for (;;) {
        const auto parsed = at->get_subcommands();
        if (parsed.empty()) break;
        at = parsed.front();
        name += " " + at->get_name();
    }
    // The app's own formatter speaks its language (the node's is Spanish).
    if (const auto own = std::dynamic_pointer_cast<CLI::Formatter>(at->get_formatter()))
        return own->make_usage(at, name);
    return CLI::Formatter().make_usage(at, name);
}

namespace {

// Edits from one name to the other: insertions, deletions, substitutions and swaps of two
// neighbouring characters, each one edit.
std::size_t edits_between(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The first argument that is no option, when the app has subcommands, the parse reached none
// and that argument names none. An app without subcommands takes its first argument as a
// positional.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const std::vector<std::string>& args) {
    if (!app.get_subcommands().empty() || app.get_subcommands({}).empty()) return std::nullopt;
    for (const auto& arg : args) {
        if (arg.starts_with('-')) continue;
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->check_name(arg)) return std::nullopt;
        return arg;
    }
    return std::nullopt;
}

// Every value given on the command line goes on as text (a path to the file system, a note to
// the server): bytes that are not UTF-8 would be replaced on the way and name something else.
// The parsed apps' options are checked, so the refusal names the option.
void check_argument_texts(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& value : option->results()) {
            const auto problem = path_text_problem(value);
            if (!problem) continue;
            const std::string name = option->get_name().empty() ? std::string("argument") : option->get_name();
            throw CLI::ValidationError(
                fmt::format("{} {}: {}", name, *problem, quote_literal(sanitize_utf8(shown_cut(value, 200)))));
        }
    }
    for (const CLI::App* sub : app.get_subcommands()) check_argument_texts(*sub);
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view given, const std::vector<std::string>& names) {
    std::optional<std::string> best;
    if (given.size() >= 2) {
        std::size_t begun = 0;
        for (const auto& name : names) {
            if (!name.starts_with(given)) continue;
            best = name;
            ++begun;
        }
        if (begun == 1) return best;
        best.reset();
    }
    std::size_t best_edits = 3;
    for (const auto& name : names) {
        const std::size_t edits = edits_between(given, name);
        if (edits < best_edits && edits < name.size()) {
            best = name;
            best_edits = edits;
        }
    }
    return best;
}

std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::string_view program,
                                   const ParseSinks& sinks, const ParseErrorText& error_text,
                                   const UnknownSubcommandText& unknown_text) {
    const auto help = [&](const CLI::Error& e) {
        std::ostringstream out, err;
        app.exit(e, out, err);
        if (sinks.help) sinks.help(out.str());
        return 0;
    };
    try {
        // CLI11 takes the arguments last first.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
        check_argument_texts(app);
    } catch (const CLI::CallForHelp& e) {
        return help(e);
    } catch (const CLI::CallForAllHelp& e) {
        return help(e);
    } catch (const CLI::CallForVersion& e) {
        if (sinks.version) sinks.version(e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string text;
        if (const auto given = unknown_subcommand(app, args)) {
            std::vector<std::string> names;
            for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
            const auto nearest = nearest_name(*given, names);
            if (unknown_text) {
                text = unknown_text(*given, nearest);
            } else {
                text = fmt::format("unknown subcommand {}", quote_literal(sanitize_utf8(*given)));
                if (nearest) text += fmt::format("; did you mean '{}'?", *nearest);
            }
        } else {
            text = error_text ? error_text(e) : std::string(e.what());
        }
        if (sinks.error) {
            const std::string line = std::string(program) + ": error: " + text;
            sinks.error({.usage = usage_of(app, program), .text = std::move(text), .line = line});
        }
        return 2;
    }
    return std::nullopt;
}

}  // namespace qz::base
