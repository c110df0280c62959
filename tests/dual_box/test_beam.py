"""Beam steering: setBeam by theta/phi and setAzElBeam by azimuth/elevation."""
import pytest

from orvocore.QelPublic import RetCode
from orvocore.qeldev.DevTorvelBrenk import TorvelBrenk

FAIL_FORMAT = "Failed to set beam: theta=%d, phi=%d gain=%d (error: %d)"


class ScriptedAngles(TorvelBrenk):
    """The base's angle helpers answering what a test sets, and recording their calls."""

    max_theta = 45
    theta_phi = (30.0, 60.0)

    def _get_max_theta_at_phi(self, az_max, el_max, phi):
        self.calls.append(("max", az_max, el_max, phi))
        return self.max_theta

    def _convert_azel_to_thetaphi(self, azimuth, elevation):
        self.calls.append(("convert", azimuth, elevation))
        if isinstance(self.theta_phi, Exception):
            raise self.theta_phi
        return self.theta_phi


@pytest.fixture
def scripted(make_box, log, caplog):
    box = make_box(ScriptedAngles)
    box.calls = []
    caplog.clear()
    return box


def test_set_beam_on_the_base_geometry(box, transport, caplog):
    ret = box.setBeam(30, -90, 10)
    assert ret.RetCode is RetCode.OK and ret.RetData == "OK"
    assert transport.sent == ["SETBEAM 10,30,270"]
    (line,) = caplog.records
    assert (line.levelname, line.msg, line.args) == ("DEBUG", "Set beam command: %s",
                                                     ("10,30,270",))


@pytest.mark.parametrize("phi, reduced", [(0, 0), (360, 0), (-360, 0), (725, 5), (-90, 270),
                                          (-1, 359), (-721, 359), (2 ** 62, 2 ** 62 % 360)])
def test_phi_is_reduced_before_the_max_theta_query(scripted, transport, phi, reduced):
    scripted.setBeam(10, phi)
    assert scripted.calls == [("max", 60, 30, reduced)]
    assert transport.sent == ["SETBEAM 0,10,%d" % reduced]


@pytest.mark.parametrize("theta, max_theta", [(0, 45), (45, 45), (45, 45.0), (41, 41.4),
                                              (29.9, 29), (-0.5, 45)])
def test_theta_within_zero_and_the_max_passes(scripted, transport, theta, max_theta):
    scripted.max_theta = max_theta
    assert scripted.setBeam(theta, 60).RetCode is RetCode.OK
    assert transport.sent == ["SETBEAM 0,%d,60" % int(theta)]


@pytest.mark.parametrize("theta, phi, max_theta, message", [
    (-1, 725, 45, "Invalid theta angle: -1 (max theta=45 at phi=5)"),
    (42, 0, 41.4, "Invalid theta angle: 42 (max theta=41.4 at phi=0)"),
    (61, -90, 60.0, "Invalid theta angle: 61 (max theta=60.0 at phi=270)"),
    (47.9, 10, 46, "Invalid theta angle: 47 (max theta=46 at phi=10)"),
])
def test_theta_out_of_range_is_refused(scripted, transport, log, theta, phi, max_theta, message):
    scripted.max_theta = max_theta
    ret = scripted.setBeam(theta, phi, 10)
    assert ret.RetCode is RetCode.ERROR_BF_BEAM and (ret.RetMsg, ret.RetData) == (message, None)
    assert log() == [("Device", "ERROR", message)]
    assert transport.sent == [] and len(scripted.calls) == 1


def test_gain_is_sent_unchecked_and_limits_are_read_at_each_call(scripted, transport):
    scripted._az_max, scripted._el_max = 50, 20
    scripted.setBeam(30, 60, gain=-3)
    scripted.setBeam(phi=60, theta=30, gain=10 ** 12)
    assert scripted.calls == [("max", 50, 20, 60)] * 2
    assert transport.sent == ["SETBEAM -3,30,60", "SETBEAM 1000000000000,30,60"]


@pytest.mark.parametrize("args", [("30", 60), (30, "60"), (30, 60, "1"), (None, 60),
                                  (30, 60, [1])])
def test_set_beam_type_errors_come_first(scripted, transport, log, args):
    with pytest.raises(TypeError):
        scripted.setBeam(*args)
    assert scripted.calls == [] and transport.sent == [] and log() == []


def test_set_beam_failure_line(scripted, transport, caplog, failed):
    record = failed("SETBEAM", RetCode.ERROR_BF_BEAM)
    assert scripted.setBeam(30.7, -90, 10) is record
    line = caplog.records[-1]
    assert (line.levelname, line.msg, line.args) == ("ERROR", FAIL_FORMAT,
                                                     (30, 270, 10, RetCode.ERROR_BF_BEAM))
    assert line.getMessage() == "Failed to set beam: theta=30, phi=270 gain=10 (error: 23)"


def test_base_max_theta_error_reaches_the_caller(make_box, transport):
    class Broken(TorvelBrenk):
        def _get_max_theta_at_phi(self, az_max, el_max, phi):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        make_box(Broken).setBeam(10, 10)
    assert transport.sent == []


def test_az_el_beam_on_the_base_geometry(box, transport, log):
    box.setAzElBeam(0, 20, 5)
    assert transport.sent == ["SETBEAM 5,20,90"]
    assert log() == [
        ("Device", "INFO", "Convert azimuth=0.00, elevation=20.00 to theta=20.00, phi=90.00"),
        ("Device", "DEBUG", "Set beam command: 5,20,90")]


@pytest.mark.parametrize("az, el", [(-60, 30), (60, -30), (60.0, 30.0), (0, 0), (True, -1.5)])
def test_angle_limits_are_included_and_angles_arrive_as_floats(scripted, transport, az, el):
    assert scripted.setAzElBeam(az, el).RetCode is RetCode.OK
    (call,) = scripted.calls
    assert call == ("convert", az, el) and [type(v) for v in call[1:]] == [float, float]
    assert transport.sent == ["SETBEAM 0,30,60"]


@pytest.mark.parametrize("az, el, shown", [
    (60.5, 0, "az=60.5, el=0.0"), (70, 45, "az=70.0, el=45.0"), (0, -30.25, "az=0.0, el=-30.25"),
    (float("nan"), 0, "az=nan, el=0.0"), (0, float("inf"), "az=0.0, el=inf"),
    (float("-inf"), float("nan"), "az=-inf, el=nan"), (1e16, 1e-5, "az=1e+16, el=1e-05"),
])
def test_angles_out_of_range_or_not_finite_are_refused(scripted, transport, log, az, el, shown):
    message = "Invalid angles: %s (max az=60, max el=30)" % shown
    ret = scripted.setAzElBeam(az, el, 3)
    assert ret.RetCode is RetCode.ERROR_BF_BEAM and ret.RetMsg == message
    assert log() == [("Device", "ERROR", message)]
    assert scripted.calls == [] and transport.sent == []


def test_azimuth_is_tested_first(scripted, transport, monkeypatch):
    reads = []
    original = TorvelBrenk.__getattribute__

    def spy(self, name):
        if name in ("_az_max", "_el_max"):
            reads.append(name)
        return original(self, name)

    monkeypatch.setattr(ScriptedAngles, "__getattribute__", spy)
    scripted.setAzElBeam(61, 31)
    # Elevation untested; both limits read again for the message.
    assert reads == ["_az_max", "_az_max", "_el_max"]


@pytest.mark.parametrize("theta_phi, sent", [
    ((2.5, 359.5), "2,360"), ((3.5, -0.5), "4,0"), ((-1.5, -0.4), "-2,0"),
    ((30, 60), "30,60"), ((89.6, 400.2), "90,400"), ((1e20, 0.5), "100000000000000000000,0"),
    ([12.5, 7.49999], "12,7"),
])
def test_converted_angles_are_rounded_half_to_even_and_sent_as_they_are(scripted, transport,
                                                                       theta_phi, sent):
    scripted.theta_phi = theta_phi
    scripted.setAzElBeam(10, 10, 1)
    assert transport.sent == ["SETBEAM 1," + sent]


def test_az_el_info_line_takes_the_values_separately(scripted, caplog):
    scripted.theta_phi = (12.345, 67.891)
    scripted.setAzElBeam(10, -5.5)
    info = caplog.records[0]
    assert info.msg == "Convert azimuth=%.2f, elevation=%.2f to theta=%.2f, phi=%.2f"
    assert info.args == (10.0, -5.5, 12.345, 67.891)
    assert info.getMessage() == ("Convert azimuth=10.00, elevation=-5.50 to theta=12.35, "
                                 "phi=67.89")


@pytest.mark.parametrize("theta_phi, error", [
    ((1.0, 2.0, 3.0), ValueError), ((1.0,), ValueError), (5.0, TypeError),
    ((float("nan"), 1.0), ValueError), ((1.0, float("inf")), OverflowError),
    (ArithmeticError("base"), ArithmeticError),
])
def test_conversion_errors_reach_the_caller_before_sending(scripted, transport, theta_phi, error):
    scripted.theta_phi = theta_phi
    with pytest.raises(error):
        scripted.setAzElBeam(10, 10)
    assert transport.sent == []


@pytest.mark.parametrize("args", [("10", 0), (0, None), (0, 0, "1"), (0, 0, 1.5j), (1j, 0)])
def test_az_el_type_errors_come_first(scripted, transport, log, args):
    with pytest.raises(TypeError):
        scripted.setAzElBeam(*args)
    assert scripted.calls == [] and transport.sent == [] and log() == []


def test_az_el_failure_line_shows_the_unrounded_angles_cut(scripted, transport, caplog, failed):
    record = failed("SETBEAM")
    scripted.theta_phi = (29.7, 359.5)
    assert scripted.setAzElBeam(10, 10, 2.9) is record
    assert transport.sent == ["SETBEAM 2,30,360"]
    line = caplog.records[-1]
    assert (line.levelname, line.msg, line.args) == ("ERROR", FAIL_FORMAT,
                                                     (29, 359, 2, RetCode.ERROR_CMD))
