#pragma once
// The texts of a closed set: one table of (value, text) pairs per enum, read in both directions.
// A module keeps its set as an enum and turns it into text only where it meets a file, the
// wire, the command line or a log line.
//
//   enum class Mode { trust, full };
//   inline constexpr base::EnumNames<Mode, 2> MODE_NAMES{{{{Mode::trust, "trust"}, {Mode::full, "full"}}}};
//   const auto text = MODE_NAMES.text(Mode::full);     // "full"
//   const auto mode = MODE_NAMES.named("trust");       // Mode::trust; nullopt for a text outside the set

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace qz::base {

template <class E, std::size_t N>
struct EnumNames {
    std::array<std::pair<E, std::string_view>, N> table;

    //! The value's text; every value of the set has a row.
    constexpr std::string_view text(E value) const {
        for (const auto& [each, name] : table)
            if (each == value) return name;
        return {};
    }

    //! The value whose text this is, compared exactly; nullopt for any other text.
    constexpr std::optional<E> named(std::string_view text) const {
        for (const auto& [each, name] : table)
            if (name == text) return each;
        return std::nullopt;
    }
};

}  // namespace qz::base
