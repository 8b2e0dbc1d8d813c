// The desktop app's routes: who is signed in, signing out, the project list paged by `limit`
// and `offset`, and a project's shoot days; and the fixture file that sets the accounts,
// projects, days and recipes of the program. Sign-in, the code and renewal are the node's
// routes, shared by both callers.

#include "standins/varnex/server.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <set>

namespace qz::standin::varnex {

namespace {

// A non-negative whole number, else `fallback`.
std::size_t count_of(const std::optional<std::string>& text, std::size_t fallback) {
    if (!text) return fallback;
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text has to be digits that fit: "20" gives 20, while "", "-1", "20x" and an
    // overflowing number give the fallback.
    return ec == std::errc() && end == text->data() + text->size() ? value : fallback;
}

}  // namespace

void Server::install_app_routes() {
    add_route("GET", "/auth/me", [this](const Call&) {
        // The profile is read under the mutex that set_profile takes to replace it.
        std::lock_guard lock(mutex_);
        return Reply::json(200, profile_);
    });
    add_route("POST", "/auth/logout", [this](const Call&) {
        std::lock_guard lock(mutex_);
        ++logouts_;
        return Reply::json(200, base::Json{{"ok", true}});
    });
    add_route("GET", "/projects", [this](const Call& call) {
        const std::size_t limit = count_of(call.request.query_value("limit"), 50);
        const std::size_t offset = count_of(call.request.query_value("offset"), 0);
        std::lock_guard lock(mutex_);
        base::Json page = base::Json::array();
        // Comparing i - offset with the limit avoids computing offset + limit, which could
        // overflow for huge query values. With 120 projects, offset 100 and limit 50 give the
        // projects 100 to 119; an offset past the end gives an empty page.
        for (std::size_t i = offset; i < projects_.size() && i - offset < limit; ++i) page.push_back(projects_[i]);
        return Reply::json(200, page);
    });
    add_route("GET", "/projects/{id}/nimbara/days", [this](const Call& call) {
        const std::string& project = call.param("id");
        std::lock_guard lock(mutex_);
        return Reply::json(200, days_locked(project));
    });
}

// The caller holds mutex_. Listed days come first, in the order they were set; days known only
// from reports or a close follow, sorted by name because they are gathered in a set.
base::Json Server::days_locked(const std::string& project) const {
    const auto listed = days_.find(project);
    base::Json out = base::Json::array();
    std::set<std::string> named;
    // What has reached the server of a day: its cards' reports and a close that queued it.
    auto follow = [&](base::Json& entry, const std::string& day) {
        // The card counts are replaced only when the day has reports; otherwise those of the entry
        // stay as they were given.
        const auto reported = reports_.find(project);
        if (reported != reports_.end() && reported->second.count(day)) {
            const base::Json record = day_record_locked(project, day, false, nullptr);
            entry["cards_ok"] = record["cards_ok"];
            entry["cards_total"] = record["cards_total"];
        }
        // A close overrides whatever status the entry carried.
        if (closed_days_.count({project, day})) entry["status"] = "queued";
    };
    if (listed != days_.end() && listed->second.is_array()) {
        // The loop copies each entry, so the counts and status written by `follow` reach the
        // answer but not the stored list.
        for (base::Json entry : listed->second) {
            // An entry without a text "day" is passed on unchanged and does not count as named.
            if (entry.is_object() && entry.contains("day") && entry["day"].is_string()) {
                const std::string day = entry["day"].get<std::string>();
                named.insert(day);
                follow(entry, day);
            }
            out.push_back(std::move(entry));
        }
    }
    // Being a set, this holds a day that was both reported and closed just once.
    std::set<std::string> others;
    if (const auto reported = reports_.find(project); reported != reports_.end())
        for (const auto& [day, cards] : reported->second) others.insert(day);
    for (const auto& [p, day] : closed_days_)
        if (p == project) others.insert(day);
    for (const auto& day : others) {
        if (named.count(day)) continue;
        // The starting values for a day that was not listed: one with reports gets its card counts
        // from them, and one that was only closed stays at 0 of 0 cards with the status "queued".
        base::Json entry{{"day", day}, {"label", day}, {"status", "open"}, {"cards_ok", 0}, {"cards_total", 0}};
        follow(entry, day);
        out.push_back(std::move(entry));
    }
    return out;
}

void Server::set_profile(base::Json profile) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
}

void Server::set_projects(std::vector<base::Json> projects) {
    std::lock_guard lock(mutex_);
    projects_ = std::move(projects);
}

// Replaces the project's whole list and leaves other projects alone. A value that is not an array
// is stored too, but days_locked then treats the project as having no listed days.
void Server::set_days(std::string project, base::Json days) {
    std::lock_guard lock(mutex_);
    days_[std::move(project)] = std::move(days);
}

long Server::logouts() const {
    std::lock_guard lock(mutex_);
    return logouts_;
}

// Members are optional, and one of the wrong kind is skipped, except that a file whose content is
// not a text throws. The members are applied in turn without a rollback, so what came before a
// throw stays set. The setters shown here lock mutex_ themselves, which is why it is not held
// across the whole load.
void Server::load_fixture(const base::Json& fixture) {
    if (!fixture.is_object()) throw base::Error("a fixture is a JSON object");
    if (const auto* accounts = base::find_member(fixture, "accounts"); accounts && accounts->is_array())
        for (const auto& a : *accounts)
            add_account(a.value("email", ""), a.value("password", ""), a.value("two_factor", false));
    if (const auto* profile = base::find_member(fixture, "me"); profile && profile->is_object()) set_profile(*profile);
    if (const auto* projects = base::find_member(fixture, "projects"); projects && projects->is_array())
        set_projects(std::vector<base::Json>(projects->begin(), projects->end()));
    if (const auto* days = base::find_member(fixture, "days"); days && days->is_object())
        for (const auto& [project, list] : days->items()) set_days(project, list);
    if (const auto* files = base::find_member(fixture, "files"); files && files->is_object())
        for (const auto& [name, content] : files->items()) {
            if (!content.is_string()) throw base::Error("a fixture's file is a text: " + name);
            const std::string address = sign_file(name, content.get<std::string>());
            // Only the map entry is written under the lock; the address has been made before it is
            // taken.
            std::lock_guard lock(mutex_);
            fixture_files_[name] = address;
        }
    if (const auto* recipes = base::find_member(fixture, "recipes"); recipes && recipes->is_object())
        for (const auto& [project, recipe] : recipes->items()) set_recipe(project, recipe);
    if (const auto* script = base::find_member(fixture, "assistant"); script && script->is_array())
        set_assistant_script(std::vector<base::Json>(script->begin(), script->end()));
    if (const auto* update = base::find_member(fixture, "update"); update && update->is_object())
        set_update_manifest(*update);
}

}  // namespace qz::standin::varnex
