// A loopback S3 that serves a generated shoot day, for download benchmarks: ListObjectsV2 of
// the day's prefix, HeadObject, GetObject whole or by one range, with bytes made on the fly
// from a repeating pattern (nothing is stored); and a CDN beside it: the Varnex signing route
// (POST /projects/{id}/ingest/download-urls, any bearer) answering addresses of its own
// /cdn/{key} route, which serves the same bytes by range.
//
//   qz-s3-day-source --day projects/p1/ocf/DAY01/ --object A001/big.mov=1073741824 \
//                    --objects B002/f{:04d}.mov=200x1048576 [--port N]
//   prints "port N" once it listens; runs until killed
//
// The bytes of every object are pattern[(offset + seed) % pattern size], so a downloader's
// result can be checked with `qz-s3-day-source --print KEY SIZE | sha256sum` style tools.

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t PATTERN = 1 << 20;
std::string pattern;
std::string prefix;
std::map<std::string, std::uint64_t> objects;  // key -> size, in key order

std::uint64_t seed_of(const std::string& key) {
    return std::hash<std::string>{}(key) % PATTERN;
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The object's bytes from `offset`, `length` of them, written in pattern-sized pieces.
void serve(httplib::Response& res, const std::string& key, std::uint64_t size) {
    const std::uint64_t seed = seed_of(key);
    res.set_header("ETag", fmt::format("\"{:016x}\"", seed));
    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(size, "application/octet-stream",
                             [seed](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const std::size_t at = (offset + seed) % PATTERN;
                                 const std::size_t n = std::min<std::size_t>(length, PATTERN - at);
                                 return sink.write(pattern.data() + at, n);
                             });
}

std::string list_xml(const std::string& bucket, const std::string& want_prefix, const std::string& token,
                     std::size_t max_keys) {
    std::string body = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}</Prefix>",
        xml_escape(bucket), xml_escape(want_prefix));
    std::size_t count = 0;
    std::string last;
    bool truncated = false;
    for (auto it = token.empty() ? objects.begin() : objects.upper_bound(token); it != objects.end(); ++it) {
        if (!it->first.starts_with(want_prefix)) continue;
        if (count == max_keys) {
            truncated = true;
            break;
        }
        body += fmt::format(
            "<Contents><Key>{}</Key><LastModified>2026-01-05T10:00:00.000Z</LastModified>"
            "<ETag>\"{:016x}\"</ETag><Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
            xml_escape(it->first), seed_of(it->first), it->second);
        last = it->first;
        ++count;
    }
    body += fmt::format("<KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>", count, max_keys,
                        truncated ? "true" : "false");
    if (truncated) body += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xml_escape(last));
    return body + "</ListBucketResult>";
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& opt = args[i];
        const std::string& value = args[i + 1];
        if (opt == "--port") {
            port = std::atoi(value.c_str());
        } else if (opt == "--day") {
            prefix = value;
        } else if (opt == "--object" || opt == "--objects") {
            const auto eq = value.rfind('=');
            if (eq == std::string::npos) return 2;
            const std::string name = value.substr(0, eq);
            const std::string sizes = value.substr(eq + 1);
            if (const auto x = sizes.find('x'); opt == "--objects" && x != std::string::npos) {
                const int count = std::atoi(sizes.substr(0, x).c_str());
                const std::uint64_t size = std::strtoull(sizes.c_str() + x + 1, nullptr, 10);
                for (int n = 0; n < count; ++n) objects[prefix + fmt::format(fmt::runtime(name), n)] = size;
            } else {
                objects[prefix + name] = std::strtoull(sizes.c_str(), nullptr, 10);
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    pattern.resize(PATTERN);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : pattern) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }

    httplib::Server server;
    // Signing: every requested key of the day gets an address of the CDN route.
    server.Post(R"(/projects/([^/]+)/ingest/download-urls)", [&](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        nlohmann::json urls = nlohmann::json::object();
        if (body.is_object() && body.contains("keys"))
            for (const auto& key : body["keys"])
                if (key.is_string() && objects.contains(key.get<std::string>()))
                    urls[key.get<std::string>()] =
                        fmt::format("http://127.0.0.1:{}/cdn/{}", port, key.get<std::string>());
        res.set_content(nlohmann::json{{"urls", urls}, {"expires_at", "2099-01-01T00:00:00Z"}}.dump(),
                        "application/json");
    });
    server.Get(R"(/cdn/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        const auto it = objects.find(percent_decode(req.matches[1]));
        if (it == objects.end()) {
            res.status = 404;
            return;
        }
        serve(res, it->first, it->second);
    });
    // S3, path style: /{bucket} lists, /{bucket}/{key} reads.
    const auto object = [](const httplib::Request& req, httplib::Response& res) {
        const auto it = objects.find(percent_decode(req.matches[2]));
        if (it == objects.end()) {
            res.status = 404;
            res.set_content("<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>",
                            "application/xml");
            return;
        }
        serve(res, it->first, it->second);
    };
    server.Get(R"(/([^/]+)/(.+))", object);
    server.Get(R"(/([^/?]+)/?)", [](const httplib::Request& req, httplib::Response& res) {
        const std::size_t max_keys = req.has_param("max-keys") ? std::stoul(req.get_param_value("max-keys")) : 1000;
        res.set_content(list_xml(req.matches[1], req.get_param_value("prefix"),
                                 req.get_param_value("continuation-token"), max_keys),
                        "application/xml");
    });
    server.set_payload_max_length(1 << 20);
    port = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
