/*
 * Finds a file name's media type by binary search in a constant table of extensions. The name's
 * extension is cut off and lower-cased first, so the table's keys must be lower-case, keep their
 * leading dot and stand in byte order; a row put in the wrong place can be missed by the search.
 * An extension without a row gets the generic binary type.
 */
#include "qz_dailies_node/analysis/media_types.hpp"

#include "base/paths.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qz::node::media_types {
namespace {

// Sorted by extension, for the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> TABLE{{
    {".aac", "audio/aac"},       {".aif", "audio/x-aiff"},      {".aiff", "audio/x-aiff"},
    {".csv", "text/csv"},        {".gif", "image/gif"},         {".htm", "text/html"},
    {".html", "text/html"},      {".jpeg", "image/jpeg"},       {".jpg", "image/jpeg"},
    {".js", "text/javascript"},  {".json", "application/json"}, {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},       {".mkv", "video/x-matroska"},  {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},      {".mp4", "video/mp4"},         {".mxf", "application/mxf"},
    {".pdf", "application/pdf"}, {".png", "image/png"},         {".srt", "application/x-subrip"},
    {".svg", "image/svg+xml"},   {".tar", "application/x-tar"}, {".tif", "image/tiff"},
    {".tiff", "image/tiff"},     {".txt", "text/plain"},        {".vtt", "text/vtt"},
    {".wav", "audio/x-wav"},     {".webm", "video/webm"},       {".webp", "image/webp"},
    {".xml", "application/xml"}, {".zip", "application/zip"},
}};

}  // namespace

std::string content_type(std::string_view file_name) {
    const std::string ext = base::ascii_lower(base::split_ext(file_name).second);
    // lower_bound gives the first row that is not less than the extension, so an unknown one lands
    // on a neighbour or on end(): ".mpg" stops at ".mxf".
    const auto it = std::lower_bound(TABLE.begin(), TABLE.end(), std::string_view(ext),
                                     [](const auto& row, std::string_view e) { return row.first < e; });
    if (it != TABLE.end() && it->first == ext) return std::string(it->second);
    return "application/octet-stream";
}

}  // namespace qz::node::media_types
