/*
 * Walks a folder tree by recursion. walk hands a root that is a folder to a Walker, whose folder()
 * lists one directory with list(), shows it to the visitor and descends into the names left in it.
 * When links are followed, both methods ask link_allowed, which reads the thread's confined_to;
 * LinkConfinement sets that pointer and puts the former one back. walk_files is a visitor that
 * collects paths.
 */
#include "base/walk.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <set>
#include <utility>

namespace qz::base {
namespace {

namespace fs = std::filesystem;
using Identity = std::pair<dev_t, ino_t>;

// Null means no confinement, while an empty list refuses every link. It points into the innermost
// living guard, so guards must end in reverse order of their making.
thread_local const std::vector<fs::path>* confined_to = nullptr;

// Compares whole components of resolved paths, so "/data/cards2" is not inside "/data/cards", as a
// string prefix would have it; a root is inside itself.
bool inside(const fs::path& real, const fs::path& root) {
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return true;
}

bool identity_of(const fs::path& folder, Identity& out) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

class Walker {
public:
    Walker(const WalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {}

    void folder(const fs::path& path, std::size_t depth) {
        if (options_.follow_links) {
            Identity id;
            // The identity goes in before the listing, so a link back to a folder still being
            // walked finds it there and stops.
            if (!identity_of(path, id) || !seen_.insert(id).second) return;
        }
        WalkFolder f;
        f.path = path;
        f.depth = depth;
        if (!list(f)) return;
        if (options_.files_first) visit_(f);
        for (const auto& name : f.folders) {
            const fs::path child = path / name;
            std::error_code ec;
            if (!options_.follow_links && fs::is_symlink(fs::symlink_status(child, ec))) continue;
            if (options_.follow_links && !link_allowed(child)) continue;
            folder(child, depth + 1);
        }
        if (!options_.files_first) visit_(f);
    }

private:
    bool list(WalkFolder& f) {
        std::error_code ec;
        fs::directory_iterator it(f.path, ec);
        if (ec) {
            if (options_.on_error) options_.on_error(f.path, ec);
            return false;
        }
        for (const fs::directory_iterator end; it != end;) {
            const std::string name = it->path().filename().string();
            std::error_code type_ec;
            // With a limit of 0, links in the root stay (0 > 0 is false) and those at depth 1 are
            // dropped.
            const bool dropped_link =
                options_.follow_links && f.depth > options_.follow_links_depth && it->is_symlink(type_ec);
            if (!dropped_link && !(options_.skip_hidden && !name.empty() && name.front() == '.')) {
                // is_directory follows links: a link to a folder is listed as a folder.
                if (it->is_directory(type_ec))
                    f.folders.push_back(name);
                else if (!options_.follow_links || confined_to == nullptr || !it->is_symlink(type_ec) ||
                         link_allowed(it->path()))
                    f.files.push_back(name);  // the entry's own type: no system call per plain file
            }
            it.increment(ec);
            if (ec) {
                if (options_.on_error) options_.on_error(f.path, ec);
                // The names read so far are kept, and the visitor still gets this folder.
                break;
            }
        }
        if (options_.sort_folders) std::sort(f.folders.begin(), f.folders.end());
        if (options_.sort_files) std::sort(f.files.begin(), f.files.end());
        return true;
    }

    const WalkOptions& options_;
    const WalkVisitor& visit_;
    std::set<Identity> seen_;
};

}  // namespace

LinkConfinement::LinkConfinement(const std::vector<fs::path>& roots) : previous_(confined_to) {
    for (const auto& root : roots) {
        std::error_code ec;
        fs::path real = fs::canonical(root, ec);
        if (!ec) roots_.push_back(std::move(real));
    }
    // Set last: if filling roots_ threw, no destructor would run to take the pointer back.
    confined_to = &roots_;
}

LinkConfinement::~LinkConfinement() {
    confined_to = previous_;
}

bool link_allowed(const fs::path& path) {
    if (confined_to == nullptr) return true;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return true;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    return std::any_of(confined_to->begin(), confined_to->end(),
                       [&](const fs::path& root) { return inside(real, root); });
}

void walk(const fs::path& root, const WalkOptions& options, const WalkVisitor& visit) {
    std::error_code ec;
    // is_directory follows links, so a root that is itself a link is walked even without
    // follow_links.
    if (!fs::is_directory(root, ec)) return;
    Walker(options, visit).folder(root, 0);
}

std::vector<fs::path> walk_files(const fs::path& root, const WalkOptions& options) {
    std::vector<fs::path> out;
    walk(root, options, [&](WalkFolder& f) {
        for (const auto& name : f.files) out.push_back(f.path / name);
    });
    return out;
}

}  // namespace qz::base
