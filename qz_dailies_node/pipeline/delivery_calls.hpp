#pragma once
// What the QZ Drive and Vistello clients share when they read the server's answers: the
// refusal text, the text of an answer they cannot use, ids read as text and checked before
// they go into a route.

#include "base/error.hpp"
#include "base/http/http.hpp"
#include "base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz::node::delivery_calls {

//! "{what}: Varnex respondió {status} {detail}" (the refusal detail of the answer), without a
//! trailing space when there is no detail.
base::Error refused(std::string_view what, const http::Response& response);

//! An accepted answer that is not JSON or lacks what the caller reads: the refusal text with
//! the body's first 200 characters as the detail.
base::Error bad_answer(std::string_view what, const http::Response& response);

//! The answer as JSON; bad_answer when it is not JSON.
base::Json answer_json(std::string_view what, const http::Response& response);

//! The answer as a JSON object; bad_answer when it is none.
base::Json answer_object(std::string_view what, const http::Response& response);

//! An id as the server gives it, as text: a text as it is, a whole number in decimal; nullopt
//! for anything else.
std::optional<std::string> id_text(const base::Json* value);

//! True when the id can stand as one segment of a route (not empty, ".", "..", no "/", "\\",
//! NUL or control characters).
bool usable_id(const std::string& id);

//! base::Error "id no válido: '{id}'".
base::Error invalid_id(std::string_view id);

//! The member as text when it is a text; nullopt otherwise.
std::optional<std::string> text_member(const base::Json& object, std::string_view key);

//! The server's size in bytes: a whole number (0 when absent or not a number).
std::uint64_t size_member(const base::Json& object, std::string_view key);

//! True when the node is marked a folder ("is_folder" true); any other value is a file.
bool is_folder(const base::Json& node);

//! The path after weakly_canonical of its absolute form, so that a path through a linked work
//! folder and the render job's real path compare equal.
std::filesystem::path real_path(const std::filesystem::path& path);

//! The 2xx range.
inline bool accepted(long status) {
    return status >= 200 && status < 300;
}

}  // namespace qz::node::delivery_calls
