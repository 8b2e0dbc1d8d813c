/*
 * Picks the Spanish or the English text by the current language and fills its named placeholders.
 * The language state lives in the base library; this code only translates codes to and from it.
 * Filling never fails: a placeholder with no matching value, or with a format that does not suit
 * it, stays in the text as written, so a mistake shows up in the message and does not throw.
 */
#include "qz_dailies_node/analysis/i18n.hpp"

#include "base/language.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <optional>

namespace qz::node::i18n {
namespace {

// Only the start of the code counts, so "en" and "en-GB" both mean English; any other code, the
// empty one included, means Spanish.
bool means_english(std::string_view code) {
    return base::starts_with_ci(code, "en");
}

bool english_now() {
    return base::english();
}

const Arg* find(std::span<const Arg> values, std::string_view name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

std::string plain(const Arg::Value& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return base::format_shortest(std::get<double>(value));
}

// Text gives nullopt even when it looks like a number, so "{x:.2f}" with the string "3" stays
// unfilled, while the integer 3 gives "3.00".
std::optional<double> as_number(const Arg::Value& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

// The value in the placeholder's format, or nullopt when the format does not apply to it.
std::optional<std::string> format_value(const Arg::Value& value, std::string_view form) {
    if (form.empty()) return plain(value);
    if (form == ".2f" || form == ".1f") {
        const auto number = as_number(value);
        if (!number) return std::nullopt;
        return base::format_fixed(*number, form == ".2f" ? 2 : 1);
    }
    // Integers only: 5 gives "+5" and -2 gives "-2", but a double leaves the placeholder in place.
    if (form == "+d") {
        if (const auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{:+d}", *i);
        return std::nullopt;
    }
    return std::nullopt;
}

std::string fill(std::string_view text, std::span<const Arg> values) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A doubled brace is an escape for a single one and must be tested before "{" is taken as
        // the start of a placeholder. A lone "}" is copied as it is.
        if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            out += c;
            i += 2;
            continue;
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        const auto close = text.find('}', i + 1);
        // Without a closing brace the rest of the text is copied unchanged.
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const std::string_view field = text.substr(i + 1, close - i - 1);
        const auto colon = field.find(':');
        const std::string_view name = field.substr(0, colon);
        const std::string_view form = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
        std::optional<std::string> filled;
        if (const Arg* arg = find(values, name)) filled = format_value(arg->value, form);
        out += filled ? *filled : text.substr(i, close - i + 1);
        i = close + 1;
    }
    return out;
}

}  // namespace

void set_language(std::string_view code) {
    base::set_english(means_english(code));
}

std::string_view language() {
    return english_now() ? "en" : "es";
}

ThreadLanguage::ThreadLanguage(std::string_view code) : guard_(means_english(code)) {}

ThreadLanguage::~ThreadLanguage() = default;

std::string tr(std::string_view es, std::string_view en, std::span<const Arg> values) {
    const std::string_view chosen = english_now() ? en : es;
    // Without values the text skips fill altogether, so doubled braces stay doubled; escape them
    // only in texts that are given values.
    if (values.empty()) return std::string(chosen);
    return fill(chosen, values);
}

std::string tr(std::string_view es, std::string_view en, std::initializer_list<Arg> values) {
    // The span borrows the list's array, which lives until the caller's full expression ends and
    // so outlasts this call.
    return tr(es, en, std::span<const Arg>(values.begin(), values.size()));
}

std::string tr(std::string_view es, std::string_view en) {
    return tr(es, en, std::span<const Arg>{});
}

}  // namespace qz::node::i18n
