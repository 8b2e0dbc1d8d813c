/*
 * Chooses between the given texts and builds at most one credential provider and at most one
 * throttle; a null pointer tells the caller that nothing was asked for.
 */
#include "qz_core/watch_factory.hpp"

#include <optional>
#include <vector>

namespace qz::agent {

std::shared_ptr<uploader::CredentialProvider> make_provider(const CredentialSource& source,
                                                            std::shared_ptr<http::Transport> transport,
                                                            const base::Clock* clock) {
    if (!source.ticket.empty()) return std::make_shared<uploader::TicketProvider>(source.ticket, clock);
    // A partly filled set of server fields fails has_session() and falls through to null, without
    // an error.
    if (source.has_session())
        return std::make_shared<uploader::VarnexProvider>(source.server, source.token, source.project, source.day,
                                                          std::move(transport), clock);
    return nullptr;
}

std::shared_ptr<uploader::throttle::Throttle> make_throttle(const LimitTexts& texts, const base::Clock& clock,
                                                            base::Sleeper& sleeper) {
    using uploader::throttle::Throttle;
    // A fixed limit given beside a schedule is not even parsed, so a bad rate there raises no
    // error.
    if (!texts.schedule.empty())
        return std::make_shared<Throttle>(std::nullopt, uploader::throttle::parse_schedule(texts.schedule), clock,
                                          sleeper);
    if (!texts.limit.empty())
        return std::make_shared<Throttle>(uploader::throttle::parse_rate(texts.limit),
                                          std::vector<uploader::throttle::Window>{}, clock, sleeper);
    return nullptr;
}

}  // namespace qz::agent
