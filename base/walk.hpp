#pragma once
// Top-down folder walks with the choices the readers of day folders and cards differ on:
// following links, hidden names, sorted or as-listed order, a folder's files before or after
// its sub-folders.
//
//   walk(root, {.follow_links = true}, [&](WalkFolder& f) {
//       std::erase(f.folders, "ascmhl");          // not entered
//       for (const auto& name : f.files) use(f.path / name);
//   });
//   for (const auto& file : walk_files(root)) use(file);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace qz::base {

struct WalkOptions {
    //! Enter links to folders. Each folder is entered once, by (device, inode), so a link back
    //! to a folder above it ends the walk instead of looping.
    bool follow_links = false;
    //! With follow_links, links met in folders deeper than this are left out (neither entered nor
    //! listed as files): 0 keeps only the links directly in the root, such as the node's card
    //! links in OCF/, and never a link inside a card.
    std::size_t follow_links_depth = SIZE_MAX;
    //! Leave out files and folders whose names begin with ".".
    bool skip_hidden = true;
    //! Sub-folders in byte order of their names; false keeps the file system's order.
    bool sort_folders = true;
    //! Files in byte order of their names; false keeps the file system's order.
    bool sort_files = true;
    //! A folder is reported before its sub-folders are walked (its files come first); false
    //! reports it after them (bottom-up), when removing names from `folders` has no effect.
    bool files_first = true;
    //! Called for a folder that cannot be listed (the root included); the walk goes on without
    //! it. Unset: such folders are passed over silently.
    std::function<void(const std::filesystem::path&, const std::error_code&)> on_error;
};

//! One folder of the walk.
struct WalkFolder {
    std::filesystem::path path;  //!< the folder (root / relative names)
    std::size_t depth = 0;       //!< 0 for the root
    //! Names of sub-folders (links to folders included, entered only when following links),
    //! in walk order. Removing a name keeps the walk out of it (top-down only).
    std::vector<std::string> folders;
    //! Names of everything else: files, links to files, broken links, in walk order.
    std::vector<std::string> files;
};

using WalkVisitor = std::function<void(WalkFolder&)>;

//! While it lives, every walk on this thread that follows links enters a link (to a folder or
//! a file) only when it resolves inside one of `roots` (resolved when the guard is made; a root
//! that cannot be resolved confines to nothing): a link to "/" in a day folder then never walks
//! the machine. For readers that must stay inside the folders they were given; the pipeline's
//! own walks, which follow card links wherever they lead, never set it. Guards nest, the
//! innermost holding; not shared between threads.
class LinkConfinement {
public:
    explicit LinkConfinement(const std::vector<std::filesystem::path>& roots);
    ~LinkConfinement();
    LinkConfinement(const LinkConfinement&) = delete;
    LinkConfinement& operator=(const LinkConfinement&) = delete;

private:
    std::vector<std::filesystem::path> roots_;
    const std::vector<std::filesystem::path>* previous_;
};

//! True when `path` may be read under this thread's LinkConfinement: no confinement, not a
//! link, or a link resolving inside one of its roots.
bool link_allowed(const std::filesystem::path& path);

//! Walks the folder and calls the visitor once per folder reached. A root that does not exist
//! or is not a folder gives no call (on_error is told when it exists but cannot be listed).
void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit);

//! Every file of the walk (folder / name), in walk order.
std::vector<std::filesystem::path> walk_files(const std::filesystem::path& root, const WalkOptions& options = {});

}  // namespace qz::base
