"""The conninfo string for raza.connect(): the classic package's make_dsn()."""

from __future__ import annotations

from typing import Any, Optional

try:
    from pg import make_dsn as make_dsn
except ImportError:  # the classic package is not built yet: a plain merge of keywords

    def _quote(value: Any) -> str:
        text = str(value)
        if text and not any(c in text for c in " '\\"):
            return text
        return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"

    def make_dsn(dsn: Optional[str] = None, **kwargs: Any) -> str:
        parts = [dsn] if dsn else []
        parts += [f"{k}={_quote(v)}" for k, v in kwargs.items() if v is not None]
        return " ".join(parts)
