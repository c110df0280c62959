"""Utility module of the host package (stand-in): result record, answer kinds, files directory."""
import os
from enum import Enum

from .QelPublic import RetCode


class _RspType(Enum):
    RSP_STRING = 0
    RSP_INT = 1


class RetType:
    """Result record: a code (OK unless given), a message and a payload."""

    def __init__(self, RetCode=RetCode.OK, msg="", data=None):
        self.RetCode = RetCode
        self.RetMsg = msg
        self.RetData = data

    def __str__(self):
        text = "[RetType] " + str(getattr(self.RetCode, "name", self.RetCode))
        return text + ", " + self.RetMsg if self.RetMsg else text

    __repr__ = __str__


class VER:
    """A firmware version made from its text ("1.2.3"); compares by its numbers."""

    def __init__(self, text):
        if not isinstance(text, str):
            raise TypeError("version must be a text")
        parts = text.strip().split(".")
        if not all(p.strip().isdigit() for p in parts):
            raise ValueError("invalid version: %r" % text)
        self._text = text.strip()
        self._parts = tuple(int(p) for p in parts)

    def __str__(self):
        return self._text

    def __repr__(self):
        return "VER(%r)" % self._text

    def __eq__(self, other):
        return isinstance(other, VER) and self._parts == other._parts

    def __lt__(self, other):
        return self._parts < other._parts

    def __hash__(self):
        return hash(self._parts)


class _Utils:
    @staticmethod
    def _get_files_dir():
        """The package's files directory: $ORVOCORE_FILES_DIR, else ./files."""
        return os.environ.get("ORVOCORE_FILES_DIR") or os.path.join(os.getcwd(), "files")
