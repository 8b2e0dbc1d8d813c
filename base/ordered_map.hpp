#pragma once
// A map from text to value that remembers the order in which its names were first added, as
// report rows, metadata rows and per-clip maps must (their order shows in files and decides
// "first match" searches). Replacing a value keeps its place; lookups are by hash.
//
//   OrderedMap<std::string> row;
//   row["Scene"] = "12A";
//   row["Take"] = "03";
//   row["Scene"] = "12B";           // still first
//   for (const auto& [name, value] : row) use(name, value);

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qz::base {

template <typename V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<Entry> entries) {
        for (const auto& e : entries) set(e.first, e.second);
    }

    //! The value under the name, added (default-made) at the end when missing.
    V& operator[](std::string_view name) {
        if (auto* v = find(name)) return *v;
        index_.emplace(std::string(name), entries_.size());
        entries_.emplace_back(std::string(name), V{});
        return entries_.back().second;
    }

    //! Sets the value; a new name goes to the end, an existing one keeps its place.
    void set(std::string_view name, V value) { (*this)[name] = std::move(value); }

    //! The value under the name, or nullptr.
    V* find(std::string_view name) {
        const auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(std::string_view name) const {
        const auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    bool contains(std::string_view name) const { return find(name) != nullptr; }

    //! The value under the name; throws std::out_of_range when missing.
    const V& at(std::string_view name) const {
        if (const auto* v = find(name)) return *v;
        throw std::out_of_range("no entry " + std::string(name));
    }

    //! The value under the name, or `fallback` when missing.
    V get(std::string_view name, V fallback = V{}) const {
        if (const auto* v = find(name)) return *v;
        return fallback;
    }

    //! Removes the name; true when it was there. Later entries move up one place.
    bool erase(std::string_view name) {
        const auto it = index_.find(std::string(name));
        if (it == index_.end()) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
        index_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
        return true;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        index_.clear();
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    //! The entries in order (names first added first).
    const std::vector<Entry>& entries() const { return entries_; }

    bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

//! JSON object with the members in the map's order (found by nlohmann's to_json lookup).
template <typename BasicJson, typename V>
void to_json(BasicJson& json, const OrderedMap<V>& map) {
    json = BasicJson::object();
    for (const auto& [name, value] : map) json[name] = value;
}

}  // namespace qz::base
