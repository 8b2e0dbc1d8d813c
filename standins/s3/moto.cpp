/*
 * Runs moto_server as a child process on a loopback port and controls it over plain HTTP. The
 * constructor picks a port, starts the process and polls it; process_ is set only once the server
 * has answered, so a null process_ means that none came up or that it was stopped. The bucket,
 * versioning and reset calls open their own short-lived client on port_ and turn a missing answer
 * or a status other than 200 into base::Error.
 */
#include "standins/s3/moto.hpp"

#include "base/error.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

namespace qz::standin::s3 {

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw base::Error("cannot open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free port; getsockname after the bind reads back which
    // one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw base::Error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

MotoServer::MotoServer(std::chrono::milliseconds startup) {
    const auto program = base::find_program("moto_server");
    if (!program) throw base::Error("moto_server is not installed (scripts/setup says how to get it)");
    // The port is released before moto_server binds it, so another process can take it in between.
    // A new attempt therefore picks a new port and gets the full `startup` time again; a process
    // that exits early ends its attempt at once.
    for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
        port_ = free_loopback_port();
        auto process = std::make_unique<base::BackgroundProcess>(
            std::vector<std::string>{program->string(), "-H", "127.0.0.1", "-p", std::to_string(port_)});
        const auto deadline = std::chrono::steady_clock::now() + startup;
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(std::chrono::milliseconds(200));
        while (std::chrono::steady_clock::now() < deadline && process->running()) {
            // An answer of whatever status counts as up; only a failed exchange is tried again
            // after the pause.
            if (auto res = client.Get("/moto-api/data.json")) {
                process_ = std::move(process);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!process_) throw base::Error("moto_server did not start on loopback");
}

MotoServer::~MotoServer() {
    stop();
}

std::string MotoServer::endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

void MotoServer::create_bucket(const std::string& bucket) {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Put("/" + bucket, "", "application/xml");
    if (!res || res->status != 200)
        throw base::Error(fmt::format("moto_server did not create bucket {} ({})", bucket, res ? res->status : 0));
}

void MotoServer::set_versioning(const std::string& bucket, const std::string& status) {
    httplib::Client client("127.0.0.1", port_);
    const std::string body = fmt::format(
        "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>{}</Status>"
        "</VersioningConfiguration>",
        status);
    auto res = client.Put("/" + bucket + "?versioning", body, "application/xml");
    if (!res || res->status != 200)
        throw base::Error(
            fmt::format("moto_server did not set versioning of bucket {} ({})", bucket, res ? res->status : 0));
}

void MotoServer::reset() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/moto-api/reset", "", "application/json");
    if (!res || res->status != 200)
        throw base::Error(fmt::format("moto_server did not reset ({})", res ? res->status : 0));
}

void MotoServer::stop() {
    // After the first call process_ is null, so a second one does nothing; port_ keeps its value.
    if (process_) process_->stop();
    process_.reset();
}

}  // namespace qz::standin::s3
