#pragma once
// Checks for names and paths that come from outside (manifests, object keys, server answers,
// commands from the app) before they are joined to a folder of ours.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::base {

//! The longest name a file system takes for one segment of a path, in bytes.
inline constexpr std::size_t MAX_SEGMENT_BYTES = 255;

//! True when the name can be used as one path segment: not empty, not "." or "..", at most
//! MAX_SEGMENT_BYTES long, and without "/", "\\", NUL or other control characters.
bool is_safe_segment(std::string_view name);

//! Why a name found on a disk (a card, file or folder name) cannot be taken as it stands:
//! "nombre con caracteres de control" for a byte below 0x20 or 0x7F, "nombre que no es UTF-8"
//! for bytes that are not UTF-8; nullopt for a name that JSON, the server and the render job
//! carry unchanged. The one rule of the disk import, local mode and the day's run.
std::optional<std::string_view> name_fault(std::string_view name);

//! Throws Error("invalid {what}: '{name}'") unless is_safe_segment(name); a name past 100
//! characters is shown cut there, followed by "…".
void require_safe_segment(std::string_view name, std::string_view what);

//! Why a path from outside (a command from App, a stored file, the command line) cannot be used,
//! or nullopt: it holds a NUL byte (every system call would see the path cut there, another
//! folder) or is not valid UTF-8 (it would be passed on with its bytes replaced, naming another
//! file). `replaced`: the text was already decoded with invalid bytes replaced by U+FFFD (a JSON
//! line that was not UTF-8), so a U+FFFD counts as such a byte.
std::optional<std::string> path_text_problem(std::string_view text, bool replaced = false);

//! Throws Error "{what} holds a NUL byte: '...'" or "{what} is not valid UTF-8: '...'" (the text
//! quoted, cut to 200 characters) when path_text_problem finds one.
void require_path_text(std::string_view text, std::string_view what, bool replaced = false);

//! True when the relative path, taken lexically, has only safe segments (no absolute start, no
//! empty, "." or ".." component, no control characters). Separators are "/".
bool is_safe_relative(std::string_view relative);

//! True when `path`, with links resolved as far as it exists, lies inside `root` (resolved the
//! same way) or is the root itself.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

//! root / relative when the relative path is safe and the result, links resolved, stays inside
//! the root; nullopt otherwise.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view relative);

//! A root resolved once, for checking many paths against it (the files of a card): is_within and
//! contained_path without resolving the root again for each. Resolved when made: a folder that
//! is still to be created is made first.
class ResolvedRoot {
public:
    explicit ResolvedRoot(const std::filesystem::path& root);
    //! The root as given.
    const std::filesystem::path& path() const { return root_; }
    //! is_within(root, path).
    bool holds(const std::filesystem::path& path) const;
    //! contained_path(root, relative).
    std::optional<std::filesystem::path> contained(std::string_view relative) const;

private:
    std::filesystem::path root_;
    std::filesystem::path resolved_;
};

//! Paths added one by one, each told whether a volume telling neither case nor Unicode
//! normalisation apart (exFAT, APFS, HFS+, NTFS) would store it where one added before lies: the
//! path equal to the other path, or to one of its folders, by name_key and spelled otherwise (or
//! one of its folders equal to the other path). Folders alone that are one there hold both
//! paths side by side, and are no twins.
class NameTwins {
public:
    //! Adds the "/"-separated relative path; gives the index (in the order added) of the first
    //! earlier path it would meet there, or nullopt.
    std::optional<std::size_t> add(std::string_view path);

private:
    struct Seen {
        std::string raw;    // the path or folder as the first path spells it
        std::size_t index;  // that first path
    };
    std::map<std::string, Seen> files_;    // by name_key of the whole path
    std::map<std::string, Seen> folders_;  // by name_key of each folder of a path
    std::size_t added_ = 0;
};

//! The "/"-separated relative paths of the list that a volume telling neither case nor Unicode
//! normalisation apart (exFAT, APFS, HFS+, NTFS) would store where another of them lies (as
//! NameTwins tells). Index of such a path -> index of the first other path it meets there (both
//! ways round), in no particular order. Linear in the paths' length.
std::map<std::size_t, std::size_t> case_twins(const std::vector<std::string>& relative);

//! Splits a path at the last extension of its final component: {everything before, the
//! extension with its dot}. Dots that only lead the name start no extension: "A001.mxf" gives
//! {"A001", ".mxf"}, "a.tar.gz" {"a.tar", ".gz"}, ".hidden" and "..x" no extension.
std::pair<std::string, std::string> split_ext(std::string_view path);

//! The path with a leading "~" or "~user" replaced by that home folder ($HOME for "~", else
//! the user database); unchanged when it has none or the user is unknown.
std::filesystem::path expand_user(const std::filesystem::path& path);

}  // namespace qz::base
