/*
 * Implements the Resolve bridge interfaces on top of Resolve's Python scripting objects, in an
 * embedded or already running interpreter. Objects enter through scriptapp or wrap_python_resolve,
 * and wrap puts each into the class for its interface. That class forwards a method to Ref::call,
 * where a converter turns the answer into a C++ value or into further wrapped handles; unwrap goes
 * the other way for handles passed as arguments. The GIL must be held wherever Python references
 * are made, read or dropped. A Python exception from a method call leaves as CallError, an answer
 * of the wrong type as ResolveTypeError.
 */
#include "qz_dailies_node/render/resolve_python.hpp"

#include "qz_dailies_node/render/python_values.hpp"

#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"

#include <fmt/format.h>
#include <pybind11/embed.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

namespace py = pybind11;

namespace qz::render_job::resolve {

namespace {

using python::text_of;
using python::to_json;
using python::to_python;

// ---------------------------------------------------------------------------------------------
// Interpreter
// ---------------------------------------------------------------------------------------------

std::once_flag python_once;
// Written by start_once and read after std::call_once returns, which orders the two across
// threads. Text left here makes each later start_python throw the same error, since the start is
// not tried again.
std::string python_start_error;

// Reports failure through python_start_error and not by throwing: an exception would leave the
// once flag unset, and the next caller would run the start again.
void start_once() {
    // Inside a Python host the interpreter is already up, so its configuration is left alone and
    // its GIL is not given away here.
    if (Py_IsInitialized()) return;
    PyConfig config;
    // This preset, unlike the isolated one, still honours environment variables such as
    // PYTHONPATH; the fields set below override single parts of it.
    PyConfig_InitPythonConfig(&config);
    // sys.path never gets the current folder or the program's folder in front.
    config.safe_path = 1;
    // Ctrl+C stays the process's: no KeyboardInterrupt swallowed inside a Resolve call.
    config.install_signal_handlers = 0;
    // Python must not search an argument list for interpreter options, because this process's
    // arguments are not meant for it.
    config.parse_argv = 0;
#ifdef QZ_PYTHON_EXECUTABLE
    // The prefix (standard library) of the Python the core was built with, not of whichever
    // python3 comes first on PATH.
    if (std::filesystem::exists(QZ_PYTHON_EXECUTABLE)) {
        PyStatus named = PyConfig_SetBytesString(&config, &config.program_name, QZ_PYTHON_EXECUTABLE);
        if (PyStatus_Exception(named)) {
            // The config owns allocated strings, so this early exit has to clear it just as the
            // normal path does.
            PyConfig_Clear(&config);
            python_start_error = named.err_msg ? named.err_msg : "PyConfig";
            return;
        }
    }
#endif
    const PyStatus status = Py_InitializeFromConfig(&config);
    // Cleared before the status is examined, so success and failure both free it.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        python_start_error = status.err_msg ? status.err_msg : "Py_InitializeFromConfig";
        return;
    }
    // The starting thread gives the GIL back; every call takes it for its own duration.
    PyEval_SaveThread();
}

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------

std::string type_name(const py::handle& value) {
    // Takes the name straight from the type object, without an attribute lookup that could raise
    // while an error message is being built. A dict gives "dict".
    return Py_TYPE(value.ptr())->tp_name;
}

//! str(exc) of the exception being handled, as a line shows it (cut, control characters quoted).
std::string exception_text(const py::error_already_set& e) {
    // Works on Python objects, so the caller's GIL must still be held; the catch blocks that use
    // it sit inside the scope of their gil_scoped_acquire.
    return base::shown_outside(text_of(e.value()));
}

//! "Name('arg', 2)" for messages about a call.
std::string call_text(std::string_view method, const std::vector<std::string>& shown) {
    // The arguments arrive already formatted: GetItemListInTrack with 'video' and 1 gives
    // GetItemListInTrack('video', 1). The first one gets no comma, and an empty list leaves just
    // the brackets.
    std::string out(method);
    out += "(";
    for (std::size_t i = 0; i < shown.size(); ++i) out += (i ? ", " : "") + shown[i];
    return out + ")";
}

// Being noreturn lets the converters end on this call without a return value after it.
[[noreturn]] void wrong_type(const std::string& call, const py::handle& value, std::string_view wanted) {
    throw ResolveTypeError(node::i18n::tr("{call} devolvió un valor de tipo {type} (se esperaba {wanted})",
                                          "{call} returned a value of type {type} ({wanted} was expected)",
                                          {{"call", call}, {"type", type_name(value)}, {"wanted", wanted}}));
}

// ---------------------------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------------------------

//! One Python reference, dropped with the GIL held.
class Ref {
public:
    // Moving the reference in leaves its count unchanged, so this step itself needs no GIL.
    explicit Ref(py::object object) : object_(std::move(object)) {}
    ~Ref() {
        if (!Py_IsInitialized()) {
            object_.release();  // the interpreter is gone: nothing left to free
            return;
        }
        py::gil_scoped_acquire gil;
        // Dropping the reference here, inside the GIL's scope, is what makes destruction work from
        // any thread. Left to the member's own destructor, the drop would come after the GIL had
        // been given back.
        object_ = py::object();
    }
    // A copy would raise the Python reference count with no guarantee that the GIL is held; the
    // wrappers are shared through shared_ptr instead.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    const py::object& object() const { return object_; }

    //! Calls the named method with the GIL held. A raised exception becomes CallError with its
    //! text; the result goes to `convert` while the GIL is still held.
    template <typename Convert, typename... Args>
    auto call(const char* method, Convert&& convert, Args&&... args) const {
        // Declared outside the try block so that it outlives both the result and the handlers,
        // which still read the Python exception. Taking it again on a thread that already holds it
        // is allowed, and the methods that build arguments first depend on that.
        py::gil_scoped_acquire gil;
        try {
            // The attribute lookup is inside the try block too, so an object without this method
            // ends in CallError like a method that raises.
            py::object result = object_.attr(method)(std::forward<Args>(args)...);
            return convert(result);
        } catch (py::error_already_set& e) {
            throw CallError(exception_text(e));
        } catch (const py::cast_error& e) {
            // A text that is not valid Unicode, a value no C++ type holds.
            throw ResolveTypeError(fmt::format("{}: {}", method, e.what()));
        }
    }

    // Prefers the object's own GetUniqueId. A missing method, a raised exception, an empty text or
    // an answer that is not text all lead to the fallback below.
    std::string id() const {
        py::gil_scoped_acquire gil;
        try {
            if (py::hasattr(object_, "GetUniqueId")) {
                py::object uid = object_.attr("GetUniqueId")();
                if (py::isinstance<py::str>(uid) && !uid.cast<std::string>().empty()) return uid.cast<std::string>();
            }
        } catch (py::error_already_set&) {
        }
        // The address in hex, so an object at 0x7f10 gives py:7f10. It identifies the Python
        // object and not what that object stands for, and it can be reused once the object is
        // freed.
        return fmt::format("py:{:x}", reinterpret_cast<std::uintptr_t>(object_.ptr()));
    }

private:
    py::object object_;
};

//! Converters from a Python result, each naming the call in its error.
struct AsBool {
    bool operator()(const py::object& r) const {
        // Follows Python truth, not the bool type: None, 0 and an empty text give false, and a
        // non-empty text gives true. A negative result means the test itself raised, and the
        // rethrow lets Ref::call turn that into CallError.
        const int truth = PyObject_IsTrue(r.ptr());
        if (truth < 0) throw py::error_already_set();
        return truth == 1;
    }
};

// The longest text an answer may be: a name or a property, never a document.
constexpr Py_ssize_t MAX_ANSWER_CHARS = 1 << 20;

// Shared by the single-text and list converters, so both apply the same type and length rules;
// wanted names the expected type in the error message.
std::string answer_text(const std::string& call, const py::handle& r, std::string_view wanted) {
    if (!py::isinstance<py::str>(r)) wrong_type(call, r, wanted);
    // Checked before the text is copied into a C++ string. The length counts code points, not
    // bytes, and exactly 1048576 of them still pass.
    if (PyUnicode_GetLength(r.ptr()) > MAX_ANSWER_CHARS)
        throw ResolveTypeError(node::i18n::tr("{call} devolvió un texto de más de {n} caracteres",
                                              "{call} returned a text of more than {n} characters",
                                              {{"call", call}, {"n", MAX_ANSWER_CHARS}}));
    return r.cast<std::string>();
}

struct AsText {
    std::string call;
    std::string operator()(const py::object& r) const {
        // None becomes an empty text, so a caller cannot tell the two apart.
        if (r.is_none()) return {};
        return answer_text(call, r, "texto");
    }
};

struct AsInt {
    std::string call;
    std::int64_t operator()(const py::object& r) const {
        // In Python bool is a subclass of int, so True would pass as 1 without the second test;
        // here it is refused as a wrong type.
        if (py::isinstance<py::int_>(r) && !py::isinstance<py::bool_>(r)) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
            // A result of -1 is ambiguous: it is either the real value or the error mark, and the
            // pending exception decides. An integer beyond 64 bits sets overflow and falls through
            // to wrong_type.
            if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return n;
            PyErr_Clear();
        } else if (py::isinstance<py::float_>(r)) {
            const double d = r.cast<double>();
            // The fraction is cut towards zero, so 24.9 gives 24 and -2.7 gives -2. The limit lies
            // just under 2^63, about 9.223e18, beyond which the cast would be undefined; NaN and
            // infinity are refused first.
            if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        }
        wrong_type(call, r, "un número entero");
    }
};

//! An object (dict) as JSON; None stays null.
struct AsMap {
    std::string call;
    Json operator()(const py::object& r) const {
        if (r.is_none()) return nullptr;
        if (!py::isinstance<py::dict>(r)) wrong_type(call, r, "un diccionario");
        return to_json(r);
    }
};

// For answers with no fixed type, such as a single project setting; nothing is rejected here by
// kind.
struct AsValue {
    Json operator()(const py::object& r) const { return to_json(r); }
};

struct AsTextList {
    std::string call;
    std::vector<std::string> operator()(const py::object& r) const {
        std::vector<std::string> out;
        // None counts as an empty list. An entry that is None is not skipped, though: it fails
        // answer_text as a wrong type.
        if (r.is_none()) return out;
        if (!py::isinstance<py::list>(r) && !py::isinstance<py::tuple>(r)) wrong_type(call, r, "una lista");
        for (const auto& item : r) out.push_back(answer_text(call, item, "una lista de textos"));
        return out;
    }
};

// Declared ahead because the converters need it, the wrapper classes need the converters, and its
// body needs those classes complete.
template <typename T>
std::shared_ptr<T> wrap(py::object object);

template <typename T>
struct AsHandle {
    std::shared_ptr<T> operator()(const py::object& r) const {
        // None becomes a null handle, so callers test the pointer to learn that Resolve gave
        // nothing.
        if (r.is_none()) return nullptr;
        return wrap<T>(r);
    }
};

template <typename T>
struct AsHandleList {
    // Names the call in the error for an answer that is neither a list, a tuple nor a dict.
    std::string call;
    std::vector<std::shared_ptr<T>> operator()(const py::object& r) const {
        std::vector<std::shared_ptr<T>> out;
        if (r.is_none()) return out;
        if (py::isinstance<py::dict>(r)) {
            // Some calls answer {index: item}; the items in index order.
            for (const auto& [k, v] : py::reinterpret_borrow<py::dict>(r)) {
                if (!v.is_none()) out.push_back(wrap<T>(py::reinterpret_borrow<py::object>(v)));
            }
            return out;
        }
        if (!py::isinstance<py::list>(r) && !py::isinstance<py::tuple>(r)) wrong_type(call, r, "una lista");
        for (const auto& item : r) {
            // None entries are left out, so the result can be shorter than the answer: [a, None,
            // b] gives two handles. Positions therefore need not line up with what was passed in.
            if (!item.is_none()) out.push_back(wrap<T>(py::reinterpret_borrow<py::object>(item)));
        }
        return out;
    }
};

//! The Python object behind one of our handles; a handle of another implementation is refused.
py::object unwrap(const std::shared_ptr<Handle>& handle, std::string_view call);

// The caller must hold the GIL, both here and until the list is gone. A null handle stays in the
// list as None, so the length is kept.
template <typename T>
py::list unwrap_list(const std::vector<std::shared_ptr<T>>& items, std::string_view call) {
    py::list out;
    for (const auto& item : items) out.append(unwrap(item, call));
    return out;
}

// Makes Python strings, so it also runs under the caller's GIL.
py::list text_list(const std::vector<std::string>& texts) {
    py::list out;
    for (const auto& t : texts) out.append(py::str(t));
    return out;
}

// Adds quotes for call_text messages only; the argument sent to Python is the plain text.
std::string lit(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// One class per interface; each call is the method of the same name on the Python object.

class PyFolder;
class PyMediaPoolItem;
class PyTimelineItem;
class PyTimeline;

// Holds the Python reference for every wrapper class. The virtual destructor makes it polymorphic,
// and public inheritance lets unwrap reach it by dynamic_cast from an unrelated interface pointer.
class PyBase {
public:
    explicit PyBase(py::object object) : ref_(std::move(object)) {}
    virtual ~PyBase() = default;
    const Ref& ref() const { return ref_; }

protected:
    Ref ref_;
};

class PyMediaPoolItem final : public MediaPoolItem, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    std::string GetName() override { return ref_.call("GetName", AsText{"GetName()"}); }
    bool SetName(const std::string& name) override { return ref_.call("SetName", AsBool{}, name); }
    std::string GetClipProperty(const std::string& key) override {
        // The key goes out twice: quoted inside the converter for error messages, and plain as the
        // real argument.
        return ref_.call("GetClipProperty", AsText{call_text("GetClipProperty", {lit(key)})}, key);
    }
    // The same Python method called without a key answers with a dict of everything, hence the map
    // converter; None arrives as JSON null.
    Json GetClipProperty() override { return ref_.call("GetClipProperty", AsMap{"GetClipProperty()"}); }
    bool SetClipProperty(const std::string& key, const std::string& value) override {
        return ref_.call("SetClipProperty", AsBool{}, key, value);
    }
    std::string GetMetadata(const std::string& key) override {
        return ref_.call("GetMetadata", AsText{call_text("GetMetadata", {lit(key)})}, key);
    }
    Json GetMetadata() override { return ref_.call("GetMetadata", AsMap{"GetMetadata()"}); }
    bool SetMetadata(const std::string& key, const std::string& value) override {
        return ref_.call("SetMetadata", AsBool{}, key, value);
    }
};

class PyFolder final : public Folder, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    std::string GetName() override { return ref_.call("GetName", AsText{"GetName()"}); }
    std::vector<MediaPoolItemPtr> GetClipList() override {
        // Each clip gets a fresh wrapper on each call, so compare clips by id() and not by
        // pointer.
        return ref_.call("GetClipList", AsHandleList<MediaPoolItem>{"GetClipList()"});
    }
    std::vector<FolderPtr> GetSubFolderList() override {
        return ref_.call("GetSubFolderList", AsHandleList<Folder>{"GetSubFolderList()"});
    }
};

class PyTimelineItem final : public TimelineItem, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    std::string GetName() override { return ref_.call("GetName", AsText{"GetName()"}); }
    MediaPoolItemPtr GetMediaPoolItem() override { return ref_.call("GetMediaPoolItem", AsHandle<MediaPoolItem>{}); }
    std::int64_t GetStart() override { return ref_.call("GetStart", AsInt{"GetStart()"}); }
    std::int64_t GetEnd() override { return ref_.call("GetEnd", AsInt{"GetEnd()"}); }
    bool SetCDL(const Json& cdl) override {
        // Taken before to_python builds the argument. The GIL inside Ref::call comes too late for
        // that, and this outer one also covers the release of the temporary afterwards.
        py::gil_scoped_acquire gil;
        return ref_.call("SetCDL", AsBool{}, to_python(cdl));
    }
    bool SetLUT(std::int64_t node_index, const std::string& path) override {
        return ref_.call("SetLUT", AsBool{}, node_index, path);
    }
};

class PyTimeline final : public Timeline, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    std::string GetName() override { return ref_.call("GetName", AsText{"GetName()"}); }
    bool SetName(const std::string& name) override { return ref_.call("SetName", AsBool{}, name); }
    std::int64_t GetTrackCount(const std::string& track_type) override {
        return ref_.call("GetTrackCount", AsInt{call_text("GetTrackCount", {lit(track_type)})}, track_type);
    }
    std::vector<TimelineItemPtr> GetItemListInTrack(const std::string& track_type, std::int64_t index) override {
        // The track type and index are passed on unchanged, and both also appear in the error
        // text.
        return ref_.call(
            "GetItemListInTrack",
            AsHandleList<TimelineItem>{call_text("GetItemListInTrack", {lit(track_type), std::to_string(index)})},
            track_type, index);
    }
    bool DeleteClips(const std::vector<TimelineItemPtr>& items, bool ripple) override {
        py::gil_scoped_acquire gil;
        return ref_.call("DeleteClips", AsBool{}, unwrap_list(items, "DeleteClips"), ripple);
    }
    std::int64_t GetStartFrame() override { return ref_.call("GetStartFrame", AsInt{"GetStartFrame()"}); }
    std::int64_t GetEndFrame() override { return ref_.call("GetEndFrame", AsInt{"GetEndFrame()"}); }
    std::string GetStartTimecode() override { return ref_.call("GetStartTimecode", AsText{"GetStartTimecode()"}); }
    bool SetStartTimecode(const std::string& timecode) override {
        return ref_.call("SetStartTimecode", AsBool{}, timecode);
    }
    bool SetOutputBlanking(const Json& blanking) override {
        py::gil_scoped_acquire gil;
        return ref_.call("SetOutputBlanking", AsBool{}, to_python(blanking));
    }
    Json GetOutputBlanking() override { return ref_.call("GetOutputBlanking", AsMap{"GetOutputBlanking()"}); }
};

class PyMediaPool final : public MediaPool, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    FolderPtr GetRootFolder() override { return ref_.call("GetRootFolder", AsHandle<Folder>{}); }
    FolderPtr AddSubFolder(const FolderPtr& parent, const std::string& name) override {
        py::gil_scoped_acquire gil;
        // A null parent reaches Python as None instead of being stopped here.
        return ref_.call("AddSubFolder", AsHandle<Folder>{}, unwrap(parent, "AddSubFolder"), name);
    }
    bool SetCurrentFolder(const FolderPtr& folder) override {
        py::gil_scoped_acquire gil;
        return ref_.call("SetCurrentFolder", AsBool{}, unwrap(folder, "SetCurrentFolder"));
    }
    FolderPtr GetCurrentFolder() override { return ref_.call("GetCurrentFolder", AsHandle<Folder>{}); }
    std::vector<MediaPoolItemPtr> ImportMedia(const std::vector<std::string>& paths) override {
        py::gil_scoped_acquire gil;
        // The paths travel as one Python list in a single call. Because None entries are dropped
        // from the answer, match the returned clips by their own properties and not by position.
        return ref_.call("ImportMedia", AsHandleList<MediaPoolItem>{"ImportMedia(...)"}, text_list(paths));
    }
    bool AutoSyncAudio(const std::vector<MediaPoolItemPtr>& items, const SyncSettings& settings) override {
        py::gil_scoped_acquire gil;
        py::dict py_settings;
        // Number keys: Resolve reads the constants' values, never their names.
        for (const auto& [key, value] : settings) py_settings[py::int_(key)] = to_python(value);
        return ref_.call("AutoSyncAudio", AsBool{}, unwrap_list(items, "AutoSyncAudio"), py_settings);
    }
    std::vector<TimelineItemPtr> AppendToTimeline(const std::vector<MediaPoolItemPtr>& items) override {
        py::gil_scoped_acquire gil;
        // The answer holds the timeline items made from the clips, which are handles of another
        // kind than the ones passed in.
        return ref_.call("AppendToTimeline", AsHandleList<TimelineItem>{"AppendToTimeline(...)"},
                         unwrap_list(items, "AppendToTimeline"));
    }
    TimelinePtr CreateTimelineFromClips(const std::string& name, const std::vector<MediaPoolItemPtr>& items) override {
        py::gil_scoped_acquire gil;
        return ref_.call("CreateTimelineFromClips", AsHandle<Timeline>{}, name,
                         unwrap_list(items, "CreateTimelineFromClips"));
    }
    bool ExportMetadata(const std::string& path, const std::vector<MediaPoolItemPtr>& items) override {
        py::gil_scoped_acquire gil;
        return ref_.call("ExportMetadata", AsBool{}, path, unwrap_list(items, "ExportMetadata"));
    }
};

class PyProject final : public Project, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    std::string GetName() override { return ref_.call("GetName", AsText{"GetName()"}); }
    bool SetSetting(const std::string& key, const Json& value) override {
        py::gil_scoped_acquire gil;
        // The JSON value keeps its type on the way through to_python; whatever Python answers is
        // reduced to true or false.
        return ref_.call("SetSetting", AsBool{}, key, to_python(value));
    }
    // Returns whatever type Python gives, unlike the overload without a key, which accepts only a
    // dict or None.
    Json GetSetting(const std::string& key) override { return ref_.call("GetSetting", AsValue{}, key); }
    Json GetSetting() override { return ref_.call("GetSetting", AsMap{"GetSetting()"}); }
    MediaPoolPtr GetMediaPool() override { return ref_.call("GetMediaPool", AsHandle<MediaPool>{}); }
    std::int64_t GetTimelineCount() override { return ref_.call("GetTimelineCount", AsInt{"GetTimelineCount()"}); }
    TimelinePtr GetTimelineByIndex(std::int64_t index) override {
        return ref_.call("GetTimelineByIndex", AsHandle<Timeline>{}, index);
    }
    bool SetCurrentTimeline(const TimelinePtr& timeline) override {
        py::gil_scoped_acquire gil;
        return ref_.call("SetCurrentTimeline", AsBool{}, unwrap(timeline, "SetCurrentTimeline"));
    }
    TimelinePtr GetCurrentTimeline() override { return ref_.call("GetCurrentTimeline", AsHandle<Timeline>{}); }
    bool RefreshLUTList() override { return ref_.call("RefreshLUTList", AsBool{}); }
    bool LoadRenderPreset(const std::string& name) override { return ref_.call("LoadRenderPreset", AsBool{}, name); }
    bool SetCurrentRenderFormatAndCodec(const std::string& format, const std::string& codec) override {
        return ref_.call("SetCurrentRenderFormatAndCodec", AsBool{}, format, codec);
    }
    std::vector<std::string> GetRenderPresetList() override {
        return ref_.call("GetRenderPresetList", AsTextList{"GetRenderPresetList()"});
    }
    Json GetRenderFormats() override { return ref_.call("GetRenderFormats", AsMap{"GetRenderFormats()"}); }
    Json GetRenderCodecs(const std::string& extension) override {
        return ref_.call("GetRenderCodecs", AsMap{call_text("GetRenderCodecs", {lit(extension)})}, extension);
    }
    bool SetRenderSettings(const Json& settings) override {
        py::gil_scoped_acquire gil;
        return ref_.call("SetRenderSettings", AsBool{}, to_python(settings));
    }
    std::optional<std::string> AddRenderJob() override {
        // Uses its own converter because None and an empty text both mean that no job was added; a
        // caller that gets a value has a non-empty id for the status and delete calls.
        return ref_.call("AddRenderJob", [](const py::object& r) -> std::optional<std::string> {
            if (r.is_none()) return std::nullopt;
            if (!py::isinstance<py::str>(r)) wrong_type("AddRenderJob()", r, "texto");
            std::string id = r.cast<std::string>();
            if (id.empty()) return std::nullopt;
            return id;
        });
    }
    bool StartRendering(const std::vector<std::string>& job_ids) override {
        py::gil_scoped_acquire gil;
        // The ids are sent as one list argument, not as separate arguments.
        return ref_.call("StartRendering", AsBool{}, text_list(job_ids));
    }
    bool IsRenderingInProgress() override { return ref_.call("IsRenderingInProgress", AsBool{}); }
    Json GetRenderJobStatus(const std::string& job_id) override {
        return ref_.call("GetRenderJobStatus", AsMap{call_text("GetRenderJobStatus", {lit(job_id)})}, job_id);
    }
    bool DeleteRenderJob(const std::string& job_id) override { return ref_.call("DeleteRenderJob", AsBool{}, job_id); }
    bool StopRendering() override { return ref_.call("StopRendering", AsBool{}); }
};

class PyProjectManager final : public ProjectManager, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    bool ImportProject(const std::string& path, const std::string& name) override {
        return ref_.call("ImportProject", AsBool{}, path, name);
    }
    ProjectPtr LoadProject(const std::string& name) override {
        // A project that Python answers with None comes back as a null pointer, not as an
        // exception.
        return ref_.call("LoadProject", AsHandle<Project>{}, name);
    }
    ProjectPtr CreateProject(const std::string& name) override {
        return ref_.call("CreateProject", AsHandle<Project>{}, name);
    }
    ProjectPtr GetCurrentProject() override { return ref_.call("GetCurrentProject", AsHandle<Project>{}); }
    bool SaveProject() override { return ref_.call("SaveProject", AsBool{}); }
};

class PyResolve final : public Resolve, public PyBase {
public:
    using PyBase::PyBase;
    std::string id() const override { return ref_.id(); }
    ProjectManagerPtr GetProjectManager() override {
        return ref_.call("GetProjectManager", AsHandle<ProjectManager>{});
    }
    bool OpenPage(const std::string& page) override { return ref_.call("OpenPage", AsBool{}, page); }
    std::string GetVersionString() override { return ref_.call("GetVersionString", AsText{"GetVersionString()"}); }
    std::string GetProductName() override { return ref_.call("GetProductName", AsText{"GetProductName()"}); }
    // These are read from the live object on each call and not fixed in C++, so the numbers match
    // the Resolve that is running. They serve as keys and values for AutoSyncAudio.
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

private:
    //! A constant attribute; missing or None is nullopt.
    std::optional<std::int64_t> constant(const char* name) const {
        // This reads an attribute and calls no method, so Ref::call does not fit, and the GIL and
        // the exception translation are repeated here.
        py::gil_scoped_acquire gil;
        try {
            const py::object& object = ref_.object();
            if (!py::hasattr(object, name)) return std::nullopt;
            py::object value = object.attr(name);
            if (value.is_none()) return std::nullopt;
            // A constant that exists but is no whole number throws ResolveTypeError carrying its
            // name, and is not treated as missing.
            return AsInt{name}(value);
        } catch (py::error_already_set& e) {
            throw CallError(exception_text(e));
        }
    }
};

// Maps each interface to its wrapper class. The primary template has no body, so wrapping an
// interface without an entry fails at compile time.
template <typename T>
struct PyClass;
template <>
struct PyClass<Resolve> {
    using type = PyResolve;
};
template <>
struct PyClass<ProjectManager> {
    using type = PyProjectManager;
};
template <>
struct PyClass<Project> {
    using type = PyProject;
};
template <>
struct PyClass<MediaPool> {
    using type = PyMediaPool;
};
template <>
struct PyClass<Folder> {
    using type = PyFolder;
};
template <>
struct PyClass<MediaPoolItem> {
    using type = PyMediaPoolItem;
};
template <>
struct PyClass<Timeline> {
    using type = PyTimeline;
};
template <>
struct PyClass<TimelineItem> {
    using type = PyTimelineItem;
};

template <typename T>
std::shared_ptr<T> wrap(py::object object) {
    // The new handle owns its own Python reference, which keeps the scripting object alive for as
    // long as a C++ copy of the pointer exists.
    return std::make_shared<typename PyClass<T>::type>(std::move(object));
}

// Returns a new reference, so the caller must hold the GIL. Null turns into None rather than an
// error.
py::object unwrap(const std::shared_ptr<Handle>& handle, std::string_view call) {
    if (!handle) return py::none();
    // A sideways cast from the interface to PyBase; it gives null for a handle that some other
    // implementation made.
    if (const auto* ours = dynamic_cast<const PyBase*>(handle.get())) return ours->ref().object();
    throw ResolveTypeError(node::i18n::tr("{call}: el objeto no viene del módulo de scripting de Resolve",
                                          "{call}: the object does not come from Resolve's scripting module",
                                          {{"call", call}}));
}

// The sink keeps only the pointer to the name, so that text must outlive it; the string literals
// passed by python_streams do.
base::LogSink python_stream(const char* name) {
    return [name](std::string_view line) {
        // Writing a line does not start Python: before the interpreter is up or after it has
        // ended, the line is dropped.
        if (!Py_IsInitialized()) return;
        py::gil_scoped_acquire gil;
        try {
            // Looked up again for each line, so a stream that a host or script has put in place of
            // sys.stdout is followed.
            py::object stream = py::module_::import("sys").attr(name);
            // Python sets the standard streams to None in processes without a console.
            if (stream.is_none()) return;
            stream.attr("write")(std::string(line) + "\n");
            // Flushed at once so the line shows without waiting for the buffer; a replacement
            // stream need not have a flush method.
            if (py::hasattr(stream, "flush")) stream.attr("flush")();
        } catch (py::error_already_set&) {
            // A console that cannot take the line loses it; the job goes on.
        }
    };
}

}  // namespace

void start_python() {
    // Threads arriving together wait here until the first one has finished, so the error text
    // below is complete when it is read.
    std::call_once(python_once, start_once);
    if (!python_start_error.empty()) throw CallError("Python no arranca: " + python_start_error);
}

ResolvePtr scriptapp(const std::vector<std::filesystem::path>& module_folders) {
    // Has to come before the GIL is taken, because there is no GIL to take until the interpreter
    // exists.
    start_python();
    py::gil_scoped_acquire gil;
    py::object module;
    try {
        // The folders must be on sys.path before the import below, which is how the module is
        // found.
        py::list path = py::module_::import("sys").attr("path");
        for (const auto& folder : module_folders) {
            std::error_code ec;
            // With an error code, a folder that cannot be examined counts as missing and is
            // skipped instead of throwing.
            if (!std::filesystem::exists(folder, ec)) continue;
            const py::str entry(folder.string());
            // Keeps repeated calls from growing sys.path. New folders go at the end, so a module
            // found through an earlier entry wins.
            if (path.contains(entry)) continue;
            path.append(entry);
        }
    } catch (py::error_already_set& e) {
        throw CallError(exception_text(e));
    }
    try {
        // A failed import gets its own error type, which lets callers tell a module that cannot be
        // loaded from a Resolve call that raised.
        module = py::module_::import("DaVinciResolveScript");
    } catch (py::error_already_set& e) {
        throw ResolveModuleError(exception_text(e));
    }
    py::object app;
    try {
        app = module.attr("scriptapp")("Resolve");
    } catch (py::error_already_set& e) {
        throw CallError(exception_text(e));
    }
    // The module loaded but handed over no application object; that is a null result, not an
    // error.
    if (app.is_none()) return nullptr;
    return wrap<Resolve>(std::move(app));
}

ResolvePtr wrap_python_resolve(void* py_object) {
    if (!py_object) return nullptr;
    // Takes a reference of its own, so the caller keeps and still has to release theirs. The GIL
    // is not acquired here, so the caller must already hold it.
    auto object = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(py_object));
    if (object.is_none()) return nullptr;
    return wrap<Resolve>(std::move(object));
}

PythonStreams python_streams() {
    // Creating the sinks touches no Python object, so this can be called before start_python.
    return {python_stream("stdout"), python_stream("stderr")};
}

}  // namespace qz::render_job::resolve
