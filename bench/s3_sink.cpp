// A minimal S3 on loopback for upload benchmarks: it answers the operations an uploader sends
// (PutObject, CreateMultipartUpload, UploadPart, ListParts, CompleteMultipartUpload,
// ListObjectsV2, HeadObject, HeadBucket) with the XML S3 gives, and throws every body away.
// It keeps only object sizes, so a size check after the upload passes. One thread per
// connection and a large receive buffer, so that it is never the slow end.
//
//   qz-s3-sink [port]     prints "port N" once it listens; runs until killed

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Accepts loopback connections and gives each its own thread with a Connection, which reads a
// request head, counts and drops the body, and sends an answer until the peer closes. The body
// count is the only thing that survives a PUT: it goes straight into objects, or into uploads for
// a part, and completing an upload adds its parts up into one object. HEAD and listings then
// report those sizes. The maps are shared by all connections and are touched only with this mutex
// held.
std::mutex mutex;
// Keyed by object key without the bucket, so the same key in two buckets is one entry. The sorted
// order is what makes prefix listings and continuation work.
std::map<std::string, std::uint64_t> objects;                 // key -> size
// Parts are held by number, so a part that is sent again replaces its old size instead of being
// counted twice.
std::map<std::string, std::map<int, std::uint64_t>> uploads;  // upload id -> part sizes
// Atomic because ids are drawn before the mutex is taken.
std::atomic<std::uint64_t> next_upload{1};

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// can hold.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Used on paths and query parts alike. A plus becomes a space, so a literal plus has to arrive as
// %2B. A percent sign with fewer than two characters after it is kept as it stands.
std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// One parsed request. An empty key means the request is about the bucket itself. Indexing query or
// headers with a missing name adds an empty entry, so presence has to be tested with contains or
// find before that name is indexed.
struct Request {
    std::string method;
    std::string bucket;
    std::string key;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Owns the socket and closes it on destruction, so an instance must not be copied: both copies
// would close the same descriptor. It is used by one thread, which is why the buffer needs no
// lock.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd), buffer_(4 << 20) {}
    ~Connection() { ::close(fd_); }

    // Handles requests strictly one after another on a kept-alive connection. The body must be
    // consumed in full before the answer, or its remainder would be read as the next request line.
    void serve() {
        while (true) {
            Request request;
            if (!read_head(request)) return;
            // A client that sent this header may hold its body back until the interim answer
            // arrives, so it goes out before discard_body starts to read.
            if (request.headers["expect"] == "100-continue" && !send_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
            std::uint64_t body = 0;
            if (!discard_body(request, body)) return;
            if (!answer(request, body)) return;
        }
    }

private:
    // Receives more bytes behind the unread ones. It may move the buffer's contents, so views into
    // the buffer taken earlier are no longer valid. It returns false when the peer closes, on an
    // error, or when unread bytes already fill the whole buffer, since recv is then asked for zero
    // bytes.
    bool fill() {
        // With nothing unread, going back to the start gives the next recv the whole buffer
        // without moving any bytes.
        if (begin_ > 0 && begin_ == end_) begin_ = end_ = 0;
        if (end_ == buffer_.size()) {
            // memmove, because the unread bytes and their new place at the front may overlap.
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n <= 0) return false;
        end_ += static_cast<std::size_t>(n);
        return true;
    }

    // Returns the next line without its CRLF and steps past both. The view is built afresh on each
    // turn, as fill may have moved the data; an incomplete line stays in the buffer until the rest
    // arrives.
    bool read_line(std::string& line) {
        while (true) {
            std::string_view view(buffer_.data() + begin_, end_ - begin_);
            const auto eol = view.find("\r\n");
            if (eol != std::string_view::npos) {
                line.assign(view.substr(0, eol));
                begin_ += eol + 2;
                return true;
            }
            if (!fill()) return false;
        }
    }

    bool read_head(Request& r) {
        std::string line;
        // Blank lines ahead of the request line are passed over.
        do {
            if (!read_line(line)) return false;
        } while (line.empty());
        const auto sp1 = line.find(' ');
        // The target lies between the first and the last space: "GET /b/k HTTP/1.1" gives "/b/k".
        // With a single space both positions are equal, and the connection is dropped.
        const auto sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return false;
        r.method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (const auto q = target.find('?'); q != std::string::npos) {
            std::string_view query = std::string_view(target).substr(q + 1);
            while (!query.empty()) {
                const auto amp = query.find('&');
                const auto pair = query.substr(0, amp);
                const auto eq = pair.find('=');
                // Names and values are decoded only after splitting, so an encoded & or = inside a
                // value does not cut it. A bare name such as "uploads" is stored with an empty
                // value, which is enough for contains.
                r.query[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
                if (amp == std::string_view::npos) break;
                query.remove_prefix(amp + 1);
            }
            // Cut off only now, because the query view above points into this string.
            target.resize(q);
        }
        std::string path = decode(target);
        if (path.starts_with("/")) path.erase(0, 1);
        // Only the first slash separates: "/b/a/c.mov" gives bucket "b" and key "a/c.mov", while
        // "/b" and "/b/" both leave the key empty.
        const auto slash = path.find('/');
        r.bucket = path.substr(0, slash);
        r.key = slash == std::string::npos ? "" : path.substr(slash + 1);
        while (read_line(line) && !line.empty()) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Lower-case names let the lookups ignore the client's spelling. A repeated header
            // keeps its last value.
            r.headers[lower(line.substr(0, colon))] = value;
        }
        return true;
    }

    // Drops n bytes, first those already buffered, then what fill brings in. A body of any size
    // thus passes through the fixed buffer, and bytes of a following request stay unread.
    bool skip(std::uint64_t n) {
        while (n > 0) {
            if (begin_ == end_ && !fill()) return false;
            const std::uint64_t take = std::min<std::uint64_t>(n, end_ - begin_);
            begin_ += take;
            n -= take;
        }
        return true;
    }

    // Reads past the body and leaves its data length in size, which the caller passes in as 0. A
    // request with neither chunked encoding nor a length has no body and keeps that 0. Where the
    // decoded length is given, it replaces the count, so the recorded size is that of the object.
    bool discard_body(Request& r, std::uint64_t& size) {
        if (lower(r.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
            std::string line;
            while (true) {
                if (!read_line(line)) return false;
                // The size is hexadecimal, and parsing stops at the first other character, so a
                // chunk extension after a semicolon is ignored.
                const std::uint64_t n = std::strtoull(line.c_str(), nullptr, 16);
                if (n == 0) break;
                // The two extra bytes are the CRLF after the chunk's data: a size line of "400"
                // means 1024 bytes of data and 1026 to skip.
                if (!skip(n + 2)) return false;
                size += n;
            }
            // Trailer lines up to the blank one belong to this request too and have to be
            // consumed.
            while (read_line(line) && !line.empty()) {
            }
        } else if (r.headers.contains("content-length")) {
            size = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
            if (!skip(size)) return false;
        }
        // aws-chunked bodies carry their own framing and signatures around the data.
        if (r.headers.contains("x-amz-decoded-content-length"))
            size = std::strtoull(r.headers["x-amz-decoded-content-length"].c_str(), nullptr, 10);
        return true;
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error result; without it, SIGPIPE would end the whole process.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // extra goes into the head as it is, so each header line in it must end with CRLF. With head
    // set, the length is still announced but the body is held back.
    bool reply(int status, std::string body, std::string extra = {}, bool head = false) {
        const char* reason = status == 200   ? "OK"
                             : status == 204 ? "No Content"
                             : status == 404 ? "Not Found"
                                             : "Error";
        std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nx-amz-request-id: sink\r\n{}", status,
                                      reason, body.size(), extra);
        if (!body.empty()) out += "Content-Type: application/xml\r\n";
        out += "\r\n";
        if (!head) out += body;
        return send_all(out);
    }

    // Picks the operation from method, query and key. The order of the tests counts: a part upload
    // also has a key, and a location query also has an empty one, so the narrower case has to come
    // first.
    bool answer(Request& r, std::uint64_t body) {
        // One fixed ETag whatever was sent, so it cannot serve to check an upload's content.
        const std::string etag = "\"d41d8cd98f00b204e9800998ecf8427e\"";
        // The client's own CRC32 is handed back unchanged; nothing is computed over the body.
        std::string checksum;
        if (auto it = r.headers.find("x-amz-checksum-crc32"); it != r.headers.end())
            checksum = "x-amz-checksum-crc32: " + it->second + "\r\n";
        const bool head = r.method == "HEAD";

        if (r.method == "PUT" && r.query.contains("partNumber")) {
            std::lock_guard lock(mutex);
            uploads[r.query["uploadId"]][std::atoi(r.query["partNumber"].c_str())] = body;
            return reply(200, "", "ETag: " + etag + "\r\n" + checksum);
        }
        if (r.method == "PUT" && !r.key.empty()) {
            std::lock_guard lock(mutex);
            objects[r.key] = body;
            return reply(200, "", "ETag: " + etag + "\r\n" + checksum);
        }
        if (r.method == "POST" && r.query.contains("uploads")) {
            const std::string id = fmt::format("sink-upload-{}", next_upload++);
            {
                std::lock_guard lock(mutex);
                // Indexing alone creates the entry, with no parts yet. The inner block frees the
                // mutex before the answer is sent, so a slow client does not hold up others.
                uploads[id];
            }
            return reply(200, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult "
                                          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>{}</Bucket><Key>{}"
                                          "</Key><UploadId>{}</UploadId></InitiateMultipartUploadResult>",
                                          xml_escape(r.bucket), xml_escape(r.key), id));
        }
        if (r.method == "POST" && r.query.contains("uploadId")) {
            std::uint64_t size = 0;
            {
                std::lock_guard lock(mutex);
                // Adds up every part received, since the part list in the request was dropped with
                // its body. Parts of 8, 8 and 3 MiB make an object of 19 MiB; an unknown id makes
                // one of size 0.
                for (const auto& [n, part] : uploads[r.query["uploadId"]]) size += part;
                uploads.erase(r.query["uploadId"]);
                objects[r.key] = size;
            }
            return reply(200,
                         fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult "
                                     "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>http://sink/{}/{}"
                                     "</Location><Bucket>{}</Bucket><Key>{}</Key><ETag>{}</ETag>"
                                     "</CompleteMultipartUploadResult>",
                                     xml_escape(r.bucket), xml_escape(r.key), xml_escape(r.bucket), xml_escape(r.key),
                                     "&quot;d41d8cd98f00b204e9800998ecf8427e-1&quot;"));
        }
        // Names no parts, whatever has been recorded for the upload.
        if (r.method == "GET" && r.query.contains("uploadId")) {
            return reply(200, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListPartsResult "
                                          "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>{}</Bucket><Key>{}"
                                          "</Key><UploadId>{}</UploadId><IsTruncated>false</IsTruncated>"
                                          "</ListPartsResult>",
                                          xml_escape(r.bucket), xml_escape(r.key), xml_escape(r.query["uploadId"])));
        }
        if (r.method == "GET" && r.key.empty() && r.query.contains("location")) {
            return reply(200,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
                         "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>");
        }
        if (r.method == "GET" && r.key.empty()) {
            const std::string prefix = r.query["prefix"];
            // One line per listing, so the bench can count a card's listings.
            std::printf("list %s\n", prefix.c_str());
            // Flushed at once, as stdout is usually block buffered when it goes to a pipe or file.
            std::fflush(stdout);
            const std::string delimiter = r.query["delimiter"];
            // The token handed out is simply the last key dealt with, so it works just like
            // start-after and wins when both are present.
            const std::string after =
                r.query.contains("continuation-token") ? r.query["continuation-token"] : r.query["start-after"];
            const int max_keys = r.query.contains("max-keys") ? std::atoi(r.query["max-keys"].c_str()) : 1000;
            std::string contents;
            std::string prefixes;
            std::string last;
            int count = 0;
            bool truncated = false;
            {
                std::lock_guard lock(mutex);
                std::string last_prefix;
                // Keys with a common prefix lie next to each other in the sorted map, so the walk
                // starts at the first one and ends at the first key without it.
                for (auto it = objects.lower_bound(prefix); it != objects.end() && it->first.starts_with(prefix);
                     ++it) {
                    if (!after.empty() && it->first <= after) continue;
                    // Tested before an entry is added, so a page is marked truncated only if
                    // another key follows: with max-keys 2, two keys give false and three give
                    // true.
                    if (count == max_keys) {
                        truncated = true;
                        break;
                    }
                    if (!delimiter.empty()) {
                        // The search starts behind the prefix, so delimiters inside the prefix do
                        // not count. With prefix "a/" and delimiter "/", the key "a/b/c.mov" is
                        // folded into "a/b/".
                        const auto d = it->first.find(delimiter, prefix.size());
                        if (d != std::string::npos) {
                            const std::string common = it->first.substr(0, d + delimiter.size());
                            // Comparing with the previous group is enough, because sorted keys of
                            // one group are adjacent. Each group counts once towards max-keys.
                            if (common != last_prefix) {
                                prefixes +=
                                    "<CommonPrefixes><Prefix>" + xml_escape(common) + "</Prefix></CommonPrefixes>";
                                last_prefix = common;
                                ++count;
                            }
                            last = it->first;
                            continue;
                        }
                    }
                    contents += fmt::format(
                        "<Contents><Key>{}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                        "<ETag>{}</ETag><Size>{}</Size><StorageClass>STANDARD</StorageClass>"
                        "</Contents>",
                        xml_escape(it->first), "&quot;d41d8cd98f00b204e9800998ecf8427e&quot;", it->second);
                    last = it->first;
                    ++count;
                }
            }
            return reply(
                200,
                fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
                            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}"
                            "</Prefix><KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys><IsTruncated>{}"
                            "</IsTruncated>{}{}{}</ListBucketResult>",
                            xml_escape(r.bucket), xml_escape(prefix), count, max_keys, truncated ? "true" : "false",
                            truncated ? "<NextContinuationToken>" + xml_escape(last) + "</NextContinuationToken>" : "",
                            contents, prefixes));
        }
        // Any bucket name is answered as existing.
        if (head && r.key.empty()) return reply(200, "", "", true);
        if (head) {
            std::uint64_t size = 0;
            bool found = false;
            {
                // The size is copied out under the lock, and the answer is sent without it.
                std::lock_guard lock(mutex);
                if (auto it = objects.find(r.key); it != objects.end()) {
                    found = true;
                    size = it->second;
                }
            }
            if (!found) return reply(404, "", "", true);
            // Content-Length of a HEAD answer is the object's; no body follows.
            return send_all(
                fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: {}\r\nLast-Modified: Thu, 01 "
                            "Jan 2026 00:00:00 GMT\r\nContent-Type: application/octet-stream\r\n\r\n",
                            size, etag));
        }
        // Acknowledged without touching either map, so the object's size is still reported
        // afterwards.
        if (r.method == "DELETE") return reply(204, "");
        // Whatever matched no case above, a GET of an object included, gets an empty success.
        return reply(200, "");
    }

    int fd_;
    std::vector<char> buffer_;
    // Unread bytes lie from begin_ up to but not including end_; parsing advances the first, fill
    // the second.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Port 0, also the result for text that is not a number, lets the system choose a free port.
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 512) != 0) {
        std::perror("qz-s3-sink");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Printed once the socket listens, with the port read back from it, so a script can connect as
    // soon as it sees the line.
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    // Threads are never taken out, so finished ones stay in the vector for as long as the process
    // runs.
    std::vector<std::jthread> connections;
    while (true) {
        const int fd = ::accept(listener, nullptr, nullptr);
        // A failed accept is simply tried again.
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // fd is captured by value, since the loop moves on at once. The temporary Connection
        // closes the socket when serve returns.
        connections.emplace_back([fd] { Connection(fd).serve(); });
    }
}
