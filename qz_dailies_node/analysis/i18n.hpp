#pragma once
// The language of the operator's log lines. Every such line is written at its call site as a
// Spanish and an English text naming the same placeholders; the process-wide language (the one
// base/language.hpp keeps, which the base layer's own texts follow too) picks one.
//
//   log(tr("{n} parcial(es)", "{n} partial", {{"n", 2}}));
//   log(tr("Copiado: {gb:.2f} GB en {secs:.1f} s", "Copied: {gb:.2f} GB in {secs:.1f} s",
//          {{"gb", 12.345}, {"secs", 3.0}}));
//   log(tr("Desfase {offset:+d}", "Offset {offset:+d}", {{"offset", -3}}));

#include "base/language.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qz::node::i18n {

//! One named value for the placeholders of tr: an integer, a real number or a text.
struct Arg {
    using Value = std::variant<std::int64_t, double, std::string>;

    template <std::integral T>
    requires(!std::same_as<T, bool>) Arg(std::string name_, T value_)
        : name(std::move(name_)), value(static_cast<std::int64_t>(value_)) {}
    template <std::floating_point T>
    Arg(std::string name_, T value_) : name(std::move(name_)), value(static_cast<double>(value_)) {}
    Arg(std::string name_, std::string value_) : name(std::move(name_)), value(std::move(value_)) {}
    Arg(std::string name_, std::string_view value_) : name(std::move(name_)), value(std::string(value_)) {}
    Arg(std::string name_, const char* value_) : name(std::move(name_)), value(std::string(value_)) {}

    std::string name;
    Value value;
};

//! Sets the language: "en" when the code, lower-cased, begins with "en"; "es" for anything
//! else, an empty (absent) code and other languages included. Safe from any thread; messages
//! made afterwards use the new language.
void set_language(std::string_view code = {});

//! The current language code, "es" or "en". At start it is "en" when QZ_LANG, lower-cased,
//! begins with "en", else "es".
std::string_view language();

//! While it lives, tr and language on this thread take `code`'s language (as set_language
//! reads it) instead of the process's: texts made for the assistant stay Spanish whatever the
//! operator chose. Guards nest; other threads are not affected.
class ThreadLanguage {
public:
    explicit ThreadLanguage(std::string_view code);
    ~ThreadLanguage();
    ThreadLanguage(const ThreadLanguage&) = delete;
    ThreadLanguage& operator=(const ThreadLanguage&) = delete;

private:
    base::ThreadEnglish guard_;
};

//! The English text when the language is "en", else the Spanish one. Without values the text
//! comes back exactly as written; with values its placeholders are filled in:
//!   {n}        integer in decimal, real number in its shortest round-trip form with at least one
//!              decimal (12.0, 3.25), text unchanged;
//!   {x:.2f}    number with exactly two decimals ({x:.1f}: one), ties to even on the exact value;
//!   {x:+d}     integer with its sign, "+0" for zero;
//!   {{ and }}  a literal brace.
//! Never throws: a placeholder without a value, or with a format it does not know, is left as
//! written, so a faulty call site cannot take a log line (or its thread) down.
std::string tr(std::string_view es, std::string_view en, std::span<const Arg> values);
std::string tr(std::string_view es, std::string_view en, std::initializer_list<Arg> values);
std::string tr(std::string_view es, std::string_view en);

}  // namespace qz::node::i18n
