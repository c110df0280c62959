"""The device base stand-in: construction, command callables, transport and angle helpers."""
import math

import pytest

from orvocore.QelPublic import DevInterface, RetCode
from orvocore.QelUtils import VER, RetType, _RspType
from orvocore.qeldev.device import Device, QelDevType


class Probe(Device):
    def _initDevCmd(self):
        super()._initDevCmd()
        self._cmd_list["_getThing"] = ("GET_THING", _RspType.RSP_STRING)
        self._cmd_list["_setThing"] = ("SET_THING", _RspType.RSP_STRING)
        self._cmd_list["_count"] = ("COUNT", _RspType.RSP_INT)


@pytest.fixture
def probe(transport):
    transport.answers.update({"GET_THING": "thing", "SET_THING": "done", "COUNT": " 42 "})
    return Probe(transport, 1234, QelDevType.DEV_PELL.value, DevInterface.UART)


def test_construction_sets_attributes_and_runs_most_derived_table(probe, transport):
    assert (probe.sn, probe.devtype, probe._dev_interface) == (1234, 1, DevInterface.UART)
    assert probe._fw_ver == VER("0.0.0") and probe._dfu_support is False
    assert probe._logger.name == "Device"
    assert list(probe._cmd_list) == ["_queryFWVer", "_queryHWVer", "_getThing", "_setThing",
                                     "_count"]
    assert transport.sent == []


def test_constructor_takes_positional_arguments_only(transport):
    with pytest.raises(TypeError):
        Device(transport, "SN", 1, interface=DevInterface.USB)


def test_command_callables_send_keyword_and_argument(probe, transport):
    ret = probe._getThing()
    assert ret.RetCode is RetCode.OK and ret.RetData == "thing"
    assert probe._setThing("7 8").RetData == "done"
    assert probe._count().RetData == 42
    assert probe._sendCMD("SET_THING 9", _RspType.RSP_STRING).RetData == "done"
    assert transport.sent == ["GET_THING", "SET_THING 7 8", "COUNT", "SET_THING 9"]


def test_unknown_name_is_an_attribute_error(probe):
    with pytest.raises(AttributeError):
        probe._noSuchCommand


@pytest.mark.parametrize("arg, error", [
    (5, TypeError), (b"5", TypeError), (None, TypeError),
    ("1\r\nRESET", ValueError), ("1\n", ValueError), ("1\0", ValueError),
])
def test_command_argument_is_one_safe_text(probe, transport, arg, error):
    with pytest.raises(error):
        probe._setThing(arg)
    with pytest.raises(error):
        probe._sendCMD(arg if not isinstance(arg, str) else "SET_THING " + arg,
                       _RspType.RSP_STRING)
    assert transport.sent == []


def test_ready_records_pass_through_unchanged(probe, transport):
    record = RetType(RetCode.ERROR_CMD, "timeout")
    transport.answers["GET_THING"] = record
    assert probe._getThing() is record


def test_version_queries(probe, transport):
    assert probe.queryFWVer().RetData == "1.2.3"
    assert probe.queryHWVer() == "HW-A"
    record = RetType(RetCode.ERROR_CMD)
    transport.answers["GET_HW_VER"] = record
    assert probe.queryHWVer() is record
    assert transport.keywords == ["GET_FW_VER", "GET_HW_VER", "GET_HW_VER"]


def test_device_types_include_a_ud_prefixed_member():
    assert any(m.name.startswith("DEV_UD_") for m in QelDevType)
    assert QelDevType(1) is QelDevType.DEV_PELL


@pytest.mark.parametrize("phi, expected", [(0, 60.0), (90, 30.0), (180, 60.0), (270, 30.0)])
def test_max_theta_reaches_the_limits_on_the_axes(probe, phi, expected):
    assert probe._get_max_theta_at_phi(60, 30, phi) == pytest.approx(expected)


def test_max_theta_lies_between_the_limits_off_axis(probe):
    assert 30 < probe._get_max_theta_at_phi(60, 30, 45) < 60


@pytest.mark.parametrize("az, el, theta, phi", [
    (0, 0, 0.0, 0.0), (30, 0, 30.0, 0.0), (-30, 0, 30.0, 180.0),
    (0, 20, 20.0, 90.0), (0, -20, 20.0, 270.0),
])
def test_azel_to_thetaphi(probe, az, el, theta, phi):
    got = probe._convert_azel_to_thetaphi(az, el)
    assert got == pytest.approx((theta, phi), abs=1e-9)


def test_azel_off_axis_keeps_the_direction(probe):
    theta, phi = probe._convert_azel_to_thetaphi(30, 20)
    t, p = math.radians(theta), math.radians(phi)
    az, el = math.radians(30), math.radians(20)
    assert math.cos(t) == pytest.approx(math.cos(el) * math.cos(az))
    assert math.sin(t) * math.sin(p) == pytest.approx(math.sin(el))


def test_driver_logs_through_a_logger_with_only_the_logging_methods(make_converter):
    """The base's logger may offer debug/info/warning/error/exception and nothing else."""
    lines = []

    class PlainLogger:
        def __getattr__(self, level):
            if level not in ("debug", "info", "warning", "error", "exception"):
                raise AttributeError(level)
            return lambda fmt, *args, **kw: lines.append((level, fmt % args if args else fmt))

    conv = make_converter()
    conv._logger = PlainLogger()
    ret = conv.getHarmonic(24000000, 27000000, 3000000)
    assert ret.RetData is True
    assert lines == [("warning", ret.RetMsg)]
