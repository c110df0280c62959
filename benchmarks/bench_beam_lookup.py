"""Beam lookup and channel-beam set: BeamPatternTableManager against the same work in plain
Python (a stored beam, a default channel beam built from the gain ranges, and a partial
channel change validated group by group, in memory). Prints each timing and the ratio
orvocore / plain Python (below 1: orvocore is faster).

Run after installing the package: python benchmarks/bench_beam_lookup.py [boards] [channels]
"""
import logging
import os
import sys
import tempfile
import timeit


class PlainBeams:
    """The lookup, default-beam and set rules, written plainly in Python."""

    def __init__(self, table, layout, num_beam, ranges, ic_check, ret_type):
        self.table, self.num_beam, self.ret_type = table, num_beam, ret_type
        self.boards, self.ics, self.n = layout
        self.dr, self.com, self.ele = ranges
        self.ic_check = ic_check

    def default_channels(self, mode):
        groups, group, g = {}, None, 0
        for ch in range(1, self.boards * self.ics * self.n + 1):
            if (ch - 1) % self.n == 0:
                g = (ch - 1) // self.n + 1
                group = {"common_db": self.com[mode.value][g - 1][1]}
            group["channel_%d" % ((ch - 1) % self.n + 1)] = {
                "sw": 0, "db": self.ele[mode.value][g - 1], "deg": 0}
            if ch % self.n == 0:
                groups["board_%d" % g] = group
        return {"beam_description": "", "beam_type": 1, "channel_config": groups}

    def get(self, mode, beam_id):
        beams = self.table[mode.name]
        if not 1 <= beam_id <= self.num_beam:
            return self.ret_type(23, "Invaid beam id: %d" % beam_id)
        key = str(beam_id)
        return self.ret_type(data=beams[key] if key in beams else self.default_channels(mode))

    def set_channels(self, mode, beam_id, config):
        beam = self.get(mode, beam_id).RetData
        working = dict(beam["channel_config"])
        for key, entries in config.items():
            working[key] = dict(working[key], **entries)
        for i in range(self.boards * self.ics):
            group = working["board_%d" % (i + 1)]
            gains = [group["channel_%d" % m]["db"] for m in range(1, self.n + 1)]
            if self.ic_check(mode, i, gains, group["common_db"]).RetCode.name != "OK":
                return self.ret_type(23, "Checking board_%d gain list failed" % (i + 1))
        beam["channel_config"] = working
        self.table[mode.name][str(beam_id)] = beam
        return self.ret_type()


def main():
    boards = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    channels = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    logging.disable(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as directory:
        os.environ["ORVOCORE_FILES_DIR"] = directory
        from orvocore.QelPublic import BeamType, RFMode
        from orvocore.QelUtils import RetType
        from orvocore.qeldev import QelTableManager as T

        layout = (boards, 1, channels)
        ranges = ({"TX": [-10, -5], "RX": [-12, -6]},
                  [[[-9.5, -2.0]] * boards, [[-8.5, -1.0]] * boards],
                  [[7.0] * boards, [4.0] * boards])
        ok = RetType()

        def ic_check(mode, i, gains, common):
            return ok
        manager = T.BeamPatternTableManager("B", 9, 64, layout, (None, ic_check))
        manager._updateFreq(28.0, *ranges)
        assert manager._load(28.0).RetCode.name == "OK"
        assert manager.setBeamPattern(RFMode.TX, 1, BeamType.CHANNEL).RetCode.name == "OK"
        plain_table = {"TX": {"1": manager.getBeamPattern(RFMode.TX, 1).RetData}, "RX": {}}
        plain = PlainBeams(plain_table, layout, 64, ranges, ic_check, RetType)
        assert plain.get(RFMode.TX, 2).RetData == manager.getBeamPattern(RFMode.TX, 2).RetData
        change = {"board_2": {"common_db": 1.5}}

        cases = [
            ("stored beam", lambda: manager.getBeamPattern(RFMode.TX, 1),
             lambda: plain.get(RFMode.TX, 1)),
            ("default channel beam", lambda: manager.getBeamPattern(RFMode.TX, 2),
             lambda: plain.get(RFMode.TX, 2)),
            ("channel set, no save",
             lambda: manager.setBeamPattern(RFMode.TX, 1, BeamType.CHANNEL, change, save=False),
             lambda: plain.set_channels(RFMode.TX, 1, change)),
        ]
        print("beam table: %d boards x %d channels" % (boards, channels))
        for name, native_call, plain_call in cases:
            number = 2000
            native = min(timeit.repeat(native_call, number=number, repeat=5)) / number
            python = min(timeit.repeat(plain_call, number=number, repeat=5)) / number
            print("  %-22s orvocore %8.2f us   plain Python %8.2f us   orvocore / plain Python %.2f"
                  % (name, native * 1e6, python * 1e6, native / python))


if __name__ == "__main__":
    main()
