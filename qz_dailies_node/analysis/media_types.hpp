#pragma once
// The media type a delivered file is stored with, from its name's extension: the bucket, QZ
// Drive and Vistello deliveries label their uploads from this one table.

#include <string>
#include <string_view>

namespace qz::node::media_types {

//! The type for the file name's extension (compared lower-cased), "application/octet-stream"
//! when the table has none.
std::string content_type(std::string_view file_name);

}  // namespace qz::node::media_types
