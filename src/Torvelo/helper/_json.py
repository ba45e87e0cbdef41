"""Stand-in for the framework's JSON helper: `Json.encode` makes a value the standard JSON writer accepts."""

import datetime
import decimal
import uuid


class Json:
    @staticmethod
    def encode(value):
        """`value` with everything `json.dumps` cannot write turned into text or plain containers."""
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, dict):
            return {k if isinstance(k, (str, int, float, bool)) or k is None else str(k): Json.encode(v)
                    for k, v in value.items()}
        if isinstance(value, (list, tuple, set, frozenset)):
            return [Json.encode(v) for v in value]
        if isinstance(value, (bytes, bytearray)):
            return bytes(value).decode("utf-8", "replace")
        if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
            return value.isoformat(sep=" ") if isinstance(value, datetime.datetime) else value.isoformat()
        if isinstance(value, decimal.Decimal):
            return float(value)
        if isinstance(value, uuid.UUID):
            return str(value)
        return str(value)
