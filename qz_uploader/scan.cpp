/*
 * Takes stock of a day folder: which cards it holds, which loose files lie beside them, and how
 * much each takes up. Manifests turn into cards first, and their roots are then kept out of the
 * walk that sorts the loose files by extension, so nothing inside a card is counted twice. The
 * resulting DayScan answers questions about sizes and materials by going over those lists anew on
 * each call. Scans of several disks can be merged into one, and describe turns a scan into lines
 * for the terminal.
 */
#include "qz_uploader/scan.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "qz_uploader/mhl.hpp"
#include "qz_uploader/verdict.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <algorithm>
#include <set>
#include <system_error>

namespace qz::uploader::scan {
namespace {

namespace fs = std::filesystem;

// An exact, case-sensitive match, so extensions have to come from extension(), which lowers them.
// The table of kinds is searched the same way.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view ext) {
    return std::find(table.begin(), table.end(), ext) != table.end();
}

// A kind without a label is shown under its own name. In that case the view returned is the
// caller's own text and lives no longer than that.
std::string_view label_of(std::string_view kind) {
    for (const auto& [k, label] : KIND_LABELS)
        if (k == kind) return label;
    return kind;
}

// Two spaces, the label in a field of 12, one space, the content.
std::string line(std::string_view kind, std::string_view content) {
    return fmt::format("  {:<12} {}", label_of(kind), content);
}

// The absolute form without "." or ".." components or a trailing separator, as the root is
// shown and as card roots are compared.
fs::path clean_absolute(const fs::path& path) {
    fs::path out = fs::absolute(path).lexically_normal();
    // Normalising keeps a trailing slash, as in "/x/day/", which leaves the path without a file
    // name; its parent is "/x/day". The root "/" has no relative part and stays as it is. Links
    // are not resolved, since the work is done on the text.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
    const fs::path rel = path.lexically_relative(base);
    // An empty result means no relative form exists, for instance between an absolute and a
    // relative path; it is shown like the folder itself, as ".".
    if (rel.empty() || rel == ".") return ".";
    return rel.generic_string();
}

// What a card whose manifest gives no sizes occupies: every file under it, hidden files and
// manifests included, without entering links to folders.
std::uint64_t bytes_on_disk(const fs::path& root) {
    std::uint64_t total = 0;
    for (const auto& file :
         base::walk_files(root, {.skip_hidden = false, .sort_folders = false, .sort_files = false})) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        // On an error file_size returns the largest possible number, which would ruin the sum, so
        // a file that cannot be measured counts as nothing.
        if (!ec) total += size;
    }
    return total;
}

// Groups are created on first use, so they stand in the order their kinds were met. The reference
// points into the vector and is good only until another group is added; callers fetch it anew for
// each file or group.
Group& group_for(std::vector<Group>& groups, std::string_view kind) {
    for (auto& g : groups)
        if (g.kind == kind) return g;
    groups.push_back(Group{.kind = std::string(kind)});
    return groups.back();
}

// A file of a kind that goes up with the day: a link from it to a file outside the day folder
// would hand that file (any file of the machine) to storage.
bool links_out_of(const fs::path& day, const fs::path& file, std::string_view name) {
    // Manifests are passed over because material_files leaves them out of the materials as well.
    if (!in(MATERIAL_KINDS, kind_of(name)) || in(MHL_EXT, extension(name))) return false;
    struct stat st {};
    // lstat looks at the link itself where stat would follow it to the target. Whatever is not a
    // link, or cannot be examined, is answered with false.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return !base::is_within(day, file);
}

// Loose files of the day: hidden names skipped, folders and files in byte order, links to
// folders not entered, and every card root left out with everything under it. Discovery enters
// no card, so no folder below a card root can be reached another way.
void group_loose_files(const fs::path& day, const std::set<std::string>& card_roots, DayScan& scan) {
    auto& groups = scan.groups;
    // A folder that cannot be read is noted and the walk goes on, so one locked folder does not
    // cost the rest of the day.
    const base::WalkOptions options{.on_error = [&](const fs::path& folder, const std::error_code& ec) {
        scan.unreadable.push_back({folder, {}, fmt::format("cannot read {}: {}", folder.string(), ec.message())});
    }};
    base::walk(day, options, [&](base::WalkFolder& folder) {
        // This catches a day folder that is itself a card, as it appears in no parent's list of
        // folders. Clearing the list keeps the walk from going deeper. The comparison is by text,
        // so the day has to be in the same clean form as the card roots.
        if (card_roots.contains(folder.path.string())) {
            folder.folders.clear();
            return;
        }
        // Removes cards from the folders still to be entered, so the walk never opens them.
        std::erase_if(folder.folders,
                      [&](const std::string& name) { return card_roots.contains((folder.path / name).string()); });
        for (const auto& name : folder.files) {
            const fs::path file = folder.path / name;
            // Links followed, as for the size of any file.
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;  // a broken link, a file gone meanwhile, something that is no file
            // Such a link goes on its own list and into no group, so it reaches neither the
            // materials nor the totals.
            if (links_out_of(day, file, name)) {
                scan.links_outside.push_back(relative_text(file, day));
                continue;
            }
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // The three lists of a group grow together: entry i of files, sizes and modified
            // describes the same file, and bytes is the sum of the sizes.
            Group& g = group_for(groups, kind_of(name));
            g.files.push_back(relative_text(file, day));
            g.sizes.push_back(size);
            // Seconds and nanoseconds are joined first and then rounded down to whole
            // microseconds: 5 s and 1999 ns give 5.000001 s.
            g.modified.push_back(std::chrono::floor<std::chrono::microseconds>(
                std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            g.bytes += size;
        }
    });
}

}  // namespace

static_assert(MATERIALS_DIR == mhl::RESERVED_NAMES[0], "the materials' folder is one of the names no card may take");

std::string extension(std::string_view name) {
    return base::ascii_lower(base::split_ext(name).second);
}

// The first table that has the extension decides, so the order of the tests matters if one is ever
// listed twice. Video extensions are not consulted: a loose clip in none of these tables counts as
// "ignored". The views returned are literals and stay valid.
std::string_view kind_of(std::string_view name) {
    const std::string ext = extension(name);
    if (in(SOUND_EXT, ext)) return "sound";
    if (in(LUT_EXT, ext)) return "lut";
    if (in(CDL_EXT, ext)) return "cdl";
    if (in(META_EXT, ext) || in(MHL_EXT, ext)) return "metadata";
    return "ignored";
}

// Sizes and times of the single files are left out; only their count and sum appear.
base::Json Group::as_dict() const {
    return base::Json{{"kind", kind}, {"files", files}, {"count", count()}, {"bytes", bytes}};
}

// The card's problems are not part of this form; describe shows them.
base::Json CardFound::as_dict() const {
    return base::Json{{"name", name},   {"path", path},         {"files", files},
                      {"bytes", bytes}, {"manifest", manifest}, {"sound", sound}};
}

std::vector<CardFound> DayScan::camera_cards() const {
    std::vector<CardFound> out;
    for (const auto& c : cards)
        if (!c.sound) out.push_back(c);
    return out;
}

std::vector<CardFound> DayScan::sound_cards() const {
    std::vector<CardFound> out;
    for (const auto& c : cards)
        if (c.sound) out.push_back(c);
    return out;
}

// Camera cards only, whereas total_bytes also takes in sound cards and the loose groups that are
// not ignored. With 100 bytes on camera cards, 10 on a sound roll, 5 of loose sound and 3 ignored,
// this gives 100 and total_bytes gives 115.
std::uint64_t DayScan::cards_bytes() const {
    std::uint64_t total = 0;
    for (const auto& c : cards)
        if (!c.sound) total += c.bytes;
    return total;
}

bool DayScan::has_sound() const {
    for (const auto& c : cards)
        if (c.sound) return true;
    return group("sound").count() > 0;
}

std::uint64_t DayScan::total_bytes() const {
    std::uint64_t total = 0;
    for (const auto& c : cards) total += c.bytes;
    for (const auto& g : groups)
        if (g.kind != "ignored") total += g.bytes;
    return total;
}

// A kind that was not met gives an empty group with count 0, so callers need no test for its
// absence. The result is a copy; changing it leaves the scan alone.
Group DayScan::group(std::string_view kind) const {
    for (const auto& g : groups)
        if (g.kind == kind) return g;
    return Group{.kind = std::string(kind)};
}

namespace {

// The material files with their sizes, sorted as text (a path on two disks appears twice).
std::vector<std::pair<std::string, std::uint64_t>> material_files(const DayScan& scan) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& g : scan.groups) {
        if (!in(MATERIAL_KINDS, g.kind)) continue;
        // Manifests sit in the "metadata" group next to real material and are filtered out here. A
        // group with fewer sizes than files counts the missing ones as 0.
        for (std::size_t i = 0; i < g.files.size(); ++i)
            if (!in(MHL_EXT, extension(g.files[i]))) out.emplace_back(g.files[i], i < g.sizes.size() ? g.sizes[i] : 0);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<std::string> DayScan::materials() const {
    std::vector<std::string> out;
    for (auto& [file, size] : material_files(*this)) out.push_back(std::move(file));
    return out;
}

std::uint64_t DayScan::materials_bytes() const {
    std::uint64_t total = 0;
    // Built from the same list as materials(), so the sum and the names cover the same files.
    for (const auto& [file, size] : material_files(*this)) total += size;
    return total;
}

base::Json DayScan::as_dict() const {
    base::Json plain_cards = base::Json::array();
    for (const auto& c : cards) plain_cards.push_back(c.as_dict());
    base::Json plain_groups = base::Json::object();
    // Keyed by kind, which works because group_for keeps a single group for each kind.
    for (const auto& g : groups) plain_groups[g.kind] = g.as_dict();
    return base::Json{{"root", root},
                      {"cards", plain_cards},
                      {"cards_bytes", cards_bytes()},
                      {"total_bytes", total_bytes()},
                      {"groups", plain_groups},
                      {"materials", materials()},
                      {"materials_bytes", materials_bytes()}};
}

namespace {

DayScan scan_folder(const fs::path& day, std::vector<mhl::MHLManifest> manifests) {
    DayScan scan{.root = day.string()};
    std::error_code ec;
    if (!fs::is_directory(day, ec)) return scan;

    // Ordered by name, with cards of equal name left in the order they were given. That order
    // counts later, since merge_scans keeps the first card of a name.
    std::stable_sort(manifests.begin(), manifests.end(), [](const mhl::MHLManifest& a, const mhl::MHLManifest& b) {
        return a.card_name() < b.card_name();
    });
    std::set<std::string> card_roots;
    for (const auto& m : manifests) {
        // Cleaned the same way as the day folder, because the walk recognises card roots by
        // comparing path text.
        const fs::path root = clean_absolute(m.root);
        card_roots.insert(root.string());
        CardFound card{.name = m.card_name(),
                       .path = relative_text(root, day),
                       .files = m.entries.size(),
                       .bytes = m.total_bytes(),
                       .manifest = m.fmt};
        // A total of 0 is taken to mean that the manifest lists no sizes, so the folder itself is
        // measured instead.
        if (card.bytes == 0) card.bytes = bytes_on_disk(m.root);
        bool any_sound = false, any_video = false;
        for (const auto& e : m.entries) {
            const std::string ext = extension(e.rel_path);
            any_sound = any_sound || in(SOUND_EXT, ext);
            any_video = any_video || in(VIDEO_EXT, ext);
        }
        // A roll is a sound card only if it holds sound and no video. A camera card with sound
        // files beside its clips stays a camera card, and so does a card with neither.
        card.sound = any_sound && !any_video;
        for (const auto& problem : verdict::history_problems(m)) card.problems.push_back(verdict::said(problem));
        scan.cards.push_back(std::move(card));
    }

    // Runs after the loop, when the roots of all cards are known; a root missing at this point
    // would have its files counted a second time as loose ones.
    group_loose_files(day, card_roots, scan);
    // The walk reports folder by folder, so the collected paths still need sorting as a whole.
    std::sort(scan.links_outside.begin(), scan.links_outside.end());
    return scan;
}

}  // namespace

DayScan scan_day(const fs::path& folder, int max_depth) {
    const fs::path day = clean_absolute(base::expand_user(folder));
    std::error_code ec;
    // Tested before the search for cards, so a folder that does not exist gives a scan with
    // nothing but its root.
    if (!fs::is_directory(day, ec)) return DayScan{.root = day.string()};
    return scan_folder(day, mhl::discover_cards(day, max_depth));
}

// For callers that already hold the manifests: no search takes place, and the list is used as
// given.
DayScan scan_day(const fs::path& folder, std::vector<mhl::MHLManifest> cards) {
    return scan_folder(clean_absolute(base::expand_user(folder)), std::move(cards));
}

DayScan merge_scans(const std::vector<DayScan>& scans) {
    if (scans.empty()) throw base::ValueError("merge_scans needs at least one scan");
    // A single scan comes back as it is, without the removal of repeated card names done below.
    if (scans.size() == 1) return scans.front();
    DayScan merged;
    std::set<std::string> names;
    for (const auto& s : scans) {
        if (!merged.root.empty()) merged.root += " + ";
        // For display only: two disks give "/a/day + /b/day", which is no longer a usable path.
        merged.root += s.root;
        for (const auto& c : s.cards)
            if (names.insert(c.name).second) merged.cards.push_back(c);
        for (const auto& g : s.groups) {
            Group& into = group_for(merged.groups, g.kind);
            // All three lists are extended in the same order, which keeps their entries matched by
            // index.
            into.files.insert(into.files.end(), g.files.begin(), g.files.end());
            into.sizes.insert(into.sizes.end(), g.sizes.begin(), g.sizes.end());
            into.modified.insert(into.modified.end(), g.modified.begin(), g.modified.end());
            into.bytes += g.bytes;
        }
        merged.links_outside.insert(merged.links_outside.end(), s.links_outside.begin(), s.links_outside.end());
        merged.unreadable.insert(merged.unreadable.end(), s.unreadable.begin(), s.unreadable.end());
    }
    return merged;
}

std::vector<std::string> describe(const DayScan& scan) {
    std::vector<std::string> lines;
    const auto cameras = scan.camera_cards();
    if (!cameras.empty()) {
        std::string names;
        // At most six names are written out and the rest become a number: eight cards show six
        // names and " +2".
        for (std::size_t i = 0; i < cameras.size() && i < 6; ++i) names += (i ? ", " : "") + cameras[i].name;
        if (cameras.size() > 6) names += fmt::format(" +{}", cameras.size() - 6);
        lines.push_back(line("cards", fmt::format("{} · {}   {}", cameras.size(), human(scan.cards_bytes()), names)));
    } else {
        lines.push_back(line("cards", "none found — is this the day folder?"));
    }
    // A card whose history names a child that cannot be checked is not whole.
    for (const auto& card : scan.cards)
        for (const auto& problem : card.problems) lines.push_back(fmt::format("  ✗ {}: {}", card.name, problem));

    const auto rolls = scan.sound_cards();
    const Group loose_sound = scan.group("sound");
    if (!rolls.empty()) {
        // The count names the rolls alone, but the size includes loose sound: two rolls of 3 GB
        // each and 1 GB of loose files read "2 roll(s) · 7.0 GB".
        std::uint64_t bytes = loose_sound.bytes;
        for (const auto& r : rolls) bytes += r.bytes;
        lines.push_back(
            line("sound", fmt::format("{} roll(s) · {}   verified against MHL", rolls.size(), human(bytes))));
    } else if (loose_sound.count() > 0) {
        lines.push_back(line("sound", fmt::format("{} · {}   no MHL", loose_sound.count(), human(loose_sound.bytes))));
    } else {
        lines.push_back(line("sound", "not found — the executive dailies would be silent"));
    }

    for (const std::string_view kind : {"lut", "cdl", "metadata"}) {
        const Group g = scan.group(kind);
        if (g.count() > 0) lines.push_back(line(kind, fmt::format("{} · {}", g.count(), human(g.bytes))));
    }

    const Group ignored = scan.group("ignored");
    if (ignored.count() > 0) {
        std::set<std::string> tops;
        // Reduces each path to its first component, so "Docs/a.txt" and "Docs/b.txt" both give
        // "Docs". A file directly in the day folder has no slash and keeps its whole name. The set
        // removes repeats and sorts, and the first three are shown.
        for (const auto& f : ignored.files) tops.insert(f.substr(0, f.find('/')));
        std::string top;
        int n = 0;
        for (auto it = tops.begin(); it != tops.end() && n < 3; ++it, ++n) top += (n ? ", " : "") + *it;
        lines.push_back(line("ignored", fmt::format("{} · {}   {}", ignored.count(), human(ignored.bytes), top)));
    }
    return lines;
}

std::string human(std::uint64_t bytes) {
    struct Unit {
        double size;
        const char* name;
    };
    static constexpr Unit UNITS[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
    const double value = static_cast<double>(bytes);
    // Units are decimal and tried from the largest down, so the first that fits is the right one:
    // 67108864 gives "67.1 MB" and 1500 gives "1.5 KB". Below 1000 no unit fits, and the exact
    // number of bytes is printed.
    for (const auto& u : UNITS)
        if (value >= u.size) return fmt::format("{:.1f} {}", value / u.size, u.name);
    return fmt::format("{} B", bytes);
}

}  // namespace qz::uploader::scan
