"""Device base of the host package (stand-in): construction, command table and transport.

A transport is any object with one method, ``exchange(line, kind)``, that sends one command
line and returns the answer (text, or an integer for ``RSP_INT``) or a ready ``RetType``: a
failed exchange, or over USB the result code the device reported.

Angle model of the beam helpers (degrees): a direction at azimuth ``az`` and elevation ``el``
is the unit vector (cos el sin az, sin el, cos el cos az), boresight along the third axis;
theta is its angle from boresight and phi its angle around boresight, counted from the
azimuth plane towards positive elevation, 0 to 360. The steering field is the ellipse in
(theta, phi) that reaches ``az_max`` at phi 0 and 180 and ``el_max`` at phi 90 and 270.
"""
import logging
import math
from enum import Enum

from ..QelPublic import RetCode
from ..QelUtils import VER, RetType, _RspType


class QelDevType(Enum):
    DEV_UNKNOWN = 0
    DEV_PELL = 1  # up/down converter
    DEV_VOXA = 2  # up/down-converter box
    DEV_TORVEL_BRENK = 3  # dual beamformer box
    DEV_UD_LEGACY = 4  # early converter without capability and range commands


_FORBIDDEN = ("\r", "\n", "\0")


def _check_text(value, what):
    if not isinstance(value, str):
        raise TypeError("%s must be a text, not %s" % (what, type(value).__name__))
    if any(c in value for c in _FORBIDDEN):
        raise ValueError("%s must not hold CR, LF or NUL" % what)


class Device:
    """One connected device; drivers extend ``_initDevCmd`` with their own commands."""

    def __init__(self, transport, sn, devtype, interface, /):
        self._transport = transport
        self._logger = logging.getLogger("Device")
        self.sn = sn
        self.devtype = devtype
        self._dev_interface = interface
        self._fw_ver = VER("0.0.0")
        self._dfu_support = False
        self._initDevCmd()

    def _initDevCmd(self):
        self._cmd_list = {
            "_queryFWVer": ("GET_FW_VER", _RspType.RSP_STRING),
            "_queryHWVer": ("GET_HW_VER", _RspType.RSP_STRING),
        }

    def __getattr__(self, name):
        # Reached only when normal lookup fails: entries of the command table become callables.
        table = self.__dict__.get("_cmd_list")
        if table is None or name not in table:
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name))
        keyword, kind = table[name]

        def command(*args):
            if len(args) > 1:
                raise TypeError("%s takes at most one argument" % name)
            if not args:
                return self._sendCMD(keyword, kind)
            _check_text(args[0], "command argument")
            return self._sendCMD(keyword + " " + args[0], kind)

        command.__name__ = name
        return command

    def _sendCMD(self, line, kind):
        _check_text(line, "command line")
        answer = self._transport.exchange(line, kind)
        if isinstance(answer, RetType):
            return answer
        if kind is _RspType.RSP_INT and not isinstance(answer, int):
            answer = int(answer)
        return RetType(data=answer)

    def queryFWVer(self):
        return self._queryFWVer()

    def queryHWVer(self):
        """The hardware version text, or the failed record."""
        ret = self._queryHWVer()
        return ret.RetData if ret.RetCode is RetCode.OK else ret

    def _get_max_theta_at_phi(self, az_max, el_max, phi):
        rad = math.radians(phi)
        return az_max * el_max / math.hypot(el_max * math.cos(rad), az_max * math.sin(rad))

    def _convert_azel_to_thetaphi(self, azimuth, elevation):
        az, el = math.radians(azimuth), math.radians(elevation)
        x = math.cos(el) * math.sin(az)
        y = math.sin(el)
        z = math.cos(el) * math.cos(az)
        theta = math.degrees(math.acos(max(-1.0, min(1.0, z))))
        phi = math.degrees(math.atan2(y, x)) % 360.0 if theta else 0.0
        return theta, phi
