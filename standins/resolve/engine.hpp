#pragma once
// The Resolve stand-in's engine: projects with settings, a media pool of real files probed with
// ffprobe, metadata, timecode sound sync, timelines with CDL, LUT and blanking, and a render
// queue whose jobs ffmpeg renders in the background. It implements the render job's scripting
// interface (qz_dailies_node/render/resolve_bridge.hpp) and is what the Python module
// DaVinciResolveScript and the host program Resolve expose.
//
//   auto resolve = Engine::create(load_config_from_env());
//   auto project = resolve->GetProjectManager()->CreateProject("day_1");
//   auto items = project->GetMediaPool()->ImportMedia({"/day/A001C003.mov", "/day/T001.WAV"});
//   resolve->calls();   // every call made, with its arguments
//
// Every object is a handle into one engine; calls take the engine's lock, so handles may be
// used from any thread. Calls are recorded in the call log and checked against the configured
// fault switches before they act.

#include "qz_dailies_node/render/resolve_bridge.hpp"
#include "standins/resolve/config.hpp"
#include "standins/resolve/media.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::standin::resolve {

namespace api = qz::render_job::resolve;

struct Core;
class ProjectManager;
class Project;
class MediaPool;
class Folder;
class MediaPoolItem;
class Timeline;
class TimelineItem;

//! The values the AutoSyncAudio constants have in this stand-in.
struct SyncConstants {
    static constexpr std::int64_t MODE = 1;
    static constexpr std::int64_t CHANNEL_NUMBER = 2;
    static constexpr std::int64_t RETAIN_EMBEDDED_AUDIO = 3;
    static constexpr std::int64_t RETAIN_VIDEO_METADATA = 4;
    static constexpr std::int64_t WAVEFORM = 0;
    static constexpr std::int64_t TIMECODE = 1;
    static constexpr std::int64_t CHANNEL_AUTOMATIC = -1;
    static constexpr std::int64_t CHANNEL_MIX = -2;
};

//! True (once) when the last call of this thread hit a fault switched to "none": the Python side
//! then answers None where the C++ call can only give an empty list or text.
bool take_none_fault();

//! The metadata fields a media-pool item accepts; SetMetadata refuses any other key.
const std::vector<std::string>& metadata_keys();

//! The application object.
class Engine final : public api::Resolve, public std::enable_shared_from_this<Engine> {
public:
    //! An engine configured by `config`; ffmpeg and ffprobe are located now (configured paths,
    //! else the search path as it is at this moment), so later changes of PATH do not reach it.
    static std::shared_ptr<Engine> create(Config config);
    ~Engine() override;

    std::string id() const override;
    api::ProjectManagerPtr GetProjectManager() override;
    bool OpenPage(const std::string& page) override;
    std::string GetCurrentPage();
    std::string GetVersionString() override;
    std::string GetProductName() override;

    std::optional<std::int64_t> AUDIO_SYNC_MODE() override { return constant("AUDIO_SYNC_MODE"); }
    std::optional<std::int64_t> AUDIO_SYNC_TIMECODE() override { return constant("AUDIO_SYNC_TIMECODE"); }
    std::optional<std::int64_t> AUDIO_SYNC_WAVEFORM() override { return constant("AUDIO_SYNC_WAVEFORM"); }
    std::optional<std::int64_t> AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO() override {
        return constant("AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO");
    }
    std::optional<std::int64_t> AUDIO_SYNC_CHANNEL_NUMBER() override { return constant("AUDIO_SYNC_CHANNEL_NUMBER"); }
    std::optional<std::int64_t> AUDIO_SYNC_CHANNEL_AUTOMATIC() override {
        return constant("AUDIO_SYNC_CHANNEL_AUTOMATIC");
    }
    //! A sync constant by name (AUDIO_SYNC_*), nullopt when unknown or hidden by the configuration.
    std::optional<std::int64_t> constant(const std::string& name) const;
    //! The names of the constants this engine shows.
    std::vector<std::string> constant_names() const;

    //! Every call made so far: {"seq", "object", "call", "args"} (and "fault" when one hit).
    std::vector<Json> calls() const;
    //! The calls of one method name, in order.
    std::vector<Json> calls_of(const std::string& call) const;
    //! The ffprobe and ffmpeg this engine runs.
    std::filesystem::path ffprobe() const;
    std::filesystem::path ffmpeg() const;
    //! Number of ffprobe runs this engine made.
    std::int64_t probe_count() const;
    //! Waits until no render job is queued or running.
    void wait_renders();
    //! Cancels queued renders and stops the running one (its ffmpeg ended), then waits.
    void stop_renders();

    std::shared_ptr<ProjectManager> project_manager() const { return manager_; }
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    Engine() = default;
    std::shared_ptr<Core> core_;
    std::shared_ptr<ProjectManager> manager_;
};

class ProjectManager final : public api::ProjectManager, public std::enable_shared_from_this<ProjectManager> {
public:
    explicit ProjectManager(std::shared_ptr<Core> core);
    std::string id() const override;
    bool ImportProject(const std::string& path, const std::string& name) override;
    api::ProjectPtr LoadProject(const std::string& name) override;
    api::ProjectPtr CreateProject(const std::string& name) override;
    api::ProjectPtr GetCurrentProject() override;
    bool SaveProject() override;
    //! Writes a project as a template file the stand-in imports again.
    bool ExportProject(const std::string& name, const std::string& path);
    bool DeleteProject(const std::string& name);
    bool CloseProject(const std::shared_ptr<Project>& project);
    std::vector<std::string> GetProjectListInCurrentFolder();

private:
    std::shared_ptr<Project> make_project(const std::string& name);
    std::shared_ptr<Core> core_;
    std::string id_;
    std::vector<std::shared_ptr<Project>> projects_;
    std::shared_ptr<Project> current_;
};

//! One queued render: what AddRenderJob captured, and how it went.
struct RenderJob;

class Project final : public api::Project, public std::enable_shared_from_this<Project> {
public:
    Project(std::shared_ptr<Core> core, std::string name);
    std::string id() const override;
    std::string GetName() override;
    bool SetName(const std::string& name);
    bool SetSetting(const std::string& key, const Json& value) override;
    Json GetSetting(const std::string& key) override;
    Json GetSetting() override;
    api::MediaPoolPtr GetMediaPool() override;
    std::int64_t GetTimelineCount() override;
    api::TimelinePtr GetTimelineByIndex(std::int64_t index) override;
    bool SetCurrentTimeline(const api::TimelinePtr& timeline) override;
    api::TimelinePtr GetCurrentTimeline() override;
    bool RefreshLUTList() override;

    bool LoadRenderPreset(const std::string& name) override;
    bool SaveAsNewRenderPreset(const std::string& name);
    bool SetCurrentRenderFormatAndCodec(const std::string& format, const std::string& codec) override;
    Json GetCurrentRenderFormatAndCodec();
    std::vector<std::string> GetRenderPresetList() override;
    Json GetRenderFormats() override;
    Json GetRenderCodecs(const std::string& extension) override;
    bool SetRenderSettings(const Json& settings) override;
    std::optional<std::string> AddRenderJob() override;
    bool StartRendering(const std::vector<std::string>& job_ids) override;
    //! Starts every queued job.
    bool StartRendering();
    bool StopRendering() override;
    bool IsRenderingInProgress() override;
    Json GetRenderJobStatus(const std::string& job_id) override;
    bool DeleteRenderJob(const std::string& job_id) override;
    bool DeleteAllRenderJobs();
    Json GetRenderJobList();

    // Engine side (the engine's lock held).
    std::shared_ptr<MediaPool> pool() const { return pool_; }
    std::string name_locked() const { return name_; }
    double frame_rate_locked() const;
    Json settings_locked() const { return settings_; }
    Json to_template_locked() const;
    void from_template_locked(const Json& doc);
    std::vector<std::shared_ptr<Timeline>>& timelines_locked() { return timelines_; }
    void set_current_timeline_locked(std::shared_ptr<Timeline> t) { current_timeline_ = std::move(t); }
    void rename_locked(std::string name) { name_ = std::move(name); }

private:
    std::shared_ptr<Core> core_;
    std::string id_;
    std::string name_;
    Json settings_;
    std::shared_ptr<MediaPool> pool_;
    std::vector<std::shared_ptr<Timeline>> timelines_;
    std::shared_ptr<Timeline> current_timeline_;
    std::string format_ = "mov";
    std::string codec_ = "ProRes422HQ";
    Json render_settings_;
    Json presets_;  // name -> {"format", "codec", "settings"}
    std::vector<std::shared_ptr<RenderJob>> jobs_;
    friend class MediaPool;
};

class MediaPool final : public api::MediaPool, public std::enable_shared_from_this<MediaPool> {
public:
    MediaPool(std::shared_ptr<Core> core, Project* project);
    std::string id() const override;
    api::FolderPtr GetRootFolder() override;
    api::FolderPtr AddSubFolder(const api::FolderPtr& parent, const std::string& name) override;
    bool SetCurrentFolder(const api::FolderPtr& folder) override;
    api::FolderPtr GetCurrentFolder() override;
    std::vector<api::MediaPoolItemPtr> ImportMedia(const std::vector<std::string>& paths) override;
    //! ImportMedia as Python sees it: nullopt stands for None.
    std::optional<std::vector<api::MediaPoolItemPtr>> import_media(const std::vector<std::string>& paths);
    bool AutoSyncAudio(const std::vector<api::MediaPoolItemPtr>& items, const api::SyncSettings& settings) override;
    std::vector<api::TimelineItemPtr> AppendToTimeline(const std::vector<api::MediaPoolItemPtr>& items) override;
    api::TimelinePtr CreateTimelineFromClips(const std::string& name,
                                             const std::vector<api::MediaPoolItemPtr>& items) override;
    api::TimelinePtr CreateEmptyTimeline(const std::string& name);
    bool ExportMetadata(const std::string& path, const std::vector<api::MediaPoolItemPtr>& items) override;
    bool DeleteClips(const std::vector<api::MediaPoolItemPtr>& items);

    // Engine side.
    std::shared_ptr<Folder> root_locked() const { return root_; }
    std::vector<std::shared_ptr<MediaPoolItem>> all_items_locked() const;
    std::shared_ptr<MediaPoolItem> find_by_path_locked(const std::string& path) const;
    std::shared_ptr<MediaPoolItem> add_item_locked(const Json& properties, const Json& metadata,
                                                   std::optional<ProbedMedia> media);
    std::shared_ptr<Timeline> new_timeline_locked(const std::string& name);

private:
    std::shared_ptr<Core> core_;
    Project* project_;
    std::string id_;
    std::shared_ptr<Folder> root_;
    std::shared_ptr<Folder> current_;
};

class Folder final : public api::Folder, public std::enable_shared_from_this<Folder> {
public:
    Folder(std::shared_ptr<Core> core, std::string name);
    std::string id() const override;
    std::string GetName() override;
    std::vector<api::MediaPoolItemPtr> GetClipList() override;
    std::vector<api::FolderPtr> GetSubFolderList() override;

    std::string name;
    std::vector<std::shared_ptr<MediaPoolItem>> clips;
    std::vector<std::shared_ptr<Folder>> folders;

private:
    std::shared_ptr<Core> core_;
    std::string id_;
};

//! The sound a clip was synced with: what the render takes its audio from.
struct SyncedSound {
    std::filesystem::path path;
    std::string name;
    double start_seconds = 0;  //!< the sound's start on the day's timecode line, in timecode seconds
    int channels = 0;
};

class MediaPoolItem final : public api::MediaPoolItem, public std::enable_shared_from_this<MediaPoolItem> {
public:
    MediaPoolItem(std::shared_ptr<Core> core, Json properties, Json metadata, std::optional<ProbedMedia> media);
    std::string id() const override;
    std::string GetName() override;
    bool SetName(const std::string& name) override;
    std::string GetClipProperty(const std::string& key) override;
    Json GetClipProperty() override;
    bool SetClipProperty(const std::string& key, const std::string& value) override;
    std::string GetMetadata(const std::string& key) override;
    Json GetMetadata() override;
    bool SetMetadata(const std::string& key, const std::string& value) override;
    //! Sets several fields; false when any is refused (the others are set).
    bool SetMetadata(const Json& fields);
    std::string GetMediaId();
    std::string GetUniqueId() { return id(); }

    // Engine side.
    std::string name_locked() const;
    std::string property_locked(const std::string& key) const;
    bool is_audio_only_locked() const;
    Json properties;
    Json metadata;
    std::optional<ProbedMedia> media;
    std::optional<SyncedSound> synced;

private:
    std::shared_ptr<Core> core_;
    std::string id_;
};

//! Output blanking in timeline pixels.
struct Blanking {
    std::int64_t top = 0, bottom = 0, left = 0, right = 0;  // 0 bottom/right: the full size
};

class Timeline final : public api::Timeline, public std::enable_shared_from_this<Timeline> {
public:
    Timeline(std::shared_ptr<Core> core, std::string name, double fps, std::int64_t width, std::int64_t height);
    std::string id() const override;
    std::string GetName() override;
    bool SetName(const std::string& name) override;
    std::int64_t GetTrackCount(const std::string& track_type) override;
    std::vector<api::TimelineItemPtr> GetItemListInTrack(const std::string& track_type, std::int64_t index) override;
    bool DeleteClips(const std::vector<api::TimelineItemPtr>& items, bool ripple) override;
    std::int64_t GetStartFrame() override;
    std::int64_t GetEndFrame() override;
    std::string GetStartTimecode() override;
    bool SetStartTimecode(const std::string& timecode) override;
    bool SetOutputBlanking(const Json& blanking) override;
    Json GetOutputBlanking() override;

    // Engine side.
    std::string name_locked() const { return name; }
    void append_locked(const std::shared_ptr<MediaPoolItem>& item, std::vector<api::TimelineItemPtr>& made);
    std::int64_t end_offset_locked() const;
    std::string name;
    double fps;
    std::int64_t width, height;
    std::int64_t start_frame;
    Blanking blanking;
    std::vector<std::vector<std::shared_ptr<TimelineItem>>> video{1}, audio{1};
    Project* project = nullptr;

private:
    std::shared_ptr<Core> core_;
    std::string id_;
};

class TimelineItem final : public api::TimelineItem, public std::enable_shared_from_this<TimelineItem> {
public:
    TimelineItem(std::shared_ptr<Core> core, Timeline* timeline, std::shared_ptr<MediaPoolItem> item,
                 std::int64_t offset, std::int64_t duration);
    std::string id() const override;
    std::string GetName() override;
    api::MediaPoolItemPtr GetMediaPoolItem() override;
    std::int64_t GetStart() override;
    std::int64_t GetEnd() override;
    std::int64_t GetDuration();
    std::int64_t GetLeftOffset();
    bool SetCDL(const Json& cdl) override;
    bool SetLUT(std::int64_t node_index, const std::string& path) override;
    std::string GetLUT(std::int64_t node_index);

    // Engine side.
    std::string name_locked() const;
    Timeline* timeline;  // null once deleted from its timeline
    std::shared_ptr<MediaPoolItem> item;
    std::int64_t offset;    //!< first frame, counted from the timeline's start
    std::int64_t duration;  //!< frames
    std::int64_t left_offset = 0;
    std::optional<Cdl> cdl;
    std::map<std::int64_t, std::string> luts;  //!< node -> LUT path relative to the LUT root

private:
    std::shared_ptr<Core> core_;
    std::string id_;
};

}  // namespace qz::standin::resolve
