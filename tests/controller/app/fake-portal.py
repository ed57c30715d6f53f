#!/usr/bin/python3
# A stand-in for the desktop portal's Settings interface on a private session bus:
#   fake-portal.py VALUE     answers Read("org.freedesktop.appearance", "color-scheme") with the
#                            unsigned VALUE ("none": no such setting; "text": a string instead)
# and takes Set(VALUE) on org.tarnquill.Test to change it and announce SettingChanged.
#   fake-portal.py hold:VALUE  the same, but holds every Read back until Release() on org.tarnquill.Test
#                            (a portal that starts slowly); held reads are answered with the value then.
# Prints "ready" once it owns its name.
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
  <interface name="org.tarnquill.Test">
    <method name="Set"><arg type="u" direction="in"/></method>
    <method name="Release"/>
    <method name="Announce"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/></method>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
value = sys.argv[1]
held = [] if value.startswith("hold:") else None
if held is not None:
    value = value[len("hold:"):]
loop = GLib.MainLoop()


def setting():
    if value == "text":
        return GLib.Variant("s", "prefer-dark")
    return GLib.Variant("u", int(value))


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global value, held
    if method == "Read" and held is not None:
        held.append((parameters, invocation))
    elif method == "Release":
        waiting, held = held or [], None
        for held_parameters, held_invocation in waiting:
            on_call(connection, sender, path, interface, "Read", held_parameters, held_invocation)
        invocation.return_value(None)
    elif method == "Read":
        group, key = parameters.unpack()
        if value == "none" or (group, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
            return
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", setting()),)))
    elif method == "Set":
        value = str(parameters.unpack()[0])
        connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                               GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", setting())))
        invocation.return_value(None)
    elif method == "Announce":
        group, key, number = parameters.unpack()
        connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                               GLib.Variant("(ssv)", (group, key, GLib.Variant("u", number))))
        invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        connection.register_object(PATH, interface, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_HUP, lambda *_: loop.quit())
loop.run()
