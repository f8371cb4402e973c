"""Test-suite provisioning: the dialect's backend is PostgreSQL's.

SQLAlchemy's suite imports ``<dialect package>.provision``; PostgreSQL's own
provisioning (temporary tables, default schema, databases per worker)
serves every driver of the ``postgresql`` backend.
"""

from sqlalchemy.dialects.postgresql import provision  # noqa: F401
