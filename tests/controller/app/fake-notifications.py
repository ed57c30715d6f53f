#!/usr/bin/python3
# A stand-in for the desktop's notification service and the portal's Notification interface on a
# private session bus. Prints "ready" once it owns both names, then one JSON line for each
# notification it is given: {"via": "notifications"|"portal", "id", "title", "body", "actions",
# "hints"} (the portal's buttons as actions). Invoke(u ID, s ACTION) and PortalInvoke(s ID,
# s ACTION) on org.tarnquill.Test make it announce that the user chose an action. Quits when its
# input ends.
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.portal.Notification">
    <method name="AddNotification"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="s"/><arg type="s"/><arg type="av"/></signal>
  </interface>
  <interface name="org.tarnquill.Test">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="PortalInvoke"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
NOTIFICATIONS = "/org/freedesktop/Notifications"
PORTAL = "/org/freedesktop/portal/desktop"
loop = GLib.MainLoop()
last_id = 6
owned = set()


def emit(record):
    print(json.dumps(record, ensure_ascii=False), flush=True)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global last_id
    if method == "Notify":
        app, replaces, icon, title, body, actions, hints, timeout = parameters.unpack()
        number = replaces if replaces else last_id + 1
        last_id = max(last_id, number)
        emit({"via": "notifications", "id": number, "replaces": replaces, "title": title, "body": body,
              "actions": actions, "hints": {k: str(v) for k, v in hints.items()}})
        invocation.return_value(GLib.Variant("(u)", (number,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "AddNotification":
        name, notification = parameters.unpack()
        actions = []
        for button in notification.get("buttons", []):
            actions += [button["action"], button["label"]]
        emit({"via": "portal", "id": name, "title": notification.get("title"), "body": notification.get("body"),
              "actions": actions, "hints": {}})
        invocation.return_value(None)
    elif method == "Invoke":
        number, action = parameters.unpack()
        connection.emit_signal(None, NOTIFICATIONS, "org.freedesktop.Notifications", "ActionInvoked",
                               GLib.Variant("(us)", (number, action)))
        invocation.return_value(None)
    elif method == "PortalInvoke":
        name, action = parameters.unpack()
        connection.emit_signal(None, PORTAL, "org.freedesktop.portal.Notification", "ActionInvoked",
                               GLib.Variant("(ssav)", (name, action, [])))
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        path = PORTAL if interface.name == "org.freedesktop.portal.Notification" else NOTIFICATIONS
        connection.register_object(path, interface, on_call, None, None)


def on_name(connection, name):
    owned.add(name)
    if len(owned) == 2:
        print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: loop.quit())
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 None, on_name, lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_HUP, lambda *_: loop.quit())
loop.run()
