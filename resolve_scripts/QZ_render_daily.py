"""QZ Ferrix: renders the day's order inside DaVinci Resolve (Workspace > Scripts > QZ_render_daily).

The node installs this launcher and the day's order ("orden.json") into Resolve's Scripts
folder and waits for the manifest the render job writes. The job itself is the node's compiled
module qz_resolve_job, loaded from the kit folder the order names (kit_dir); the job prints its
progress on Resolve's console.
"""

import json
import os
import sys

ORDER_NAME = "orden.json"
JOB_MODULE = "qz_resolve_job"


def scripts_dir():
    """Resolve's Scripts folder on this machine."""
    home = os.path.expanduser("~")
    if sys.platform == "darwin":
        return os.path.join(home, "Library", "Application Support", "Blackmagic Design", "DaVinci Resolve",
                            "Fusion", "Scripts", "Utility")
    if sys.platform.startswith("win"):
        base = os.environ.get("APPDATA") or home
        return os.path.join(base, "Blackmagic Design", "DaVinci Resolve", "Support", "Fusion", "Scripts",
                            "Utility")
    return os.path.join(home, ".local", "share", "DaVinciResolve", "Fusion", "Scripts", "Utility")


def _own_folder():
    path = globals().get("__file__")
    if path:
        return os.path.dirname(os.path.abspath(path))
    return scripts_dir()


def _load_job(kit):
    """Imports the job from the kit folder only, leaving sys.path and the kit as they were."""
    added = kit not in sys.path
    if added:
        sys.path.insert(0, kit)
    writes_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        import importlib
        return importlib.import_module(JOB_MODULE)
    finally:
        sys.dont_write_bytecode = writes_bytecode
        if added:
            try:
                sys.path.remove(kit)
            except ValueError:
                pass


def _resolve_object():
    found = globals().get("resolve")
    if found is not None:
        return found
    app = globals().get("bmd")
    if app is not None:
        return app.scriptapp("Resolve")
    return None


def main():
    order_path = os.path.join(_own_folder(), ORDER_NAME)
    try:
        with open(order_path, encoding="utf-8") as f:
            order = json.load(f)
    except (OSError, ValueError) as exc:
        print("No se pudo leer la orden {}: {}".format(order_path, exc), file=sys.stderr)
        return 1
    kit = order.get("kit_dir") if isinstance(order, dict) else None
    if not isinstance(kit, str) or not kit:
        print("La orden {} no tiene kit_dir".format(order_path), file=sys.stderr)
        return 1
    try:
        job = _load_job(kit)
    except ImportError as exc:
        print("No se pudo cargar el trabajo de render desde {}: {}".format(kit, exc), file=sys.stderr)
        return 1
    resolve_app = _resolve_object()
    if resolve_app is None:
        print("Este script corre dentro de Resolve: Workspace > Scripts > QZ_render_daily", file=sys.stderr)
        return 1
    return job.run_from_resolve(resolve_app, order_path)


main()
