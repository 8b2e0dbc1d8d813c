#include "qz_uploader/mhl.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "base/walk.hpp"
#include "base/xml.hpp"
#include "qz_uploader/hashing.hpp"

#include <fmt/format.h>
#include <xxhash.h>
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <cerrno>

namespace qz::uploader::mhl {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> PREFERENCE = {"xxh64", "xxh3", "xxh128", "sha256", "sha1", "md5"};
constexpr std::array<std::string_view, 8> V1_DIGESTS = {"md5",      "sha1",       "sha256",  "xxhash",
                                                        "xxhash64", "xxhash64be", "xxhash3", "c4"};
constexpr std::array<std::string_view, 7> ASC_DIGESTS = {"md5", "sha1", "sha256", "xxh64", "xxh3", "xxh128", "c4"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// pugixml keeps element names as written ("ascmhl:hash"); other tools spell the namespace as
// "{uri}hash". Either way only the local part counts.
std::string local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    if (const auto cut = name.find_last_of("}:"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    return base::ascii_lower(name);
}

// Text of an element or attribute with its references decoded. The document is parsed with
// pugixml's own decoding off: it cuts a text at a reference to NUL ("&#0;") and keeps no mark
// of a reference it does not know, and a path must be refused for either.
struct Text {
    std::string text;
    //! A reference was left as written: an entity other than the five of XML ("&x;", one of a
    //! document type's own), or a character reference to no character.
    bool unexpanded = false;
};

// The character a reference "#123" or "#x7B" names, when it names one.
bool decode_char_ref(std::string_view ref, std::string& out) {
    const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t cp = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return false;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    base::append_utf8(out, cp);
    return true;
}

// An XML name, as an entity reference spells one (ASCII letters, digits, "_", ":", ".", "-",
// not beginning with a digit, "." or "-"); names with other characters are taken as no reference.
bool is_name(std::string_view text) {
    const auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
    const auto rest = [&](char c) { return start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; };
    return !text.empty() && start(text.front()) && std::all_of(text.begin() + 1, text.end(), rest);
}

// A reference is at most this long between "&" and ";": the look-ahead stays bounded, so the
// decoding is linear however many "&" a text holds.
constexpr std::size_t MAX_REFERENCE = 64;

void decode_into(std::string_view raw, Text& out) {
    static const std::array<std::pair<std::string_view, char>, 5> named = {
        {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}}};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        const auto end = c == '&' ? raw.substr(i + 1, MAX_REFERENCE + 1).find(';') : std::string_view::npos;
        if (end == std::string_view::npos || end == 0) {
            out.text += c;
            continue;
        }
        const std::string_view ref = raw.substr(i + 1, end);
        // Only a reference's shape makes one: "R&D; take 2" is an ampersand in a name, as the
        // reader of any document that forgot to escape it takes it.
        if (ref.front() != '#' && !is_name(ref)) {
            out.text += c;
            continue;
        }
        bool done = false;
        if (ref.front() == '#') {
            done = decode_char_ref(ref, out.text);
        } else {
            for (const auto& [name, ch] : named)
                if (ref == name) {
                    out.text += ch;
                    done = true;
                }
        }
        if (!done) {
            out.unexpanded = true;
            out.text.append(raw.substr(i, end + 2));
        }
        i += end + 1;
    }
}

Text text_of(const pugi::xml_node& node) {
    Text out;
    for (const auto& child : node.children()) {
        if (child.type() == pugi::node_pcdata) decode_into(child.value(), out);
        if (child.type() == pugi::node_cdata) out.text += child.value();
    }
    return out;
}

Text text_of(const pugi::xml_attribute& attribute) {
    Text out;
    decode_into(attribute.value(), out);
    return out;
}

// A file's size as a manifest gives it: absent when it gives none (an empty text), `bad` when
// what it gives is no number of bytes a file can have.
struct Size {
    std::optional<std::uint64_t> bytes;
    bool bad = false;
};

Size parse_size(const Text& given) {
    const std::string t = base::trim(given.text);
    if (t.empty() && !given.unexpanded) return {};
    constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
    std::uint64_t value = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return {.bad = true};
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (most - d) / 10) return {.bad = true};
        value = value * 10 + d;
    }
    if (given.unexpanded) return {.bad = true};
    return {.bytes = value};
}

void set_size(MHLEntry& entry, const Text& given) {
    const Size size = parse_size(given);
    entry.size = size.bytes;
    entry.bad_size = size.bad;
}

void set_path(MHLEntry& entry, const Text& given) {
    std::string p = base::trim(given.text);
    std::replace(p.begin(), p.end(), '\\', '/');
    entry.rel_path = std::move(p);
    entry.path_entity = given.unexpanded;
}

// A digest child of a hash element, when it is a recognised one of a supported algorithm.
void read_digest(const pugi::xml_node& child, const std::string& name, MHLEntry& entry) {
    const std::string algo = hashing::canonical(name);
    if (!hashing::supported(algo)) return;
    std::string digest = base::ascii_lower(base::trim(text_of(child).text));
    if (digest.empty()) return;
    entry.hashes[algo] = std::move(digest);
}

// UTF-16 and UTF-32 documents hold NUL bytes of their own; pugixml tells them by these starts.
bool wide_encoding(std::string_view data) {
    return data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE") ||
           (data.size() > 1 && (data[0] == 0 || data[1] == 0));
}

void load_document(const fs::path& path, const std::string& data, pugi::xml_document& doc) {
    // A NUL byte is no character of XML: where pugixml stops at it, a path would end there.
    if (const auto nul = data.find('\0'); nul != std::string::npos && !wide_encoding(data))
        throw base::Error(fmt::format("{}: malformed XML: a NUL character at offset {}", path.string(), nul));
    const auto result =
        doc.load_buffer(data.data(), data.size(), pugi::parse_default & ~pugi::parse_escapes, pugi::encoding_auto);
    if (!result)
        throw base::Error(fmt::format("{}: malformed XML: {} at offset {}", path.string(), result.description(),
                                      static_cast<long long>(result.offset)));
    base::check_xml_depth(doc, path);
}

// Every element of that local name, in document order. Iterative: a manifest is outside input
// and may nest deeper than the stack would allow.
std::vector<pugi::xml_node> elements_named(const pugi::xml_document& doc, std::string_view wanted) {
    std::vector<pugi::xml_node> out;
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (node.type() == pugi::node_element && local_name(node) == wanted) out.push_back(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            if (node == doc) node = pugi::xml_node();
        }
        if (node) node = node.next_sibling();
    }
    return out;
}

// What one manifest file lists: its entries as written (paths cleaned, not yet matched to the
// disk) and, for an ASC generation, the child histories it references.
struct Listing {
    std::vector<MHLEntry> entries;
    //! Each reference's path and the C4 ID it gives ("" when it gives none).
    std::vector<std::pair<std::string, std::string>> references;
};

Listing read_v1_entries(const fs::path& path, const std::string& data) {
    pugi::xml_document doc;
    load_document(path, data, doc);
    Listing out;
    for (const auto& hash : elements_named(doc, "hash")) {
        MHLEntry entry;
        bool have_path = false, have_size = false;
        for (const auto& child : hash.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string name = local_name(child);
            if (name == "file" && !have_path) {
                set_path(entry, text_of(child));
                have_path = true;
            } else if (name == "size" && !have_size) {
                set_size(entry, text_of(child));
                have_size = true;
            } else if (contains(V1_DIGESTS, name)) {
                read_digest(child, name, entry);
            }
        }
        if (!entry.rel_path.empty()) out.entries.push_back(std::move(entry));
    }
    return out;
}

Listing read_asc_entries(const fs::path& path, const std::string& data) {
    pugi::xml_document doc;
    load_document(path, data, doc);
    Listing out;
    for (const auto& hash : elements_named(doc, "hash")) {
        MHLEntry entry;
        bool have_path = false;
        for (const auto& child : hash.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string name = local_name(child);
            if (name == "path" && !have_path) {
                set_path(entry, text_of(child));
                if (const auto size = child.attribute("size")) set_size(entry, text_of(size));
                have_path = true;
            } else if (contains(ASC_DIGESTS, name)) {
                // A failed verification says what the file held then, not what it should hold.
                if (base::ascii_lower(base::trim(text_of(child.attribute("action")).text)) == "failed")
                    entry.failed_in = path.filename().string();
                else
                    read_digest(child, name, entry);
            }
        }
        if (entry.failed_in) entry.hashes.clear();
        if (!entry.rel_path.empty()) out.entries.push_back(std::move(entry));
    }
    for (const auto& reference : elements_named(doc, "hashlistreference")) {
        std::optional<std::string> path;
        std::string c4;
        for (const auto& child : reference.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string name = local_name(child);
            if (name == "path" && !path) {
                MHLEntry named;
                set_path(named, text_of(child));
                path = named.path_entity ? std::string() : std::move(named.rel_path);
            } else if (name == "c4" && c4.empty()) {
                c4 = base::trim(text_of(child).text);
            }
        }
        if (path && !path->empty()) out.references.emplace_back(std::move(*path), std::move(c4));
    }
    return out;
}

// Every watch pass discovers every card again, and building the entries of the manifests is
// most of an idle pass. The entries depend only on the file's bytes, so they are kept per path
// together with a digest of those bytes: reading a manifest is cheap, parsing it is not, and a
// rewritten manifest is always read afresh whatever its times say (camera cards keep coarse
// ones). Files that fail to parse are not kept.
using CachedListing = std::shared_ptr<const Listing>;
using ListingReader = Listing (*)(const fs::path&, const std::string&);

constexpr std::size_t ENTRY_CACHE_LIMIT = 8192;

CachedListing cached_entries(const fs::path& path, ListingReader read) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, ListingReader>, std::pair<XXH128_hash_t, CachedListing>> cache;
    const std::string data = base::read_file(path);
    const XXH128_hash_t digest = XXH3_128bits(data.data(), data.size());
    const auto key = std::make_pair(path.string(), read);
    {
        std::lock_guard lock(mutex);
        if (const auto it = cache.find(key); it != cache.end() && XXH128_isEqual(it->second.first, digest))
            return it->second.second;
    }
    auto listing = std::make_shared<const Listing>(read(path, data));
    std::lock_guard lock(mutex);
    if (cache.size() >= ENTRY_CACHE_LIMIT) cache.clear();
    cache[key] = {digest, listing};
    return listing;
}

class EntryTable {
public:
    //! A later entry of a known path replaces it whole, in the earlier position.
    void replace(MHLEntry entry) {
        if (const auto it = index_.find(entry.rel_path); it != index_.end()) {
            entries_[it->second] = std::move(entry);
            return;
        }
        index_.emplace(entry.rel_path, entries_.size());
        entries_.push_back(std::move(entry));
    }
    //! A later entry of a known path adds its digests over the earlier ones, and its size.
    //! A failed verification keeps the earlier digests and size and marks the entry; a later
    //! generation that records a digest again clears the mark.
    void update(MHLEntry entry) {
        if (const auto it = index_.find(entry.rel_path); it != index_.end()) {
            auto& old = entries_[it->second];
            if (entry.failed_in) {
                old.failed_in = std::move(entry.failed_in);
                return;
            }
            if (!entry.hashes.empty()) old.failed_in.reset();
            for (auto& [algo, digest] : entry.hashes) old.hashes[algo] = std::move(digest);
            if (entry.size || entry.bad_size) {
                old.size = entry.size;
                old.bad_size = entry.bad_size;
            }
            return;
        }
        index_.emplace(entry.rel_path, entries_.size());
        entries_.push_back(std::move(entry));
    }
    std::vector<MHLEntry> take() { return std::move(entries_); }

private:
    std::vector<MHLEntry> entries_;
    std::map<std::string, std::size_t> index_;
};

fs::path absolute_folder(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) p = path;
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

bool ends_with_mhl(std::string_view name) {
    return name.size() >= 4 && base::ascii_lower(name.substr(name.size() - 4)) == ".mhl";
}

// A manifest file we are willing to read and upload: a regular file that, if it is a link,
// stays in its own folder; a link on a card could otherwise hand any local file to storage.
bool is_manifest_file(const fs::path& folder, const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return false;
    if (entry.is_symlink(ec) && !base::is_within(folder, entry.path())) return false;
    return true;
}

// .mhl files of a folder by name order; hidden names only when asked for.
std::vector<fs::path> list_mhl_files(const fs::path& folder, bool hidden, bool throw_on_error) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (throw_on_error) throw base::Error(fmt::format("cannot read {}: {}", folder.string(), ec.message()));
        return out;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!hidden && name.starts_with('.')) continue;
        if (!ends_with_mhl(name) || !is_manifest_file(folder, *it)) continue;
        out.push_back(it->path());
    }
    if (ec && throw_on_error) throw base::Error(fmt::format("cannot read {}: {}", folder.string(), ec.message()));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<fs::path> visible_mhl_files(const fs::path& folder) {
    return list_mhl_files(folder, false, false);
}

// The entry's spelling first, then its NFC and NFD forms: macOS finds a name in either form,
// Linux only in the bytes it was created with.
std::vector<std::string> spellings(std::string_view rel) {
    std::vector<std::string> forms{std::string(rel)};
    for (auto form : {base::nfc(rel), base::nfd(rel)})
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    return forms;
}

// The first spelling that, kept inside the card, names something accepted by `ok`.
template <class Pred>
std::optional<fs::path> find_in_card(const base::ResolvedRoot& root, std::string_view rel, Pred ok) {
    for (const auto& form : spellings(rel)) {
        try {
            const auto p = root.contained(form);
            std::error_code ec;
            if (p && ok(*p, ec)) return p;
        } catch (const std::exception&) {
            // A path the system cannot even resolve names nothing on the card.
        }
    }
    return std::nullopt;
}

bool exists_in_card(const fs::path& root, const std::string& rel) {
    return find_in_card(base::ResolvedRoot(root), rel,
                        [](const fs::path& p, std::error_code& ec) { return fs::exists(p, ec); })
        .has_value();
}

// One MHL v1 file, read or not.
struct Parsed {
    fs::path path;
    std::optional<MHLManifest> manifest;
};

std::optional<MHLManifest> try_parse_v1(const fs::path& path) {
    try {
        return parse_mhl_v1(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::file_time_type modified(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    return ec ? fs::file_time_type::min() : t;
}

// Oldest modification time first; equal times keep the given order.
std::vector<Parsed> by_age(std::vector<Parsed> files) {
    std::vector<std::pair<fs::file_time_type, Parsed>> timed;
    timed.reserve(files.size());
    for (auto& f : files) {
        const auto t = modified(f.path);
        timed.emplace_back(t, std::move(f));
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Parsed> out;
    out.reserve(timed.size());
    for (auto& [t, f] : timed) out.push_back(std::move(f));
    return out;
}

std::vector<MHLEntry> merged_entries(const std::vector<Parsed>& oldest_first) {
    EntryTable table;
    for (const auto& f : oldest_first)
        if (f.manifest)
            for (const auto& e : f.manifest->entries) table.replace(e);
    return table.take();
}

MHLManifest merge_parsed(std::vector<Parsed> files) {
    auto sorted = by_age(std::move(files));
    std::vector<fs::path> sources;
    for (const auto& f : sorted) sources.push_back(f.path);
    const fs::path newest = sorted.back().path;
    return MHLManifest(absolute_folder(newest).parent_path(), newest, "mhl1", merged_entries(sorted), sources);
}

// The subfolder a v1 manifest in `folder` covers by the sibling pattern: every entry under one
// first component that names a subfolder, and the file named after it.
std::optional<std::string> covered_folder(const MHLManifest& m, const fs::path& folder, const std::string& file_name) {
    if (m.entries.empty()) return std::nullopt;
    std::optional<std::string> first;
    for (const auto& e : m.entries) {
        const auto slash = e.rel_path.find('/');
        if (slash == std::string::npos) return std::nullopt;
        const std::string comp = e.rel_path.substr(0, slash);
        if (first && *first != comp) return std::nullopt;
        first = comp;
    }
    // An empty or dot component would make the card its own parent folder.
    if (!base::is_safe_segment(*first)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(folder / *first, ec)) return std::nullopt;
    if (!file_name.starts_with(*first)) return std::nullopt;
    return first;
}

MHLManifest as_card(const MHLManifest& m, const fs::path& root, const std::string& comp) {
    MHLManifest card = m;
    card.root = root;
    for (auto& e : card.entries) e.rel_path.erase(0, comp.size() + 1);
    return card;
}

struct SiblingScan {
    std::vector<MHLManifest> cards;
    std::vector<Parsed> rest;
};

// `broken`, when given, receives each visible .mhl file that cannot be read.
SiblingScan scan_siblings(const fs::path& folder, std::vector<Problem>* broken = nullptr) {
    SiblingScan out;
    for (const auto& file : visible_mhl_files(folder)) {
        std::optional<MHLManifest> m;
        try {
            m = parse_mhl_v1(file);
        } catch (const std::exception& e) {
            if (broken) broken->push_back({absolute_folder(folder), file, e.what()});
            continue;
        }
        if (const auto comp = covered_folder(*m, folder, file.filename().string())) {
            out.cards.push_back(as_card(*m, folder / *comp, *comp));
        } else {
            out.rest.push_back({file, std::move(m)});
        }
    }
    return out;
}

std::string reason_of(const std::error_code& ec) {
    return ec.message();
}

// Card discovery under one folder (the day, or a card folder given on its own). The walk
// examines folders top-down; a card's root is then walked on at any depth, where only a folder
// with an ascmhl folder of its own is a card (its files are in its own history, not the
// parent's). After the walk, the histories that the ASC histories found reference are followed
// wherever they lie below the folder, walked the same way.
class Discoverer {
public:
    Discoverer(fs::path top, int max_depth) : top_(std::move(top)), max_depth_(std::max(max_depth, 0)) {}

    //! A card known beforehand (the folder's own): its root is walked only for the cards below
    //! it, and its history's references are followed.
    void known_card(const fs::path& root, const MHLManifest& card) {
        roots_.insert(root.string());
        follow_.push_back(card);
    }

    void walk(const fs::path& start) {
        base::walk(start,
                   {.follow_links = false,
                    .skip_hidden = true,
                    // Sub-folders in byte order, so that discovery (and so upload) order is the
                    // same on every machine; links to folders are not entered.
                    .sort_folders = true,
                    .on_error =
                        [&](const fs::path& folder, const std::error_code& ec) {
                            out_.unreadable.push_back(
                                {folder, {}, fmt::format("cannot read {}: {}", folder.string(), reason_of(ec))});
                        }},
                   [&](base::WalkFolder& f) { examine(f); });
    }

    //! Walks the histories the ASC cards found so far reference (and those these reference).
    void follow_references() {
        for (std::size_t i = 0; i < follow_.size() + out_.cards.size(); ++i) {
            const MHLManifest& card = i < follow_.size() ? follow_[i] : out_.cards[i - follow_.size()];
            if (card.fmt != "ascmhl") continue;
            std::vector<fs::path> children;
            for (const auto& ref : card.references)
                if (auto child = referenced_root(card, ref)) children.push_back(std::move(*child));
            for (const auto& child : children) walk(child);
        }
    }

    Discovery take() {
        for (auto& card : out_.cards) card.day = top_;
        return std::move(out_);
    }

private:
    // The root of the card whose history file `ref` names, when it is a folder below the top
    // that no walk has reached yet.
    std::optional<fs::path> referenced_root(const MHLManifest& card, const std::string& ref) const {
        if (ref.empty() || ref.front() == '/' || ref.find('\0') != std::string::npos) return std::nullopt;
        const fs::path file = (absolute_folder(card.root) / ref).lexically_normal();
        const fs::path history = file.parent_path();
        if (history.filename() != "ascmhl") return std::nullopt;
        fs::path root = history.parent_path();
        // Reached through a link that stays in the day: the folder it leads to, named as the walk
        // names it, so that one folder is one card however it is reached.
        std::error_code real_ec, top_ec;
        const fs::path real = fs::weakly_canonical(root, real_ec);
        const fs::path real_top = fs::weakly_canonical(top_, top_ec);
        if (!real_ec && !top_ec) {
            const fs::path inside = real.lexically_relative(real_top);
            if (inside.empty() || *inside.begin() == "..") return std::nullopt;
            root = inside == "." ? top_ : (top_ / inside).lexically_normal();
        }
        const fs::path rel = root.lexically_relative(top_);
        if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
        if (visited_.contains(root.string()) || !base::is_within(top_, root)) return std::nullopt;
        std::error_code ec;
        if (!fs::is_directory(root / "ascmhl", ec)) return std::nullopt;
        return root;
    }

    enum class Place { outside, card_root, in_card };

    // The walk follows no links and builds paths from the roots it met, so the folder's own
    // path and those above it say it.
    Place place_of(const fs::path& here) const {
        if (roots_.contains(here.string())) return Place::card_root;
        for (fs::path up = here.parent_path(); up.has_relative_path(); up = up.parent_path())
            if (roots_.contains(up.string())) return Place::in_card;
        return Place::outside;
    }

    void add_root(const fs::path& root) { roots_.insert(absolute_folder(root).string()); }

    // One folder of discovery; what is left in f.folders is entered next. A folder of a
    // reserved name is walked like any folder that is no card: what lies below it may still be.
    void examine(base::WalkFolder& f) {
        const std::string name = f.path.filename().string();
        const std::string here = f.path.string();
        // Hidden sub-folders never get here; a walk started from a reference may meet a folder
        // an earlier walk examined.
        if (name == "ascmhl" || name.starts_with('.') || !visited_.insert(here).second) {
            f.folders.clear();
            return;
        }
        const bool deep = f.depth >= static_cast<std::size_t>(max_depth_);
        const bool has_asc = std::find(f.folders.begin(), f.folders.end(), "ascmhl") != f.folders.end();
        const Place place = place_of(f.path);
        if (place == Place::card_root) {
            // A card already (one a manifest beside it covers, or the folder's own): walked on
            // for the cards below it only.
            std::erase(f.folders, "ascmhl");
            return;
        }
        if (place == Place::in_card && !has_asc) return;
        const bool reserved = is_reserved_name(name);
        if (has_asc) {
            const fs::path asc = f.path / "ascmhl";
            std::optional<MHLManifest> m;
            try {
                m = parse_ascmhl_dir(asc);
            } catch (const std::exception& e) {
                // A card with a broken manifest is no card; the other cards still count.
                out_.broken.push_back({f.path, asc, e.what()});
            }
            if (!reserved) {
                if (m && !m->entries.empty()) {
                    out_.cards.push_back(std::move(*m));
                    add_root(f.path);
                    std::erase(f.folders, "ascmhl");
                } else {
                    f.folders.clear();
                }
                return;
            }
            if (m && !m->entries.empty()) out_.reserved.push_back({f.path, asc, reserved_note(m->root, name)});
            std::erase(f.folders, "ascmhl");
        }

        auto siblings = scan_siblings(f.path, &out_.broken);
        std::set<std::string> covered;
        for (auto& card : siblings.cards) {
            const std::string card_name = card.card_name();
            if (is_reserved_name(card_name)) {
                out_.reserved.push_back({card.root, card.source, reserved_note(card.root, card_name)});
                continue;
            }
            covered.insert(card_name);
            add_root(card.root);
            out_.cards.push_back(std::move(card));
        }
        if (!siblings.rest.empty()) {
            auto merged = merge_parsed(std::move(siblings.rest));
            if (!merged.entries.empty()) {
                if (!reserved) {
                    out_.cards.push_back(std::move(merged));
                    add_root(f.path);
                    return;
                }
                out_.reserved.push_back({f.path, merged.source, reserved_note(merged.root, name)});
            }
        }
        // A card covered by a manifest beside it is entered at any level, for the cards below it.
        if (deep) std::erase_if(f.folders, [&](const std::string& sub) { return !covered.contains(sub); });
    }

    fs::path top_;
    int max_depth_;
    Discovery out_;
    std::vector<MHLManifest> follow_;  // known cards whose references are followed too
    std::set<std::string> roots_;      // the roots of the cards met so far
    std::set<std::string> visited_;    // the folders examined so far
};

}  // namespace

std::string reserved_note(const fs::path& root, std::string_view name) {
    return fmt::format("Card {} left out: the name {} is reserved for the day's own files", root.string(), name);
}

bool is_reserved_name(std::string_view name) {
    return std::find(RESERVED_NAMES.begin(), RESERVED_NAMES.end(), name) != RESERVED_NAMES.end();
}

std::optional<std::pair<std::string, std::string>> MHLEntry::preferred_hash() const {
    for (const auto algo : PREFERENCE)
        if (const auto it = hashes.find(std::string(algo)); it != hashes.end()) return *it;
    return std::nullopt;
}

std::optional<EntryFault> MHLEntry::fault() const {
    if (path_entity) return EntryFault::path_entity;
    if (const auto bad = path_fault(rel_path)) return bad;
    if (bad_size) return EntryFault::size_not_bytes;
    return std::nullopt;
}

std::optional<EntryFault> path_fault(std::string_view rel_path) {
    if (rel_path.find('\0') != std::string_view::npos) return EntryFault::path_nul;
    if (!base::is_safe_relative(rel_path)) return EntryFault::path_outside;
    return std::nullopt;
}

std::string_view fault_text(EntryFault fault) {
    switch (fault) {
        case EntryFault::path_entity: return "the path holds an entity reference that is not expanded";
        case EntryFault::path_nul: return "the path holds a NUL character";
        case EntryFault::path_outside: return "the path cannot be a file of the card";
        case EntryFault::size_not_bytes: return "the size the MHL gives is not a number of bytes";
    }
    return "the entry cannot be checked";
}

std::string shown_path(std::string_view rel_path) {
    const bool control = std::any_of(rel_path.begin(), rel_path.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    const std::string cut = base::shown_cut(rel_path, base::SHOWN_CHARS);
    return control ? base::quote_literal(cut) : cut;
}

bool lists_checkable(const MHLManifest& manifest) {
    return std::any_of(manifest.entries.begin(), manifest.entries.end(), [](const MHLEntry& e) { return !e.fault(); });
}

MHLManifest::MHLManifest(fs::path root_, fs::path source_, std::string fmt_, std::vector<MHLEntry> entries_,
                         std::vector<fs::path> sources_)
    : root(std::move(root_)),
      source(std::move(source_)),
      fmt(std::move(fmt_)),
      entries(std::move(entries_)),
      sources(std::move(sources_)) {
    if (sources.empty()) sources.push_back(source);
}

std::string MHLManifest::card_name() const {
    fs::path p = root.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.filename().string();
}

std::uint64_t MHLManifest::total_bytes() const {
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.size.value_or(0);
    return total;
}

MHLManifest parse_mhl_v1(const fs::path& path) {
    const fs::path root = absolute_folder(path).parent_path();
    const std::string card = root.filename().string();
    const std::string prefix = card + "/";
    std::vector<MHLEntry> entries = cached_entries(path, read_v1_entries)->entries;
    for (auto& entry : entries) {
        if (!card.empty() && !entry.fault() && entry.rel_path.starts_with(prefix) &&
            !exists_in_card(root, entry.rel_path)) {
            std::string shorter = entry.rel_path.substr(prefix.size());
            if (exists_in_card(root, shorter)) entry.rel_path = std::move(shorter);
        }
    }
    return MHLManifest(root, path, "mhl1", std::move(entries));
}

MHLManifest parse_ascmhl_dir(const fs::path& ascmhl_dir) {
    // A history reached through a link out of its card is another card's, or none of this one's:
    // read as the card's, it would certify files it never saw.
    if (const fs::path folder = absolute_folder(ascmhl_dir); !base::is_within(folder.parent_path(), folder))
        throw base::Error(
            fmt::format("{}: the history lies behind a link out of its card; not read", ascmhl_dir.string()));
    const auto files = list_mhl_files(ascmhl_dir, false, true);
    if (files.empty()) throw base::Error(fmt::format("{}: no .mhl manifests", ascmhl_dir.string()));
    EntryTable table;
    std::vector<std::string> references;
    std::map<std::string, std::string> c4s;
    for (const auto& file : files) {
        const auto listing = cached_entries(file, read_asc_entries);
        for (const auto& entry : listing->entries) table.update(MHLEntry(entry));
        for (const auto& [ref, c4] : listing->references) {
            const auto [it, fresh] = c4s.try_emplace(ref, c4);
            if (fresh) references.push_back(ref);
            // A later generation's word on the same file is the newer one.
            else if (!c4.empty())
                it->second = c4;
        }
    }
    MHLManifest out(absolute_folder(ascmhl_dir).parent_path(), ascmhl_dir, "ascmhl", table.take());
    out.references = std::move(references);
    for (auto& [ref, c4] : c4s)
        if (!c4.empty()) out.reference_c4.emplace(ref, std::move(c4));
    return out;
}

std::optional<std::vector<ChainLink>> read_chain(const fs::path& ascmhl_dir) {
    const fs::path path = ascmhl_dir / std::string(CHAIN_FILE);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    const std::string data = base::read_regular_file(path, {.follow_links = false});
    pugi::xml_document doc;
    load_document(path, data, doc);
    std::vector<ChainLink> out;
    for (const auto& hashlist : elements_named(doc, "hashlist")) {
        ChainLink link;
        if (const Size n = parse_size(text_of(hashlist.attribute("sequencenr"))); n.bytes) link.sequence = n.bytes;
        bool have_path = false, have_c4 = false;
        for (const auto& child : hashlist.children()) {
            if (child.type() != pugi::node_element) continue;
            const std::string name = local_name(child);
            if (name == "path" && !have_path) {
                MHLEntry named;
                set_path(named, text_of(child));
                link.path = std::move(named.rel_path);
                have_path = true;
            } else if (name == "c4" && !have_c4) {
                link.c4 = base::trim(text_of(child).text);
                have_c4 = true;
            }
        }
        out.push_back(std::move(link));
    }
    return out;
}

MHLManifest merge_mhl_v1(const std::vector<fs::path>& files) {
    if (files.empty()) throw base::ValueError("no MHL files to merge");
    std::vector<Parsed> parsed;
    for (const auto& f : files) parsed.push_back({f, try_parse_v1(f)});
    return merge_parsed(std::move(parsed));
}

SiblingManifests sibling_manifests(const fs::path& folder) {
    auto scan = scan_siblings(absolute_folder(folder));
    SiblingManifests out;
    out.cards = std::move(scan.cards);
    for (auto& r : scan.rest) out.rest.push_back(std::move(r.path));
    return out;
}

namespace {

std::optional<MHLManifest> manifest_of(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder / "ascmhl", ec)) return parse_ascmhl_dir(folder / "ascmhl");
    if (auto own = visible_mhl_files(folder); !own.empty()) return merge_mhl_v1(own);

    // A card reached through a link finds the manifest beside the real folder.
    const fs::path real = fs::weakly_canonical(folder, ec);
    if (ec) return std::nullopt;
    const fs::path parent = real.parent_path();
    const std::string name = real.filename().string();
    if (name.empty() || !fs::is_directory(parent, ec)) return std::nullopt;

    std::vector<Parsed> covering;  // name order
    for (const auto& file : visible_mhl_files(parent)) {
        const std::string file_name = file.filename().string();
        if (!file_name.starts_with(name)) continue;
        auto m = try_parse_v1(file);
        if (!m) continue;
        const auto comp = covered_folder(*m, parent, file_name);
        if (!comp || *comp != name) continue;
        covering.push_back({file, as_card(*m, folder, *comp)});
    }
    if (covering.empty()) return std::nullopt;

    std::vector<fs::path> sources;
    for (const auto& c : covering) sources.push_back(c.path);
    const fs::path source = covering.back().path;
    return MHLManifest(folder, source, "mhl1", merged_entries(by_age(std::move(covering))), sources);
}

}  // namespace

std::optional<MHLManifest> find_manifest(const fs::path& card) {
    const fs::path folder = absolute_folder(card);
    auto manifest = manifest_of(folder);
    // Its report would replace the day's own materials report, on the disk and in storage.
    if (const std::string name = folder.filename().string(); manifest && is_reserved_name(name))
        throw base::Error(fmt::format("{}: the name {} is reserved for the day's own files; it is not a card",
                                      folder.string(), name));
    return manifest;
}

std::vector<MHLManifest> discover_cards(const fs::path& offload, int max_depth) {
    return discover(offload, max_depth).cards;
}

namespace {

// A folder that is missing or no folder, as discovery says it.
std::optional<Problem> missing_folder(const fs::path& root) {
    // A pulled disk leaves nothing to list; the walk alone would say nothing at all.
    struct stat st {};
    const int failed = ::stat(root.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (failed == 0) return std::nullopt;
    const std::error_code ec(failed, std::generic_category());
    return Problem{root, {}, fmt::format("cannot read {}: {}", root.string(), reason_of(ec))};
}

// The cards below a folder that is a card itself.
Discovery discover_below(const fs::path& root, const MHLManifest& own) {
    Discoverer d(root, 0);
    d.known_card(root, own);
    d.walk(root);
    d.follow_references();
    return d.take();
}

}  // namespace

Discovery discover(const fs::path& offload, int max_depth) {
    const fs::path root = absolute_folder(offload);
    if (auto missing = missing_folder(root)) {
        Discovery out;
        out.unreadable.push_back(std::move(*missing));
        return out;
    }
    Discoverer d(root, max_depth);
    d.walk(root);
    d.follow_references();
    return d.take();
}

std::vector<MHLManifest> nested_cards(const MHLManifest& manifest) {
    return discover_below(absolute_folder(manifest.root), manifest).cards;
}

FolderCards cards_of(const fs::path& folder) {
    FolderCards out;
    const fs::path root = absolute_folder(folder);
    if (auto missing = missing_folder(root)) {
        out.unreadable.push_back(std::move(*missing));
        return out;
    }
    try {
        out.own = find_manifest(root);
    } catch (const std::exception& e) {
        out.own_error = e.what();
    }
    // A card whose own manifest cannot be read is entered no more than discovery enters it: its
    // failure stands for everything in it.
    if (out.own_error) return out;
    // The folder given is one card of a day the command does not know: its references are
    // judged in the folder that holds it, where a day keeps its cards side by side.
    const fs::path day = root.has_relative_path() ? root.parent_path() : root;
    if (out.own) out.own->day = day;
    Discovery found = out.own ? discover_below(root, *out.own) : discover(root);
    for (auto& card : found.cards) card.day = day;
    out.below = std::move(found.cards);
    out.unreadable = std::move(found.unreadable);
    out.broken = std::move(found.broken);
    return out;
}

std::vector<std::string> unlisted_files(const MHLManifest& manifest) {
    const fs::path root = absolute_folder(manifest.root);
    std::set<std::string> listed;
    for (const auto& e : manifest.entries) {
        listed.insert(e.rel_path);
        listed.insert(base::nfc(e.rel_path));
    }
    std::set<fs::path> own;
    for (const auto& src : manifest.sources) own.insert(absolute_folder(src));
    std::vector<std::string> out;
    base::walk(root, {.follow_links = false, .skip_hidden = true, .sort_folders = true}, [&](base::WalkFolder& f) {
        std::erase_if(f.folders, [&](const std::string& sub) {
            std::error_code ec;
            // The history itself, and cards nested in this one, which carry their own.
            return (f.depth == 0 && sub == "ascmhl") || fs::is_directory(f.path / sub / "ascmhl", ec);
        });
        for (const auto& name : f.files) {
            const fs::path file = f.path / name;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec) || own.contains(absolute_folder(file))) continue;
            const std::string rel = file.lexically_relative(root).generic_string();
            if (!listed.contains(rel) && !listed.contains(base::nfc(rel))) out.push_back(rel);
        }
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<fs::path, std::string>> manifest_files(const MHLManifest& manifest) {
    std::vector<std::pair<fs::path, std::string>> out;
    std::error_code ec;
    if (manifest.fmt == "ascmhl" || fs::is_directory(manifest.source, ec)) {
        // An ascmhl folder that is a link out of the card would hand out files from elsewhere.
        if (!base::is_within(manifest.root, manifest.source)) return out;
        for (const auto& file : list_mhl_files(manifest.source, true, false))
            out.emplace_back(file, "ascmhl/" + file.filename().string());
        return out;
    }
    const fs::path root = absolute_folder(manifest.root);
    for (const auto& src : manifest.sources) {
        const fs::path abs = absolute_folder(src);
        const fs::path folder = abs.parent_path();
        if (fs::is_symlink(abs, ec) && !base::is_within(folder, abs)) continue;
        const fs::path rel = abs.lexically_relative(root);
        const bool inside = !rel.empty() && *rel.begin() != ".." && rel.is_relative();
        out.emplace_back(src, inside ? rel.generic_string() : abs.filename().string());
    }
    return out;
}

std::optional<fs::path> entry_path(const fs::path& root, std::string_view rel_path) {
    return entry_path(base::ResolvedRoot(root), rel_path);
}

std::optional<fs::path> entry_path(const base::ResolvedRoot& root, std::string_view rel_path) {
    return find_in_card(root, rel_path,
                        [](const fs::path& p, std::error_code& ec) { return fs::is_regular_file(p, ec); });
}

std::vector<std::string> missing_files(const MHLManifest& manifest) {
    std::vector<std::string> out;
    for (const auto& e : manifest.entries)
        if (!entry_path(manifest.root, e.rel_path)) out.push_back(e.rel_path);
    return out;
}

}  // namespace qz::uploader::mhl
