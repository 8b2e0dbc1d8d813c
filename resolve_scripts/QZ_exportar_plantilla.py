"""QZ Ferrix: exports the open Resolve project as the node's template (Workspace > Scripts > QZ_exportar_plantilla).

The project is written as "<project name>.drp" into the node's templates folder: the folder in
QZ_TEMPLATES_DIR when set, else ~/QZ_node/templates. Name it in the recipe's template_drp.
"""

import os
import re
import sys


def templates_dir():
    chosen = os.environ.get("QZ_TEMPLATES_DIR")
    if chosen:
        return chosen
    return os.path.join(os.path.expanduser("~"), "QZ_node", "templates")


def _file_name(project_name):
    # One path segment, whatever the project is called.
    name = re.sub(r'[/\\:\x00-\x1f]', "_", project_name).strip(" .")
    return (name or "plantilla") + ".drp"


def _resolve_object():
    found = globals().get("resolve")
    if found is not None:
        return found
    app = globals().get("bmd")
    if app is not None:
        return app.scriptapp("Resolve")
    return None


def main():
    resolve_app = _resolve_object()
    if resolve_app is None:
        print("Este script corre dentro de Resolve: Workspace > Scripts > QZ_exportar_plantilla", file=sys.stderr)
        return 1
    manager = resolve_app.GetProjectManager()
    project = manager.GetCurrentProject() if manager else None
    if not project:
        print("No hay ningún proyecto abierto en Resolve", file=sys.stderr)
        return 1
    name = project.GetName()
    folder = templates_dir()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, _file_name(name))
    manager.SaveProject()
    if not manager.ExportProject(name, path):
        print("Resolve no exportó el proyecto {} a {}".format(name, path), file=sys.stderr)
        return 1
    print("Plantilla exportada: {}".format(path))
    print("Ponla en la receta como template_drp.")
    return 0


main()
