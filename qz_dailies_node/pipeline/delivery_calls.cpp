/*
 * Turns HTTP answers into either usable values or one uniform error text. Parsing is layered:
 * answer_object goes through answer_json, and both end in bad_answer, so a caller meets the same
 * kind of base::Error whatever is wrong with the body. The member readers instead answer a missing
 * or mistyped member with nullopt, 0 or false and leave it to the caller whether that matters.
 */
#include "qz_dailies_node/pipeline/delivery_calls.hpp"

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "qz_uploader/varnex.hpp"

#include <fmt/format.h>

namespace qz::node::delivery_calls {

namespace {

std::string joined(std::string_view what, long status, const std::string& detail) {
    std::string text = fmt::format("{}: Varnex respondió {} {}", what, status, detail);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

base::Error refused(std::string_view what, const http::Response& response) {
    return base::Error(joined(what, response.status, uploader::varnex::refusal_detail(response, 200)));
}

base::Error bad_answer(std::string_view what, const http::Response& response) {
    // The body may hold any bytes, so it is made valid UTF-8 first and cut by code points after,
    // which cannot split a character.
    return base::Error(joined(what, response.status, base::cut_code_points(base::sanitize_utf8(response.body), 200)));
}

base::Json answer_json(std::string_view what, const http::Response& response) {
    try {
        return base::parse_json(response.body);
    } catch (const std::exception&) {
        throw bad_answer(what, response);
    }
}

base::Json answer_object(std::string_view what, const http::Response& response) {
    base::Json answer = answer_json(what, response);
    if (!answer.is_object()) throw bad_answer(what, response);
    return answer;
}

std::optional<std::string> id_text(const base::Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    // An integer 42 becomes "42"; 42.5, true or null fall through to nullopt.
    if (value->is_number_integer()) return value->dump();
    return std::nullopt;
}

bool usable_id(const std::string& id) {
    return base::is_safe_segment(id);
}

base::Error invalid_id(std::string_view id) {
    return base::Error(fmt::format("id no válido: '{}'", base::cut_code_points(base::sanitize_utf8(id), 200)));
}

std::optional<std::string> text_member(const base::Json& object, std::string_view key) {
    const base::Json* value = base::find_member(object, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

std::uint64_t size_member(const base::Json& object, std::string_view key) {
    const base::Json* value = base::find_member(object, key);
    if (!value || !value->is_number()) return 0;
    const auto whole = base::whole_number(*value);
    // The test for a positive value comes before the cast, which would turn -1 into a huge size;
    // -1 gives 0 instead.
    return whole && *whole > 0 ? static_cast<std::uint64_t>(*whole) : 0;
}

bool is_folder(const base::Json& node) {
    const base::Json* value = base::find_member(node, "is_folder");
    return value && value->is_boolean() && value->get<bool>();
}

std::filesystem::path real_path(const std::filesystem::path& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    // Neither fallback resolves links: such paths compare equal only when they are spelled alike.
    if (ec) return path.lexically_normal();
    auto out = std::filesystem::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : out;
}

}  // namespace qz::node::delivery_calls
