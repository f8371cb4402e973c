"""SQLAlchemy dialect ``postgresql+kestrune`` over the ``raza`` DB-API driver.

Installed with ``pip install kestrune[sqlalchemy]`` and found by SQLAlchemy
through its ``sqlalchemy.dialects`` entry point::

    engine = create_engine("postgresql+kestrune://user:pw@host/dbname")
"""

from .dialect import Dialect, KestruneDialect

__all__ = ["Dialect", "KestruneDialect"]
