"""Database query client of the host package (stand-in).

No server is configured on this machine, so every request is answered with a text,
which the caller reports as an unreachable server.
"""


class DBQueryer:
    def __init__(self, table_name):
        self.table_name = table_name

    def queryDB(self, payload, queryCmd=None):
        return "no database server configured"
