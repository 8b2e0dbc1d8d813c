#include "qz_uploader/card_pipeline.hpp"

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qz::uploader::card_pipeline {

namespace fs = std::filesystem;
using report::build_materials_report;
using report::build_report;
using report::build_started_report;
using report::deliver_report;
using report::DeliverOptions;
using report::post_report;
using report::report_card;
using report::retry_unsent;
using report::Unsent;
using report::unsent_reports;
using report::write_marker;
using report::write_report;

CardBusy::CardBusy(const std::string& card)
    : base::Error(fmt::format("{} is being uploaded by another process", card)) {}

CardLock::CardLock(const mhl::MHLManifest& manifest) {
    struct stat card {};
    if (::stat(manifest.root.c_str(), &card) != 0)
        throw base::Error(fmt::format("cannot read {}: {}", manifest.root.string(), std::strerror(errno)));
    try {
        lock_.emplace(base::private_lock_dir() / fmt::format("card-{}-{}.lock",
                                                             static_cast<unsigned long long>(card.st_dev),
                                                             static_cast<unsigned long long>(card.st_ino)));
    } catch (const base::LockHeld&) {
        throw CardBusy(manifest.card_name());
    }
}

CardPipeline::CardPipeline(PipelineOptions options) : options_(std::move(options)) {}

void CardPipeline::say(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void CardPipeline::warn(const std::string& line) const {
    if (options_.warn)
        options_.warn(line);
    else
        say(line);
}

std::size_t CardPipeline::unwritten() const {
    std::lock_guard lock(mutex_);
    return unwritten_.size();
}

void CardPipeline::log_delivery(const Delivery& delivery, const Credentials& credentials) const {
    if (delivery.write_error) {
        const std::string error = base::trim_sentence(*delivery.write_error);
        if (options_.lines.retried_later) {
            warn(fmt::format("Could not write the report of {} to disk: {}. It is kept and written on the next pass",
                             delivery.card, error));
        } else {
            // One pass: nothing is written later, so say where the report did get to.
            const bool stored = delivery.key.has_value();
            const bool posted = delivery.post && delivery.post->accepted();
            const char* where = stored && posted ? "is in the bucket and at Varnex"
                                : stored         ? "is in the bucket"
                                : posted         ? "is at Varnex"
                                                 : "is nowhere else either";
            warn(fmt::format("The report of {} {}; it was not written to disk: {}", delivery.card, where, error));
        }
    }
    if (delivery.key && options_.lines.successes) say("Report in S3: " + *delivery.key);
    if (delivery.store_error) warn("Could not upload the report to S3: " + *delivery.store_error);
    if (!delivery.post) return;
    const varnex::Outcome& post = *delivery.post;
    switch (post.kind) {
        case varnex::Outcome::Kind::accepted:
            if (options_.lines.successes) say("Report sent to Varnex");
            break;
        case varnex::Outcome::Kind::unreachable: warn("Could not send the report to Varnex: " + post.detail); break;
        case varnex::Outcome::Kind::refused: {
            // The tail tells where the report still is: never a copy that could not be made.
            const std::string& tail = delivery.key            ? options_.lines.refused_tail
                                      : delivery.path.empty() ? std::string()
                                                              : options_.lines.refused_tail_local;
            warn(fmt::format("Varnex did not accept the report ({}){}", post.text(), tail));
            break;
        }
        case varnex::Outcome::Kind::no_endpoint:
            // A ticket has no server to tell; only a session without its token is worth a word.
            if (credentials.report_url && !credentials.report_url->empty())
                warn("The report was not sent to Varnex: the session has no token");
            break;
    }
}

CardRun CardPipeline::run(transfer::Uploader& uploader, const mhl::MHLManifest& manifest,
                          const std::function<void()>& uploaded) {
    const std::string card = manifest.card_name();
    transfer::require_entries(manifest);
    const CardLock lock(manifest);
    auto& state = uploader.state();
    // A name is an identity in the bucket: another folder of the same name would overwrite this
    // card's objects and its report.
    std::error_code ec;
    fs::path root = fs::weakly_canonical(manifest.root, ec);
    if (ec) root = manifest.root.lexically_normal();
    const std::string recorded = state.claim_card_root(card, root.string());
    // A card folder that is gone since (a disk mounted again under another name) gives its
    // name to the folder of now; two that both exist are two cards.
    if (recorded != root.string() && !fs::exists(fs::path(recorded), ec))
        state.set_card_root(card, root.string());
    else if (recorded != root.string())
        throw base::Error(
            fmt::format("two cards are named {}: {} and {}; rename one so each card of the day has a "
                        "name of its own",
                        card, recorded, root.string()));

    // The server marks the card as being uploaded from its first started report on: a card
    // offered again pass after pass (a file still arriving) is not announced again.
    bool announced = false;
    {
        std::lock_guard guard(mutex_);
        announced = posted_.contains(card);
    }
    if (!announced) try {
            const Credentials creds = options_.credentials();
            const varnex::Outcome started =
                post_report(build_started_report(manifest, creds, options_.build), creds, options_.transport);
            if (started.accepted()) {
                std::lock_guard guard(mutex_);
                posted_.try_emplace(card);  // announced; no final report heard yet
            } else if (started.kind != varnex::Outcome::Kind::no_endpoint) {
                warn("Could not tell Varnex the card started: " + started.text());
            }
        } catch (const std::exception& e) {
            warn(std::string("Could not tell Varnex the card started: ") + e.what());
        }

    CardRun run;
    run.result = uploader.process_card(manifest);
    if (uploaded) uploaded();
    try {
        const Credentials creds = options_.credentials();
        run.report = build_report(manifest, run.result, state, creds, options_.build);
        const auto client = options_.storage();
        // The card's state as the server hears it: what this pass uploaded is no change of it.
        base::Json summary = base::find_member(run.report, "summary") ? run.report["summary"] : base::Json::object();
        summary.erase("uploaded");
        summary.erase("bytes_uploaded");
        const std::string heard = base::dump_json(summary);
        bool unchanged = false;
        {
            std::lock_guard guard(mutex_);
            const auto it = posted_.find(card);
            unchanged = it != posted_.end() && it->second == heard;
        }
        // A card with files still arriving is still being uploaded as the server heard it (its
        // started report): its report is posted once the card's files have settled.
        const bool arriving = !run.result.incomplete.empty();
        run.delivery = deliver_report(
            run.report, state, creds, *client,
            {.transport = options_.transport, .hold_store = run.result.storage_held, .post = !unchanged && !arriving});
        if (run.delivery.post && run.delivery.post->accepted()) {
            std::lock_guard guard(mutex_);
            posted_[card] = heard;
        }
        if (run.delivery.write_error) {
            const bool post_due = run.delivery.post && run.delivery.post->kind != varnex::Outcome::Kind::no_endpoint &&
                                  !run.delivery.post->accepted();
            std::lock_guard guard(mutex_);
            unwritten_[card] = Unwritten{run.report, !run.delivery.key.has_value(), post_due};
        }
        log_delivery(run.delivery, creds);
        if (options_.delivered && !run.delivery.taken()) options_.delivered(run.delivery);
    } catch (...) {
        // The uploader records a complete card as done before its report exists; without the
        // report it must be taken up again.
        try {
            if (state.card_status(card) == state::CardStatus::done) state.set_card(card, state::CardStatus::incomplete);
        } catch (const std::exception&) {
        }
        throw;
    }
    state.set_card(card, run.ok() ? state::CardStatus::done : state::CardStatus::incomplete,
                   run.delivery.path.string());
    return run;
}

void CardPipeline::retry(state::State& state) {
    std::map<std::string, Unwritten> pending;
    bool refused = false;
    {
        // Taken by this pass whether or not anything waits, so a refusal of this run's own
        // cards waits for the next new token, start or close.
        std::lock_guard lock(mutex_);
        pending = unwritten_;
        refused = std::exchange(allow_refused_, false);
    }
    const bool markers = !unsent_reports(state).empty();
    if (pending.empty() && !markers) return;
    try {
        const Credentials creds = options_.credentials();
        const auto client = options_.storage();
        const DeliverOptions deliver{.transport = options_.transport,
                                     .log = options_.warn ? options_.warn : options_.log,
                                     .retry_refused = refused};
        for (const auto& [card, kept] : pending) {
            // Written now, it goes the ordinary way: its marker says what is still missing.
            try {
                const fs::path path = write_report(kept.report, state);
                state.set_card(card, state.card_status(card).value_or(state::CardStatus::done), path.string());
                if (kept.store || kept.post)
                    write_marker(state,
                                 Unsent{.card = card, .report_path = path, .store = kept.store, .post = kept.post});
                std::lock_guard lock(mutex_);
                unwritten_.erase(card);
                say(fmt::format("Report {} written to {}", card, path.string()));
            } catch (const std::exception& e) {
                warn(fmt::format("Report {} still cannot be written: {}", card, e.what()));
            }
        }
        for (const auto& d : retry_unsent(state, creds, *client, deliver)) {
            if (!d.unsent) say(fmt::format(fmt::runtime(options_.lines.retried), d.card));
            // The materials report is never posted: nobody waits to hear of it.
            if (options_.delivered && d.card != transfer::MATERIALS_CARD) options_.delivered(d);
        }
    } catch (const std::exception& e) {
        warn(fmt::format(fmt::runtime(options_.lines.retry_failed), base::trim_sentence(e.what())));
    }
}

// --- MaterialsPipeline ---------------------------------------------------------------------------

MaterialsPipeline::MaterialsPipeline(PipelineOptions options) : options_(std::move(options)) {}

void MaterialsPipeline::say(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void MaterialsPipeline::warn(const std::string& line) const {
    if (options_.warn)
        options_.warn(line);
    else
        say(line);
}

bool MaterialsPipeline::unwritten() const {
    std::lock_guard lock(mutex_);
    return kept_.has_value();
}

MaterialsRun MaterialsPipeline::run(transfer::Uploader& uploader, const fs::path& day_folder,
                                    const std::vector<std::string>& paths) {
    MaterialsRun run;
    run.result = uploader.process_materials(day_folder, paths);
    auto& state = uploader.state();
    const Credentials creds = options_.credentials();
    run.report = build_materials_report(run.result, state, creds, options_.build);
    const auto client = options_.storage();
    run.delivery = deliver_report(run.report, state, creds, *client, {.transport = options_.transport});
    {
        std::lock_guard lock(mutex_);
        if (run.delivery.write_error)
            kept_ = Kept{run.report, !run.delivery.key.has_value()};
        else
            kept_.reset();
    }
    if (run.delivery.write_error)
        warn(fmt::format("Could not write the materials report to disk: {}. It is kept and written on the next pass",
                         base::trim_sentence(*run.delivery.write_error)));
    if (run.delivery.store_error) warn("Could not upload the materials report to S3: " + *run.delivery.store_error);
    return run;
}

void MaterialsPipeline::retry(state::State& state) {
    std::optional<Kept> kept;
    {
        std::lock_guard lock(mutex_);
        kept = kept_;
    }
    if (!kept) return;
    try {
        const fs::path path = write_report(kept->report, state);
        if (kept->store)
            write_marker(state,
                         Unsent{.card = report_card(kept->report), .report_path = path, .store = true, .post = false});
        {
            std::lock_guard lock(mutex_);
            // A newer pass may have kept a report of its own meanwhile.
            if (kept_ && kept_->report == kept->report) kept_.reset();
        }
        say("Materials report written to " + path.string());
    } catch (const std::exception& e) {
        warn(fmt::format("The materials report still cannot be written: {}", base::trim_sentence(e.what())));
    }
}

}  // namespace qz::uploader::card_pipeline
