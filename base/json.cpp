#include "base/json.hpp"

#include "base/error.hpp"
#include "base/numbers.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace qz::base {
namespace {

std::string dump_scalar(const Json& value, bool ensure_ascii) {
    return value.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void dump_line(const Json& value, std::string& out, bool compact, bool ensure_ascii) {
    const char* item_sep = compact ? "," : ", ";
    const char* key_sep = compact ? ":" : ": ";
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += item_sep;
            first = false;
            out += dump_scalar(Json(key), ensure_ascii);
            out += key_sep;
            dump_line(member, out, compact, ensure_ascii);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += item_sep;
            first = false;
            dump_line(item, out, compact, ensure_ascii);
        }
        out += ']';
    } else {
        out += dump_scalar(value, ensure_ascii);
    }
}

// Builds the value as nlohmann's own DOM parser does, except for objects: ordered_json's map
// looks a name up by walking its members, so adding each member that way makes an object of n
// members cost n² comparisons (a 3 MB line of 200,000 names took a minute). Each open object
// keeps an index of its names instead (see Frame), and a new member is appended directly; a
// repeated name replaces the value in its first place, as the map itself does.
class DomBuilder {
public:
    explicit DomBuilder(Json& root) : root_(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
    bool string(Json::string_t& v) { return value(std::move(v)); }
    bool binary(Json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t) {
        open(slot() = Json::object());
        return true;
    }
    bool key(Json::string_t& name) {
        Frame& top = frames_.back();
        auto& members = top.value->get_ref<Json::object_t&>();
        target_ = &(members.begin() + static_cast<std::ptrdiff_t>(place(top, members, name)))->second;
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open(slot() = Json::array());
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    // An open object or array. A large object's names are found through `slots`, a table of
    // member positions (plus one; 0 is empty) by hash with linear probing, at most half full; a
    // small one's by a scan, which costs less.
    struct Frame {
        Json* value;
        std::vector<std::uint32_t> slots;
    };
    static constexpr std::size_t SCAN_MEMBERS = 8;

    static std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

    static void rebuild(Frame& f, const Json::object_t& members, std::size_t size) {
        f.slots.assign(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::size_t at = hash_of((members.begin() + static_cast<std::ptrdiff_t>(i))->first) & mask;
            while (f.slots[at] != 0) at = (at + 1) & mask;
            f.slots[at] = static_cast<std::uint32_t>(i + 1);
        }
    }

    // The position of the member named `name`, appended (null) when the object has none yet.
    static std::size_t place(Frame& f, Json::object_t& members, Json::string_t& name) {
        const std::size_t n = members.size();
        const auto name_at = [&](std::size_t i) -> const std::string& {
            return (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
        };
        if (f.slots.empty()) {
            for (std::size_t i = 0; i < n; ++i)
                if (name_at(i) == name) return i;
            members.Container::emplace_back(std::move(name), nullptr);
            if (n + 1 >= SCAN_MEMBERS) rebuild(f, members, 4 * SCAN_MEMBERS);
            return n;
        }
        if (2 * (n + 1) > f.slots.size()) rebuild(f, members, 2 * f.slots.size());
        const std::size_t mask = f.slots.size() - 1;
        std::size_t at = hash_of(name) & mask;
        for (; f.slots[at] != 0; at = (at + 1) & mask)
            if (name_at(f.slots[at] - 1) == name) return f.slots[at] - 1;
        f.slots[at] = static_cast<std::uint32_t>(n + 1);
        members.Container::emplace_back(std::move(name), nullptr);
        return n;
    }

    // Where the next value goes: the root, the end of the open array, or the member just named.
    Json& slot() {
        if (frames_.empty()) return root_;
        Json& top = *frames_.back().value;
        if (top.is_array()) {
            top.get_ref<Json::array_t&>().emplace_back();
            return top.get_ref<Json::array_t&>().back();
        }
        return *target_;
    }
    void open(Json& container) { frames_.push_back(Frame{&container, {}}); }
    template <typename T>
    bool value(T&& v) {
        slot() = Json(std::forward<T>(v));
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
    Json* target_ = nullptr;
};

Json parse_linear(std::string_view text) {
    Json root;
    DomBuilder builder(root);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return root;
}

}  // namespace

// The parser itself keeps its own stack, but what is done with the value afterwards recurses
// (dump, copy, comparison), so a line of 200,000 "[" would overflow the stack there. Counting
// brackets outside strings is enough: text that is not JSON is refused by the parser anyway.
void check_json_depth(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH)
                throw JsonDepthError(fmt::format("invalid JSON: nested deeper than {} levels", MAX_JSON_DEPTH));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

namespace {

// The parser's failure in our words: where, and what was wrong, without the library's own
// marks and without what it read last (the text may be a secret's: a ticket, a session).
// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing
// value - invalid literal; last read: 'tru'" becomes "invalid JSON at line 1, column 9: invalid
// literal".
std::string parse_failure(const Json::parse_error& e, bool replaced) {
    std::string_view what = e.what();
    std::string where;
    if (const auto at = what.find(" at line "); at != std::string_view::npos) {
        const auto colon = what.find(':', at);
        where = std::string(what.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    } else {
        where = fmt::format(" at byte {}", e.byte);
    }
    std::string_view reason = what;
    if (const auto dash = reason.find(" - "); dash != std::string_view::npos)
        reason.remove_prefix(dash + 3);
    else if (const auto colon = reason.rfind(": "); colon != std::string_view::npos)
        reason.remove_prefix(colon + 2);
    if (const auto read = reason.find("; last read"); read != std::string_view::npos) reason = reason.substr(0, read);
    // A byte that is not UTF-8 was replaced before parsing; the parser takes a leading one for a
    // byte-order mark.
    if (replaced && reason.find("BOM") != std::string_view::npos) reason = "bytes that are not UTF-8";
    return fmt::format("invalid JSON{}: {}", where, reason);
}

}  // namespace

Json parse_json(std::string_view text) {
    check_json_depth(text);
    const bool valid = is_valid_utf8(text);
    try {
        if (valid) return parse_linear(text);
        const std::string clean = sanitize_utf8(text);
        return parse_linear(clean);
    } catch (const Json::parse_error& e) {
        throw Error(parse_failure(e, !valid));
    }
}

Json sort_keys(const Json& value) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, member] : value.items()) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        Json out = Json::object();
        for (const auto& key : keys) out[key] = sort_keys(value.at(key));
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sort_keys(item));
        return out;
    }
    return value;
}

std::string dump_json(const Json& value, const DumpOptions& options) {
    const Json& doc = options.sort_keys ? sort_keys(value) : value;
    if (options.indent) return doc.dump(*options.indent, ' ', options.ensure_ascii, Json::error_handler_t::replace);
    std::string out;
    dump_line(doc, out, options.compact, options.ensure_ascii);
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    return read_regular_file(path);
}

std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
    }
    if (value.is_string()) return parse_int(value.get<std::string>());
    return std::nullopt;
}

std::optional<std::uint64_t> size_member(const Json& object, std::string_view key) {
    const Json* v = object.is_object() ? find_member(object, key) : nullptr;
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return std::uint64_t(v->get<std::int64_t>());
    return std::nullopt;
}

Json stamp_json(const FileStamp& stamp) {
    return Json{{"size", stamp.size}, {"mtime_ns", stamp.mtime_ns}, {"ctime_ns", stamp.ctime_ns}, {"ino", stamp.ino}};
}

std::optional<FileStamp> stamp_from(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto size = size_member(value, "size");
    const auto ino = size_member(value, "ino");
    const Json* m = find_member(value, "mtime_ns");
    const Json* c = find_member(value, "ctime_ns");
    if (!size || !ino || !m || !c || !m->is_number_integer() || !c->is_number_integer()) return std::nullopt;
    return FileStamp{*size, m->get<std::int64_t>(), c->get<std::int64_t>(), *ino};
}

Json read_json_file(const std::filesystem::path& path) {
    const std::string text = read_file(path);
    try {
        return parse_json(text);
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", path.string(), e.what()));
    }
}

void write_json_atomic(const std::filesystem::path& path, const Json& value, const DumpOptions& options) {
    write_file_atomic(path, dump_json(value, options));
}

const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Json member_or_null(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value ? *value : Json(nullptr);
}

std::string member_string(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string member_text(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    if (!value) return {};
    return value->is_string() ? value->get<std::string>() : dump_json(*value);
}

Json list_or_empty(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value && value->is_array() ? *value : Json::array();
}

double number_or(const Json* value, double fallback) {
    return value && value->is_number() ? value->get<double>() : fallback;
}

bool truthy(const Json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    // Json::empty() is false for every text, the empty one too.
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

}  // namespace qz::base
