"""A stand-in desktop notification service for the tests, on the session bus of the
environment: it answers Notify with growing ids, prints each notification as a JSON line on
standard output, and has one extra method, TestInvoke(id, key), that reports the person's
choice of an action the way a desktop does (ActionInvoked, then NotificationClosed).
Runs with the system's Python, which has GObject introspection."""

import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="TestInvoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
next_id = [0]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        next_id[0] += 1
        app, _, icon, summary, body, actions, _, _ = params.unpack()
        print(json.dumps({"id": next_id[0], "app": app, "icon": icon, "summary": summary, "body": body,
                          "actions": actions}), flush=True)
        invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
    elif method == "TestInvoke":
        nid, key = params.unpack()
        conn.emit_signal(None, PATH, IFACE, "ActionInvoked", GLib.Variant("(us)", (nid, key)))
        conn.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    else:
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_bus(conn, name):
        conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda c, n: print(json.dumps({"ready": True}), flush=True),
                     lambda c, n: (print(json.dumps({"lost": True}), flush=True), loop.quit()))
    GLib.timeout_add_seconds(120, loop.quit)  # never outlives a test run
    loop.run()


if __name__ == "__main__":
    sys.exit(main())
