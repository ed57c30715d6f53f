#!/usr/bin/python3
# Prints the AT-SPI tree of the application with process id PID as JSON lines, one node a line:
# {"depth", "role", "name", "showing", "value"} ("value" only where the node has one).
#   accessibility-tree.py PID
import json
import sys

import pyatspi

pid = int(sys.argv[1])


def walk(node, depth):
    state = node.getState()
    entry = {
        "depth": depth,
        "role": node.getRoleName(),
        "name": node.name or "",
        "showing": state.contains(pyatspi.STATE_SHOWING),
    }
    try:
        value = node.queryValue()
        entry["value"] = value.currentValue
        entry["maximum"] = value.maximumValue
    except NotImplementedError:
        pass
    print(json.dumps(entry, ensure_ascii=False), flush=True)
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1)


desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.get_process_id() == pid:
        walk(app, 0)
        sys.exit(0)
print("accessibility-tree: no application with process id %d on the bus" % pid, file=sys.stderr)
sys.exit(1)
