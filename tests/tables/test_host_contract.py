"""What the table module relies on in the host's QelUtils and QelPublic (the stand-ins)."""
import os

import pytest

from orvocore import QelPublic as P
from orvocore import QelUtils as U


def test_result_defaults_and_text_form():
    ret = U.RetType()
    assert ret.RetCode is P.RetCode.OK
    assert ret.RetMsg == ""
    assert ret.RetData is None and not ret.RetData
    assert str(ret) == "[RetType] OK"


@pytest.mark.parametrize(
    "args, kwargs, code, msg, data, text",
    [
        ((P.RetCode.ERROR_FREQ_EQUATION, "Frequency equation error !"), {},
         P.RetCode.ERROR_FREQ_EQUATION, "Frequency equation error !", None,
         "[RetType] ERROR_FREQ_EQUATION, Frequency equation error !"),
        ((P.RetCode.WARNING,), {}, P.RetCode.WARNING, "", None, "[RetType] WARNING"),
        ((), {"msg": "DR not support for STANDBY mode"}, P.RetCode.OK,
         "DR not support for STANDBY mode", None, "[RetType] OK, DR not support for STANDBY mode"),
        ((), {"data": [1, 2]}, P.RetCode.OK, "", [1, 2], "[RetType] OK"),
        ((P.RetCode.ERROR,), {"msg": "bad"}, P.RetCode.ERROR, "bad", None, "[RetType] ERROR, bad"),
        ((), {"msg": "m", "data": 0}, P.RetCode.OK, "m", 0, "[RetType] OK, m"),
    ],
)
def test_result_construction_forms(args, kwargs, code, msg, data, text):
    ret = U.RetType(*args, **kwargs)
    assert (ret.RetCode, ret.RetMsg, ret.RetData) == (code, msg, data)
    assert ret.RetCode is code
    assert str(ret) == text


def test_result_fields_are_writable():
    ret = U.RetType()
    ret.RetCode = P.RetCode.ERROR_BF_CALI_INCOMPLTE
    ret.RetMsg = "header"
    ret.RetData = {"a": 1}
    assert str(ret) == "[RetType] ERROR_BF_CALI_INCOMPLTE, header"
    assert ret.RetData == {"a": 1}


def test_result_codes_used_by_the_system_exist_and_convert():
    names = ["OK", "WARNING", "ERROR", "ERROR_DB_SERVER", "ERROR_DB_FEEDBACK", "ERROR_BF_CALI_PATH",
             "ERROR_BF_CALI_PARSE", "ERROR_BF_CALI_INCOMPLTE", "ERROR_BF_BEAM", "ERROR_BF_BEAM_FILE",
             "ERROR_BF_LUMO", "ERROR_BF_NO_LUMO", "WARNING_HARMONIC", "ERROR_CMD",
             "ERROR_FREQ_EQUATION", "ERROR_FREQ_RANGE", "ERROR_METHOD_NOT_SUPPORT", "ERROR_PLO_CRC",
             "ERROR_REF_CHANGE", "ERROR_UD_STATE", "ERROR_INVALID_PARAMETER", "ERROR_UD_FREQ"]
    values = set()
    for name in names:
        member = P.RetCode[name]
        assert P.RetCode(int(member.value)) is member
        values.add(member.value)
    assert len(values) == len(names)
    unused = max(values) + 1000
    with pytest.raises(ValueError):
        P.RetCode(unused)


def test_rf_modes_and_polarisations():
    assert list(P.RFMode) == [P.RFMode.TX, P.RFMode.RX]
    assert [m.value for m in P.RFMode] == [0, 1]
    assert P.RFMode(0) is P.RFMode.TX and P.RFMode(1) is P.RFMode.RX
    with pytest.raises(ValueError):
        P.RFMode(2)
    assert [p for p in P.POLARIZATION if p is not P.POLARIZATION.DUAL] == [
        P.POLARIZATION.HORIZON, P.POLARIZATION.VERTICAL]
    assert {m.name for m in P.NembRFMode} == {"TX", "RX", "STANDBY"}
    assert P.BeamType.CHANNEL.value == 1 and P.BeamType.BEAM is not P.BeamType.CHANNEL


def test_driver_enumerations():
    assert P.UD_REF.INTERNAL.value == 0 and P.UD_REF.EXTERNAL is not P.UD_REF.INTERNAL
    assert P.UD_PLO.LOCK.value == 0 and P.PELL_SYS.NORMAL.value == 0
    assert P.UD_LO_CONFIG(0) is P.UD_LO_CONFIG.LO_CFG_INTERNAL
    assert [m.name for m in P.UDFreq] == ["UDFreq", "RFFreq", "IFFreq"]
    # USB is told apart from the other interfaces by identity.
    assert [m for m in P.DevInterface if m is P.DevInterface.USB] == [P.DevInterface.USB]
    assert len(P.DevInterface) > 1 and not issubclass(P.DevInterface, int)
    assert [m.name for m in U._RspType] == ["RSP_STRING", "RSP_INT"]

    state = P.PellState
    assert state.SYSTEM | state.PLO_LOCK | state.REF_LOCK is state.ALL
    assert state.REF_LOCK in state.ALL and state.REF_LOCK not in state.SYSTEM | state.PLO_LOCK
    assert state(int(state.ALL.value)) is state.ALL
    sn_type = P.UD_SN_TYPE
    assert sn_type.VOXA | sn_type.PELL is sn_type.ALL
    assert sn_type.PELL in sn_type.ALL and sn_type.ALL not in sn_type.VOXA


def test_version_is_made_from_its_text():
    ver = U.VER("1.2.10")
    assert str(ver) == "1.2.10"
    assert U.VER("1.2.9") < ver and U.VER("1.2.10") == ver
    with pytest.raises(ValueError):
        U.VER("1.x")


def test_files_dir_from_environment_or_cwd(tmp_path, monkeypatch):
    monkeypatch.setenv("ORVOCORE_FILES_DIR", str(tmp_path / "elsewhere"))
    assert U._Utils._get_files_dir() == str(tmp_path / "elsewhere")
    assert not (tmp_path / "elsewhere").exists()
    monkeypatch.delenv("ORVOCORE_FILES_DIR")
    monkeypatch.chdir(tmp_path)
    assert os.path.samefile(os.path.dirname(U._Utils._get_files_dir()), tmp_path)
    assert os.path.basename(U._Utils._get_files_dir()) == "files"
