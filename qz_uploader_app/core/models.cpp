/*
 * Reads decoded JSON into plain value types, writes some of them back, and formats days, sizes,
 * times and rates as text. The factories nest: a scan builds its cards and groups, a run summary
 * its phases. They read in two ways: strict readers may throw and so fail the whole object, while
 * the finished-run summary checks each member's kind first and leaves a bad one empty. Fractional
 * figures pass through one rounding routine, so sizes and rates round alike. The sliding-window
 * counter is the stateful part: it must be started before it gives a rate, and its times must not
 * run backwards.
 */
#include "qz_uploader_app/core/models.hpp"

#include "protocol/agent_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

namespace qz::app {

namespace field = protocol::field;

namespace {

// Group 1 is the digits as written, group 2 the unit, unmatched when there is none. "DAY" must be
// in capitals here, unlike in what the operator types.
const std::regex& dayIdPattern() {
    static const std::regex pattern(R"(^DAY(\d+)(?:-([A-Za-z0-9]{1,12}))?$)");
    return pattern;
}

const std::regex& unitCodePattern() {
    static const std::regex pattern(R"(^[A-Za-z0-9]{1,12}$)");
    return pattern;
}

// The greedy `0*` eats leading zeros but gives one back when nothing else is left: "Day 003"
// captures "3", "000" captures "0", and "1000" fails because four significant digits remain.
const std::regex& dayInputPattern() {
    static const std::regex pattern(R"(^\s*(?:day)?\s*0*(\d{1,3})\s*$)", std::regex::icase);
    return pattern;
}

// Anchored at the start only, so whatever follows the stem is ignored. The three forms differ in
// where the underscore stands: "A_0001C003", "A001C003" and "A001_C003".
const std::regex& clipStemPattern() {
    static const std::regex pattern(R"(^([A-Z]_\d{4}C\d{3}|[A-Z]\d{3}C\d{3}|[A-Z]\d{3}_C\d{3}))");
    return pattern;
}

// Compares characters directly, so the result does not depend on the process locale, and bytes
// above ASCII are kept as they are.
std::string trimAscii(const std::string& text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string padTwo(const std::string& digits) {
    return digits.size() < 2 ? std::string(2 - digits.size(), '0') + digits : digits;
}

std::string upperAscii(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Looks at an object's keys or an array's items, ignoring ASCII case. A null pointer, or a value
// of another kind, counts as not holding the name, so callers can pass the result of a lookup
// unchecked.
bool holdsNimbara(const Json* value) {
    if (!value) return false;
    if (value->is_object()) {
        for (const auto& item : value->items())
            if (upperAscii(item.key()) == "NIMBARA") return true;
    } else if (value->is_array()) {
        for (const auto& item : *value)
            if (upperAscii(json::textOf(item)) == "NIMBARA") return true;
    }
    return false;
}

//! A member that must be text when given (`started_at`, a close's `error`, `output`).
std::optional<std::string> strictText(const Json& object, std::string_view key) {
    // A member that is not given yields nullopt; one that is given but is not a string throws
    // instead of being converted, which ends the calling factory.
    const Json* value = json::given(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw TypeError("type error: \"" + std::string(key) + "\" must be text");
    return value->get<std::string>();
}

}  // namespace

// --- Day identifiers and display formats -----------------------------------------------------

std::string dayLabel(const std::string& day) {
    // The digits stay text and are never parsed, so a long number cannot overflow and zeros
    // already there survive: "DAY3" gives "DAY 03", "DAY003" gives "DAY 003".
    std::smatch m;
    if (!std::regex_match(day, m, dayIdPattern())) return day;
    std::string label = "DAY " + padTwo(m[1].str());
    if (m[2].matched) label += " - " + m[2].str();
    return label;
}

std::optional<std::string> unitOf(const std::string& day) {
    std::smatch m;
    if (!std::regex_match(day, m, dayIdPattern()) || !m[2].matched) return std::nullopt;
    return m[2].str();
}

// Typing " day 7 " with unit " U2 " captures "7", pads it to "07", trims the unit and gives
// "DAY07-U2". A blank unit counts as no unit, while a malformed one rejects the whole input rather
// than being dropped. The unit's letter case is kept.
std::optional<std::string> normalizeDay(const std::string& typed, const std::optional<std::string>& unit) {
    std::smatch m;
    if (!std::regex_match(typed, m, dayInputPattern())) return std::nullopt;
    // The pattern lets through at most three digits, so the conversion can neither fail nor
    // overflow. Zero does match the pattern and has to be refused separately.
    const int number = std::stoi(m[1].str());
    if (number == 0) return std::nullopt;
    const std::string id = "DAY" + padTwo(std::to_string(number));
    const std::string code = trimAscii(unit.value_or(""));
    if (code.empty()) return id;
    if (!std::regex_match(code, unitCodePattern())) return std::nullopt;
    return id + "-" + code;
}

// Works on decimal text, not on the double. For 1.125 to 2 places the expansion starts "1.125",
// the kept digits are "112", the next digit 5 raises them to "113", and the point goes back in to
// give "1.13". A negative `decimals` counts as 0.
std::string roundFixed(double value, int decimals) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    decimals = std::max(decimals, 0);
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    // The exact decimal expansion, written with as many places as the double has binary
    // fraction digits; rounding that text by hand keeps halves away from zero, where a fixed
    // conversion would round an exact tie to even. std::to_chars, unlike printf, never writes
    // the process locale's decimal separator.
    int exponent = 0;
    std::frexp(magnitude, &exponent);
    // The double is a 53-bit fraction times 2^exponent, so it has at most 53 - exponent binary
    // fraction digits, and each needs one decimal place. The cap of 1100 still covers the smallest
    // subnormal, which needs 1074.
    const int exact = std::clamp(53 - exponent, 0, 1100);
    // One place beyond those kept must exist, since its digit decides the rounding. It also
    // guarantees that the text has a decimal point for the search below.
    const int places = std::max(exact, decimals + 1);
    // The 320 spare characters hold the up to 309 digits before the point of the largest double,
    // and the point itself, so the conversion cannot run out of room.
    std::vector<char> buffer(static_cast<std::size_t>(places) + 320);
    const auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::fixed, places);
    const std::string expansion(buffer.data(), written.ptr);
    const auto dot = expansion.find('.');
    std::string digits = expansion.substr(0, dot) + expansion.substr(dot + 1, static_cast<std::size_t>(decimals));
    // Because the expansion is exact, this one digit settles it: 5 or more means at least half,
    // whatever follows.
    if (expansion[dot + 1 + static_cast<std::size_t>(decimals)] >= '5') {
        // Carries through trailing nines. 9.75 to 0 places keeps "9", the carry turns it into "0",
        // and with no digit left a "1" goes in front, giving "10".
        auto i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    // Counted from the end, because a carry may have made the whole part one digit longer.
    const auto whole = digits.size() - static_cast<std::size_t>(decimals);
    std::string out = digits.substr(0, whole);
    if (decimals > 0) out += "." + digits.substr(whole);
    // The sign is added only when a nonzero digit is left, so -0.001 to 2 places reads "0.00" and
    // not "-0.00".
    if (negative && out.find_first_not_of("0.") != std::string::npos) out.insert(out.begin(), '-');
    return out;
}

std::string formatBytes(std::int64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int index = 0;
    // The unit is chosen before rounding: 999999 bytes stop at 999.999 KB and show as "1000 KB".
    // Division ends at TB, so larger values just grow in front of it.
    while (value >= 1000 && index < 4) {
        value /= 1000;
        ++index;
    }
    // Keeps about three significant digits: 1540 bytes become 1.54 and get two places, 12.3 gets
    // one, 154 gets none. Plain bytes are whole already.
    const int decimals = index == 0 ? 0 : value < 10 ? 2 : value < 100 ? 1 : 0;
    return roundFixed(value, decimals) + " " + units[index];
}

std::string formatDuration(double seconds) {
    if (!std::isfinite(seconds)) return "—";
    // Rounding comes before the split into units, so 59.6 becomes 60 and reads "1m 0s", never
    // "60s".
    const double rounded = std::round(seconds);  // halves away from zero
    // Converting a double outside the integer's range is undefined behaviour, so the value is
    // first clamped to just inside it.
    const auto s = static_cast<long long>(std::clamp(rounded, -9.0e18, 9.0e18));
    if (s < 60) return std::to_string(s) + "s";
    const long long m = s / 60;
    if (m <= 59) return std::to_string(m) + "m " + std::to_string(s % 60) + "s";
    // From an hour up the seconds are dropped, not rounded: 90061 seconds are 1501 minutes, shown
    // as "25h 1m".
    return std::to_string(s / 3600) + "h " + std::to_string(m % 60) + "m";
}

std::string formatRate(double bytesPerSecond) {
    // Written as a negated comparison so that NaN, which compares false with everything, takes
    // this branch too.
    if (!(bytesPerSecond > 0)) return "—";
    // Bytes become decimal megabits: 1,600,000 bytes per second are 12.8, shown as "13 Mbps". As
    // with sizes, the unit is picked before rounding, so 999.6 reads "1000 Mbps".
    const double mbps = bytesPerSecond * 8 / 1e6;
    if (mbps >= 1000) return roundFixed(mbps / 1000, 2) + " Gbps";
    return roundFixed(mbps, 0) + " Mbps";
}

// --- State the controller fills -------------------------------------------------------------

std::string folderKey(const std::vector<std::string>& folders) {
    // Order counts: the same folders listed in another order give another key.
    std::string key;
    for (const auto& folder : folders) key += (key.empty() ? "" : "|") + folder;
    return key;
}

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a name. The last return serves values outside the enumerators.
const char* cardStatusName(CardStatus status) {
    switch (status) {
        case CardStatus::pending: return "pending";
        case CardStatus::verifying: return "verifying";
        case CardStatus::uploading: return "uploading";
        case CardStatus::done: return "done";
        case CardStatus::incomplete: return "incomplete";
        case CardStatus::error: return "error";
    }
    return "pending";
}

const char* materialsStatusName(MaterialsStatus status) {
    switch (status) {
        case MaterialsStatus::pending: return "pending";
        case MaterialsStatus::uploading: return "uploading";
        case MaterialsStatus::done: return "done";
        case MaterialsStatus::incomplete: return "incomplete";
    }
    return "pending";
}

MaterialsStatus materialsStatusFrom(std::string_view text) {
    if (text == protocol::card_status::uploading) return MaterialsStatus::uploading;
    if (text == protocol::card_status::done) return MaterialsStatus::done;
    if (text == protocol::card_status::incomplete) return MaterialsStatus::incomplete;
    return MaterialsStatus::pending;
}

MeasureStatus measureStatusFrom(std::string_view text) {
    namespace m = protocol::measure_status;
    if (text == m::pending) return MeasureStatus::pending;
    if (text == m::measured) return MeasureStatus::measured;
    if (text == m::no_clap) return MeasureStatus::no_clap;
    if (text == m::no_slate) return MeasureStatus::no_slate;
    return MeasureStatus::error;
}

// `TakeStatus::none` is a status the core can name, while nullopt means the text matched no known
// status; callers have to keep the two apart.
std::optional<TakeStatus> takeStatusFrom(std::string_view text) {
    namespace t = protocol::take_status;
    if (text == t::confirmed) return TakeStatus::confirmed;
    if (text == t::single) return TakeStatus::single;
    if (text == t::slate) return TakeStatus::slate;
    if (text == t::undecided) return TakeStatus::undecided;
    if (text == t::none) return TakeStatus::none;
    if (text == t::by_operator) return TakeStatus::byOperator;
    return std::nullopt;
}

// Leaves exactly one point, the base for the growth that follows. From here on `points_` is never
// empty, which `note` and `rate` rely on when they read its ends.
void RecentCount::restart(double at, std::int64_t count) {
    started_ = at;
    grew_ = at;
    points_.assign(1, {at, count});
}

// `started_` is tested first because `points_` is empty until then. An unchanged count is still
// recorded but leaves `grew_` alone, so `still` goes on counting the stall.
void RecentCount::note(double at, std::int64_t count) {
    if (!started_ || count < points_.back().count) {
        restart(at, count);
        return;
    }
    if (count > points_.back().count) grew_ = at;
    points_.push_back({at, count});
    drop(at);
}

void RecentCount::drop(double now) {
    // One point at or before the window's start stays: the count there is its base.
    while (points_.size() > 1 && points_[1].at <= now - kSeconds) points_.pop_front();
}

// With points (0 s, 0), (4 s, 400) and (6 s, 900), a call at 9 s has its window start at 4 s,
// takes 400 as base and gives (900 - 400) / 5 = 100 per second. At 11 s the base is 900 itself and
// the rate is 0. It walks the points instead of dropping old ones, so a rate can be asked for
// between reports.
std::optional<double> RecentCount::rate(double now) const {
    if (!started_ || now - *started_ < kSeconds) return std::nullopt;
    const double from = now - kSeconds;
    std::int64_t base = points_.front().count;
    for (const Point& p : points_) {
        if (p.at > from) break;
        base = p.count;
    }
    return static_cast<double>(points_.back().count - base) / kSeconds;
}

double RecentCount::still(double now) const {
    return started_ ? std::max(0.0, now - grew_) : 0.0;
}

double CardState::fraction() const {
    // Guards the division, as an unknown size is 0. The clamp below keeps a count that overshoots
    // its total from passing 1.
    if (totalBytes < 1) return 0.0;
    return std::clamp(static_cast<double>(doneBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
}

std::optional<double> CardState::eta() const {
    // While hashing, the rate is the disk's: what is left is mostly the upload, whose speed is
    // not known yet. Once uploading, every byte left is one to send at the upload's rate.
    if (status != CardStatus::uploading || stopped || !(rate > 0) || totalBytes <= 0) return std::nullopt;
    return static_cast<double>(totalBytes - doneBytes) / rate;
}

// --- Days and projects ----------------------------------------------------------------------

ShootDaySpec ShootDaySpec::fromJson(const Json& j) {
    ShootDaySpec spec;
    // The main folder must be read before the list, because the loop compares each entry with it.
    // `toJson` writes the main folder into `offloads` as well, so without this filter a stored day
    // would come back with it twice.
    spec.offload = json::text(j, "offload");
    for (auto& folder : json::texts(j, "offloads"))
        if (folder != spec.offload) spec.extraOffloads.push_back(std::move(folder));
    spec.day = json::text(j, "day");
    return spec;
}

Json ShootDaySpec::toJson() const {
    Json out = Json::object();
    out["day"] = day;
    out["offload"] = offload;
    if (!extraOffloads.empty()) out["offloads"] = offloadPaths();
    return out;
}

std::vector<std::string> ShootDaySpec::offloadPaths() const {
    std::vector<std::string> paths{offload};
    paths.insert(paths.end(), extraOffloads.begin(), extraOffloads.end());
    return paths;
}

ShootDay ShootDay::fromJson(const Json& j) {
    ShootDay day;
    day.day = json::text(j, "day");
    // A record without a label shows its day identifier, which is why `day` is read first.
    day.label = json::text(j, "label", day.day);
    day.status = json::text(j, "status", "open");
    day.cardsOk = json::whole(j, "cards_ok");
    day.cardsTotal = json::whole(j, "cards_total");
    return day;
}

Project Project::fromJson(const Json& j) {
    Project project;
    project.id = json::text(j, "id");
    project.name = json::text(j, "name");
    // The role is not kept; the call can only matter by throwing.
    json::text(j, "role");
    project.hasNimbara = holdsNimbara(json::member(j, "modules_enabled"));
    const Json* license = json::member(j, "license");
    // The license is consulted only when the enabled modules do not already name it, and a license
    // that is missing or not an object adds nothing.
    if (!project.hasNimbara && license && license->is_object())
        project.hasNimbara = holdsNimbara(json::member(*license, "available_modules")) ||
                             holdsNimbara(json::member(*license, "addon_modules"));
    return project;
}

std::optional<DayReview> DayReview::fromJson(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    DayReview review;
    review.summary = json::text(j, "summary");
    review.blocking = json::flag(j, "blocking");
    for (const auto& item : json::objects(j, "findings"))
        review.findings.push_back(
            {json::text(item, "severity", "warn"), json::text(item, "text"), json::text(item, "action")});
    return review;
}

Json DayReview::toJson() const {
    Json out = Json::object();
    out["summary"] = summary;
    out["blocking"] = blocking;
    // Set up as an array before the loop, so a review without findings writes an empty list rather
    // than leaving the member out.
    out["findings"] = Json::array();
    for (const auto& f : findings) {
        Json finding = Json::object();
        finding["severity"] = f.severity;
        finding["text"] = f.text;
        finding["action"] = f.action;
        out["findings"].push_back(std::move(finding));
    }
    return out;
}

// --- The core's replies and events ----------------------------------------------------------

SlateMeasure SlateMeasure::fromJson(const Json& j) {
    SlateMeasure m;
    m.clip = json::text(j, field::clip);
    m.wav = json::text(j, field::wav);
    // The raw text is kept next to the enum because every unknown status becomes `error` there,
    // and only the text still tells them apart.
    m.statusText = json::text(j, field::status);
    m.status = measureStatusFrom(m.statusText);
    m.note = json::textIfGiven(j, field::note);
    // Truncates toward zero: 1.7 gives 1 and -1.7 gives -1.
    if (const Json* v = json::given(j, field::offset_frames); v && v->is_number())
        m.offsetFrames = static_cast<std::int64_t>(std::trunc(v->get<double>()));
    return m;
}

SlateResult SlateResult::fromJson(const Json& reply) {
    SlateResult r;
    // Items that are not objects are skipped, so positions in `measures` need not match those in
    // the reply. An object that fails to read still fails the whole result.
    if (const Json* list = json::given(reply, field::measures); list && list->is_array())
        for (const Json& m : *list)
            if (m.is_object()) r.measures.push_back(SlateMeasure::fromJson(m));
    if (const Json* rules = json::given(reply, field::rules); rules && rules->is_array()) r.rules = rules->size();
    return r;
}

int SlateResult::measuredCount() const {
    return static_cast<int>(
        std::count_if(measures.begin(), measures.end(), [](const SlateMeasure& m) { return m.measured(); }));
}

SlatePacket SlatePacket::fromJson(const Json& j) {
    SlatePacket p;
    p.raw = j;
    p.clip = json::text(j, field::clip);
    p.wav = json::text(j, field::wav);
    p.kind = json::text(j, field::kind, "verify");
    p.clipPath = json::text(j, field::clip_path);
    p.expectedFrame = json::whole(j, field::expected_frame);
    for (const auto& frame : json::list(j, field::frames)) p.frames.push_back(json::truncate(frame, "frames[]"));
    p.tiles = json::texts(j, field::tiles);
    p.step = json::whole(j, field::step, 1);
    // A packet without a status is pending, and so can be usable; a status text that is not
    // recognised becomes `error`.
    p.status = measureStatusFrom(json::text(j, field::status, protocol::measure_status::pending));
    p.note = json::text(j, field::note);
    // Left unset when not given, so "no box" stays distinct from a box with no numbers.
    if (json::given(j, field::slate_box)) p.slateBox = json::numbers(j, field::slate_box);
    p.scene = json::text(j, field::scene);
    p.take = json::text(j, field::take);
    p.otherClaps = json::numbers(j, field::other_claps);
    // Depends on `expectedFrame` being read above: with frame 120 and no clap position given, the
    // clap is put at 119.5.
    p.clapFrameTc = json::real(j, field::clap_frame_tc, static_cast<double>(p.expectedFrame) - 0.5);
    p.otherClapsFrameTc = json::numbers(j, field::other_claps_frame_tc);
    p.candidates = json::objects(j, field::candidates);
    json::realIfGiven(j, field::clap_t);
    json::realIfGiven(j, field::guess);
    return p;
}

std::string SlatePacket::shortClip(const std::string& clip) {
    std::smatch m;
    if (std::regex_search(clip, m, clipStemPattern())) return m[1].str();
    return clip;
}

// For frame 100 the closing is at 99.5. With the chosen clap at 97.0 and another at 102.0 both are
// 2.5 away; the strict comparison keeps the chosen one, and 99.5 - 97.0 = 2.5 rounds to the even
// 2.
std::int64_t SlatePacket::offsetAt(std::int64_t frame) const {
    const double closed = static_cast<double>(frame) - 0.5;
    double nearest = clapFrameTc;
    for (const double f : otherClapsFrameTc)
        if (std::fabs(f - closed) < std::fabs(nearest - closed)) nearest = f;
    // The rule is the core's number, so it is rounded as the core rounds (not App's halves away
    // from zero).
    return static_cast<std::int64_t>(std::nearbyint(closed - nearest));
}

// Without frames this returns 0, which is then not a valid position, so a caller must check before
// indexing. The strict comparison keeps the earlier frame: 15 among 10, 20, 30 gives position 0.
std::size_t SlatePacket::indexOf(std::int64_t frame) const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto distance = [&](std::size_t k) {
            return std::fabs(static_cast<double>(frames[k]) - static_cast<double>(frame));
        };
        if (distance(i) < distance(best)) best = i;
    }
    return best;
}

LocalRunInfo LocalRunInfo::fromJson(const Json& j) {
    LocalRunInfo info;
    info.day = json::text(j, field::day);
    info.unfinished = json::flag(j, field::unfinished);
    info.renders = json::whole(j, field::renders);
    info.registered = json::flag(j, field::registered);
    info.delivered = json::flag(j, field::delivered);
    json::texts(j, field::offloads);
    // The result is dropped and the call stands for its check alone: a `started_at` that is given
    // but is not text throws and fails the whole entry.
    strictText(j, field::started_at);
    return info;
}

ScanCard ScanCard::fromJson(const Json& j) {
    ScanCard card;
    card.name = json::text(j, field::name);
    card.bytes = json::whole(j, field::bytes);
    card.sound = json::flag(j, field::sound);
    json::text(j, field::path);
    json::whole(j, field::files);
    return card;
}

ScanGroup ScanGroup::fromJson(const Json& j) {
    ScanGroup group;
    group.files = json::texts(j, field::files);
    group.bytes = json::whole(j, field::bytes);
    return group;
}

DayScan DayScan::fromJson(const Json& j) {
    DayScan scan;
    scan.root = json::text(j, field::root);
    for (const auto& card : json::objects(j, field::cards)) scan.cards.push_back(ScanCard::fromJson(card));
    const Json* groups = json::member(j, field::groups);
    // A group whose value is not an object is left out, so asking for it later gives the empty
    // group.
    if (groups && groups->is_object())
        for (const auto& item : groups->items())
            if (item.value().is_object()) scan.groups.emplace_back(item.key(), ScanGroup::fromJson(item.value()));
    scan.hasSound = json::flag(j, field::has_sound);
    json::texts(j, field::materials);
    json::whole(j, field::materials_bytes);
    json::texts(j, field::summary);
    return scan;
}

std::vector<ScanCard> DayScan::cameraCards() const {
    std::vector<ScanCard> out;
    std::copy_if(cards.begin(), cards.end(), std::back_inserter(out), [](const ScanCard& c) { return !c.sound; });
    return out;
}

std::vector<ScanCard> DayScan::soundRolls() const {
    std::vector<ScanCard> out;
    std::copy_if(cards.begin(), cards.end(), std::back_inserter(out), [](const ScanCard& c) { return c.sound; });
    return out;
}

std::int64_t DayScan::cardsBytes() const {
    std::int64_t sum = 0;
    for (const auto& card : cards)
        if (!card.sound) sum += card.bytes;
    return sum;
}

// Unlike `cardsBytes`, this counts sound rolls. With a camera card of 100, a sound roll of 10, a
// group of 5 and 7 ignored, `cardsBytes` gives 100 and this gives 115.
std::int64_t DayScan::totalBytes() const {
    std::int64_t sum = 0;
    for (const auto& card : cards) sum += card.bytes;
    for (const auto& [name, group] : groups)
        if (name != "ignored") sum += group.bytes;
    return sum;
}

ScanGroup DayScan::group(const std::string& name) const {
    for (const auto& [key, group] : groups)
        if (key == name) return group;
    return {};
}

PrecheckPair PrecheckPair::fromJson(const Json& j) {
    return {json::text(j, field::clip), json::text(j, field::wav), json::text(j, field::how)};
}

DayPrecheck DayPrecheck::fromJson(const Json& reply) {
    const Json& p = json::object(reply, field::precheck);
    DayPrecheck d;
    d.clips = json::whole(p, field::clips);
    d.wavs = json::whole(p, field::wavs);
    // Only the lengths of these two lists are kept, not their items.
    d.full = json::list(p, field::full).size();
    d.partial = json::list(p, field::partial).size();
    d.uncovered = json::texts(p, field::uncovered);
    d.wavUnused = json::texts(p, field::wav_unused);
    for (const auto& pair : json::objects(p, field::pairs)) d.pairs.push_back(PrecheckPair::fromJson(pair));
    d.unpairedClips = json::texts(p, field::unpaired_clips);
    d.unpairedWavs = json::texts(p, field::unpaired_wavs);
    d.tcOffClock = json::texts(p, field::tc_off_clock);
    // Three outcomes: not given stays nullopt, a boolean is stored, and anything else throws, so
    // that a malformed answer is not taken for "unknown".
    if (const Json* clock = json::given(p, field::camera_tc_is_clock)) {
        if (!clock->is_boolean()) throw TypeError("type error: \"camera_tc_is_clock\" must be a boolean");
        d.cameraTcIsClock = clock->get<bool>();
    }
    d.ok = json::flag(p, field::ok);
    d.needsSlateMeasure = json::flag(p, field::needs_slate_measure);
    json::texts(p, field::warnings);
    json::texts(reply, field::summary);
    return d;
}

DayCloseResult DayCloseResult::fromJson(const Json& j, const std::string& askedDay) {
    DayCloseResult r;
    r.day = json::text(j, field::day, askedDay);
    r.status = json::text(j, field::status);
    r.cardsOk = json::whole(j, field::cards_ok);
    r.cardsTotal = json::whole(j, field::cards_total);
    r.error = strictText(j, field::error);
    return r;
}

namespace {

// Never throws for a missing member or one of another kind, unlike the readers used for live
// replies; that is what lets a run summary survive odd entries.
std::optional<std::int64_t> countIn(const Json& entry, std::string_view key) {
    const Json* v = json::member(entry, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<std::int64_t>();
}

std::optional<std::string> wordIn(const Json& entry, std::string_view key) {
    const Json* v = json::member(entry, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

SceneCandidate SceneCandidate::fromJson(const Json& j) {
    SceneCandidate c;
    // Copies the value with its type, so a take sent as a number goes back as a number in `pick`.
    // Absent and null are kept apart here, though `label` shows both as blank.
    const auto take = [&](std::string_view key) -> std::optional<Json> {
        const Json* v = json::member(j, key);
        return v ? std::optional<Json>(*v) : std::nullopt;
    };
    c.scene = take(field::scene);
    c.take = take(field::take);
    c.mos = json::flag(j, field::mos);
    c.source = take(field::source);
    return c;
}

std::string SceneCandidate::label() const {
    const auto textOf = [](const std::optional<Json>& v) {
        return v && !v->is_null() ? json::textOf(*v) : std::string();
    };
    std::string label = textOf(scene);
    const std::string takeText = textOf(take);
    if (!takeText.empty()) label += " T" + takeText;
    if (mos) label += " MOS";
    return label;
}

std::string SceneCandidate::sourceName() const {
    return source && !source->is_null() ? json::textOf(*source) : std::string();
}

Json SceneCandidate::pick() const {
    return {{field::scene, scene.value_or(Json(nullptr))},
            {field::take, take.value_or(Json(nullptr))},
            {field::mos, mos},
            {field::source, source.value_or(Json(nullptr))}};
}

// Compares JSON values, not their text, so a take of 3 does not match "3". `mos` and `source` are
// not compared: two candidates with the same scene and take both match one pick.
bool SceneCandidate::chosenBy(const Json& pick) const {
    const Json* pickScene = json::member(pick, field::scene);
    const Json* pickTake = json::member(pick, field::take);
    return scene && pickScene && *pickScene == *scene && take && pickTake && *pickTake == *take;
}

UndecidedClip UndecidedClip::fromJson(const Json& j) {
    UndecidedClip clip;
    clip.raw = j;
    clip.clip = json::text(j, field::clip);
    if (const Json* list = json::given(j, field::candidates); list && list->is_array())
        for (const Json& c : *list)
            if (c.is_object()) clip.candidates.push_back(SceneCandidate::fromJson(c));
    return clip;
}

LocalPhaseSummary LocalPhaseSummary::fromJson(const Json& j) {
    namespace key = protocol::local_summary;
    LocalPhaseSummary phase;
    if (!j.is_object()) return phase;
    phase.files = countIn(j, key::files);
    phase.bytes = countIn(j, key::bytes);
    phase.assets = countIn(j, key::assets);
    // The phase may list its failures or just count them: a list of two entries and the number 2
    // both give 2.
    if (const Json* failed = json::member(j, key::failed); failed && failed->is_array())
        phase.failed = static_cast<std::int64_t>(failed->size());
    else
        phase.failed = countIn(j, key::failed);
    if (const Json* seconds = json::member(j, key::seconds); seconds && seconds->is_number())
        phase.seconds = seconds->get<double>();
    phase.folderPath = wordIn(j, key::folder_path);
    phase.jobs = countIn(j, key::jobs);
    phase.mode = wordIn(j, key::mode);
    return phase;
}

LocalRunSummary LocalRunSummary::fromJson(const Json& j) {
    LocalRunSummary summary;
    if (!j.is_object()) return summary;
    summary.raw = j;
    // Each key gets an entry even when its value is not an object; that entry then has all its
    // values unset. Finding a phase therefore does not prove that it reported anything.
    for (const auto& [name, entry] : j.items()) summary.phases.emplace_back(name, LocalPhaseSummary::fromJson(entry));
    return summary;
}

// The pointer leads into `phases`, so it must not be used after that vector changes or the summary
// is gone.
const LocalPhaseSummary* LocalRunSummary::phase(std::string_view name) const {
    for (const auto& [key, entry] : phases)
        if (key == name) return &entry;
    return nullptr;
}

void LocalRunState::applyProgress(const Json& event) {
    // The phase stays as it was when the event names none, whereas `output` is cleared when
    // absent, so an old file name does not linger beside new counters.
    if (auto phaseText = json::textIfGiven(event, field::phase)) phase = std::move(*phaseText);
    output = strictText(event, field::output).value_or("");
    done = json::whole(event, field::done);
    total = json::whole(event, field::total);
    bytesDone = json::whole(event, field::bytes_done);
    bytesTotal = json::whole(event, field::bytes_total);
}

}  // namespace qz::app
