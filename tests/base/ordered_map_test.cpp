/*
 * Tests a string-keyed map that iterates in the order keys were first inserted, covering lookup,
 * replacement, removal, copying and conversion to JSON.
 */
#include "base/ordered_map.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace qz::base {
namespace {

// Lists the keys in iteration order, which is what the order checks compare.
std::vector<std::string> names(const OrderedMap<std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
    OrderedMap<std::string> m;
    m["Scene"] = "12";
    m.set("Take", "01");
    m.set("Scene", "13");  // replaced in place
    // Indexing with a new key inserts it with an empty value, so Lens takes third place.
    m["Lens"];
    EXPECT_EQ(names(m), (std::vector<std::string>{"Scene", "Take", "Lens"}));
    EXPECT_EQ(m.at("Scene"), "13");
    EXPECT_EQ(m.get("Lens"), "");
    EXPECT_EQ(m.get("Notes", "-"), "-");
    EXPECT_EQ(m.find("Notes"), nullptr);
    EXPECT_THROW(m.at("Notes"), std::out_of_range);

    EXPECT_TRUE(m.erase("Scene"));
    EXPECT_FALSE(m.erase("Scene"));
    EXPECT_EQ(names(m), (std::vector<std::string>{"Take", "Lens"}));
    EXPECT_EQ(m.at("Lens"), "");  // the index follows the move
    // An erased key loses its old place: set again, it goes to the end.
    m.set("Scene", "1");
    EXPECT_EQ(names(m), (std::vector<std::string>{"Take", "Lens", "Scene"}));
}

TEST(OrderedMap, CopiesCompareAndBecomeJsonInOrder) {
    OrderedMap<OrderedMap<std::string>> rows;
    rows["b"] = {{"z", "1"}, {"a", "2"}};
    rows["a"] = {{"k", "v"}};
    auto copy = rows;
    EXPECT_EQ(copy, rows);
    // Changing the copy must leave the source as it was, or the two would still compare equal.
    copy["a"].set("k", "w");
    EXPECT_FALSE(copy == rows);
    copy = rows;
    EXPECT_EQ(copy, rows);
    EXPECT_EQ(dump_json(Json(rows)), R"({"b": {"z": "1", "a": "2"}, "a": {"k": "v"}})");
}

}  // namespace
}  // namespace qz::base
