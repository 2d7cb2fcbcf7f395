#!/usr/bin/python3
"""A desktop notification server (org.freedesktop.Notifications) for tests.

    notification_server.py

Runs on the session bus of its environment. Prints {"ready": true} once it
owns the name, then one JSON line for each Notify call with its arguments,
before answering it. Commands on standard input, one a line, each answered
with {"done": COMMAND}:
    invoke ID ACTION   emits ActionInvoked(ID, ACTION), as a click does
    close ID           emits NotificationClosed(ID, 2), as dismissing it does
Ends at the end of standard input.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'


def say(record):
    print(json.dumps(record), flush=True)


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.last_id = 0

    @dbus.service.method(NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id:
            nid = int(replaces_id)
        else:
            self.last_id += 1
            nid = self.last_id
        say({'notify': nid, 'app_name': str(app_name), 'replaces_id': int(replaces_id),
             'app_icon': str(app_icon), 'summary': str(summary), 'body': str(body),
             'actions': [str(a) for a in actions],
             'hints': {str(k): str(v) for k, v in hints.items()},
             'expire_timeout': int(expire_timeout)})
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature='u')
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(NAME, out_signature='as')
    def GetCapabilities(self):
        return ['actions', 'body']

    @dbus.service.method(NAME, out_signature='ssss')
    def GetServerInformation(self):
        return ('recorder', 'corvane-tests', '1', '1.2')

    @dbus.service.signal(NAME, signature='us')
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(NAME, signature='uu')
    def NotificationClosed(self, nid, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        parts = line.split()
        if parts and parts[0] == 'invoke':
            server.ActionInvoked(dbus.UInt32(int(parts[1])), parts[2])
        elif parts and parts[0] == 'close':
            server.NotificationClosed(dbus.UInt32(int(parts[1])), dbus.UInt32(2))
        say({'done': parts[0] if parts else ''})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say({'ready': True})
    loop.run()
    del name


if __name__ == '__main__':
    main()
