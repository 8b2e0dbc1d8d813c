#pragma once
// FilmLight FLAPI as the FLAPI render engine uses it: a connection to a private FLAPI server,
// a temporary scene with one shot per camera file, grades and metadata on the shots, a render
// setup of deliverables and the render processor. Values cross as JSON; a failure FLAPI reports
// (FLAPIException or any other error of a call) is a FlapiError whose what() is its text.
//
//   auto conn = flapi::connect();            // flapi_python.hpp
//   conn->launch();
//   auto scene = conn->temporary_scene({{"format", "HD 1920x1080"}, ...});

#include "base/error.hpp"
#include "base/json.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qz::render_job::flapi {

using base::Json;

//! A FLAPI call failed (the connection, a scene, a render); one family with every error of the
//! core, so a boundary's catch of base::Error sees it as it sees its Resolve twin.
class FlapiError : public base::Error {
public:
    using base::Error::Error;
};

class SequenceDescriptor {
public:
    virtual ~SequenceDescriptor() = default;
    virtual void release() = 0;
};

class Shot {
public:
    virtual ~Shot() = default;
    //! Metadata key → text for the asked keys.
    virtual Json get_metadata_strings(const std::vector<std::string>& keys) = 0;
    virtual void set_metadata_strings(const Json& values) = 0;
    //! Slope RGB, offset RGB, power RGB, saturation.
    virtual void insert_cdl_layer(const std::vector<double>& values) = 0;
    virtual void insert_truelight_layer(const std::string& lut_path) = 0;
    virtual void release() = 0;
};

class Scene {
public:
    virtual ~Scene() = default;
    virtual void start_delta(const std::string& name) = 0;
    virtual void end_delta() = 0;
    //! The sequence inserted at the end of the scene (INSERT_END), as a shot.
    virtual std::unique_ptr<Shot> insert_sequence(SequenceDescriptor& sequence) = 0;
    virtual void close_scene() = 0;
    virtual void release() = 0;
};

class RenderSetup {
public:
    virtual ~RenderSetup() = default;
    virtual void delete_all_deliverables() = 0;
    //! A RenderDeliverable with the given members.
    virtual void add_deliverable(const Json& members) = 0;
    virtual void release() = 0;
};

class RenderProcessor {
public:
    virtual ~RenderProcessor() = default;
    virtual void start(RenderSetup& setup) = 0;
    //! {Status, Progress (0..1), ProgressText, and Error, Failed when there are any}.
    virtual Json get_progress() = 0;
    virtual void shutdown() = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    //! Starts a private FLAPI server for this connection.
    virtual void launch() = 0;
    virtual void close() = 0;
    //! A scene in memory made from NewSceneOptions (format, colourspace, frame_rate).
    virtual std::unique_ptr<Scene> temporary_scene(const Json& new_scene_options) = 0;
    virtual std::unique_ptr<SequenceDescriptor> sequence_for_file(const std::string& path) = 0;
    virtual std::unique_ptr<RenderSetup> render_setup_from_scene(Scene& scene) = 0;
    virtual std::unique_ptr<RenderProcessor> render_processor() = 0;
    //! The Status value of a finished render (OPSTATUS_DONE).
    virtual std::string status_done() = 0;
};

}  // namespace qz::render_job::flapi
