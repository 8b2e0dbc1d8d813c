// The render job as a Python extension module, for the launcher inside Resolve's own scripting
// host:
//
//   import qz_resolve_job
//   qz_resolve_job.run_from_resolve(resolve, "/path/to/orden.json")   # 0 or 1
//
// The job runs with the GIL released (Resolve's console stays live); it takes the GIL only for
// each call into Resolve's object and for each line it prints to the host's sys.stdout and
// sys.stderr.

#include "qz_dailies_node/render/resolve_job.hpp"
#include "qz_dailies_node/render/resolve_python.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace qz::render_job;

PYBIND11_MODULE(qz_resolve_job, m) {
    m.doc() = "QZ Ferrix render job, run inside DaVinci Resolve";
    m.def(
        "run_from_resolve",
        [](py::object resolve_app, const std::string& order_path) {
            resolve::ResolvePtr wrapped = resolve::wrap_python_resolve(resolve_app.ptr());
            const resolve::PythonStreams streams = resolve::python_streams();
            const resolve_job::Sinks sinks{streams.out, streams.err};
            py::gil_scoped_release released;
            return resolve_job::run_from_resolve(std::move(wrapped), order_path, sinks);
        },
        py::arg("resolve"), py::arg("path"),
        "Runs the daily order at `path` with Resolve's object; writes its manifest; gives 0 or 1.");
}
