#pragma once
// A stand-in for the Varnex server on loopback: the routes the system calls, answered the way
// the system expects, plus scripted answers and a record of every request for tests.
//
//   varnex::Server server({.token = "t0k", .bucket = "qz-test"});
//   server.start();
//   server.script("POST", "/projects/p1/ingest/sessions", varnex::Reply::detail(401, "session_expired"));
//   ... call server.url() + "/projects/p1/ingest/sessions" ...
//   EXPECT_EQ(server.requests_to("POST", "/projects/p1/ingest/sessions").size(), 1u);
//
// Routes live in a table (add_route); the ingest routes, the recipe route and the file routes
// are installed by the constructor. Scripted answers take precedence over the table and skip
// the token check.
//
//   server.set_recipe("p1", {{"template", {{"drp_file", "T.drp"},
//                                          {"download_url", server.add_file("T.drp", bytes)}}}});

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace qz::standin::varnex {

using Headers = std::vector<std::pair<std::string, std::string>>;

//! One answer of the server.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Headers headers;
    //! Waited before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    //! Sent as "Location" when not empty.
    std::string location;
    //! The body goes out exactly as it is, with a Content-Length of its size, however the request
    //! asked for a range (the HTTP library would otherwise cut ranges out of it itself).
    bool exact = false;
    //! With `exact`: the connection is cut after this many bytes of the body.
    std::optional<std::size_t> cut_after;
    //! The body is this file's bytes, read as they go out (large archives); `cut_after` and the
    //! fields below apply to it (update.cpp).
    std::string file;
    //! With `file`: no Content-Length, the body goes out in chunks.
    bool chunked = false;
    //! With `file`: after this many bytes nothing more is sent until the server stops.
    std::optional<std::size_t> stall_after;

    //! The JSON value as the body (one line, UTF-8).
    static Reply json(int status, const base::Json& body);
    //! {"detail": text}, the server's refusal form.
    static Reply detail(int status, std::string_view text);
    //! An empty answer pointing elsewhere; `location` may be a path on this server.
    static Reply redirect(int status, std::string location);
};

//! A request as the server received it.
struct Recorded {
    std::string method;
    std::string path;  //!< without the query
    Headers headers;
    std::string body;
    int remote_port = 0;  //!< the client's port: equal on two requests that shared a connection
    //! The query's parameters, decoded, in the order sent.
    std::vector<std::pair<std::string, std::string>> query;
    //! One part of a multipart/form-data body (such a body is not kept in `body`).
    struct FormPart {
        std::string name, filename, content_type, content;
    };
    std::vector<FormPart> form;

    //! The first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    //! The body as JSON. Throws base::Error when it is not JSON.
    base::Json json() const;
    //! The first query parameter of that name, if any.
    std::optional<std::string> query_value(std::string_view name) const;
};

//! What a route handler is given: the request and the values of the pattern's {names}.
struct Call {
    const Recorded& request;
    std::map<std::string, std::string> params;
    //! The value of {name}; throws std::out_of_range for a name the pattern lacks.
    const std::string& param(const std::string& name) const { return params.at(name); }
};

using Handler = std::function<Reply(const Call&)>;

struct Config {
    //! 0 takes a free port.
    int port = 0;
    //! The bearer token the routes accept; other or missing tokens get 401 "session_expired".
    //! Empty accepts any request.
    std::string token = "standin-token";
    //! Where the issued storage credentials point. Sent as the extra member "endpoint" of the
    //! credentials answer when set (the core reads its endpoint from its own settings).
    std::string s3_endpoint;
    std::string bucket = "qz-ingest";
    std::string region = "us-east-1";
    std::string access_key = "testing";
    std::string secret_key = "testing";
    //! Time from issue to the "expiration" of storage credentials.
    std::chrono::seconds credential_lifetime{std::chrono::hours(1)};
    //! Reads "now" for expirations; the system clock when null.
    const base::Clock* clock = nullptr;
    //! One line per request: method, path and status (never headers or bodies).
    base::LogSink log;
    //! A day that its close leaves "queued" goes to the node's queue (queue_day), as the
    //! production server hands closed days to the node; off, the queue holds only what
    //! queue_day put there.
    bool queue_closed_days = false;
};

class Server {
public:
    explicit Server(Config config = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    //! Listens on 127.0.0.1 (the configured port, or a free one). Throws base::Error when the
    //! port cannot be bound.
    void start();
    //! Stops listening and cuts pending delays short; safe to call more than once.
    void stop();

    int port() const { return port_; }
    //! "http://127.0.0.1:<port>".
    std::string url() const;
    //! The configuration as constructed (set_token does not change it).
    const Config& config() const { return config_; }
    //! Replaces the accepted token (a session renewed on the server).
    void set_token(std::string token);

    //! The next request with this method and path gets `reply`; several scripts queue up.
    void script(std::string method, std::string path, Reply reply);
    //! Every request with this method and path gets `reply` (after any queued scripts), until
    //! clear_scripts.
    void always(std::string method, std::string path, Reply reply);
    void clear_scripts();

    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests_to(std::string_view method, std::string_view path) const;
    void clear_requests();

    enum class Auth { Bearer, None };
    //! Adds a route. The pattern is a path whose "{name}" segments match one safe path segment
    //! each ("/projects/{id}/ingest/sessions"). A later route with the same method and pattern
    //! replaces the earlier one.
    void add_route(std::string method, std::string pattern, Handler handler, Auth auth = Auth::Bearer);

    //! The now of the configured clock.
    base::SysTime now() const;

    // --- State of the ingest routes ---------------------------------------------------------

    //! The last card report received for the card of that project and day.
    std::optional<base::Json> last_report(std::string_view project, std::string_view day, std::string_view card) const;
    //! Reports by card name (sorted), the last of each, for that project and day.
    std::map<std::string, base::Json> reports(std::string_view project, std::string_view day) const;
    //! The day record that closing the day would answer now (force false). Its "source" is
    //! "disk" when every card report of the day came from a shuttle disk ("source": "disk"),
    //! else "cloud". A disk day once queued answers a later close with 409 "day already
    //! queued", as the server does for a day in its processing queue.
    base::Json day_record(std::string_view project, std::string_view day) const;

    // --- The slate reader (slate.cpp) ---------------------------------------------------------

    //! What the slate reader of a project sees in every sheet of one clip.
    struct SlateTruth {
        //! The first frame with the sticks closed; none: the sticks never close.
        std::optional<long long> closed_frame;
        //! Frames before the closing in which the sticks move (earlier frames are "open").
        int moving_frames = 3;
        //! x0, y0, x1, y1 as fractions; none: no slate is found when locating.
        std::optional<std::vector<double>> box;
        std::string scene, take, roll, fps_written, note;
        bool mos = false;
        double confidence = 0.9;
    };
    //! POST /projects/{project}/nimbara/slate-read answers from this truth: "locate" gives the
    //! box and the texts, "closing" a state for every frame of the sheet's window and the
    //! closed frame when it lies inside. Fields are checked (400 "bad form: ..."), and the file
    //! must be a JPEG (415). Without a truth the route answers 404 "no slate reader".
    void set_slate_truth(std::string project, SlateTruth truth);

    // --- The recipe and signed files ---------------------------------------------------------

    //! What GET /projects/{project}/nimbara/recipe answers (200, bearer checked); a project
    //! without one gets 404 "recipe not configured". A template `drp_file` or a
    //! `look_lut_name` that names a file of the fixture ("files") and has no address of its own
    //! is answered with that file's signed address (`download_url`, `look_lut_url`), as the
    //! real server signs its catalogue's files.
    void set_recipe(std::string project, base::Json recipe);

    //! Serves the bytes without authentication at a new address ending in the name, with a
    //! signature-like query (the form of a recipe's download_url and look_lut_url). A request
    //! whose query lacks that signature gets 403. Returns the full address, so call it after
    //! start (the address holds the port).
    std::string add_file(std::string_view name, std::string content);

    // --- The second reader of a day (review.cpp) ---------------------------------------------

    //! What POST /projects/{project}/nimbara/days/{day}/review answers (200, bearer checked);
    //! by default {"summary": "", "findings": [], "blocking": false}.
    void set_review(base::Json reply);

    // --- QZ Drive, Vistello and the storage their uploads go to (drive.cpp, vistello.cpp) -----

    //! How the drive routes and the upload store behave (defaults: a loopback store, 64 MiB
    //! parts, everything accepted).
    struct DriveKnobs {
        //! The part size multipart answers give.
        std::uint64_t part_size = 67108864;
        //! Presign for the storage at `s3_endpoint` and `bucket` (moto_server) instead of the
        //! loopback store; the multipart upload is then created and completed there.
        bool to_s3 = false;
        //! Part number -> how many PUTs of that part the store refuses with 403.
        std::map<int, int> forbid_part;
        int fail_next = 0;     //!< store PUTs answered 500
        bool no_etag = false;  //!< the store's answers carry no ETag
        //! Signed store URLs expire this long after signing; a PUT after that gets 403.
        std::chrono::seconds url_lifetime{std::chrono::hours(1)};
    };
    void set_drive(DriveKnobs knobs);
    //! Every drive node of the project ({"id", "name", "is_folder", "parent_id", "size_bytes"}),
    //! in the order made.
    std::vector<base::Json> drive_nodes(std::string_view project) const;
    //! A file node put straight into the drive (a copy from an earlier delivery); its id.
    std::string add_drive_file(std::string project, std::optional<std::string> parent_id, std::string name,
                               std::uint64_t size);
    //! A PUT the loopback store received, with its headers and the SHA-256 of its body.
    struct StorePut {
        std::string path;
        Headers headers;
        std::uint64_t size = 0;
        std::string sha256;
        int status = 0;
        //! The first header of that name (ASCII case-insensitive), if any.
        std::optional<std::string> header(std::string_view name) const;
    };
    std::vector<StorePut> store_puts() const;
    //! The multipart upload ids aborted, in order.
    std::vector<std::string> drive_aborts() const;

    //! A Vistello folder made on the server; its id.
    std::string add_vistello_folder(std::string project, std::string name, std::optional<std::string> parent_id);
    //! An asset already in a folder (from an earlier delivery); its id.
    std::string add_vistello_asset(std::string project, std::optional<std::string> folder_id, std::string name,
                                   std::uint64_t original_size);
    //! The review notes an asset carries.
    void set_vistello_notes(std::string asset_id, int count);
    //! The confirm answer's "transcode_warning" true with this "message"; nullopt: no warning.
    void set_transcode_warning(std::optional<std::string> message);
    //! Set, the upload confirms after the first `after` ones (counted from now) wait unanswered,
    //! their assets left unconfirmed, until this is set to nullopt or the server stops, and are
    //! then answered 503: a node that dies meanwhile leaves the delivery half done.
    void hold_vistello_confirms(std::optional<std::size_t> after);
    //! How many confirms wait so now.
    std::size_t vistello_confirms_held() const;
    //! The project's assets ({"id", "name", "folder_id", "original_size"}) and folders.
    std::vector<base::Json> vistello_assets(std::string_view project) const;
    std::vector<base::Json> vistello_folders(std::string_view project) const;

    // --- Sign-in, renewal, CDN signing and the CDN itself (node.cpp) ----------------------------

    //! The code every 2FA sign-in "mails".
    static constexpr std::string_view TWO_FACTOR_CODE = "424242";
    //! An account for POST /auth/login. With `two_factor`, a sign-in without a trusted-device
    //! token that this server issued answers {"action": "2fa_required"}.
    void add_account(std::string email, std::string password, bool two_factor = false);
    //! How POST /auth/refresh answers a good bearer token: the same token again, a new one (the
    //! old one then refused with 401), or 401 "refresh limit reached". `delay` is waited first.
    enum class Refresh { Same, Rotate, Reject };
    void set_refresh(Refresh mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    //! What the CDN route does to the next requests (all off by default).
    struct CdnKnobs {
        int forbid_next = 0;      //!< 403 for this many object requests
        bool whole_body = false;  //!< 200 with the whole object, whatever the range
        long body_delta = 0;      //!< bytes added to (negative: taken from) each ranged body
        long range_shift = 0;     //!< the Content-Range names a range moved by this many bytes
        bool cut = false;         //!< the connection is cut halfway through each body
        //! Signed URLs expire this long after signing; a request after that gets 403.
        std::chrono::seconds url_lifetime{std::chrono::hours(1)};
        bool omit_expiry = false;                //!< the signing answer has no "expires_at"
        std::vector<std::string> unsigned_keys;  //!< left out of every signing answer
        //! A ranged request that starts at or past this byte is held until the knobs change or
        //! the server stops (a download caught in the middle, for as long as a test needs).
        std::uint64_t hold_from = std::numeric_limits<std::uint64_t>::max();
    };
    void set_cdn(CdnKnobs knobs);
    //! Bytes the CDN serves for a key without asking the storage (`s3_endpoint`, `bucket`).
    void put_cdn_object(std::string key, std::string bytes);
    //! The object requests the CDN received for a key, in order, as their Range headers ("" for
    //! none).
    std::vector<std::string> cdn_ranges(std::string_view key) const;

    // --- The node's day status and the queue of days (status.cpp) ------------------------------

    //! Queues a day for the project's GET /projects/{project}/nimbara/days/next, which answers
    //! the oldest one ({"day", "source"}) and takes it off the queue; {} when none is left.
    void queue_day(std::string project, std::string day, std::string source = "cloud");
    //! The bodies POST /projects/{project}/nimbara/days/{day}/node received, in order.
    std::vector<base::Json> node_statuses(std::string_view project, std::string_view day) const;

    // --- Support reports of local runs (support.cpp) -------------------------------------------

    //! The events POST /projects/{project}/nimbara/days/{day}/support accepted (bearer checked;
    //! a body that is not a JSON object gets 400), in order.
    std::vector<base::Json> support_events(std::string_view project, std::string_view day) const;

    // --- The assistant's turns (assistant.cpp) -------------------------------------------------

    //! POST /projects/{project}/nimbara/days/{day}/agent (bearer checked) answers the turns
    //! queued here in order, each {"content": blocks}; with none queued, the repeated turn when
    //! one is set, else the script's turn for the conversation's step, else one text block
    //! NO_SCRIPTED_ANSWER_ES or _EN by the body's `lang`. A body that is not {messages (array),
    //! lang (text), model (text)} gets 400.
    void add_assistant_turn(base::Json content);
    //! A script for every conversation: turn k answers a request whose messages hold k answers
    //! already (a tool call, then a text); "{name}" in a text block becomes that member of the
    //! last tool result the conversation carries (a JSON object). A text block's text may be
    //! given in both languages, {"en": ..., "es": ...}: the body's `lang` picks one.
    void set_assistant_script(std::vector<base::Json> turns);
    static constexpr const char* NO_SCRIPTED_ANSWER_EN = "No scripted answer for this question.";
    static constexpr const char* NO_SCRIPTED_ANSWER_ES = "Sin respuesta preparada para esta pregunta.";
    //! A turn answered when the queue is empty, for every later request (a model that keeps
    //! calling tools); null clears it.
    void repeat_assistant_turn(base::Json content);
    //! The bodies the route received for the day, in order (those refused with 400 too).
    std::vector<base::Json> assistant_bodies(std::string_view project, std::string_view day) const;

    // --- The camera files' archive and purge notices (pipeline/ocf.cpp, purge.cpp) -------------

    //! One POST /projects/{project}/nimbara/days/{day}/ocf/{kind} that was accepted.
    struct OcfEvent {
        std::string kind;  //!< "downloaded" or "deleted"
        base::Json body;   //!< {"host", "report", "force"}
    };
    //! The notices received for the day, in order (a scripted refusal records nothing here).
    std::vector<OcfEvent> ocf_events(std::string_view project, std::string_view day) const;
    //! The deletion certificates issued for the day: one per "purge_id" of the "deleted" reports
    //! (a repeated request with the same identifier is answered 200 and issues none; a report
    //! without one gets a certificate each time), as the report that was certified first.
    std::vector<base::Json> certificates(std::string_view project, std::string_view day) const;
    //! While on, every OCF notice, once recorded and its certificate issued, waits to be answered
    //! until this is turned off (or the server stops): a client that goes away meanwhile never
    //! hears the answer.
    void hold_ocf_answers(bool hold);

    // --- The desktop app's routes (app.cpp) -------------------------------------------------

    //! What GET /auth/me answers (bearer checked).
    void set_profile(base::Json profile);
    //! The projects GET /projects pages through by `limit` and `offset`.
    void set_projects(std::vector<base::Json> projects);
    //! The days GET /projects/{project}/nimbara/days starts from; an empty list for other
    //! projects. The list it answers follows the day as the server's does: a day's `cards_ok`
    //! and `cards_total` are those of the card reports received (once one has come), a day a
    //! close left queued reads "queued", and a day with reports or a close that the list does
    //! not name joins it ("open" until closed), after the listed ones in day order.
    void set_days(std::string project, base::Json days);
    //! How many POST /auth/logout requests passed the bearer check.
    long logouts() const;
    //! Sets state from a fixture object: "accounts" [{email, password, two_factor}], "me",
    //! "projects", "days" {project: list}, "recipes" {project: recipe}, "files" {name: text}
    //! (the files its recipes name, served at signed addresses), "assistant" [turns] (the
    //! assistant's script, set_assistant_script), "update" {version, url, notes, sha256} (the
    //! manifest the update routes serve, set_update_manifest). Throws base::Error when it is not
    //! an object.
    void load_fixture(const base::Json& fixture);

    // --- The desktop app's update server (update.cpp) ---------------------------------------
    // A second instance of this server plays the update server: GET /ferrix/version.json
    // answers the manifest, GET /ferrix/{name} an archive, both without authentication.

    //! The manifest's body exactly as given (404 "Not Found" until one is set).
    void set_update_manifest_text(std::string body);
    void set_update_manifest(const base::Json& manifest);
    //! Serves the file at /ferrix/{name}, read when asked; returns the full address (call it
    //! after start).
    std::string add_update_archive(std::string name, std::string file);
    //! How the archive route misbehaves (all off by default). Knobs set later clear a stall
    //! without `stall_after`: its answer then goes on.
    struct UpdateKnobs {
        bool no_length = false;                  //!< chunked, without a Content-Length
        std::optional<std::size_t> cut_after;    //!< the connection is cut after this many bytes
        std::optional<std::size_t> stall_after;  //!< after this many bytes, nothing until cleared
        bool redirect = false;                   //!< 302 to /ferrix/moved/{name}, which serves it
    };
    void set_update_knobs(UpdateKnobs knobs);

private:
    struct Route;  // a method, its pattern compiled, the handler and who may call it

    Reply answer(const Recorded& request);
    void install_ingest_routes();
    void install_recipe_routes();
    void install_slate_routes();
    void install_app_routes();
    void install_node_routes();
    Reply login(const Call& call);
    Reply verify_two_factor(const Call& call);
    Reply refresh(const Call& call);
    Reply sign_urls(const Call& call);
    Reply cdn_object(const Call& call);
    void install_status_routes();
    void install_ocf_routes();
    Reply issue_credentials(const Call& call);
    Reply receive_report(const Call& call);
    Reply close_day(const Call& call);
    //! The day list of a project as it stands now (see set_days).
    base::Json days_locked(const std::string& project) const;
    base::Json day_record_locked(const std::string& project, const std::string& day, bool force,
                                 const base::Json& note) const;
    void install_review_routes();
    void install_update_routes();
    void install_support_routes();
    void install_assistant_routes();
    void stream_file(const Reply& reply, httplib::Response& res);

    Config config_;
    std::string token_;  // guarded by mutex_
    std::unique_ptr<httplib::Server> http_;
    std::jthread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
    std::map<std::pair<std::string, std::string>, Reply> always_;
    std::vector<Recorded> requests_;

    // project -> day -> card -> last report
    std::map<std::string, std::map<std::string, std::map<std::string, base::Json>>> reports_;
    // (project, day) of the disk days queued by a close
    std::set<std::pair<std::string, std::string>> queued_disk_days_;
    // (project, day) of every day a close left queued: the day list says so from then on
    std::set<std::pair<std::string, std::string>> closed_days_;
    long credentials_issued_ = 0;
    base::Json review_ = base::Json{{"summary", ""}, {"findings", base::Json::array()}, {"blocking", false}};

    struct SignedFile {
        std::string name;
        std::string content;
        std::string signature;
    };
    std::map<std::string, base::Json> recipes_;
    std::map<std::string, SlateTruth> slate_truths_;
    std::map<std::string, SignedFile> files_;  // by key
    long files_added_ = 0;
    // The fixture's files by name: the path and query of each one's signed address.
    std::map<std::string, std::string> fixture_files_;
    //! Keeps the bytes under a new key and gives the path and query of their signed address.
    std::string sign_file(std::string_view name, std::string content);

    struct Delivery;  // drive.cpp
    std::shared_ptr<Delivery> delivery_;
    void install_drive_routes();
    void install_vistello_routes();
    Reply store_put(const Call& call);

    base::Json profile_ = base::Json{{"first_name", "Ada"}, {"last_name", "Lovelace"}, {"email", "ada@example.com"}};
    std::vector<base::Json> projects_;
    std::map<std::string, base::Json> days_;
    long logouts_ = 0;
    // project -> queued {day, source}; project -> day -> statuses received
    std::map<std::string, std::deque<base::Json>> queues_;
    std::map<std::string, std::map<std::string, std::vector<base::Json>>> node_statuses_;
    // The assistant's scripted turns; project -> day -> bodies received
    std::deque<base::Json> assistant_turns_;
    base::Json assistant_repeat_;
    std::vector<base::Json> assistant_script_;
    std::map<std::string, std::map<std::string, std::vector<base::Json>>> assistant_bodies_;
    // project -> day -> support events received
    std::map<std::string, std::map<std::string, std::vector<base::Json>>> support_events_;
    // project -> day -> archive and purge notices received, and the certificates issued
    std::map<std::string, std::map<std::string, std::vector<OcfEvent>>> ocf_events_;
    std::map<std::string, std::map<std::string, std::vector<base::Json>>> certificates_;
    bool ocf_hold_ = false;

    struct Account {
        std::string password;
        bool two_factor = false;
        bool code_pending = false;
        std::vector<std::string> trusted;
    };
    std::map<std::string, Account> accounts_;  // by e-mail
    Refresh refresh_mode_ = Refresh::Same;
    std::chrono::milliseconds refresh_delay_{0};
    long tokens_issued_ = 0;
    CdnKnobs cdn_;
    std::map<std::string, std::string> cdn_objects_;
    std::optional<std::string> update_manifest_;
    std::map<std::string, std::string> update_archives_;  // name -> file
    UpdateKnobs update_knobs_;
};

}  // namespace qz::standin::varnex
