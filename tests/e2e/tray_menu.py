#!/usr/bin/python3
"""The tray's exported menu and icon, read and clicked over the session bus, as a desktop's
notification area does it (com.canonical.dbusmenu and org.kde.StatusNotifierItem), and a
notification server that records what the tray shows.

    tray_menu.py dump              one line per menu item: indent, label, then [hidden],
                                   [disabled], [x] or [ ] for check items; separators as ---
    tray_menu.py icon              the icon's name and its title (the tooltip), one per line
    tray_menu.py click LABEL       clicks the visible item with exactly this label
    tray_menu.py notifications LOG serves org.freedesktop.Notifications, one "SUMMARY|BODY"
                                   line per notification in LOG
"""

import sys

import dbus

ITEM_PATH = "/org/ayatana/NotificationItem/nexlor_tarn"
MENU_PATH = ITEM_PATH + "/Menu"


def tray_object(bus, path):
    """The tray's object at path: the first connection on the bus that has it."""
    names = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").ListNames(
        dbus_interface="org.freedesktop.DBus")
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            obj = bus.get_object(name, path, introspect=False)
            xml = obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable", timeout=2)
        except dbus.DBusException:
            continue
        if "com.canonical.dbusmenu" in xml or "org.kde.StatusNotifierItem" in xml:
            return obj
    sys.exit("no tray on the bus")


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


def dump(bus):
    for depth, _, props in walk(layout(bus)):
        print(line(depth, props))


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
    elif command == "icon":
        icon(bus)
    elif command == "click":
        click(bus, sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
