#pragma once
// The scripting interface of DaVinci Resolve as the render job talks to it. The job is written
// against these classes only; two things implement them: the Python adapter (resolve_python.hpp),
// which reaches a running Resolve through its scripting module `DaVinciResolveScript`, and the
// stand-in engine the tests use.
//
// Conventions every class keeps:
// - Methods are named as Resolve's scripting API names them, so a call reads the same here, in
//   Python and in Resolve's documentation.
// - Handles are std::shared_ptr. "Nothing" (Python's None) is a null pointer or an empty
//   std::optional; a list Resolve may answer with None comes back empty.
// - Identity: two handles stand for the same Resolve object when their id() is equal. Pointer
//   equality is not enough: Resolve hands out a new wrapper object on every call (the adapter
//   takes the object's GetUniqueId(), else Python's id()).
// - Success is a bool; maps (settings, properties, metadata, statuses) are ordered JSON objects in
//   the order Resolve gives them, or null when Resolve answers nothing. Values without a JSON
//   form come as their text.
// - A call that fails inside Resolve (a Python exception) throws CallError whose what() is the
//   exception's own text, str(exc). An answer of a type the call cannot have throws ResolveTypeError
//   naming the call. Neither ever ends the process.
//
//   auto pm = resolve->GetProjectManager();
//   auto project = pm->CreateProject("demo");
//   if (project && project->SetSetting("timelineFrameRate", "24")) ...

#include "base/error.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::render_job::resolve {

using Json = qz::base::Json;

//! A Resolve call raised; what() is the raised exception's text as Python prints it (str(exc)).
class CallError : public qz::base::Error {
public:
    using Error::Error;
};

//! A Resolve call answered with a value of a type it cannot have; the text names the call and
//! what came back.
class ResolveTypeError : public qz::base::Error {
public:
    using Error::Error;
};

class Resolve;
class ProjectManager;
class Project;
class MediaPool;
class Folder;
class MediaPoolItem;
class Timeline;
class TimelineItem;

using ResolvePtr = std::shared_ptr<Resolve>;
using ProjectManagerPtr = std::shared_ptr<ProjectManager>;
using ProjectPtr = std::shared_ptr<Project>;
using MediaPoolPtr = std::shared_ptr<MediaPool>;
using FolderPtr = std::shared_ptr<Folder>;
using MediaPoolItemPtr = std::shared_ptr<MediaPoolItem>;
using TimelinePtr = std::shared_ptr<Timeline>;
using TimelineItemPtr = std::shared_ptr<TimelineItem>;

//! The settings map of AutoSyncAudio: Resolve's sync constants are numbers and are passed as
//! number keys (the constants' values, never their names), in this order. Values are numbers or
//! booleans.
using SyncSettings = std::vector<std::pair<std::int64_t, Json>>;

//! What every handle shares: its identity.
class Handle {
public:
    virtual ~Handle() = default;
    //! Equal for two handles of the same Resolve object, different otherwise.
    virtual std::string id() const = 0;
};

//! Two handles of the same object (both null counts as the same).
inline bool same(const std::shared_ptr<Handle>& a, const std::shared_ptr<Handle>& b) {
    if (!a || !b) return !a && !b;
    return a->id() == b->id();
}

//! The application object `scriptapp("Resolve")` answers with.
class Resolve : public Handle {
public:
    //! The project manager; null when Resolve has none to give.
    virtual ProjectManagerPtr GetProjectManager() = 0;
    //! Shows one of Resolve's pages ("media", "edit", "color", "deliver", ...).
    virtual bool OpenPage(const std::string& page) = 0;
    virtual std::string GetVersionString() = 0;
    virtual std::string GetProductName() = 0;

    // The constants of AutoSyncAudio's settings map. Any may be missing from an installed API
    // (nullopt); their values are opaque numbers the job passes back unchanged.
    virtual std::optional<std::int64_t> AUDIO_SYNC_MODE() = 0;
    virtual std::optional<std::int64_t> AUDIO_SYNC_TIMECODE() = 0;
    virtual std::optional<std::int64_t> AUDIO_SYNC_WAVEFORM() = 0;
    virtual std::optional<std::int64_t> AUDIO_SYNC_RETAIN_EMBEDDED_AUDIO() = 0;
    virtual std::optional<std::int64_t> AUDIO_SYNC_CHANNEL_NUMBER() = 0;
    virtual std::optional<std::int64_t> AUDIO_SYNC_CHANNEL_AUTOMATIC() = 0;
};

//! Opens, creates and saves projects.
class ProjectManager : public Handle {
public:
    //! Imports a project file (.drp) under a new name; true when it was imported.
    virtual bool ImportProject(const std::string& path, const std::string& name) = 0;
    //! Opens the named project; null when there is none of that name.
    virtual ProjectPtr LoadProject(const std::string& name) = 0;
    //! Creates and opens an empty project; null when the name is taken or creation fails.
    virtual ProjectPtr CreateProject(const std::string& name) = 0;
    //! The open project, or null.
    virtual ProjectPtr GetCurrentProject() = 0;
    //! Saves the open project.
    virtual bool SaveProject() = 0;
};

//! One open project: its settings, media pool, timelines and render queue.
class Project : public Handle {
public:
    virtual std::string GetName() = 0;

    //! Sets one project setting; the value is a text or a number. True when Resolve accepted it.
    virtual bool SetSetting(const std::string& key, const Json& value) = 0;
    //! One setting's value as Resolve reports it (usually a text; null when unknown).
    virtual Json GetSetting(const std::string& key) = 0;
    //! Every project setting: an object key → value.
    virtual Json GetSetting() = 0;

    virtual MediaPoolPtr GetMediaPool() = 0;

    virtual std::int64_t GetTimelineCount() = 0;
    //! The timeline at a position counted from 1, or null.
    virtual TimelinePtr GetTimelineByIndex(std::int64_t index) = 0;
    virtual bool SetCurrentTimeline(const TimelinePtr& timeline) = 0;
    //! The current timeline, or null.
    virtual TimelinePtr GetCurrentTimeline() = 0;

    //! Makes Resolve read its LUT folders again (after a LUT file was installed).
    virtual bool RefreshLUTList() = 0;

    // Render queue.
    virtual bool LoadRenderPreset(const std::string& name) = 0;
    virtual bool SetCurrentRenderFormatAndCodec(const std::string& format, const std::string& codec) = 0;
    //! Names of the render presets Resolve offers.
    virtual std::vector<std::string> GetRenderPresetList() = 0;
    //! Render formats: an object format description → file extension.
    virtual Json GetRenderFormats() = 0;
    //! Codecs of one format (given by its extension): an object codec description → codec name.
    virtual Json GetRenderCodecs(const std::string& extension) = 0;
    //! Sets render settings ("SelectAllFrames", "MarkIn", "TargetDir", ...) from an object.
    virtual bool SetRenderSettings(const Json& settings) = 0;
    //! Queues a job with the current render settings; its id, or nullopt when none was queued.
    virtual std::optional<std::string> AddRenderJob() = 0;
    //! Starts rendering the given queued jobs.
    virtual bool StartRendering(const std::vector<std::string>& job_ids) = 0;
    virtual bool IsRenderingInProgress() = 0;
    //! A job's status: an object with at least "JobStatus" ("Complete", "Failed", ...).
    virtual Json GetRenderJobStatus(const std::string& job_id) = 0;
    //! Drops a queued job.
    virtual bool DeleteRenderJob(const std::string& job_id) = 0;
    //! Stops the renders in progress.
    virtual bool StopRendering() = 0;
};

//! The project's media pool: folders, import, sync, timelines from clips, metadata export.
class MediaPool : public Handle {
public:
    virtual FolderPtr GetRootFolder() = 0;
    //! The new folder, or null.
    virtual FolderPtr AddSubFolder(const FolderPtr& parent, const std::string& name) = 0;
    virtual bool SetCurrentFolder(const FolderPtr& folder) = 0;
    virtual FolderPtr GetCurrentFolder() = 0;
    //! Imports files into the current folder; the items that came in, in import order (may be
    //! fewer than the paths; empty when Resolve answers nothing).
    virtual std::vector<MediaPoolItemPtr> ImportMedia(const std::vector<std::string>& paths) = 0;
    //! Syncs the sound items among `items` to the clips among them.
    virtual bool AutoSyncAudio(const std::vector<MediaPoolItemPtr>& items, const SyncSettings& settings) = 0;
    //! Appends clips to the current timeline; the timeline items made (empty on failure).
    virtual std::vector<TimelineItemPtr> AppendToTimeline(const std::vector<MediaPoolItemPtr>& items) = 0;
    //! A new timeline holding the clips, made current; null on failure.
    virtual TimelinePtr CreateTimelineFromClips(const std::string& name,
                                                const std::vector<MediaPoolItemPtr>& items) = 0;
    //! Writes the items' metadata as a CSV file.
    virtual bool ExportMetadata(const std::string& path, const std::vector<MediaPoolItemPtr>& items) = 0;
};

//! A media-pool folder (bin).
class Folder : public Handle {
public:
    virtual std::string GetName() = 0;
    //! The clips directly in this folder.
    virtual std::vector<MediaPoolItemPtr> GetClipList() = 0;
    virtual std::vector<FolderPtr> GetSubFolderList() = 0;
};

//! One clip or sound file of the media pool.
class MediaPoolItem : public Handle {
public:
    virtual std::string GetName() = 0;
    virtual bool SetName(const std::string& name) = 0;
    //! One clip property as text ("File Path", "FPS", "Start TC", ...); "" when it has none.
    virtual std::string GetClipProperty(const std::string& key) = 0;
    //! Every clip property: an object key → value.
    virtual Json GetClipProperty() = 0;
    virtual bool SetClipProperty(const std::string& key, const std::string& value) = 0;
    //! One metadata field as text ("Scene", "Take", "Camera FPS", ...); "" when empty.
    virtual std::string GetMetadata(const std::string& key) = 0;
    //! Every metadata field: an object key → value.
    virtual Json GetMetadata() = 0;
    //! Sets one metadata field; false when Resolve refuses the key or the value.
    virtual bool SetMetadata(const std::string& key, const std::string& value) = 0;
};

//! A timeline: tracks of items, start timecode, output blanking.
class Timeline : public Handle {
public:
    virtual std::string GetName() = 0;
    virtual bool SetName(const std::string& name) = 0;
    //! Number of tracks of a type ("video", "audio", "subtitle").
    virtual std::int64_t GetTrackCount(const std::string& track_type) = 0;
    //! The items of one track (counted from 1) in timeline order.
    virtual std::vector<TimelineItemPtr> GetItemListInTrack(const std::string& track_type, std::int64_t index) = 0;
    //! Removes items; `ripple` closes the gaps they leave.
    virtual bool DeleteClips(const std::vector<TimelineItemPtr>& items, bool ripple) = 0;
    //! The timeline's first frame (absolute frame of its start timecode).
    virtual std::int64_t GetStartFrame() = 0;
    virtual std::int64_t GetEndFrame() = 0;
    virtual std::string GetStartTimecode() = 0;
    //! Moves the timeline's start (and with it every item) to a timecode "HH:MM:SS:FF".
    virtual bool SetStartTimecode(const std::string& timecode) = 0;
    //! Sets output blanking from an object {"Top", "Bottom", "Left", "Right"} in pixels.
    virtual bool SetOutputBlanking(const Json& blanking) = 0;
    //! The blanking in effect, the same form.
    virtual Json GetOutputBlanking() = 0;
};

//! One clip on a timeline.
class TimelineItem : public Handle {
public:
    virtual std::string GetName() = 0;
    //! The media-pool clip it shows, or null (a generator, a title).
    virtual MediaPoolItemPtr GetMediaPoolItem() = 0;
    //! Timeline frame of its first frame.
    virtual std::int64_t GetStart() = 0;
    //! Timeline frame after its last frame (exclusive).
    virtual std::int64_t GetEnd() = 0;
    //! Sets a colour decision on a node: an object {"NodeIndex", "Slope", "Offset", "Power",
    //! "Saturation"} as Resolve takes it.
    virtual bool SetCDL(const Json& cdl) = 0;
    //! Sets a LUT on a node (counted from 1); the path is relative to Resolve's LUT folder.
    virtual bool SetLUT(std::int64_t node_index, const std::string& path) = 0;
};

}  // namespace qz::render_job::resolve
