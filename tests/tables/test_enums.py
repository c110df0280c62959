"""The five table enumerations: values, iteration order, aliases, flag combination and membership."""
import enum

import pytest

from orvocore.qeldev import QelTableManager as T

MODULE = "orvocore.qeldev.QelTableManager"

DECLARED = {
    "BTModeFilter": [("TX", 1), ("RX", 2), ("ALL", 3)],
    "BTSetOption": [("VALIDATE", 1), ("GET", 2), ("SAVE", 4), ("REPLACE_ALL", 8),
                    ("UI_EXPORT", 3), ("UI_SAVE_UPSERT", 5), ("UI_SAVE_REPLACE", 13)],
    "BTField": [("_version", "2.0.0"), ("VERSION", 0), ("SN", 1), ("DEV_TYPE", 2), ("FREQ", 3),
                ("LUMO_NAME", 4), ("TX", 5), ("RX", 6)],
    "BTBeamField": [("beam_description", 0), ("beam_type", 1), ("beam_config", 2), ("db", 3),
                    ("theta", 4), ("phi", 5), ("channel_config", 6), ("board_", 7),
                    ("common_db", 8), ("channel_", 9), ("sw", 10), ("deg", 11)],
    "LumoField": [("LUMO_NAME", 0), ("DEV_TYPE", 1), ("TYPE", 2), ("SPACING", 3),
                  ("STEERING_H", 4), ("STEERING_V", 5), ("OFFSET_TX", 6), ("OFFSET_RX", 7)],
}


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_iteration_gives_declared_members_in_order(name):
    cls = getattr(T, name)
    assert [(m.name, m.value) for m in cls] == DECLARED[name]
    assert cls.__module__ == MODULE
    for member_name, value in DECLARED[name]:
        member = getattr(cls, member_name)
        assert cls(value) is member
        assert cls[member_name] is member


@pytest.mark.parametrize("name, kind", [("BTModeFilter", enum.Flag), ("BTSetOption", enum.Flag),
                                        ("BTField", enum.Enum), ("BTBeamField", enum.Enum),
                                        ("LumoField", enum.Enum)])
def test_kinds(name, kind):
    cls = getattr(T, name)
    assert issubclass(cls, kind)
    if kind is enum.Enum:
        assert not issubclass(cls, enum.Flag)


def test_ui_import_is_a_second_name_of_validate():
    option = T.BTSetOption
    assert option.UI_IMPORT is option.VALIDATE
    assert option.UI_IMPORT.name == "VALIDATE"
    assert option["UI_IMPORT"] is option.VALIDATE
    assert "UI_IMPORT" in option.__members__
    assert sum(1 for m in option if m.value == 1) == 1


@pytest.mark.parametrize(
    "combined, member",
    [
        (lambda o: o.VALIDATE | o.GET, "UI_EXPORT"),
        (lambda o: o.VALIDATE | o.SAVE, "UI_SAVE_UPSERT"),
        (lambda o: o.VALIDATE | o.SAVE | o.REPLACE_ALL, "UI_SAVE_REPLACE"),
        (lambda o: o.UI_SAVE_REPLACE & o.UI_EXPORT, "VALIDATE"),
        (lambda o: o(3), "UI_EXPORT"),
        (lambda o: o(13), "UI_SAVE_REPLACE"),
    ],
)
def test_set_option_combinations_with_a_member_are_that_member(combined, member):
    assert combined(T.BTSetOption) is getattr(T.BTSetOption, member)


def test_unnamed_combination_and_membership():
    option = T.BTSetOption
    six = option(6)
    assert isinstance(six, option)
    assert six == option.GET | option.SAVE
    assert option.GET in six and option.SAVE in six
    assert option.VALIDATE not in six
    assert six not in option.UI_SAVE_REPLACE  # GET is not a bit of 13
    assert option.UI_EXPORT in option.VALIDATE | option.GET | option.SAVE
    assert option.REPLACE_ALL in option.UI_SAVE_REPLACE
    assert option.UI_EXPORT not in option.UI_SAVE_REPLACE


@pytest.mark.parametrize("name, value", [("BTSetOption", 16), ("BTSetOption", 17),
                                         ("BTModeFilter", 4), ("BTField", 7), ("BTField", "2.0"),
                                         ("BTBeamField", 12), ("LumoField", -1)])
def test_value_without_member_is_a_value_error(name, value):
    with pytest.raises(ValueError):
        getattr(T, name)(value)


def test_mode_filter_membership():
    mode = T.BTModeFilter
    assert mode.TX in mode.ALL and mode.RX in mode.ALL
    assert mode.ALL not in mode.TX
    assert mode.TX not in mode.RX
    assert mode.TX | mode.RX is mode.ALL
    assert mode(3) is mode.ALL


def test_beam_field_version_member():
    assert T.BTField._version.value == "2.0.0"
    assert T.BTField("2.0.0") is T.BTField._version
    assert T.BTField(0) is T.BTField.VERSION
    assert list(T.BTField)[0] is T.BTField._version


@pytest.mark.parametrize("member, plain", [
    (T.BTSetOption.VALIDATE, 1), (T.BTModeFilter.ALL, 3), (T.BTField.SN, 1),
    (T.BTField._version, "2.0.0"), (T.BTBeamField.db, 3), (T.LumoField.LUMO_NAME, 0),
    (T.LumoField.LUMO_NAME, "LUMO_NAME")])
def test_members_are_not_their_plain_values(member, plain):
    assert member != plain
    assert plain != member


@pytest.mark.parametrize("flag", [T.BTSetOption.GET, T.BTModeFilter.TX])
def test_flags_do_not_combine_with_plain_integers(flag):
    with pytest.raises(TypeError):
        flag | 1
    with pytest.raises(TypeError):
        flag & 1
    with pytest.raises(TypeError):
        1 in flag


def test_flags_of_different_enumerations_do_not_mix():
    with pytest.raises(TypeError):
        T.BTModeFilter.TX | T.BTSetOption.VALIDATE
    with pytest.raises(TypeError):
        T.BTModeFilter.TX in T.BTSetOption.UI_EXPORT
