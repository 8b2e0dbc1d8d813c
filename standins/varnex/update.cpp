// The desktop app's update server: the manifest at /ferrix/version.json and the archives it
// names, read from their files as they go out (a release archive may be large), with knobs for
// the ways a download goes wrong: no length, a body cut short, a stall and a redirect.

#include "standins/varnex/server.hpp"

#include "base/error.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace qz::standin::varnex {

void Server::install_update_routes() {
    add_route(
        "GET", "/ferrix/version.json",
        [this](const Call&) {
            std::lock_guard lock(mutex_);
            if (!update_manifest_) return Reply::detail(404, "Not Found");
            return Reply{.status = 200, .body = *update_manifest_};
        },
        Auth::None);
    const auto archive = [this](const Call& call, bool moved) {
        std::lock_guard lock(mutex_);
        const auto it = update_archives_.find(call.param("name"));
        if (it == update_archives_.end()) return Reply::detail(404, "Not Found");
        if (update_knobs_.redirect && !moved) return Reply::redirect(302, "/ferrix/moved/" + it->first);
        return Reply{.status = 200,
                     .content_type = "application/gzip",
                     .cut_after = update_knobs_.cut_after,
                     .file = it->second,
                     .chunked = update_knobs_.no_length,
                     .stall_after = update_knobs_.stall_after};
    };
    add_route(
        "GET", "/ferrix/{name}", [archive](const Call& call) { return archive(call, false); }, Auth::None);
    add_route(
        "GET", "/ferrix/moved/{name}", [archive](const Call& call) { return archive(call, true); }, Auth::None);
}

void Server::set_update_manifest_text(std::string body) {
    std::lock_guard lock(mutex_);
    update_manifest_ = std::move(body);
}

void Server::set_update_manifest(const base::Json& manifest) {
    set_update_manifest_text(base::dump_json(manifest));
}

std::string Server::add_update_archive(std::string name, std::string file) {
    const std::string address = fmt::format("{}/ferrix/{}", url(), name);
    std::lock_guard lock(mutex_);
    update_archives_[std::move(name)] = std::move(file);
    return address;
}

void Server::set_update_knobs(UpdateKnobs knobs) {
    {
        std::lock_guard lock(mutex_);
        update_knobs_ = knobs;
    }
    stopping_cv_.notify_all();
}

void Server::stream_file(const Reply& reply, httplib::Response& res) {
    std::shared_ptr<std::FILE> file(std::fopen(reply.file.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    std::error_code ec;
    const auto size = std::filesystem::file_size(reply.file, ec);
    if (!file || ec) {
        res.status = 500;
        res.set_content(base::dump_json(base::Json{{"detail", "stand-in failure: no archive file"}}),
                        "application/json");
        return;
    }
    const std::size_t cut = std::min<std::size_t>(reply.cut_after.value_or(size), size);
    // The stall lasts until the server stops (the connection then ends) or the test clears the
    // knob (the rest then goes out).
    auto stall = std::make_shared<std::optional<std::size_t>>(reply.stall_after);
    // Sends from `offset` up to the next stop (the cut, the stall or the end); false ends the
    // connection.
    auto send = [this, file, size, cut, stall](std::size_t offset, httplib::DataSink& sink) {
        if (*stall && offset >= **stall) {
            std::unique_lock lock(mutex_);
            stopping_cv_.wait(lock, [this] { return stopping_ || !update_knobs_.stall_after; });
            if (stopping_) return false;
            stall->reset();
        }
        if (offset >= cut) {
            if (cut < size) return false;
            sink.done();
            return true;
        }
        std::size_t until = cut;
        if (*stall && **stall > offset) until = std::min(until, **stall);
        std::string buffer(std::min<std::size_t>(until - offset, 1 << 20), '\0');
        if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got == 0) return false;
        return sink.write(buffer.data(), got);
    };
    if (reply.chunked) {
        res.set_chunked_content_provider(reply.content_type, send);
    } else {
        res.set_content_provider(
            size, reply.content_type,
            [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); });
    }
}

}  // namespace qz::standin::varnex
