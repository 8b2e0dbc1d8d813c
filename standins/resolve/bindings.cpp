/*
 * Exposes the engine's objects to Python as pybind11 classes and converts values in both
 * directions. A Python call enters a bound lambda or a wrap callable, which turns the arguments
 * into C++ values, calls the engine method and hands the result back through answer, to_py or
 * down. scriptapp is the way in: it gives out one engine kept for the process and makes a new one
 * when the configuration's text has changed. That engine pointer, its identity text and the fixed
 * flag are shared by scriptapp, the exit hook, the reset function and set_process_engine. A host
 * that wants its own engine used has to call set_process_engine before scripts call scriptapp.
 */
#include "standins/resolve/bindings.hpp"

#include <pybind11/stl.h>

namespace qz::standin::resolve {
namespace py = pybind11;

namespace {

// Keeps the engine alive between scriptapp calls, so repeated calls under an unchanged
// configuration give the same object with its projects still in it.
std::shared_ptr<Engine> process_engine;
// Once set it stays set: scriptapp then skips the configuration altogether and _standin_reset
// leaves the engine alone.
bool process_engine_fixed = false;
// What config_identity gave when process_engine was made. It is also empty when the variable is
// unset, so scriptapp tests the pointer separately to know whether an engine exists.
std::string process_identity;

// Recursively builds new Python containers, so a script that edits a returned dict or list changes
// its own copy and not the engine's state.
py::object to_py(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(v.get<bool>());
        case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
        // Unsigned numbers carry their own tag. Reading them as 64-bit unsigned keeps values above
        // the signed maximum positive.
        case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(v.get<double>());
        case Json::value_t::string: return py::str(v.get<std::string>());
        case Json::value_t::array: {
            py::list out;
            for (const auto& e : v) out.append(to_py(e));
            return out;
        }
        case Json::value_t::object: {
            py::dict out;
            for (const auto& [k, e] : v.items()) out[py::str(k)] = to_py(e);
            return out;
        }
        // Reached by the remaining JSON kinds, binary and discarded, which have no counterpart
        // among the plain Python types used here.
        default: return py::none();
    }
}

// The inverse of to_py, recursive as well. The order of the type tests matters, and types that
// match none of them end up as their str() text.
Json from_py(py::handle h) {
    if (h.is_none()) return nullptr;
    // Has to come before the int test: Python's bool is a subclass of int, so True would otherwise
    // arrive as the number 1 and fail the engine's is_boolean checks.
    if (py::isinstance<py::bool_>(h)) return h.cast<bool>();
    // An int outside the signed 64-bit range makes this cast throw, which Python sees as an error
    // instead of a wrapped number.
    if (py::isinstance<py::int_>(h)) return h.cast<std::int64_t>();
    if (py::isinstance<py::float_>(h)) return h.cast<double>();
    if (py::isinstance<py::str>(h)) return h.cast<std::string>();
    // Tuples and lists both become JSON arrays, so a tuple that is stored and read back returns as
    // a list.
    if (py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h)) {
        Json out = Json::array();
        for (auto e : h) out.push_back(from_py(e));
        return out;
    }
    if (py::isinstance<py::dict>(h)) {
        Json out = Json::object();
        // Keys go through str(), so {1: "a"} is stored under "1". If a dict holds both 1 and "1",
        // the one visited later wins.
        for (auto [k, e] : h.cast<py::dict>()) out[py::str(k).cast<std::string>()] = from_py(e);
        return out;
    }
    // Catches objects such as pathlib.Path, which reach the engine as the text that str() gives
    // for them.
    return py::str(h).cast<std::string>();
}

template <class T, class B>
std::shared_ptr<T> down(const std::shared_ptr<B>& p) {
    // The engine's methods return interface pointers, while Python knows the concrete classes. The
    // cast is unchecked and holds because the engine creates these objects as the concrete types.
    // A null pointer stays null and shows up in Python as None.
    return std::static_pointer_cast<T>(p);
}

template <class T, class B>
std::vector<std::shared_ptr<T>> down(const std::vector<std::shared_ptr<B>>& list) {
    // Same cast for a list; order, length and null entries are kept.
    std::vector<std::shared_ptr<T>> out;
    for (const auto& p : list) out.push_back(std::static_pointer_cast<T>(p));
    return out;
}

// Items passed as one list or as several arguments.
template <class T, class B>
std::vector<std::shared_ptr<B>> items_of(const py::args& args) {
    std::vector<std::shared_ptr<B>> out;
    // Casts to the concrete T because that is the type registered with pybind11, then stores it as
    // the interface pointer. An argument of another class makes the cast throw, so the engine
    // method isn't reached.
    const auto add = [&](py::handle h) { out.push_back(h.cast<std::shared_ptr<T>>()); };
    for (auto a : args) {
        // Both forms may be mixed: passing ([a, b], c) yields a, b, c. Just one level is opened,
        // so a list inside a list fails in the cast.
        if (py::isinstance<py::list>(a) || py::isinstance<py::tuple>(a)) {
            for (auto e : a) add(e);
        } else {
            add(a);
        }
    }
    return out;
}

// Reads a single iterable of items, unlike items_of. Passing something that can't be iterated
// raises in Python before the engine is called.
std::vector<api::MediaPoolItemPtr> pool_items(py::handle list) {
    std::vector<api::MediaPoolItemPtr> out;
    for (auto e : list) out.push_back(e.cast<std::shared_ptr<MediaPoolItem>>());
    return out;
}

// What a call gave, as Python sees it: None when a fault switched to "none" hit it.
template <class T>
py::object answer(T&& value) {
    // The argument was evaluated before this body runs, so the flag describes the engine call that
    // produced the value. Reading it also clears it, which keeps it from leaking into a later
    // answer.
    if (take_none_fault()) return py::none();
    // Values that are already Python objects, such as those from to_py, pass through untouched;
    // the rest go through pybind11's casters, which turn vectors into lists and strings into str.
    if constexpr (std::is_base_of_v<py::object, std::decay_t<T>>) {
        return std::forward<T>(value);
    } else {
        return py::cast(std::forward<T>(value));
    }
}

template <class C, class R, class... A>
auto wrap(R (C::*method)(A...)) {
    // Builds the callable that pybind11 binds, with the method's parameter types kept in its
    // signature so that arguments are converted and checked from it. For &Project::SetName the
    // callable takes (Project&, const std::string&). Overloaded methods such as GetSetting can't
    // be deduced from their bare name, and Json results need to_py, so those are bound with
    // lambdas.
    return [method](C& self, A... args) -> py::object { return answer((self.*method)(std::forward<A>(args)...)); };
}

// Answers None for a name other than "Resolve" and for a configuration that says the program isn't
// running, which is how a script learns that there is nothing to connect to.
py::object scriptapp(const std::string& name) {
    if (name != "Resolve") return py::none();
    if (process_engine_fixed) return py::cast(process_engine);
    // Read on each call, and before the configuration is loaded. If the file changes between the
    // two reads, the stored identity is the older text, so the next call sees a difference and
    // loads again.
    const std::string identity = config_identity();
    if (!process_engine || identity != process_identity) {
        // Loading may throw. Nothing has been assigned yet, so the previous engine and identity
        // stay as they were and the error goes to Python.
        Config config = load_config_from_env();
        if (!config.running) {
            // Drops the engine made under the earlier configuration, so switching "running" to
            // false takes effect within a live process.
            process_engine.reset();
            process_identity.clear();
            return py::none();
        }
        // Replaces the old engine. Python objects obtained from it still hold its shared state, so
        // they go on answering from the old projects and not from the new ones.
        process_engine = Engine::create(std::move(config));
        process_identity = identity;
    }
    return py::cast(process_engine);
}

}  // namespace

void set_process_engine(std::shared_ptr<Engine> engine) {
    // The pointer is moved in and kept for the rest of the process. From then on scriptapp hands
    // it out without reading the environment variable.
    process_engine = std::move(engine);
    process_engine_fixed = true;
}

// Registers the functions, the exit hook and the classes on the given module. Each class uses
// std::shared_ptr as its holder, so Python and the engine own the objects jointly and a script may
// keep an item after the engine has dropped it from a list.
void bind_module(py::module_& m) {
    m.doc() = "DaVinci Resolve's scripting module (QZ stand-in)";
    m.def("scriptapp", &scriptapp, py::arg("name"));
    // Renders still running when Python exits are stopped, not left behind as orphans.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        // The pointer is read when the hook runs, so it stops whichever engine is current at exit.
        // stop_renders also waits for the queue to become idle before Python continues to shut
        // down.
        if (process_engine) process_engine->stop_renders();
    }));
    // Drops the process's engine so the next scriptapp makes a fresh one.
    m.def("_standin_reset", [] {
        // An engine supplied by the host isn't dropped, since scriptapp would have no way to make
        // it again.
        if (!process_engine_fixed) {
            process_engine.reset();
            process_identity.clear();
        }
    });

    // GetUniqueId is bound straight to id() here and in the other classes; id() doesn't go through
    // the call log, so asking for it neither adds an entry nor uses up a fault.
    py::class_<Engine, std::shared_ptr<Engine>>(m, "Resolve")
        .def("GetProjectManager", [](Engine& e) { return down<ProjectManager>(e.GetProjectManager()); })
        .def("OpenPage", wrap(&Engine::OpenPage))
        .def("GetCurrentPage", wrap(&Engine::GetCurrentPage))
        .def("GetVersionString", wrap(&Engine::GetVersionString))
        .def("GetProductName", wrap(&Engine::GetProductName))
        .def("GetUniqueId", &Engine::id)
        .def("__getattr__",
             [](Engine& e, const std::string& name) -> py::object {
                 // Python calls __getattr__ after normal lookup has failed, so bound methods win
                 // over constants. A hidden constant raises AttributeError, and hasattr then
                 // reports False as it does for a name that doesn't exist.
                 if (auto v = e.constant(name)) return py::int_(*v);
                 throw py::attribute_error("'Resolve' object has no attribute '" + name + "'");
             })
        .def("__dir__", [](Engine& e) {
            std::vector<std::string> names = {"GetProjectManager", "OpenPage", "GetCurrentPage", "GetVersionString",
                                              "GetProductName"};
            // constant_names has already left out the hidden names, so dir() agrees with what
            // __getattr__ will answer.
            for (const auto& c : e.constant_names()) names.push_back(c);
            return names;
        });

    py::class_<ProjectManager, std::shared_ptr<ProjectManager>>(m, "ProjectManager")
        .def(
            "ImportProject",
            [](ProjectManager& pm, const std::string& path, const std::optional<std::string>& name) {
                // A missing name becomes "", which tells ImportProject to take the name from the
                // file itself.
                return pm.ImportProject(path, name.value_or(""));
            },
            py::arg("path"), py::arg("name") = py::none())
        .def("LoadProject", [](ProjectManager& pm, const std::string& n) { return down<Project>(pm.LoadProject(n)); })
        .def("CreateProject",
             [](ProjectManager& pm, const std::string& n) { return down<Project>(pm.CreateProject(n)); })
        .def("GetCurrentProject", [](ProjectManager& pm) { return down<Project>(pm.GetCurrentProject()); })
        .def("SaveProject", wrap(&ProjectManager::SaveProject))
        .def(
            "ExportProject",
            [](ProjectManager& pm, const std::string& name, const std::string& path, bool) {
                // The third argument is accepted so that calls which pass it still bind, but it
                // has no influence on what is written.
                return pm.ExportProject(name, path);
            },
            py::arg("name"), py::arg("path"), py::arg("withStillsAndLUTs") = true)
        .def("DeleteProject", wrap(&ProjectManager::DeleteProject))
        .def("CloseProject", wrap(&ProjectManager::CloseProject))
        .def("GetProjectListInCurrentFolder", wrap(&ProjectManager::GetProjectListInCurrentFolder))
        .def("GetUniqueId", &ProjectManager::id);

    // Methods that return Json are bound through to_py, and object results through down. Plain
    // flags, numbers, strings and string lists can use wrap directly.
    py::class_<Project, std::shared_ptr<Project>>(m, "Project")
        .def("GetName", wrap(&Project::GetName))
        .def("SetName", wrap(&Project::SetName))
        .def("GetUniqueId", &Project::id)
        .def("SetSetting",
             [](Project& p, const std::string& key, py::handle value) { return p.SetSetting(key, from_py(value)); })
        .def(
            "GetSetting",
            [](Project& p, const std::optional<std::string>& key) {
                // None and "" both select the whole settings map, so GetSetting() and
                // GetSetting("") return the same dict, while a key returns that single value or
                // None when it is unknown.
                return answer(to_py(key && !key->empty() ? p.GetSetting(*key) : p.GetSetting()));
            },
            py::arg("key") = py::none())
        .def("GetMediaPool", [](Project& p) { return down<MediaPool>(p.GetMediaPool()); })
        .def("GetTimelineCount", wrap(&Project::GetTimelineCount))
        .def("GetTimelineByIndex", [](Project& p, std::int64_t i) { return down<Timeline>(p.GetTimelineByIndex(i)); })
        .def("GetCurrentTimeline", [](Project& p) { return down<Timeline>(p.GetCurrentTimeline()); })
        .def("SetCurrentTimeline",
             [](Project& p, const std::shared_ptr<Timeline>& t) { return p.SetCurrentTimeline(t); })
        .def("RefreshLUTList", wrap(&Project::RefreshLUTList))
        .def("LoadRenderPreset", wrap(&Project::LoadRenderPreset))
        .def("SaveAsNewRenderPreset", wrap(&Project::SaveAsNewRenderPreset))
        .def("SetCurrentRenderFormatAndCodec", wrap(&Project::SetCurrentRenderFormatAndCodec))
        .def("GetCurrentRenderFormatAndCodec",
             [](Project& p) { return answer(to_py(p.GetCurrentRenderFormatAndCodec())); })
        .def("GetRenderPresetList", wrap(&Project::GetRenderPresetList))
        .def("GetRenderPresets", wrap(&Project::GetRenderPresetList))
        .def("GetRenderFormats", [](Project& p) { return answer(to_py(p.GetRenderFormats())); })
        .def("GetRenderCodecs",
             [](Project& p, const std::string& ext) { return answer(to_py(p.GetRenderCodecs(ext))); })
        .def("SetRenderSettings",
             [](Project& p, py::handle settings) { return p.SetRenderSettings(from_py(settings)); })
        .def("AddRenderJob",
             [](Project& p) -> py::object {
                 auto id = p.AddRenderJob();
                 // Both arms are spelled as py::object because the conditional operator needs one
                 // common type. No job id becomes None.
                 return id ? py::object(py::str(*id)) : py::object(py::none());
             })
        .def("StartRendering",
             [](Project& p, const py::args& args, const py::kwargs&) {
                 // Accepts ids as separate arguments, as a list or tuple, or as a mix of these.
                 // Keyword arguments are taken and ignored.
                 std::vector<std::string> ids;
                 for (auto a : args) {
                     if (py::isinstance<py::list>(a) || py::isinstance<py::tuple>(a)) {
                         for (auto e : a) ids.push_back(e.cast<std::string>());
                     } else {
                         ids.push_back(a.cast<std::string>());
                     }
                 }
                 // Tells "no argument" from "an empty list". StartRendering() has args.size() 0
                 // and starts all jobs of the project; StartRendering([]) has size 1 and no ids,
                 // so the overload with ids runs and returns False.
                 return ids.empty() && args.size() == 0 ? p.StartRendering() : p.StartRendering(ids);
             })
        .def("StopRendering", wrap(&Project::StopRendering))
        .def("IsRenderingInProgress", wrap(&Project::IsRenderingInProgress))
        .def("GetRenderJobStatus",
             [](Project& p, const std::string& id) { return answer(to_py(p.GetRenderJobStatus(id))); })
        .def("DeleteRenderJob", wrap(&Project::DeleteRenderJob))
        .def("DeleteAllRenderJobs", wrap(&Project::DeleteAllRenderJobs))
        .def("GetRenderJobList", [](Project& p) { return answer(to_py(p.GetRenderJobList())); });

    py::class_<MediaPool, std::shared_ptr<MediaPool>>(m, "MediaPool")
        .def("GetUniqueId", &MediaPool::id)
        .def("GetRootFolder", [](MediaPool& mp) { return down<Folder>(mp.GetRootFolder()); })
        .def("AddSubFolder", [](MediaPool& mp, const std::shared_ptr<Folder>& parent,
                                const std::string& name) { return down<Folder>(mp.AddSubFolder(parent, name)); })
        .def("SetCurrentFolder", [](MediaPool& mp, const std::shared_ptr<Folder>& f) { return mp.SetCurrentFolder(f); })
        .def("GetCurrentFolder", [](MediaPool& mp) { return down<Folder>(mp.GetCurrentFolder()); })
        .def("ImportMedia",
             [](MediaPool& mp, py::handle paths) -> py::object {
                 std::vector<std::string> list;
                 // A str is iterable too. Without this test "a.mov" would be taken apart into
                 // one-letter paths.
                 if (py::isinstance<py::str>(paths)) {
                     list.push_back(paths.cast<std::string>());
                 } else {
                     for (auto e : paths) list.push_back(e.cast<std::string>());
                 }
                 // Calls import_media and not ImportMedia because its optional result keeps
                 // "nothing came back" (None) apart from "nothing was imported" (an empty list).
                 auto items = mp.import_media(list);
                 if (!items) return py::none();
                 return py::cast(down<MediaPoolItem>(*items));
             })
        .def(
            "AutoSyncAudio",
            [](MediaPool& mp, py::handle items, py::handle settings) {
                api::SyncSettings s;
                if (!settings.is_none()) {
                    for (auto [k, v] : settings.cast<py::dict>()) {
                        // Keys have to be the integer constants. bool is excluded explicitly
                        // because it passes as int. A key such as "mode" gives False here, before
                        // the engine sees or logs the call.
                        if (!py::isinstance<py::int_>(k) || py::isinstance<py::bool_>(k)) return false;
                        s.emplace_back(k.cast<std::int64_t>(), from_py(v));
                    }
                }
                return mp.AutoSyncAudio(pool_items(items), s);
            },
            py::arg("items"), py::arg("settings") = py::none())
        .def("AppendToTimeline",
             [](MediaPool& mp, const py::args& args) {
                 // Goes through answer because an empty vector alone would show as [] even when
                 // the call hit a fault switched to "none".
                 return answer(
                     down<TimelineItem>(mp.AppendToTimeline(items_of<MediaPoolItem, api::MediaPoolItem>(args))));
             })
        .def("CreateTimelineFromClips",
             [](MediaPool& mp, const std::string& name, const py::args& args) {
                 // The name is the first argument and the clips follow it, as one list or one by
                 // one. A refused call gives a null timeline, hence None.
                 return down<Timeline>(
                     mp.CreateTimelineFromClips(name, items_of<MediaPoolItem, api::MediaPoolItem>(args)));
             })
        .def("CreateEmptyTimeline",
             [](MediaPool& mp, const std::string& n) { return down<Timeline>(mp.CreateEmptyTimeline(n)); })
        .def(
            "ExportMetadata",
            [](MediaPool& mp, const std::string& path, py::handle items) {
                // An empty list stands for "no selection", which ExportMetadata takes as the whole
                // media pool.
                return mp.ExportMetadata(path,
                                         items.is_none() ? std::vector<api::MediaPoolItemPtr>{} : pool_items(items));
            },
            py::arg("path"), py::arg("items") = py::none())
        .def("DeleteClips", [](MediaPool& mp, py::handle items) { return mp.DeleteClips(pool_items(items)); });

    // Both list methods return fresh Python lists, so appending to one doesn't change the folder.
    py::class_<Folder, std::shared_ptr<Folder>>(m, "Folder")
        .def("GetUniqueId", &Folder::id)
        .def("GetName", wrap(&Folder::GetName))
        .def("GetClipList", [](Folder& f) { return answer(down<MediaPoolItem>(f.GetClipList())); })
        .def("GetSubFolderList", [](Folder& f) { return answer(down<Folder>(f.GetSubFolderList())); });

    py::class_<MediaPoolItem, std::shared_ptr<MediaPoolItem>>(m, "MediaPoolItem")
        .def("GetUniqueId", &MediaPoolItem::id)
        .def("GetMediaId", wrap(&MediaPoolItem::GetMediaId))
        .def("GetName", wrap(&MediaPoolItem::GetName))
        .def("SetName", wrap(&MediaPoolItem::SetName))
        .def(
            "GetClipProperty",
            [](MediaPoolItem& i, const std::optional<std::string>& key) -> py::object {
                // A keyed read gives a str, "" when the property is unknown; without a key the
                // whole map comes back as a dict.
                if (key && !key->empty()) return py::str(i.GetClipProperty(*key));
                return answer(to_py(i.GetClipProperty()));
            },
            py::arg("key") = py::none())
        .def("SetClipProperty", wrap(&MediaPoolItem::SetClipProperty))
        .def(
            "GetMetadata",
            [](MediaPoolItem& i, const std::optional<std::string>& key) -> py::object {
                // Follows the same two forms as GetClipProperty.
                if (key && !key->empty()) return py::str(i.GetMetadata(*key));
                return answer(to_py(i.GetMetadata()));
            },
            py::arg("key") = py::none())
        .def(
            "SetMetadata",
            [](MediaPoolItem& i, py::handle key, py::handle value) {
                // A dict as the first argument selects the bulk form, and the second argument is
                // then ignored.
                if (py::isinstance<py::dict>(key)) return i.SetMetadata(from_py(key));
                // Returns False without reaching the engine, so such a call leaves no log entry.
                // SetMetadata("Scene") alone ends here, since its value defaults to None.
                if (!py::isinstance<py::str>(key) || !py::isinstance<py::str>(value)) return false;
                return i.SetMetadata(key.cast<std::string>(), value.cast<std::string>());
            },
            py::arg("key"), py::arg("value") = py::none());

    py::class_<Timeline, std::shared_ptr<Timeline>>(m, "Timeline")
        .def("GetUniqueId", &Timeline::id)
        .def("GetName", wrap(&Timeline::GetName))
        .def("SetName", wrap(&Timeline::SetName))
        .def("GetTrackCount", wrap(&Timeline::GetTrackCount))
        .def("GetItemListInTrack",
             [](Timeline& t, const std::string& type, std::int64_t index) {
                 return answer(down<TimelineItem>(t.GetItemListInTrack(type, index)));
             })
        .def(
            "DeleteClips",
            [](Timeline& t, py::handle items, bool ripple) {
                std::vector<api::TimelineItemPtr> list;
                // The cast raises for a wrong type part-way through the list, at which point no
                // clip has been deleted.
                for (auto e : items) list.push_back(e.cast<std::shared_ptr<TimelineItem>>());
                return t.DeleteClips(list, ripple);
            },
            py::arg("items"), py::arg("ripple") = false)
        .def("GetStartFrame", wrap(&Timeline::GetStartFrame))
        .def("GetEndFrame", wrap(&Timeline::GetEndFrame))
        .def("GetStartTimecode", wrap(&Timeline::GetStartTimecode))
        .def("SetStartTimecode", wrap(&Timeline::SetStartTimecode))
        .def("SetOutputBlanking", [](Timeline& t, py::handle b) { return t.SetOutputBlanking(from_py(b)); })
        .def("GetOutputBlanking", [](Timeline& t) { return answer(to_py(t.GetOutputBlanking())); });

    // A script can hold one of these after Timeline.DeleteClips has removed it. The object stays
    // valid, and its start is then counted from zero since it has no timeline.
    py::class_<TimelineItem, std::shared_ptr<TimelineItem>>(m, "TimelineItem")
        .def("GetUniqueId", &TimelineItem::id)
        .def("GetName", wrap(&TimelineItem::GetName))
        .def("GetMediaPoolItem", [](TimelineItem& t) { return down<MediaPoolItem>(t.GetMediaPoolItem()); })
        .def("GetStart", wrap(&TimelineItem::GetStart))
        .def("GetEnd", wrap(&TimelineItem::GetEnd))
        .def("GetDuration", wrap(&TimelineItem::GetDuration))
        .def("GetLeftOffset", wrap(&TimelineItem::GetLeftOffset))
        .def("SetCDL", [](TimelineItem& t, py::handle cdl) { return t.SetCDL(from_py(cdl)); })
        .def("SetLUT", wrap(&TimelineItem::SetLUT))
        .def("GetLUT", wrap(&TimelineItem::GetLUT));
}

}  // namespace qz::standin::resolve
