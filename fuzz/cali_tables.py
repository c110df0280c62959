"""Shared by the calibration targets: the layout drawn from the input and the checks of a
parsed table's queries."""
from orvocore.QelUtils import RetType

import harness

# Lookups in a table that parsed but lacks entries, and values of the wrong kind, are the
# host's own errors; a C++ error never is.
QUERY_ERRORS = (LookupError, TypeError, ValueError, ArithmeticError)


def layout(reader):
    return (1 + reader.below(3), 1 + reader.below(2), 1 + reader.below(4))


def check_record(ret, what):
    if not isinstance(ret, RetType):
        raise AssertionError("%s returned %r, not a result record" % (what, ret))


def query_all(manager, reader):
    """Every query of a parsed table: a record, a plain value or an allowed error."""
    calls = [
        lambda: check_record(manager.getDR(), "getDR"),
        lambda: check_record(manager.getDR(reader.pick([0, 1, 2])), "getDR(mode)"),
        lambda: check_record(manager.getCOMDR(), "getCOMDR"),
        lambda: check_record(manager.getELEDR(), "getELEDR"),
        lambda: check_record(manager.queryCaliTableVer(), "queryCaliTableVer"),
        lambda: manager._getTC(),
        lambda: manager._getBoardsOffset([1 + reader.below(3)], reader.pick(["TX", "RX"]),
                                         1 + reader.below(2)),
        lambda: manager._searchComStepDR(1 + reader.below(3), reader.pick(["TX", "RX"]),
                                         reader.number(), reader.number()),
        lambda: manager._getComData(reader.pick(["TX", "RX"]), 1 + reader.below(3),
                                    1 + reader.below(2), [1 + reader.below(4)],
                                    [reader.number()], [reader.number()],
                                    [reader.pick(["COM_1", "COM_2"])]),
    ]
    for call in calls:
        try:
            call()
        except harness.NEVER:
            raise
        except QUERY_ERRORS:
            pass
