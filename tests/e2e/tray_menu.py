#!/usr/bin/python3
"""The tray's exported menu and icon, read and clicked over the session bus, as a desktop's
notification area does it (com.canonical.dbusmenu and org.kde.StatusNotifierItem), and a
notification server that records what the tray shows.

    tray_menu.py dump              one line per menu item: indent, label, then [hidden],
                                   [disabled], [x] or [ ] for check items; separators as ---
    tray_menu.py wait REGEX SECS   waits until a line of the dump matches REGEX as a whole,
                                   then prints the dump; exit 1 (and the dump) after SECS
    tray_menu.py icon              the icon's name and its title (the tooltip), one per line
    tray_menu.py click LABEL       clicks the visible item with exactly this label
    tray_menu.py notifications LOG serves org.freedesktop.Notifications, one "SUMMARY|BODY"
                                   line per notification in LOG
"""

import re
import sys
import time

import dbus

ITEM_PATH = "/org/ayatana/NotificationItem/nexlor_tarn"
MENU_PATH = ITEM_PATH + "/Menu"


_TRAY_NAME = []


def tray_object(bus, path):
    """The tray's object at path: on the connection of the bus that the tray program holds."""
    if not _TRAY_NAME:
        daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                pid = daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
                with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
                    if comm.read().strip() == "tarnex-tray":
                        _TRAY_NAME.append(name)
                        break
            except (dbus.DBusException, OSError):
                continue
        else:
            sys.exit("no tray on the bus")
    return bus.get_object(_TRAY_NAME[0], path, introspect=False)


def layout(bus):
    menu = tray_object(bus, MENU_PATH)
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                             dbus_interface="com.canonical.dbusmenu")
    return root


def walk(node, depth=0):
    for child in node[2]:
        item_id, props, _ = child
        yield depth, int(item_id), props
        yield from walk(child, depth + 1)


def line(depth, props):
    if props.get("type") == "separator":
        text = "---"
    else:
        text = str(props.get("label", ""))
    if not props.get("visible", True):
        text += " [hidden]"
    if not props.get("enabled", True):
        text += " [disabled]"
    if props.get("toggle-type") == "checkmark":
        text += " [x]" if int(props.get("toggle-state", 0)) == 1 else " [ ]"
    return "  " * depth + text


def lines(bus):
    return [line(depth, props) for depth, _, props in walk(layout(bus))]


def dump(bus):
    print("\n".join(lines(bus)))


def wait(bus, pattern, seconds):
    end = time.monotonic() + seconds
    while True:
        try:
            shown = lines(bus)
        except (dbus.DBusException, SystemExit):
            _TRAY_NAME.clear()
            shown = []
        if any(re.fullmatch(pattern, text) for text in shown):
            print("\n".join(shown))
            return
        if time.monotonic() > end:
            print("\n".join(shown))
            sys.exit(1)
        time.sleep(0.1)


def icon(bus):
    item = tray_object(bus, ITEM_PATH)
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
    print(props.Get("org.kde.StatusNotifierItem", "IconName"))
    print(props.Get("org.kde.StatusNotifierItem", "Title"))


def click(bus, label):
    for _, item_id, props in walk(layout(bus)):
        if props.get("label") == label and props.get("visible", True):
            menu = tray_object(bus, MENU_PATH)
            menu.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            return
    sys.exit(f"no visible item {label!r}")


def notifications(log_path):
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Server(dbus.service.Object):
        count = 0

        @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                             out_signature="u")
        def Notify(self, app, replaces, icon_name, summary, body, actions, hints, timeout):
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(f"{summary}|{body}\n")
            Server.count += 1
            return Server.count

        @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
        def GetServerInformation(self):
            return ("test", "tests", "1", "1.2")

        @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
        def CloseNotification(self, notification_id):
            pass

    name = dbus.service.BusName("org.freedesktop.Notifications", bus)
    Server(bus, "/org/freedesktop/Notifications")
    open(log_path, "a").close()
    GLib.MainLoop().run()
    del name


def main():
    command = sys.argv[1]
    if command == "notifications":
        return notifications(sys.argv[2])
    bus = dbus.SessionBus()
    if command == "dump":
        dump(bus)
    elif command == "wait":
        wait(bus, sys.argv[2], float(sys.argv[3]))
    elif command == "icon":
        icon(bus)
    elif command == "click":
        click(bus, sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
