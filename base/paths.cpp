/*
 * Checks names and paths that come as text, keeps joined paths under a root folder, and finds
 * paths that differ in spelling but share a name_key. Containment works in two stages: the
 * relative text is checked part by part, then the joined path is resolved on disk and compared
 * with the resolved root. The predicates return a verdict and the require_ functions turn the same
 * verdict into an Error. NameTwins gathers state across calls, so its answers depend on the order
 * in which paths are added.
 */
#include "base/paths.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qz::base {
namespace {

bool has_control(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
        // below 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// weakly_canonical follows symlinks in the part of the path that exists and tidies the rest as
// text, so a file not yet created can be resolved too. If it fails, the absolute path is
// normalised by its text alone.
std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto out = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    if (ec) return std::filesystem::absolute(p).lexically_normal();
    return out;
}

}  // namespace

bool is_safe_segment(std::string_view name) {
    // The length limit counts bytes, not characters, so accented names reach it sooner.
    if (name.empty() || name == "." || name == ".." || name.size() > MAX_SEGMENT_BYTES) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    return !has_control(name);
}

std::optional<std::string_view> name_fault(std::string_view name) {
    // A name with both faults is reported for its control characters. The views returned point at
    // string literals, so they outlive the call.
    if (has_control(name)) return "nombre con caracteres de control";
    if (!is_valid_utf8(name)) return "nombre que no es UTF-8";
    return std::nullopt;
}

void require_safe_segment(std::string_view name, std::string_view what) {
    if (!is_safe_segment(name)) throw Error(fmt::format("invalid {}: '{}'", what, shown_cut(name, 100)));
}

std::optional<std::string> path_text_problem(std::string_view text, bool replaced) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
    // NUL is valid UTF-8, so it needs a test of its own; a system call would take the path as
    // ending there.
    if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
    // With replaced set, U+FFFD counts as a sign that invalid bytes were substituted earlier, as
    // parse_json does; such a path would no longer name the file that was meant.
    if (!is_valid_utf8(text) || (replaced && text.find(replacement) != std::string_view::npos))
        return "is not valid UTF-8";
    return std::nullopt;
}

void require_path_text(std::string_view text, std::string_view what, bool replaced) {
    if (const auto problem = path_text_problem(text, replaced))
        throw Error(fmt::format("{} {}: {}", what, *problem, quote_literal(sanitize_utf8(shown_cut(text, 200)))));
}

// Judges the text alone, without touching the disk. "a/../b" is refused although it would stay
// inside, and so are "a//b" and "a/", whose empty part is found when start reaches the end of the
// text.
bool is_safe_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || has_control(relative)) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = relative.find('/', start);
        const std::string_view part = relative.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The root is resolved once, so checking many paths costs one resolution each; a symlink in the
// root changed later is not noticed. The root as given is kept beside it for building results.
ResolvedRoot::ResolvedRoot(const std::filesystem::path& root) : root_(root), resolved_(resolved(root)) {}

// Compares whole components rather than characters: /data/in holds itself and /data/in/a, but not
// /data/input. Since path is resolved first, a symlink under the root that leads elsewhere is not
// held.
bool ResolvedRoot::holds(const std::filesystem::path& path) const {
    const auto p = resolved(path);
    auto ri = resolved_.begin();
    auto pi = p.begin();
    for (; ri != resolved_.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *ri != *pi) return false;
    }
    return true;
}

std::optional<std::filesystem::path> ResolvedRoot::contained(std::string_view relative) const {
    if (!is_safe_relative(relative)) return std::nullopt;
    // Joined to the root as the caller wrote it, so the path returned keeps that form and not the
    // resolved one.
    auto joined = root_ / std::filesystem::path(std::string(relative));
    if (!holds(joined)) return std::nullopt;
    return joined;
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    return ResolvedRoot(root).holds(path);
}

std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view relative) {
    // Tested here as well as in contained(), so a bad text is refused before the root is resolved
    // on disk.
    if (!is_safe_relative(relative)) return std::nullopt;
    return ResolvedRoot(root).contained(relative);
}

std::pair<std::string, std::string> split_ext(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    // A last dot that lies in a folder name is no extension: "a.b/c" comes back whole.
    if (dot == std::string_view::npos || dot < name_start) return {std::string(path), ""};
    const std::string_view before = path.substr(name_start, dot - name_start);
    // Leading dots belong to the name, so ".profile" has no extension, while "clip.tar.gz" splits
    // into "clip.tar" and ".gz".
    if (before.find_first_not_of('.') == std::string_view::npos) return {std::string(path), ""};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

std::filesystem::path expand_user(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.empty() || text.front() != '~') return path;
    const std::size_t slash = text.find('/');
    // "~user/x" has its slash at 5, so four characters from position 1 give "user"; "~/x" gives an
    // empty name, meaning the current user.
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* env = std::getenv("HOME"); env && *env) home = env;
    }
    if (home.empty()) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (user.empty())
            getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        else
            getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (!found || !found->pw_dir) return path;
        // pw_dir points into buffer, so the text is copied into home before buffer goes out of
        // scope.
        home = found->pw_dir;
    }
    if (slash == std::string::npos) return home;
    // The slash is skipped because appending an absolute path would replace home instead of
    // extending it.
    return std::filesystem::path(home) / text.substr(slash + 1);
}

}  // namespace qz::base

namespace qz::base {

// Each call takes the next index, twin or not, so indexes match the order of the calls. The first
// match wins: the whole path against files, then against folders, then each parent folder against
// files, outermost first. An exact repeat of the stored spelling is no twin.
std::optional<std::size_t> NameTwins::add(std::string_view path) {
    const std::size_t index = added_++;
    std::optional<std::size_t> twin;
    // Spelled otherwise, and the same name there: a file meeting a file, or a folder of the other.
    const auto meet = [&](const std::map<std::string, Seen>& seen, const std::string& key, std::string_view raw) {
        if (const auto it = seen.find(key); !twin && it != seen.end() && it->second.raw != raw) twin = it->second.index;
    };
    const std::string whole = name_key(path);
    meet(files_, whole, path);
    meet(folders_, whole, path);
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
        const std::string_view raw = path.substr(0, at);
        const std::string key = name_key(raw);
        meet(files_, key, raw);
        // Folders are recorded but not compared with each other, so two spellings of one folder
        // alone are no twins. try_emplace keeps the first spelling and its index.
        folders_.try_emplace(key, Seen{std::string(raw), index});
    }
    files_.try_emplace(whole, Seen{std::string(path), index});
    return twin;
}

std::map<std::size_t, std::size_t> case_twins(const std::vector<std::string>& relative) {
    NameTwins twins;
    std::map<std::size_t, std::size_t> out;
    for (std::size_t i = 0; i < relative.size(); ++i)
        if (const auto other = twins.add(relative[i])) {
            // Both directions are recorded and the first partner stays. With three different
            // spellings of one key at 0, 1 and 2, the result is 0 to 1, 1 to 0 and 2 to 0.
            out.try_emplace(i, *other);
            out.try_emplace(*other, i);
        }
    return out;
}

}  // namespace qz::base
