"""SQLAlchemy's own dialect compliance suite, run against postgresql+kestrune."""

from sqlalchemy.testing.suite import *  # noqa: F401,F403
