// The Python module `flapi` of the FLAPI stand-in, reached through PYTHONPATH=<build>/flapi:
//
//   conn = flapi.Connection("localhost"); conn.launch()
//   scene = conn.Scene.temporary_scene(flapi.NewSceneOptions(format=..., colourspace=..., frame_rate=24.0))
//   seq = conn.SequenceDescriptor.get_for_file(path)
//   scene.start_delta("Insert OCF"); shot = scene.insert_sequence(seq, flapi.INSERT_END, None, None, None)
//   shot.get_metadata_strings(["clip", "tape", "srctc", "duration"]); shot.insert_cdl_layer([...10])
//   shot.insert_truelight_layer(lut); shot.set_metadata_strings({...}); scene.end_delta()
//   setup = conn.RenderSetup.create_from_scene(scene); setup.delete_all_deliverables()
//   setup.add_deliverable(flapi.RenderDeliverable(Name=..., OutputDirectory=..., Container="mov", Codec="ProRes"))
//   proc = conn.RenderProcessor.get(); proc.start(setup); proc.get_progress(); proc.shutdown()
//   setup.release(); scene.close_scene(); scene.release(); conn.close()

#include "standins/flapi/engine.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace qz::standin::flapi;

namespace {

// Goes through Python's own json module, so a value that json.dumps cannot encode raises in the
// calling script.
Json json_of(const py::handle& value) {
    return qz::base::parse_json(py::module_::import("json").attr("dumps")(value).cast<std::string>());
}

// The result is a fresh plain Python object; changing it does not touch the shot or render it came
// from.
py::object python_of(const Json& value) {
    return py::module_::import("json").attr("loads")(value.dump());
}

// Keyword arguments are kept as given, without a check here; temporary_scene() looks at the format
// when it uses them.
struct Options {
    Json members = Json::object();
};

struct Members {
    Json members = Json::object();
};

// Carries the probe result from get_for_file() to insert_sequence(), which copies it. Releasing
// the descriptor therefore blocks further inserts but leaves shots already inserted intact.
struct Descriptor {
    fs::path file;
    Probe probe;
    bool released = false;
};

// Shares the Shot with its scene, so a CDL, LUT or metadata set through the handle is what a later
// render sees.
struct ShotHandle {
    std::shared_ptr<Shot> shot;
};

struct SceneHandle {
    std::shared_ptr<Scene> scene;
    // Called where a scene is extended or a setup is made from it, but not by end_delta(), so a
    // delta left open can still be ended after close_scene().
    void need_open() const {
        if (scene->closed) throw FlapiException("scene is closed");
    }
};

// Refers to the live scene, not a copy: shots inserted after create_from_scene() are rendered too,
// as long as they come before start().
struct Setup {
    std::shared_ptr<Scene> scene;
    std::vector<Json> deliverables;
};

// render is null until start(). Dropping a processor with a render under way waits for it, through
// the Render destructor.
struct Processor {
    std::unique_ptr<Render> render;
};

struct Connection {
    bool launched = false;
    void need_launch() const {
        if (!launched) throw FlapiException("not connected");
    }
};

// The four factories read the connection's launched flag when they are called, so one fetched
// before launch() works after it, and stops working after close().
struct SceneFactory {
    Connection* conn;
};
struct SequenceFactory {
    Connection* conn;
};
struct SetupFactory {
    Connection* conn;
};
struct ProcessorFactory {
    Connection* conn;
};

}  // namespace

PYBIND11_MODULE(flapi, m) {
    m.doc() = "FilmLight FLAPI stand-in";
    m.attr("INSERT_END") = "INSERT_END";
    m.attr("OPSTATUS_RUNNING") = OPSTATUS_RUNNING;
    m.attr("OPSTATUS_DONE") = OPSTATUS_DONE;
    m.attr("OPSTATUS_FAILED") = OPSTATUS_FAILED;
    // Static because the translator below captures nothing and must still reach it whenever an
    // exception crosses into Python.
    static py::exception<FlapiException> flapi_exception(m, "FLAPIException");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // Other exception types leave this handler again, and pybind11 passes them on to its
            // remaining translators.
            if (p) std::rethrow_exception(p);
        } catch (const FlapiException& e) {
            flapi_exception(e.what());
        }
    });

    py::class_<Options>(m, "NewSceneOptions").def(py::init([](py::kwargs kw) { return Options{json_of(kw)}; }));
    py::class_<Members>(m, "RenderDeliverable").def(py::init([](py::kwargs kw) { return Members{json_of(kw)}; }));

    py::class_<Descriptor>(m, "SequenceDescriptorObject").def("release", [](Descriptor& d) { d.released = true; });

    py::class_<ShotHandle>(m, "Shot")
        .def("get_metadata_strings",
             [](ShotHandle& s, const std::vector<std::string>& keys) {
                 return python_of(s.shot->metadata_strings(keys));
             })
        .def("set_metadata_strings",
             [](ShotHandle& s, py::dict values) {
                 const Json given = json_of(values);
                 for (const auto& [k, v] : given.items()) {
                     // Strings only, because metadata_strings() reads each value back as a string.
                     if (!v.is_string()) throw FlapiException("metadata values must be strings: " + k);
                     s.shot->metadata[k] = v;
                 }
             })
        .def("insert_cdl_layer",
             [](ShotHandle& s, const std::vector<double>& values) {
                 // The check also protects the copy into the fixed array. The order is three
                 // slopes, three offsets, three powers, then saturation, so a neutral layer is
                 // 1,1,1, 0,0,0, 1,1,1, 1.
                 if (values.size() != 10) throw FlapiException("a CDL layer takes 10 values");
                 std::array<double, 10> cdl{};
                 std::copy(values.begin(), values.end(), cdl.begin());
                 // A second call replaces the earlier CDL; layers do not stack.
                 s.shot->cdl = cdl;
             })
        .def("insert_truelight_layer",
             [](ShotHandle& s, const std::string& path) {
                 // Tested at the call, so a wrong path is reported here and not later as a failed
                 // render.
                 if (!fs::is_regular_file(path)) throw FlapiException("cannot read LUT " + path);
                 s.shot->lut = path;
             })
        .def("release", [](ShotHandle&) {});

    py::class_<SceneHandle>(m, "Scene")
        .def("start_delta",
             [](SceneHandle& s, const std::string&) {
                 s.need_open();
                 // A counter, not a flag: deltas may nest, and insert_sequence() needs at least
                 // one open.
                 ++s.scene->open_deltas;
             })
        .def("end_delta",
             [](SceneHandle& s) {
                 if (s.scene->open_deltas == 0) throw FlapiException("no delta open");
                 --s.scene->open_deltas;
             })
        .def("insert_sequence",
             [](SceneHandle& s, Descriptor& d, const std::string& where, py::object, py::object, py::object) {
                 s.need_open();
                 if (s.scene->open_deltas == 0) throw FlapiException("insert_sequence outside a delta");
                 if (where != "INSERT_END") throw FlapiException("unsupported insert position " + where);
                 if (d.released) throw FlapiException("sequence descriptor released");
                 auto shot = std::make_shared<Shot>();
                 shot->file = d.file;
                 // The clip name is the file name without its extension, "A001.mov" giving "A001",
                 // and later names the rendered file as well.
                 shot->clip = d.file.stem().string();
                 shot->probe = d.probe;
                 s.scene->shots.push_back(shot);
                 return ShotHandle{shot};
             })
        .def("close_scene", [](SceneHandle& s) { s.scene->closed = true; })
        .def("release", [](SceneHandle&) {});

    py::class_<Setup>(m, "RenderSetupObject")
        .def("delete_all_deliverables", [](Setup& s) { s.deliverables.clear(); })
        .def("add_deliverable",
             [](Setup& s, Members& d) {
                 const Json* dir = qz::base::find_member(d.members, "OutputDirectory");
                 // The folder has to exist by now, since the renderer writes into it without
                 // creating it.
                 if (!dir || !dir->is_string() || !fs::is_directory(dir->get<std::string>()))
                     throw FlapiException("OutputDirectory is not a folder");
                 s.deliverables.push_back(d.members);
             })
        .def("release", [](Setup&) {});

    py::class_<Processor>(m, "RenderProcessorObject")
        .def("start",
             [](Processor& p, Setup& setup) {
                 // render is not cleared when it finishes, so a processor starts one render in its
                 // life; get() hands out a new one for the next.
                 if (p.render) throw FlapiException("render already running");
                 std::vector<Shot> shots;
                 // Shots are copied by value, so the worker thread never reads an object that a
                 // script may still be editing.
                 for (const auto& shot : setup.scene->shots) shots.push_back(*shot);
                 p.render = std::make_unique<Render>(std::move(shots), setup.deliverables);
             })
        .def("get_progress",
             [](Processor& p) {
                 if (!p.render) throw FlapiException("no render started");
                 return python_of(p.render->progress());
             })
        .def("shutdown", [](Processor& p) {
            // shutdown() waits for the render and does not cancel it. Without the GIL released,
            // other Python threads, such as one polling get_progress(), would stand still for that
            // time.
            py::gil_scoped_release released;
            if (p.render) p.render->join();
        });

    py::class_<SceneFactory>(m, "SceneClass").def("temporary_scene", [](SceneFactory& f, Options& options) {
        f.conn->need_launch();
        auto scene = std::make_shared<Scene>();
        scene->options = options.members;
        // Of the scene options only the format is required; the others are stored unchecked.
        const Json* format = qz::base::find_member(options.members, "format");
        if (!format || !format->is_string() || format->get<std::string>().empty())
            throw FlapiException("NewSceneOptions has no format");
        return SceneHandle{scene};
    });
    py::class_<SequenceFactory>(m, "SequenceDescriptorClass")
        .def("get_for_file", [](SequenceFactory& f, const std::string& path) {
            f.conn->need_launch();
            const char* refused = std::getenv("QZ_FLAPI_REFUSE");
            // Compares the file name alone, so "A001.mov" refuses that name in every folder.
            if (refused && *refused && fs::path(path).filename() == refused)
                throw FlapiException("unsupported media: " + path);
            Probe p;
            {
                // ffprobe may run for up to a minute, and nothing in this block touches a Python
                // object. The closing brace takes the GIL back, also when probe() throws, before
                // the exception is translated.
                py::gil_scoped_release released;
                p = probe(path);
            }
            return Descriptor{path, p};
        });
    py::class_<SetupFactory>(m, "RenderSetupClass").def("create_from_scene", [](SetupFactory& f, SceneHandle& s) {
        f.conn->need_launch();
        // Only the making of a setup needs an open scene; start() does not ask again.
        s.need_open();
        return Setup{s.scene, {}};
    });
    py::class_<ProcessorFactory>(m, "RenderProcessorClass").def("get", [](ProcessorFactory& f) {
        f.conn->need_launch();
        return Processor{};
    });

    py::class_<Connection>(m, "Connection")
        .def(py::init([](const std::string&) { return Connection{}; }), py::arg("host") = "localhost")
        .def("launch",
             [](Connection& c) {
                 const char* fault = std::getenv("QZ_FLAPI_LAUNCH_ERROR");
                 if (fault && *fault) throw FlapiException(fault);
                 c.launched = true;
             })
        .def("close", [](Connection& c) { c.launched = false; })
        .def_property_readonly(
            "Scene", [](Connection& c) { return SceneFactory{&c}; }, py::keep_alive<0, 1>())
        .def_property_readonly(
            "SequenceDescriptor", [](Connection& c) { return SequenceFactory{&c}; }, py::keep_alive<0, 1>())
        .def_property_readonly(
            "RenderSetup", [](Connection& c) { return SetupFactory{&c}; }, py::keep_alive<0, 1>())
        .def_property_readonly(
            "RenderProcessor", [](Connection& c) { return ProcessorFactory{&c}; }, py::keep_alive<0, 1>());
}
