#pragma once
// A TCP relay on loopback in front of a server that a test can make stop forwarding: the
// network cut as a sender sees it (its bytes wait in the kernel's buffers, nothing is lost or
// refused, nothing is acknowledged, a new connection goes unanswered) and then restored.
//
//   qz::test::StallProxy proxy(moto.port());
//   setenv("QZ_S3_ENDPOINT", proxy.url().c_str(), 1);
//   proxy.hold();      // from now on nothing goes through, either way
//   proxy.release();   // what waited goes on

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qz::test {

class StallProxy {
public:
    //! Listens on a free loopback port and relays every connection to 127.0.0.1:`target_port`.
    explicit StallProxy(int target_port);
    //! Closes every connection and joins every thread.
    ~StallProxy();
    StallProxy(const StallProxy&) = delete;
    StallProxy& operator=(const StallProxy&) = delete;

    int port() const { return port_; }
    //! "http://127.0.0.1:{port}".
    std::string url() const;
    //! Stops forwarding: the relay reads nothing more from either side until release(), and a
    //! new connection finds no one answering.
    void hold();
    void release();

private:
    void accept_loop();
    void pump(int from, int to);
    //! Blocks while held; false once the relay is closing.
    bool wait_open();

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool closing_ = false;
    std::vector<int> fds_;
    std::vector<std::jthread> pumps_;
    std::jthread acceptor_;
};

}  // namespace qz::test
