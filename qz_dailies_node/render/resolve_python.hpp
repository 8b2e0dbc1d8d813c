#pragma once
// Resolve through its Python scripting module. Resolve offers its scripting interface only as
// the Python module `DaVinciResolveScript`, so the core embeds CPython and wraps the objects
// that module hands out in the classes of resolve_bridge.hpp, calling their methods by name.
//
//   auto resolve = scriptapp({"/opt/resolve/Developer/Scripting/Modules"});
//   if (!resolve) fail("not running");
//   auto pm = resolve->GetProjectManager();
//
// One interpreter per process, started by the first call that needs it and never finalized
// (Python cannot be restarted in a process, and modules such as Resolve's keep state). When
// the process already runs Python (Resolve's own scripting host, a Python program that loaded
// a module of ours), that interpreter is used. Every call into Python takes the GIL for its
// duration and releases it after; handles are dropped with the GIL held, from any thread.
//
// The interpreter starts without the current folder on sys.path (a DaVinciResolveScript.py
// lying where the core runs is never imported) and without Python's own SIGINT handler (Ctrl+C
// keeps ending the process); PYTHONPATH and PYTHONHOME are honoured.

#include "base/log.hpp"
#include "qz_dailies_node/render/resolve_bridge.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qz::render_job::resolve {

//! The scripting module could not be loaded; what() is the loader's own message (str(exc)).
class ResolveModuleError : public CallError {
public:
    using CallError::CallError;
};

//! Starts the process's interpreter unless one runs already. Safe from any thread, any number
//! of times. Throws CallError when Python cannot start.
void start_python();

//! Appends each folder that exists and is not on sys.path yet to the end of sys.path, imports
//! `DaVinciResolveScript` and asks its scriptapp("Resolve"). Null when scriptapp answers None
//! (Resolve not running, or not accepting scripts). Throws ResolveModuleError when the module
//! cannot be imported, CallError when scriptapp raises.
ResolvePtr scriptapp(const std::vector<std::filesystem::path>& module_folders);

//! Wraps a Python object that behaves as Resolve's application object (the `resolve` a script
//! inside Resolve is given). `py_object` is a borrowed PyObject*; the wrapper takes its own
//! reference. The interpreter must be running and the caller must hold the GIL.
ResolvePtr wrap_python_resolve(void* py_object);

//! Two sinks writing each line followed by "\n" to Python's sys.stdout and sys.stderr, for a
//! job run inside a Python host whose console shows only what Python prints.
struct PythonStreams {
    base::LogSink out;
    base::LogSink err;
};
PythonStreams python_streams();

}  // namespace qz::render_job::resolve
