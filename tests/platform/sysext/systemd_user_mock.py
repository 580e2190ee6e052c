'''A stand-in for the user's systemd manager (org.freedesktop.systemd1) on a
private session bus, for the system-extension backend's tests (python-dbusmock
template).

It answers the manager calls the backend makes, works on the unit folder the
way systemd does (EnableUnitFiles needs the unit files there and links them
into <target>.wants/, DisableUnitFiles removes the links), reports every job as
removed with "done" once it has answered, and records each call as one text
line. Through the mock interface a test reads the calls, makes one method
answer with a D-Bus error, sets a unit's job result or keeps its jobs from ever
ending.

Parameters: unit_dir, the folder systemd reads the user's units from.
'''

import os

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE

SYSTEM_BUS = False
BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'

WANTED_BY = {'.socket': 'sockets.target', '.service': 'default.target'}


def load(mock, parameters):
    mock.unit_dir = str(parameters['unit_dir'])
    mock.recorded = []
    mock.failures = {}
    mock.job_results = {}
    mock.held_units = set()
    mock.next_job = 1


def record(self, method, *args):
    self.recorded.append(' '.join([method] + [str(a) for a in args]))
    failure = self.failures.get(method)
    if failure:
        raise dbus.exceptions.DBusException(failure[1], name=failure[0])


def wants_link(self, name):
    target = WANTED_BY[os.path.splitext(name)[1]]
    return os.path.join(self.unit_dir, target + '.wants', name)


def queue_job(self, name):
    job_id = self.next_job
    self.next_job += 1
    path = dbus.ObjectPath(f'{MAIN_OBJ}/job/{job_id}')
    if str(name) not in self.held_units:
        result = self.job_results.get(str(name), 'done')
        GLib.idle_add(lambda: self.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss',
                                              [dbus.UInt32(job_id), path, name, result]) and False)
    return path


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Subscribe(self):
    record(self, 'Subscribe')


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Reload(self):
    record(self, 'Reload')


@dbus.service.method(MAIN_IFACE, in_signature='asbb', out_signature='ba(sss)')
def EnableUnitFiles(self, files, runtime, force):
    record(self, 'EnableUnitFiles', ','.join(files), bool(runtime), bool(force))
    changes = []
    for name in files:
        source = os.path.join(self.unit_dir, name)
        if not os.path.exists(source):
            raise dbus.exceptions.DBusException(f'Unit file {name} does not exist.',
                                                name='org.freedesktop.DBus.Error.FileNotFound')
        link = wants_link(self, name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(source, link)
        changes.append(('symlink', link, source))
    return (True, dbus.Array(changes, signature='(sss)'))


@dbus.service.method(MAIN_IFACE, in_signature='asb', out_signature='a(sss)')
def DisableUnitFiles(self, files, runtime):
    record(self, 'DisableUnitFiles', ','.join(files), bool(runtime))
    changes = []
    for name in files:
        link = wants_link(self, name)
        if os.path.lexists(link):
            os.remove(link)
            changes.append(('unlink', link, ''))
            if not os.listdir(os.path.dirname(link)):
                os.rmdir(os.path.dirname(link))
    return dbus.Array(changes, signature='(sss)')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, mode):
    record(self, 'StartUnit', name, mode)
    return queue_job(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def RestartUnit(self, name, mode):
    record(self, 'RestartUnit', name, mode)
    return queue_job(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, mode):
    record(self, 'StopUnit', name, mode)
    return queue_job(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def GetUnitFileState(self, name):
    record(self, 'GetUnitFileState', name)
    if not os.path.exists(os.path.join(self.unit_dir, name)):
        raise dbus.exceptions.DBusException(f'Unit file {name} does not exist.',
                                            name='org.freedesktop.DBus.Error.FileNotFound')
    return 'enabled' if os.path.lexists(wants_link(self, name)) else 'disabled'


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def RecordedCalls(self):
    return dbus.Array(self.recorded, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def FailMethod(self, method, error_name, message):
    self.failures[str(method)] = (str(error_name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetJobResult(self, unit, result):
    self.job_results[str(unit)] = str(result)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def HoldJobs(self, unit):
    self.held_units.add(str(unit))
