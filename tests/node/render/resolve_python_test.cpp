// The Python side of the Resolve bridge: the embedded interpreter, the scripting module found in
// the module folders, and Python objects wrapped by method name. Each test runs in its own
// process (one interpreter per process), so every test starts Python afresh.

#include "qz_dailies_node/render/resolve_python.hpp"

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "qz_dailies_node/analysis/i18n.hpp"
#include "qz_dailies_node/render/resolve_job.hpp"
#include "tests/support/support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <unistd.h>
#include <csignal>
#include <cstdlib>

namespace qz::render_job::resolve {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

//! A scripting API folder (as RESOLVE_SCRIPT_API names it) holding Modules/DaVinciResolveScript.py.
fs::path api_with_module(const test::TempDir& dir, const std::string& module_text) {
    // The module goes under Modules while the parent folder is returned, because the lookup
    // appends "/Modules" to RESOLVE_SCRIPT_API itself.
    test::write_file(dir / "api/Modules/DaVinciResolveScript.py", module_text);
    return dir / "api";
}

//! The message connect_resolve fails with.
std::string connect_error() {
    // Only base::Error is turned into text. An exception of another type escapes and fails the
    // test that called this.
    try {
        resolve_job::connect_resolve();
    } catch (const base::Error& e) {
        return e.what();
    }
    // The parentheses mark a connection that succeeded, so a test expecting a failure shows this
    // text in its mismatch instead of an empty string.
    return "(connected)";
}

// A small stand-in for Resolve's module, written in Python so the adapter meets real Python
// objects, exceptions and types.
constexpr const char* FAKE_RESOLVE = R"PY(
class Item:
    def __init__(self, name): self.name = name
    def GetName(self): return self.name
    def GetUniqueId(self): return "item-" + self.name
    def GetClipProperty(self, key=None):
        if key is None: return {"File Path": "/day/" + self.name + ".mov", "FPS": 24.0, "Frames": "48"}
        if key == "FPS": return 24          # a number where Resolve gives text
        return {"File Path": "/day/" + self.name + ".mov", "Frames": "48"}.get(key, "")
    def SetMetadata(self, key, value): return key != "Bad"
    def GetMetadata(self, key=None): return None

class Pool:
    def __init__(self): self.synced = None
    def GetRootFolder(self): return None
    def ImportMedia(self, paths): return [Item(p.rsplit("/", 1)[-1].split(".")[0]) for p in paths][:-1]
    def AutoSyncAudio(self, items, settings):
        import os
        with open(os.environ["QZ_PROBE"], "w") as f:
            f.write(repr([i.GetName() for i in items]) + " " + repr(settings))
        return True

class Project:
    def __init__(self): self.pool = Pool()
    def GetName(self): return "p"
    def GetMediaPool(self): return self.pool
    def GetSetting(self, key=None):
        if key is None: raise RuntimeError("settings are locked")
        if key == "hostile": raise RuntimeError("bad\x1b[31m" + "y" * 1000)
        return "1920"
    def SetSetting(self, key, value): return [key, value]    # truthy, not a bool
    def GetRenderPresetList(self): return ["H.264", 7]

class Manager:
    def CreateProject(self, name):
        if name == "huge": return HugeProject()
        return Project() if name != "taken" else None
    def LoadProject(self, name): return BadTextProject()

class HugeProject(Project):
    def GetName(self): return "n" * (2 << 20)  # no name is a document

class BadTextProject(Project):
    def GetName(self): return "bad \udcff text"   # a lone surrogate: no UTF-8 form

class App:
    AUDIO_SYNC_MODE = 1
    AUDIO_SYNC_TIMECODE = 3
    def GetProjectManager(self): return Manager()
    def GetVersionString(self): return 19
    def GetProductName(self): raise ValueError("no product here")

LAST = None
def scriptapp(name):
    global LAST
    LAST = App()
    return LAST
)PY";

TEST(ResolvePython, ModuleFolderWithoutTheModuleGivesTheLoadersText) {
    test::TempDir dir;
    // The folder exists but is empty, so the import itself fails, and Python's own wording must
    // appear in parentheses after the Spanish advice.
    fs::create_directories(dir / "api/Modules");
    setenv("RESOLVE_SCRIPT_API", (dir / "api").c_str(), 1);
    const std::string message = connect_error();
    EXPECT_THAT(message, StartsWith("No se encuentra DaVinciResolveScript. Revisa que Resolve esté instalado"));
    EXPECT_THAT(message, HasSubstr("(No module named 'DaVinciResolveScript')"));
}

TEST(ResolvePython, AModuleThatFailsToLoadGivesItsOwnMessage) {
    test::TempDir dir;
    setenv("RESOLVE_SCRIPT_API", api_with_module(dir, "raise ImportError('fusionscript.so: cannot open')\n").c_str(),
           1);
    // The exception's text stands in the parentheses in place of "No module named", so a module
    // that was found but could not load its library can be told from a missing one.
    EXPECT_THAT(connect_error(), HasSubstr("RESOLVE_SCRIPT_LIB. (fusionscript.so: cannot open)"));
}

TEST(ResolvePython, ScriptappAnsweringNoneIsResolveNotRunning) {
    test::TempDir dir;
    setenv("RESOLVE_SCRIPT_API", api_with_module(dir, "def scriptapp(name):\n    return None\n").c_str(), 1);
    EXPECT_EQ(connect_error(), "Resolve no responde: debe estar abierto y con «External scripting using: Local».");
}

TEST(ResolvePython, AModuleInTheCurrentFolderIsNeverImported) {
    test::TempDir dir;
    // The module leaves a file named imported in the current folder as its first act, so even an
    // import whose result was thrown away would be noticed.
    test::write_file(dir / "cwd/DaVinciResolveScript.py",
                     "open('imported', 'w').write('yes')\n"
                     "def scriptapp(name):\n    return object()\n");
    fs::create_directories(dir / "api/Modules");
    setenv("RESOLVE_SCRIPT_API", (dir / "api").c_str(), 1);
    const fs::path before = fs::current_path();
    // The test moves into the folder holding the module, since an empty entry on sys.path would
    // mean the current folder.
    fs::current_path(dir / "cwd");
    const std::string message = connect_error();
    // The old folder is restored before the checks and before the TempDir goes away, so the
    // process is not left standing in a deleted folder.
    fs::current_path(before);
    EXPECT_THAT(message, HasSubstr("No module named 'DaVinciResolveScript'"));
    EXPECT_FALSE(fs::exists(dir / "cwd/imported"));
}

TEST(ResolvePython, PythonPathIsHonouredAndModuleFoldersComeLast) {
    test::TempDir dir;
    test::write_file(dir / "pp/DaVinciResolveScript.py", "def scriptapp(name):\n    return None\n");
    // This has to be set before connect_error(), because Python reads PYTHONPATH when the
    // interpreter starts and that call is what starts it here.
    setenv("PYTHONPATH", (dir / "pp").c_str(), 1);
    // The API folder's module would connect; PYTHONPATH comes first on sys.path, so its module
    // (which answers None) is the one imported.
    setenv("RESOLVE_SCRIPT_API", api_with_module(dir, FAKE_RESOLVE).c_str(), 1);
    // This message means the PYTHONPATH module answered None. Had the API folder come first,
    // FAKE_RESOLVE would have connected and the text would be "(connected)".
    EXPECT_THAT(connect_error(), StartsWith("Resolve no responde"));
}

// An interpreter started the usual way installs its own SIGINT handler, which only sets a flag for
// Python code to notice. Ctrl-C would then no longer end a process that is running C++.
TEST(ResolvePython, InterpreterLeavesSigintToTheProcess) {
    start_python();
    struct sigaction current {};
    // With a null new action, sigaction only reads the current handler and changes nothing.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(ResolvePython, AnObjectAPythonHostHandsOverIsWrapped) {
    start_python();
    // Declared outside the block so that the wrapper outlives the GIL scope and is used after the
    // lock has been released.
    ResolvePtr resolve;
    {
        // pybind11 objects may only be touched with the GIL held. The guard is declared before
        // scope, so it is destroyed after it and the dict's reference is still dropped under the
        // lock.
        pybind11::gil_scoped_acquire gil;
        pybind11::dict scope;
        pybind11::exec("class App:\n    def GetProductName(self): return 'Host'\nresolve = App()\n", scope);
        resolve = wrap_python_resolve(scope["resolve"].ptr());
        // None becomes a null pointer rather than a wrapper around None, so callers can test the
        // pointer to learn whether there is a Resolve.
        EXPECT_EQ(wrap_python_resolve(Py_None), nullptr);
    }
    // Called and dropped without the GIL: the wrapper takes it itself.
    EXPECT_EQ(resolve->GetProductName(), "Host");
    // The host's class has no such method. Methods are looked up by name at the call, so wrapping
    // an incomplete object succeeds and only the missing call fails.
    EXPECT_THROW(resolve->GetVersionString(), CallError);  // AttributeError
    // Dropped here on purpose while this thread does not hold the GIL, since releasing a Python
    // reference needs the lock as much as a call does.
    resolve.reset();
}

TEST(ResolvePython, StreamsWriteLinesToPythonsConsole) {
    test::TempDir dir;
    // A host whose console is Python's own streams (here files the module puts in their place).
    const std::string module =
        "import sys\n"
        "sys.stdout = open(" +
        base::quote_literal((dir / "out.txt").string()) +
        ", 'w', encoding='utf-8')\n"
        "sys.stderr = open(" +
        base::quote_literal((dir / "err.txt").string()) +
        ", 'w', encoding='utf-8')\n"
        "def scriptapp(name):\n    return None\n";
    setenv("RESOLVE_SCRIPT_API", api_with_module(dir, module).c_str(), 1);
    // The connection fails because scriptapp answers None, but the import has already run the
    // module's top level and replaced both streams. It therefore has to come before
    // python_streams().
    EXPECT_THAT(connect_error(), StartsWith("Resolve no responde"));
    const PythonStreams streams = python_streams();
    streams.out("▶ project");
    streams.err("  ✗ no se pudo crear el proyecto");
    // The files are still open in Python, whose file objects buffer small writes. Finding the line
    // here means that out() flushed it as well as adding the newline.
    EXPECT_EQ(base::read_file(dir / "out.txt"), "▶ project\n");
    EXPECT_EQ(base::read_file(dir / "err.txt"), "  ✗ no se pudo crear el proyecto\n");
}

TEST(ResolvePython, CallsByNameWithPythonsExceptionsAndTypes) {
    test::TempDir dir;
    setenv("RESOLVE_SCRIPT_API", api_with_module(dir, FAKE_RESOLVE).c_str(), 1);
    const fs::path probe = dir / "probe.txt";
    setenv("QZ_PROBE", probe.c_str(), 1);  // Python reads the environment once, at start
    // The wrapper keeps the fake App usable for the whole test; the project manager, project, pool
    // and items below are all reached through it.
    const ResolvePtr resolve = resolve_job::connect_resolve();
    ASSERT_TRUE(resolve);

    // Constants: present ones as numbers, missing ones as nothing.
    EXPECT_EQ(resolve->AUDIO_SYNC_MODE(), 1);
    EXPECT_EQ(resolve->AUDIO_SYNC_TIMECODE(), 3);
    EXPECT_EQ(resolve->AUDIO_SYNC_WAVEFORM(), std::nullopt);

    // A raised exception carries str(exc); a wrong type names the call.
    try {
        resolve->GetProductName();
        // Reached only when the call did not throw. The try blocks in this test use this form
        // because they check the message too, which EXPECT_THROW cannot do.
        FAIL();
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "no product here");
    }
    try {
        resolve->GetVersionString();
        FAIL();
    } catch (const ResolveTypeError& e) {
        // The fake answers the number 19 where text is due. It is refused rather than turned into
        // "19", and the message gives both the method and the Python type it met.
        EXPECT_THAT(e.what(), HasSubstr("GetVersionString()"));
        EXPECT_THAT(e.what(), HasSubstr("int"));
    }

    auto pm = resolve->GetProjectManager();
    ASSERT_TRUE(pm);
    // Python's None for an object becomes a null pointer and not an exception, so a caller has to
    // check the result before using it.
    EXPECT_EQ(pm->CreateProject("taken"), nullptr);
    try {
        // LoadProject succeeds; it is the name that fails. A lone surrogate is a valid Python str
        // but cannot be encoded as UTF-8, and that counts as a wrong type rather than a failed
        // call.
        pm->LoadProject("old")->GetName();
        FAIL();
    } catch (const ResolveTypeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("GetName"));
    }
    auto project = pm->CreateProject("day");
    ASSERT_TRUE(project);
    // SetSetting in the fake answers the list [key, value]. Any non-empty list is true in Python,
    // so the adapter must go by truth and not insist on a bool.
    EXPECT_TRUE(project->SetSetting("timelineFrameRate", 24));  // a truthy answer is success
    EXPECT_EQ(project->GetSetting("timelineResolutionWidth"), "1920");
    try {
        project->GetSetting();
        FAIL();
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "settings are locked");
    }
    // The list is ["H.264", 7]. One element that is not text rejects the whole answer instead of
    // being skipped.
    EXPECT_THROW(project->GetRenderPresetList(), ResolveTypeError);
    // Resolve's texts are another program's: an exception's shows cut, its control characters
    // quoted; an answer of megabytes is no name.
    try {
        project->GetSetting("hostile");
        FAIL();
    } catch (const CallError& e) {
        // The text is cut at 300 characters before quoting: "bad" is 3, the escape character 1,
        // "[31m" 4 and the y's 292. Quoting then writes the escape character as the four
        // characters \x1b, and the ellipsis marks the cut.
        EXPECT_EQ(std::string(e.what()), "bad\\x1b[31m" + std::string(292, 'y') + "…");
    }
    try {
        // The fake's name is 2 << 20 = 2097152 characters, twice the limit of 1048576 that the
        // message states.
        pm->CreateProject("huge")->GetName();
        FAIL();
    } catch (const ResolveTypeError& e) {
        EXPECT_STREQ(e.what(), "GetName() devolvió un texto de más de 1048576 caracteres");
    }
    try {
        // The language holds for this thread and only until the try block is left. The guard is
        // already gone when the handler reads the message, so the text must be composed in English
        // when the exception is thrown.
        const node::i18n::ThreadLanguage english("en");
        pm->CreateProject("huge")->GetName();
        FAIL();
    } catch (const ResolveTypeError& e) {
        EXPECT_STREQ(e.what(), "GetName() returned a text of more than 1048576 characters");
    }

    auto pool = project->GetMediaPool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->GetRootFolder(), nullptr);
    const auto items = pool->ImportMedia({"/day/A001.mov", "/day/A002.mov", "/day/A003.mov"});
    // The fake drops the last path, so three paths give two items. The result follows what Resolve
    // answered and not what was asked for, and callers cannot pair paths with items by position
    // alone.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->GetName(), "A001");
    EXPECT_EQ(items[0]->id(), "item-A001");
    // The second import builds a new Python object for A001, so sameness cannot rest on object
    // identity; both answer the unique id item-A001. The extra path "/x" is there only to be the
    // one the fake drops.
    EXPECT_TRUE(same(items[0], pool->ImportMedia({"/day/A001.mov", "/x"})[0]));
    EXPECT_FALSE(same(items[0], items[1]));
    EXPECT_EQ(items[0]->GetClipProperty("Frames"), "48");
    EXPECT_EQ(items[0]->GetMetadata("Scene"), "");  // None reads as empty
    EXPECT_FALSE(items[0]->SetMetadata("Bad", "x"));
    // Without a key the whole property table comes back as JSON, where FPS may stay a number.
    // Asking for one key promises text, so the numeric answer to "FPS" below is an error.
    const Json all = items[0]->GetClipProperty();
    EXPECT_EQ(all["FPS"], 24.0);
    try {
        items[0]->GetClipProperty("FPS");
        FAIL();
    } catch (const ResolveTypeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("GetClipProperty('FPS')"));
    }

    // Sync settings reach Python with number keys.
    EXPECT_TRUE(pool->AutoSyncAudio(items, {{1, 3}, {7, false}}));
    EXPECT_EQ(base::read_file(probe), "['A001', 'A002'] {1: 3, 7: False}");
}

}  // namespace
}  // namespace qz::render_job::resolve
