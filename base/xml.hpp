#pragma once
// XML from outside (CDL sidecars, media hash lists) is parsed by pugixml, which keeps no stack of
// its own, but what readers do with the tree afterwards may recurse. A document nested deeper
// than any real one is refused right after parsing, so no walk of it can exhaust the stack.
//
//   pugi::xml_document doc;
//   if (!doc.load_buffer(bytes.data(), bytes.size())) return;
//   check_xml_depth(doc, path);   // throws "{path}: invalid XML: nested deeper than 256 elements"

#include "base/error.hpp"

#include <pugixml.hpp>

#include <cstddef>
#include <filesystem>

namespace qz::base {

//! Elements nested deeper than this are refused by check_xml_depth.
inline constexpr std::size_t MAX_XML_DEPTH = 256;

//! XML nested deeper than MAX_XML_DEPTH elements.
class XmlDepthError : public Error {
public:
    using Error::Error;
};

//! Throws XmlDepthError "{file}: invalid XML: nested deeper than 256 elements" when an element
//! under `root` lies deeper than MAX_XML_DEPTH. Iterative, linear in the number of nodes.
void check_xml_depth(const pugi::xml_node& root, const std::filesystem::path& file);

}  // namespace qz::base
