/*
 * Walks a parsed tree in document order with one node and a depth counter instead of recursion,
 * and throws at the first element past the limit.
 */
#include "base/xml.hpp"

#include <fmt/format.h>

namespace qz::base {

void check_xml_depth(const pugi::xml_node& root, const std::filesystem::path& file) {
    // Only elements have children, so the nodes between `root` and `node` are all elements.
    std::size_t depth = 1;
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && depth > MAX_XML_DEPTH)
            throw XmlDepthError(
                fmt::format("{}: invalid XML: nested deeper than {} elements", file.string(), MAX_XML_DEPTH));
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        // Climbs to the nearest ancestor with a next sibling; arriving back at root empties node,
        // which ends both loops.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == root) node = pugi::xml_node();
        }
        if (node) node = node.next_sibling();
    }
}

}  // namespace qz::base
