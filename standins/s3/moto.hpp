#pragma once
// A local S3 and STS server (moto_server) on a free loopback port, for tests and the demo.
// moto keeps every stored byte in memory: send it small data.

#include "base/process.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace qz::standin::s3 {

class MotoServer {
public:
    //! Starts moto_server on 127.0.0.1 and a free port, and waits until it answers. Throws
    //! base::Error when moto_server is missing or does not come up within `startup`.
    explicit MotoServer(std::chrono::milliseconds startup = std::chrono::seconds(30));
    ~MotoServer();

    int port() const { return port_; }
    //! "http://127.0.0.1:<port>", the value for QZ_S3_ENDPOINT and QZ_STS_ENDPOINT.
    std::string endpoint() const;
    //! Creates a bucket (region us-east-1) through the server's REST API.
    void create_bucket(const std::string& bucket);
    //! Turns the bucket's versioning "Enabled" or "Suspended" (PutBucketVersioning).
    void set_versioning(const std::string& bucket, const std::string& status);
    //! Forgets every bucket and object (moto's own reset): a bucket that once kept versions
    //! cannot be turned back to one that never did, so a test that turned them on starts the
    //! next ones afresh with this and create_bucket.
    void reset();
    //! Stops the server by its process id. Safe to call more than once.
    void stop();

private:
    int port_ = 0;
    std::unique_ptr<base::BackgroundProcess> process_;
};

//! A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

}  // namespace qz::standin::s3
