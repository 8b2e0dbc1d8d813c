/*
 * Implements the FLAPI bridge interfaces by calling the Python `flapi` module through pybind11.
 * connect starts the interpreter, imports the module and wraps a Connection; the scenes,
 * sequences, setups and processors come from that connection, and shots come from a scene. Python
 * objects are held in Ref and calls go through guarded, so C++ callers need neither hold the GIL
 * nor know Python exceptions. Arguments and results cross as JSON or plain strings, converted
 * while the GIL is held.
 */
#include "qz_dailies_node/render/flapi_python.hpp"

#include "qz_dailies_node/render/python_values.hpp"
#include "qz_dailies_node/render/resolve_python.hpp"

#include <pybind11/embed.h>
#include <pybind11/pybind11.h>

namespace qz::render_job::flapi {

namespace py = pybind11;

namespace {

using python::text_of;
using python::to_json;
using python::to_python;

//! One Python reference, dropped with the GIL held.
class Ref {
public:
    // Needs the GIL held by the caller. The object sits behind a pointer because a direct member
    // would be destroyed after the destructor's body, when the GIL taken there has already been
    // given back.
    explicit Ref(py::object object) : object_(new py::object(std::move(object))) {}
    ~Ref() {
        py::gil_scoped_acquire gil;
        delete object_;
    }
    // A copy would delete the same pointer twice. Declaring these also rules out moves, so a Ref
    // stays inside its wrapper.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    py::object& get() { return *object_; }

private:
    py::object* object_;
};

// Runs `body` with the GIL held; a Python exception becomes FlapiError with its text.
template <typename F>
auto guarded(F&& body) -> decltype(body()) {
    // Taken outside the try so that the handlers still hold the GIL when text_of reads the
    // exception. Other C++ exceptions, such as std::bad_cast, pass through unchanged.
    py::gil_scoped_acquire gil;
    try {
        return body();
    } catch (py::error_already_set& e) {
        throw FlapiError(text_of(e.value()));
    } catch (const py::cast_error& e) {
        throw FlapiError(e.what());
    }
}

// `ref` is public because PyScene must hand the underlying Python object to insert_sequence.
class PySequence final : public SequenceDescriptor {
public:
    explicit PySequence(py::object o) : ref(std::move(o)) {}
    void release() override {
        guarded([&] { ref.get().attr("release")(); });
    }
    Ref ref;
};

// Wraps a shot made by PyScene::insert_sequence. Dropping the wrapper only drops the Python
// reference; release is a separate call.
class PyShot final : public Shot {
public:
    explicit PyShot(py::object o) : ref_(std::move(o)) {}
    Json get_metadata_strings(const std::vector<std::string>& keys) override {
        return guarded([&] {
            py::list names;
            for (const auto& k : keys) names.append(py::str(k));
            return to_json(ref_.get().attr("get_metadata_strings")(names));
        });
    }
    void set_metadata_strings(const Json& values) override {
        guarded([&] { ref_.get().attr("set_metadata_strings")(to_python(values)); });
    }
    void insert_cdl_layer(const std::vector<double>& values) override {
        // The vector becomes a JSON array and then a Python list of floats, in the same order.
        guarded([&] { ref_.get().attr("insert_cdl_layer")(to_python(Json(values))); });
    }
    void insert_truelight_layer(const std::string& lut_path) override {
        guarded([&] { ref_.get().attr("insert_truelight_layer")(py::str(lut_path)); });
    }
    void release() override {
        guarded([&] { ref_.get().attr("release")(); });
    }

private:
    Ref ref_;
};

// Keeps the module beside the scene because insert_sequence needs its INSERT_END constant.
class PyScene final : public Scene {
public:
    PyScene(py::object o, py::object module) : ref(std::move(o)), module_(std::move(module)) {}
    void start_delta(const std::string& name) override {
        guarded([&] { ref.get().attr("start_delta")(py::str(name)); });
    }
    void end_delta() override {
        guarded([&] { ref.get().attr("end_delta")(); });
    }
    std::unique_ptr<Shot> insert_sequence(SequenceDescriptor& sequence) override {
        return guarded([&] {
            // Only descriptors made by this adapter carry a Python object; another implementation
            // of SequenceDescriptor raises std::bad_cast.
            auto& seq = dynamic_cast<PySequence&>(sequence);
            // Inserting at the end keeps the shots in the order of the calls. The last three
            // arguments are passed as None.
            py::object where = module_.get().attr("INSERT_END");
            return std::make_unique<PyShot>(
                ref.get().attr("insert_sequence")(seq.ref.get(), where, py::none(), py::none(), py::none()));
        });
    }
    void close_scene() override {
        guarded([&] { ref.get().attr("close_scene")(); });
    }
    void release() override {
        guarded([&] { ref.get().attr("release")(); });
    }
    Ref ref;

private:
    Ref module_;
};

// Holds the module as well as the setup, since the deliverable class is looked up on the module.
class PySetup final : public RenderSetup {
public:
    PySetup(py::object o, py::object module) : ref(std::move(o)), module_(std::move(module)) {}
    void delete_all_deliverables() override {
        guarded([&] { ref.get().attr("delete_all_deliverables")(); });
    }
    void add_deliverable(const Json& members) override {
        guarded([&] {
            // The members become keyword arguments, so {"Disabled": 0} calls
            // RenderDeliverable(Disabled=0). `members` must therefore be a JSON object, and a name
            // that the Python constructor refuses surfaces as FlapiError.
            py::object deliverable = module_.get().attr("RenderDeliverable")(**to_python(members));
            ref.get().attr("add_deliverable")(deliverable);
        });
    }
    void release() override {
        guarded([&] { ref.get().attr("release")(); });
    }
    Ref ref;

private:
    Ref module_;
};

// Drives the processor in the order start, repeated get_progress, shutdown. The GIL is taken per
// call, so other Python threads can run between polls.
class PyProcessor final : public RenderProcessor {
public:
    explicit PyProcessor(py::object o) : ref_(std::move(o)) {}
    void start(RenderSetup& setup) override {
        guarded([&] { ref_.get().attr("start")(dynamic_cast<PySetup&>(setup).ref.get()); });
    }
    Json get_progress() override {
        return guarded([&] { return to_json(ref_.get().attr("get_progress")()); });
    }
    void shutdown() override {
        guarded([&] { ref_.get().attr("shutdown")(); });
    }

private:
    Ref ref_;
};

// The root of the other wrappers. It passes its module reference on to the scenes and setups it
// creates.
class PyConnection final : public Connection {
public:
    PyConnection(py::object o, py::object module) : ref_(std::move(o)), module_(std::move(module)) {}
    void launch() override {
        guarded([&] { ref_.get().attr("launch")(); });
    }
    void close() override {
        guarded([&] { ref_.get().attr("close")(); });
    }
    std::unique_ptr<Scene> temporary_scene(const Json& options) override {
        return guarded([&] {
            // Keys of `options` become keyword arguments, as with deliverables, so they must match
            // the names that NewSceneOptions accepts.
            py::object opts = module_.get().attr("NewSceneOptions")(**to_python(options));
            return std::make_unique<PyScene>(ref_.get().attr("Scene").attr("temporary_scene")(opts), module_.get());
        });
    }
    std::unique_ptr<SequenceDescriptor> sequence_for_file(const std::string& path) override {
        return guarded([&] {
            return std::make_unique<PySequence>(
                ref_.get().attr("SequenceDescriptor").attr("get_for_file")(py::str(path)));
        });
    }
    std::unique_ptr<RenderSetup> render_setup_from_scene(Scene& scene) override {
        return guarded([&] {
            // The cast recovers the Python scene, so only a scene made by this adapter can be
            // used.
            return std::make_unique<PySetup>(
                ref_.get().attr("RenderSetup").attr("create_from_scene")(dynamic_cast<PyScene&>(scene).ref.get()),
                module_.get());
        });
    }
    std::unique_ptr<RenderProcessor> render_processor() override {
        return guarded([&] { return std::make_unique<PyProcessor>(ref_.get().attr("RenderProcessor").attr("get")()); });
    }
    std::string status_done() override {
        // Given as text so that callers can compare it directly with the Status text from
        // get_progress.
        return guarded([&] { return text_of(module_.get().attr("OPSTATUS_DONE")); });
    }

private:
    Ref ref_;
    Ref module_;
};

}  // namespace

std::unique_ptr<Connection> connect() {
    try {
        // The interpreter must be running before the GIL can be acquired. A failure to start it is
        // reported as a module error, just like a failed import.
        resolve::start_python();
    } catch (const std::exception& e) {
        throw FlapiModuleError(e.what());
    }
    py::gil_scoped_acquire gil;
    // Declared after the GIL guard so that it is destroyed first, while the GIL is still held.
    py::object module;
    try {
        module = py::module_::import("flapi");
    } catch (py::error_already_set& e) {
        throw FlapiModuleError(text_of(e.value()));
    }
    try {
        return std::make_unique<PyConnection>(module.attr("Connection")(), module);
    } catch (py::error_already_set& e) {
        // The module did load here, so this is a plain FlapiError and callers can tell the two
        // cases apart.
        throw FlapiError(text_of(e.value()));
    }
}

}  // namespace qz::render_job::flapi
