#pragma once
// Media hash lists: the manifests offload tools write for camera cards, in the classic MHL v1
// form (an .mhl file in the card's root, or beside the card named after it) and the ASC MHL
// form (an "ascmhl" folder in the card's root with one .mhl file per generation).
//
//   for (const auto& card : discover_cards("/media/offload/DAY03"))
//       for (const auto& entry : card.entries)
//           if (auto file = entry_path(card.root, entry.rel_path)) verify(*file, entry);
//
// A manifest on a camera card is outside input: its entry paths are only ever opened through
// entry_path(), which keeps them inside the card.

#include "base/paths.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::uploader::mhl {

//! Folder names that the day's own files take in storage and in the state: the loose materials
//! ("_materiales") and the card reports ("_reports"). A folder of either name is never a card,
//! whatever it holds, or its report would replace the day's own.
inline constexpr std::array<std::string_view, 2> RESERVED_NAMES = {"_materiales", "_reports"};

//! True for a name of RESERVED_NAMES.
bool is_reserved_name(std::string_view name);

//! What is said of a card folder of a reserved name: "Card {root} left out: the name {name} is
//! reserved for the day's own files".
std::string reserved_note(const std::filesystem::path& root, std::string_view name);

//! Why an entry of a manifest names nothing that can be checked. Such an entry is a problem of
//! its card, named with its path; it is never a file to open.
enum class EntryFault {
    //! The path holds an entity reference the reader does not expand ("&x;").
    path_entity,
    //! The path holds a NUL character, however it was written ("&#0;", "&#x0;").
    path_nul,
    //! The path is absolute or has an empty, "." or ".." component or a control character: it
    //! cannot be a file of the card.
    path_outside,
    //! The size given is not a number of bytes (negative, past what a file can hold, not decimal).
    size_not_bytes,
};

//! What is said of an entry with that fault (English): "the path holds a NUL character", ...
std::string_view fault_text(EntryFault fault);

//! The fault of an entry path as such (path_nul or path_outside), or nullopt for a path that can
//! name a file of the card.
std::optional<EntryFault> path_fault(std::string_view rel_path);

//! An entry path as it is shown to people: as written, or as a quoted literal (control
//! characters escaped) when it holds any; cut after base::SHOWN_CHARS characters ("…").
std::string shown_path(std::string_view rel_path);

//! One file of a manifest.
struct MHLEntry {
    //! Path relative to the card root, "/" separators, as the manifest spells it.
    std::string rel_path;
    //! Bytes; absent when the manifest gives none or a value that is not all decimal digits.
    std::optional<std::uint64_t> size;
    //! Canonical algorithm name -> digest as the manifest gives it, trimmed and lower-cased
    //! (an xxh64 digest may be decimal or byte-reversed). Supported algorithms only.
    std::map<std::string, std::string> hashes;
    //! ASC MHL: the generation file (its name) that recorded a failed verification of the file,
    //! when no later generation verified it again. A failed digest never enters `hashes`.
    std::optional<std::string> failed_in;
    //! The manifest gives a size that is not a number of bytes (`size` is then absent).
    bool bad_size = false;
    //! The path as written held an entity reference that was not expanded.
    bool path_entity = false;

    //! The (algorithm, digest) used to verify the file: the first present of xxh64, xxh3,
    //! xxh128, sha256, sha1, md5; nullopt for a size-only entry.
    std::optional<std::pair<std::string, std::string>> preferred_hash() const;
    //! Why the entry cannot be checked (a fault of its path first, then of its size); nullopt
    //! for an entry that can.
    std::optional<EntryFault> fault() const;
};

//! A card's parsed manifest.
struct MHLManifest {
    MHLManifest() = default;
    //! `sources` left empty becomes {source}.
    MHLManifest(std::filesystem::path root, std::filesystem::path source, std::string fmt,
                std::vector<MHLEntry> entries = {}, std::vector<std::filesystem::path> sources = {});

    //! Absolute path of the card's root folder.
    std::filesystem::path root;
    //! The manifest that speaks for the card: the .mhl file (v1) or the ascmhl folder (ASC).
    std::filesystem::path source;
    //! "mhl1" or "ascmhl" (callers may build "report" manifests of their own).
    std::string fmt;
    //! One per distinct rel_path.
    std::vector<MHLEntry> entries;
    //! The manifest files behind it (for a merge every file given, readable or not).
    std::vector<std::filesystem::path> sources;
    //! ASC MHL: the child histories its generations reference (paths of their .mhl files
    //! relative to the root, as written), each once, in order of first appearance.
    std::vector<std::string> references;
    //! ASC MHL: the C4 ID each reference gives for the generation it names (reference -> C4 as
    //! written, the newest generation's word), for the references that give one.
    std::map<std::string, std::string> reference_c4;
    //! The folder the card was found in (the offload folder of discovery, the parent of a card
    //! folder given on its own), where the histories it references must lie; empty for a manifest
    //! read on its own.
    std::filesystem::path day;

    //! Base name of the normalised root: the card's name everywhere else.
    std::string card_name() const;
    //! Sum of the entry sizes, an absent size counting 0.
    std::uint64_t total_bytes() const;
};

//! A folder's manifests that describe a subfolder beside them, and its other readable ones.
struct SiblingManifests {
    std::vector<MHLManifest> cards;
    std::vector<std::filesystem::path> rest;
};

//! Something discovery passed over, and why.
struct Problem {
    //! The folder that could not be listed, the card folder whose manifest could not be read, or
    //! the folder of a reserved name.
    std::filesystem::path folder;
    //! The manifest concerned: the .mhl file or the ascmhl folder; empty for a folder that could
    //! not be listed.
    std::filesystem::path manifest;
    //! "cannot read {folder}: {reason}", the reader's error of the manifest, or "Card {folder}
    //! left out: the name {name} is reserved for the day's own files".
    std::string message;
};

//! The cards under an offload folder and what the walk passed over on the way.
struct Discovery {
    std::vector<MHLManifest> cards;
    //! Folders that could not be listed; the offload folder itself when it is gone.
    std::vector<Problem> unreadable;
    //! Manifests that could not be read (a truncated .mhl, a cut ASC generation, an empty ascmhl
    //! folder), in walk order. A v1 file that cannot be read beside readable ones is here too.
    std::vector<Problem> broken;
    //! Folders of a reserved name that would otherwise have been cards.
    std::vector<Problem> reserved;
};

//! Reads one MHL v1 file; root = the folder holding it. Entry paths written relative to the
//! card's parent (A001/clip.mxf inside A001) are shortened when only the short form exists.
//! Throws base::Error naming the file when it cannot be read or is not well-formed XML.
MHLManifest parse_mhl_v1(const std::filesystem::path& path);

//! Reads every generation of an ascmhl folder in name order; root = the folder's parent.
//! Throws base::Error "{ascmhl_dir}: no .mhl manifests" when it holds no visible .mhl file,
//! "{ascmhl_dir}: the history lies behind a link out of its card; not read" when the folder
//! resolves outside its parent (another card's history, or none of the card's), and base::Error
//! naming the file when one cannot be read or is not well-formed XML.
MHLManifest parse_ascmhl_dir(const std::filesystem::path& ascmhl_dir);

//! The chain file of an ASC MHL history, in its ascmhl folder: the generations in their order,
//! each with the C4 ID of its file.
inline constexpr std::string_view CHAIN_FILE = "ascmhl_chain.xml";

//! One generation as the chain file names it.
struct ChainLink {
    //! Its "sequencenr", when it gives a number.
    std::optional<std::uint64_t> sequence;
    //! The generation's file name in the ascmhl folder, as written (trimmed, "\\" as "/").
    std::string path;
    //! Its C4 ID as written (trimmed).
    std::string c4;
    bool operator==(const ChainLink&) const = default;
};

//! The generations the history's chain file names, in the file's order; nullopt when the ascmhl
//! folder holds no chain file. Throws base::Error naming the file when it is no regular file
//! (a link included), cannot be read or is not well-formed XML.
std::optional<std::vector<ChainLink>> read_chain(const std::filesystem::path& ascmhl_dir);

//! Merges the MHL v1 files of one folder, oldest modification time first, a later file's entry
//! replacing an earlier one of the same path whole. Unreadable files are passed over (and kept
//! in `sources`). Throws base::ValueError only for an empty list.
MHLManifest merge_mhl_v1(const std::vector<std::filesystem::path>& files);

//! The folder's visible .mhl files that describe one subfolder beside them (one card manifest
//! each, root = the subfolder), and the other readable ones. Never throws for bad manifests.
SiblingManifests sibling_manifests(const std::filesystem::path& folder);

//! The manifest of one card folder: its ascmhl folder, else its own .mhl files merged, else
//! the manifests beside it in its parent named after it; nullopt when it has none. Throws what
//! parse_ascmhl_dir throws, and base::Error "{card}: the name {name} is reserved for the day's
//! own files; it is not a card" for a folder of a reserved name that has a manifest.
std::optional<MHLManifest> find_manifest(const std::filesystem::path& card);

//! Every card under the offload folder, in walk order (subfolders in byte order of their
//! names, links to folders not followed, folders down to level `max_depth` examined). Below a
//! card's root, at any depth, every folder with an ascmhl folder of its own is a card too, and
//! so is every history that an ASC MHL history references (<hashlistreference>) wherever it
//! lies below the offload folder; these come after the cards of the walk. Cards with unreadable
//! manifests, folders that cannot be listed and folders of a reserved name are passed over; a
//! folder that does not exist gives none. Never throws for what is on the disk.
std::vector<MHLManifest> discover_cards(const std::filesystem::path& offload, int max_depth = 3);

//! discover_cards, also telling what it passed over (see Discovery). An offload folder that is
//! missing or no folder is one unreadable folder. Never throws for what is on the disk.
Discovery discover(const std::filesystem::path& offload, int max_depth = 3);

//! The manifest's own files, as (local path, path relative to the card) pairs, to upload with
//! the card: for ASC every .mhl name in the ascmhl folder (hidden ones too) as "ascmhl/<name>";
//! for v1 each of `sources`, relative to the root or by bare name when it lies outside. Files
//! that are links resolving out of their own folder, and an ascmhl folder that resolves out of
//! the card, are left out. Never throws.
std::vector<std::pair<std::filesystem::path, std::string>> manifest_files(const MHLManifest& manifest);

//! The file to open for an entry path of the card, or nullopt when there is none: the path is
//! absolute, has an empty, "." or ".." component or a control character, resolves (links
//! followed) outside the card's resolved root, or names no regular file. A name not found as
//! written is also tried in Unicode NFC and NFD (macOS disks find either; Linux does not);
//! the entry's own spelling stays its name everywhere else.
std::optional<std::filesystem::path> entry_path(const std::filesystem::path& root, std::string_view rel_path);
//! The same against a root resolved once, for the many files of one card.
std::optional<std::filesystem::path> entry_path(const base::ResolvedRoot& root, std::string_view rel_path);

//! The cards below a card's root: every folder at any depth with an ascmhl folder of its own,
//! and every history the card's histories reference below its root (each a card of its own,
//! its files not in the parent's manifest), in discovery order. Never throws for what is on the
//! disk.
std::vector<MHLManifest> nested_cards(const MHLManifest& manifest);

//! The cards of one folder, found by the same discovery for every reader that takes a card
//! folder: the ingest command line's verify and upload, and the node for each folder of a day.
struct FolderCards {
    //! The folder's own card (find_manifest), when it has a manifest that could be read.
    std::optional<MHLManifest> own;
    //! Why the folder's own manifest could not be read (find_manifest's failure).
    std::optional<std::string> own_error;
    //! The cards below it (nested_cards of its own card; without one, every card discovery
    //! finds under it; none when its own manifest cannot be read), in discovery order.
    std::vector<MHLManifest> below;
    //! Folders below it that could not be listed, and cards below it whose manifest could not
    //! be read (as Discovery has them).
    std::vector<Problem> unreadable;
    std::vector<Problem> broken;
};

//! The cards of one folder (see FolderCards), each with the folder's parent as its `day`. Never
//! throws for what is on the disk.
FolderCards cards_of(const std::filesystem::path& folder);

//! True when at least one entry of the manifest can be checked (has no fault): a manifest that
//! lists nothing else verifies nothing.
bool lists_checkable(const MHLManifest& manifest);

//! The regular files under the card's root that the manifest does not list, card-relative with
//! "/" separators, sorted: hidden names, the manifest's own files (the ascmhl folder, the .mhl
//! sources) and folders holding an ascmhl folder of their own (nested cards) are left out.
//! Never throws for what is on the disk.
std::vector<std::string> unlisted_files(const MHLManifest& manifest);

//! The rel_path of every entry for which entry_path() gives nothing, in entry order. Never
//! throws.
std::vector<std::string> missing_files(const MHLManifest& manifest);

}  // namespace qz::uploader::mhl
