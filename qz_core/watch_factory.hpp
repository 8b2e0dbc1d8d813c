#pragma once
// What the command line and the agent both build for a day they upload: the credential
// provider (a ticket or a Varnex session) and the bandwidth throttle, from the same texts and
// by the same rules, so the two roads cannot drift apart.
//
//   auto provider = make_provider({.ticket = t});                     // or server/token/project/day
//   auto limit = make_throttle({.schedule = s, .limit = l}, clock, sleeper);  // null: no limit

#include "base/clock.hpp"
#include "base/http/http.hpp"
#include "qz_uploader/credentials.hpp"
#include "qz_uploader/throttle.hpp"

#include <memory>
#include <string>

namespace qz::agent {

//! Where a day's storage credentials come from: a ticket file, or the four server fields.
struct CredentialSource {
    std::string ticket;
    std::string server;
    std::string token;
    std::string project;
    std::string day;

    //! All four server fields are given.
    bool has_session() const { return !server.empty() && !token.empty() && !project.empty() && !day.empty(); }
};

//! A TicketProvider when a ticket is named, else a VarnexProvider when the four server fields
//! are given, else null. `transport` and `clock` null take the process's own.
std::shared_ptr<uploader::CredentialProvider> make_provider(const CredentialSource& source,
                                                            std::shared_ptr<http::Transport> transport = nullptr,
                                                            const base::Clock* clock = nullptr);

//! The limit texts of a day: a schedule wins over a fixed limit; neither means no limit.
struct LimitTexts {
    std::string schedule;
    std::string limit;
};

//! The throttle of the texts, or null for no limit. Throws the parse errors (invalid rate,
//! invalid window) before anything is made.
std::shared_ptr<uploader::throttle::Throttle> make_throttle(const LimitTexts& texts, const base::Clock& clock,
                                                            base::Sleeper& sleeper);

}  // namespace qz::agent
