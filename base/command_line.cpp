#include "base/command_line.hpp"

#include "base/paths.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <utility>

namespace qz::base {

namespace {

// CLI11's formatter, with every word it writes itself passed through its labels: the headings
// of the option groups, the descriptions of the help and version flags, and each part of a type
// tag ("TEXT:SEGMENTO", "INT:1..64"), a part said twice in a row said once.
class LabelledFormatter final : public CLI::Formatter {
public:
    std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
        return CLI::Formatter::make_group(get_label(group), is_positional, std::move(opts));
    }

    std::string make_option_desc(const CLI::Option* opt) const override { return get_label(opt->get_description()); }

    // CLI11's own layout, with the left column padded by characters rather than bytes: a label
    // such as "NÚMERO" is six wide, and the descriptions stay in one column.
    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
        const std::string desc = make_option_desc(opt);
        const std::size_t width = get_column_width();
        const std::size_t chars = code_point_count(name);
        std::string out = name;
        if (chars < width) out.append(width - chars, ' ');
        if (!desc.empty()) {
            if (chars >= width) out += "\n" + std::string(width, ' ');
            for (const char c : desc) {
                out += c;
                if (c == '\n') out.append(width, ' ');
            }
        }
        out += '\n';
        return out;
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
        std::string out;
        if (opt->get_type_size() != 0) {
            if (const std::string type = type_tag(opt->get_type_name()); !type.empty()) out += " " + type;
            if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
            if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
                out += " ...";
            else if (opt->get_expected_min() > 1)
                out += fmt::format(" x {}", opt->get_expected());
            if (opt->get_required()) out += " " + get_label("REQUIRED");
        }
        if (!opt->get_envname().empty()) out += fmt::format(" ({}:{})", get_label("Env"), opt->get_envname());
        if (!opt->get_needs().empty()) {
            out += " " + get_label("Needs") + ":";
            for (const CLI::Option* other : opt->get_needs()) out += " " + other->get_name();
        }
        if (!opt->get_excludes().empty()) {
            out += " " + get_label("Excludes") + ":";
            for (const CLI::Option* other : opt->get_excludes()) out += " " + other->get_name();
        }
        return out;
    }

private:
    std::string type_tag(const std::string& type) const {
        std::string out;
        std::string last;
        std::size_t begin = 0;
        while (begin <= type.size()) {
            std::size_t colon = type.find(':', begin);
            if (colon == std::string::npos) colon = type.size();
            const std::string part = get_label(type.substr(begin, colon - begin));
            begin = colon + 1;
            if (part.empty() || part == last) continue;
            if (!out.empty()) out += ':';
            out += part;
            last = part;
        }
        return out;
    }
};

constexpr std::pair<const char*, const char*> SPANISH_LABELS[] = {
    {"Usage", "Uso"},
    {"OPTIONS", "OPCIONES"},
    {"Options", "Opciones"},
    {"SUBCOMMAND", "SUBCOMANDO"},
    {"SUBCOMMANDS", "SUBCOMANDOS"},
    {"Positionals", "Argumentos"},
    {"REQUIRED", "OBLIGATORIO"},
    {"TEXT", "TEXTO"},
    {"FLOAT", "NÚMERO"},
    {"INT", "ENTERO"},
    {"UINT", "ENTERO"},
    {"Env", "Variable"},
    {"Needs", "Necesita"},
    {"Excludes", "Excluye"},
    {"Print this help message and exit", "mostrar esta ayuda y salir"},
    {"Display program version information and exit", "mostrar la versión y salir"},
};

// CLI11's error texts in Spanish; the texts of our own checks pass as they are.
std::string spanish_parse_error(const CLI::ParseError& e) {
    const std::string what = e.what();
    const auto after = [&](std::string_view mark) -> std::optional<std::string> {
        const auto at = what.find(mark);
        if (at == std::string::npos) return std::nullopt;
        return what.substr(at + mark.size());
    };
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        if (what == "A subcommand is required") return "falta el subcomando";
        if (what.ends_with(" is required")) return "falta " + what.substr(0, what.size() - 12);
        return "faltan argumentos: " + what;
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        if (auto rest = after(" not expected: ")) return "argumentos de más: " + *rest;
        return "argumentos de más";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
        if (auto rest = after("Could not convert: ")) {
            const auto eq = rest->find(" = ");
            if (eq != std::string::npos)
                return fmt::format("{}: valor no válido: {}", rest->substr(0, eq), rest->substr(eq + 3));
        }
        return "valor no válido: " + what;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        // "Expected exactly 1 arguments to --x, got 0", or "--x: 1 required TEXT missing".
        if (auto rest = after(" arguments to ")) {
            const auto comma = rest->find(", got ");
            if (comma != std::string::npos) return fmt::format("{}: falta su valor", rest->substr(0, comma));
        }
        if (const auto colon = what.find(": "); colon != std::string::npos && what.ends_with(" missing"))
            return fmt::format("{}: falta su valor", what.substr(0, colon));
        return "número de valores no válido: " + what;
    }
    if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
        std::string text = what;
        for (const auto& [en, es] : {std::pair<std::string_view, std::string_view>{" not in ", " no es uno de "},
                                     {" is not valid UTF-8: ", " no es UTF-8 válido: "},
                                     {" holds a NUL byte: ", " contiene un byte NUL: "}})
            if (const auto at = text.find(en); at != std::string::npos) text.replace(at, en.size(), es);
        return text;
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        if (const auto at = what.find(" excludes "); at != std::string::npos)
            return fmt::format("{} no va con {}", what.substr(0, at), what.substr(at + 10));
    }
    if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr) {
        if (const auto at = what.find(" requires "); at != std::string::npos)
            return fmt::format("{} necesita {}", what.substr(0, at), what.substr(at + 10));
    }
    return what;
}

// "{what} 'given'", and "; {meant} 'nearest'?" when one is near.
UnknownNameText unknown_name(std::string what, std::string meant, std::string close = "?") {
    return [what = std::move(what), meant = std::move(meant), close = std::move(close)](
               std::string_view given, std::optional<std::string> nearest) {
        std::string text = fmt::format("{} {}", what, quote_literal(sanitize_utf8(given)));
        if (nearest) text += fmt::format("; {} {}{}", meant, quote_literal(sanitize_utf8(*nearest)), close);
        return text;
    };
}

}  // namespace

ParseWords spanish_words() {
    return {.error = spanish_parse_error,
            .unknown_subcommand = unknown_name("subcomando desconocido", "¿quisiste decir"),
            .unknown_option = unknown_name("opción desconocida", "¿quisiste decir")};
}

void speak_spanish(CLI::App& app) {
    auto formatter = std::make_shared<LabelledFormatter>();
    for (const auto& [en, es] : SPANISH_LABELS) formatter->label(en, es);
    app.formatter(formatter);
    // Subcommands take their heading from the app when they are made.
    app.group("Subcomandos");
}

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
            // The bytes as they are, each one that is not UTF-8 as \xNN.
            throw CLI::ValidationError(fmt::format("{} {}: '{}'", name, *problem, printable(shown_cut(value, 200))));
        }
    }
    for (const CLI::App* sub : app.get_subcommands()) check_argument_texts(*sub);
}

// The subcommand of `app` named `arg`, if any.
const CLI::App* subcommand_named(const CLI::App& app, const std::string& arg) {
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->check_name(arg)) return sub;
    return nullptr;
}

struct UnknownOption {
    std::string given;
    std::vector<std::string> names;  //!< every option the subcommand reached takes, its parents' too
};

// The first argument written as an option that neither the subcommand the arguments reach nor
// those above it have. Numbers ("-1", "-.5") are values; "-vq" and "-ofile" are left to CLI11;
// after "--" everything is a positional.
std::optional<UnknownOption> unknown_option(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* at = &app;
    const auto known = [&](const std::string& name) {
        for (const CLI::App* p = at; p != nullptr; p = p->get_parent())
            if (p->get_option_no_throw(name) != nullptr) return true;
        return false;
    };
    for (const auto& arg : args) {
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') {
            if (const CLI::App* sub = subcommand_named(*at, arg)) at = sub;
            continue;
        }
        if ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.') continue;
        const std::string name = arg.substr(0, arg.find('='));
        if (!name.starts_with("--") && name.size() > 2) continue;
        if (name == "--" || known(name)) continue;
        UnknownOption out{.given = name, .names = {}};
        for (const CLI::App* p = at; p != nullptr; p = p->get_parent())
            for (const CLI::Option* opt : p->get_options()) {
                for (const auto& l : opt->get_lnames()) out.names.push_back("--" + l);
                for (const auto& s : opt->get_snames()) out.names.push_back("-" + s);
            }
        return out;
    }
    return std::nullopt;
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

CLI::Option* trimmed(CLI::Option* option) {
    // A transform, not a check: CLI11 hands checks a copy of the text, so a trim there is lost
    // before the number is read.
    return option->transform(CLI::Validator(
                                 [](std::string& text) {
                                     text = trim(text);
                                     return std::string();
                                 },
                                 std::string()),
                             "trimmed");
}

std::optional<int> parse_arguments(CLI::App& app, const std::vector<std::string>& args, std::string_view program,
                                   const ParseSinks& sinks, const ParseWords& words) {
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
            text = (words.unknown_subcommand ? words.unknown_subcommand
                                             : unknown_name("unknown subcommand", "did you mean"))(*given, nearest);
        } else if (const auto option = unknown_option(app, args)) {
            // Names are compared without their dashes: "-x" is no near miss of "-h".
            const auto bare = [](const std::string& name) {
                const auto at = name.find_first_not_of('-');
                return at == std::string::npos ? std::string() : name.substr(at);
            };
            std::vector<std::string> names;
            for (const auto& name : option->names) names.push_back(bare(name));
            std::optional<std::string> nearest;
            if (const auto meant = nearest_name(bare(option->given), names))
                nearest = option->names[std::find(names.begin(), names.end(), *meant) - names.begin()];
            text = (words.unknown_option ? words.unknown_option : unknown_name("unknown option", "did you mean"))(
                option->given, nearest);
        } else {
            text = words.error ? words.error(e) : std::string(e.what());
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
