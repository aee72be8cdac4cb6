"""Doubles of the harvesters / genicam interfaces the GenICam driver uses, answering from
a scripted `World` (devices per producer file, refusals, node map, buffers)."""
import sys
import types
from collections import deque

import numpy as np


# ---------------------------------------------------------------------------
# genicam doubles
# ---------------------------------------------------------------------------

class GenTLError(Exception):
    pass


class InvalidParameterException(GenTLError):
    pass


class NotImplementedException(GenTLError):
    pass


class TimeoutException(GenTLError):
    pass


class AccessDeniedException(GenTLError):
    pass


class NotAvailableException(GenTLError):
    pass


class _Module:
    """A GenTL module class whose event registration a producer may refuse."""

    refuse_with = None  # exception class raised by register_event, or None

    def register_event(self, event_type):
        if type(self).refuse_with is not None:
            raise type(self).refuse_with(f"{type(self).__name__} refuses event {event_type}")
        return f"{type(self).__name__}:{event_type}"


class System(_Module):
    refuse_with = None


class Interface(_Module):
    refuse_with = None


class Device(_Module):
    refuse_with = None


class DataStream(_Module):
    refuse_with = None


class EAccessMode:
    NI, NA, WO, RO, RW = range(5)


# ---------------------------------------------------------------------------
# Node map
# ---------------------------------------------------------------------------

class _Access:
    def __init__(self, mode):
        self.mode = mode

    def get_access_mode(self):
        if isinstance(self.mode, Exception):
            raise self.mode
        return self.mode


class Node:
    """A GenApi value node: records writes, may refuse them."""

    def __init__(self, world, name, value=None, *, refuse=False, symbolics=None, access=EAccessMode.RW,
                 unreadable=False):
        self._world = world
        self._name = name
        self._value = value
        self._refuse = refuse
        self._unreadable = unreadable
        self.node = _Access(access)
        if symbolics is not None:
            self.symbolics = symbolics

    @property
    def value(self):
        if self._unreadable:
            raise GenTLError(f"{self._name} cannot be read")
        return self._value

    @value.setter
    def value(self, v):
        self._world.writes.append((self._name, v))
        if self._refuse:
            raise GenTLError(f"{self._name} refuses {v!r}")
        self._value = v


class CommandNode(Node):
    def __init__(self, world, name, *, fail=False):
        super().__init__(world, name)
        self._fail = fail

    def execute(self):
        self._world.executed.append(self._name)
        if self._fail:
            raise GenTLError(f"{self._name} cannot execute")


class NodeMap:
    def __init__(self, nodes):
        object.__setattr__(self, "_nodes", nodes)

    def __getattr__(self, name):
        try:
            return self._nodes[name]
        except KeyError:
            raise AttributeError(name) from None


# ---------------------------------------------------------------------------
# Buffers and components
# ---------------------------------------------------------------------------

class Component:
    def __init__(self, data, width, height, data_format="Mono8", ncomp=1):
        self.data = data
        self.width = width
        self.height = height
        if data_format is not None:
            self.data_format = data_format
        if ncomp is not None:
            self.num_components_per_pixel = ncomp


class Buffer:
    """One fetched buffer; an info item given as an exception instance raises when read.

    Handing it back behaves like the producer reusing the memory: the pixel array is
    overwritten and the buffer can no longer be read."""

    def __init__(self, world, comp, *, timestamp_ns=0, timestamp=0, frame_id=0):
        self._world = world
        self._payload = types.SimpleNamespace(components=[comp])
        self._info = {"timestamp_ns": timestamp_ns, "timestamp": timestamp, "frame_id": frame_id}
        self.queued = False

    @property
    def payload(self):
        self._check_held()
        return self._payload

    def _check_held(self):
        if self.queued:
            raise AssertionError("buffer used after it was handed back")

    def _get(self, key):
        self._check_held()
        v = self._info[key]
        if isinstance(v, BaseException):
            raise v
        return v

    timestamp_ns = property(lambda self: self._get("timestamp_ns"))
    timestamp = property(lambda self: self._get("timestamp"))
    frame_id = property(lambda self: self._get("frame_id"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        data = self._payload.components[0].data
        if isinstance(data, np.ndarray) and data.flags.writeable:
            data[...] = 0xEE
        self.queued = True
        self._world.queued.append(self)


def mono8(h=4, w=6, value=10):
    return Component(np.full(h * w, value, np.uint8), w, h, "Mono8", 1)


# ---------------------------------------------------------------------------
# harvesters doubles
# ---------------------------------------------------------------------------

class ParameterKey:
    DEVICE_OWNERSHIP_PRIVILEGE = 106


class ParameterSet:
    def __init__(self, mapping):
        self.mapping = dict(mapping)


class DeviceInfo:
    def __init__(self, **items):
        for k, v in items.items():
            setattr(self, k, v)


class ImageAcquirer:
    def __init__(self, world, index, privilege):
        self._world = world
        self.index = index
        self.privilege = privilege
        self.remote_device = types.SimpleNamespace(node_map=world.node_map)
        self._num_buffers = 1
        self.started = False
        self.calls = []

    @property
    def num_buffers(self):
        return self._num_buffers

    @num_buffers.setter
    def num_buffers(self, v):
        if self._world.refuse_num_buffers:
            raise GenTLError("buffer count refused")
        self._num_buffers = v

    def start(self):
        self.calls.append("start")
        self.started = True

    def stop(self):
        self.calls.append("stop")
        if "stop" in self._world.fail_ia:
            raise GenTLError("stop failed")
        self.started = False

    def destroy(self):
        self.calls.append("destroy")
        if "destroy" in self._world.fail_ia:
            raise GenTLError("destroy failed")

    def fetch(self, *, timeout=0):
        self._world.fetch_timeouts.append(timeout)
        item = self._world.fetches.popleft() if self._world.fetches else TimeoutException("fetch timed out")
        if isinstance(item, BaseException):
            raise item
        return item


class Harvester:
    def __init__(self):
        self._world = World.current
        self._files = []
        self._devices = []
        self.reset_count = 0
        self._world.harvesters.append(self)

    def add_file(self, file_path, check_existence=False, check_validity=False):
        assert check_existence is True and check_validity is True
        if str(file_path) in self._world.bad_files:
            raise OSError(f"not a valid producer: {file_path}")
        self._files.append(str(file_path))

    def update(self):
        if self._world.update_error is not None:
            raise self._world.update_error
        self._devices = [d for f in self._files for d in self._world.devices_of(f)]

    @property
    def device_info_list(self):
        if self._world.device_list_error is not None:
            raise self._world.device_list_error
        return list(self._devices)

    def create(self, search_key=None, *, config=None):
        privilege = config.mapping[ParameterKey.DEVICE_OWNERSHIP_PRIVILEGE]
        self._world.create_calls.append((search_key, privilege))
        # Registers module events as harvesters does, skipping unsupported ones.
        for cls in (System, Interface, Device, DataStream):
            try:
                cls().register_event(1)
            except NotImplementedException:
                pass
        refusal = self._world.refusals.get(privilege)
        if refusal is not None:
            raise refusal
        ia = ImageAcquirer(self._world, search_key, privilege)
        self._world.acquirers.append(ia)
        return ia

    def reset(self):
        self.reset_count += 1
        if self._world.reset_error is not None:
            raise self._world.reset_error


class World:
    """The scripted GenTL world the doubles answer from."""

    current = None

    def __init__(self, cti_dir):
        self.cti_dir = cti_dir
        # producer file name -> device infos it lists
        self.producers = {}
        self.bad_files = set()
        self.update_error = None
        self.device_list_error = None
        self.reset_error = None
        self.refusals = {}
        self.refuse_num_buffers = False
        self.fail_ia = set()
        self.nodes = {}
        self.node_map = NodeMap(self.nodes)
        self.writes = []
        self.executed = []
        self.fetches = deque()
        self.fetch_timeouts = []
        self.queued = []
        self.harvesters = []
        self.acquirers = []
        self.create_calls = []

    # -- set-up helpers ---------------------------------------------------
    def producer(self, name, *devices):
        path = self.cti_dir / name
        path.write_bytes(b"GenTL producer")
        self.producers[str(path)] = list(devices)
        return str(path)

    def devices_of(self, path):
        return self.producers.get(path, [])

    def node(self, name, value=None, **kw):
        self.nodes[name] = Node(self, name, value, **kw)
        return self.nodes[name]

    def command(self, name, **kw):
        self.nodes[name] = CommandNode(self, name, **kw)
        return self.nodes[name]

    def frame(self, comp, **info):
        self.fetches.append(Buffer(self, comp, **info))

    @property
    def params(self):
        return {"cti_path": str(self.cti_dir)}


def fake_modules():
    gentl = types.ModuleType("genicam.gentl")
    for cls in (InvalidParameterException, NotImplementedException, TimeoutException, AccessDeniedException,
                NotAvailableException, System, Interface, Device, DataStream):
        setattr(gentl, cls.__name__, cls)
    genapi = types.ModuleType("genicam.genapi")
    genapi.EAccessMode = EAccessMode
    genicam = types.ModuleType("genicam")
    genicam.gentl, genicam.genapi = gentl, genapi
    core = types.ModuleType("harvesters.core")
    core.Harvester, core.ParameterKey, core.ParameterSet = Harvester, ParameterKey, ParameterSet
    harvesters = types.ModuleType("harvesters")
    harvesters.core = core
    return {"genicam": genicam, "genicam.gentl": gentl, "genicam.genapi": genapi,
            "harvesters": harvesters, "harvesters.core": core}
