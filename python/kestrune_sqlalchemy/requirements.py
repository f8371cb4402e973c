"""What the ``postgresql+kestrune`` dialect supports, for SQLAlchemy's test suite.

SQLAlchemy's suite runs a test only when the requirements it names are
open. The defaults of :class:`SuiteRequirements` are those of a minimal
database; PostgreSQL has nearly all of them, so most are opened here. Each
one that stays closed says why (those about PostgreSQL's behaviour were
tried open: their tests fail for the reason given).
"""

from sqlalchemy.testing import exclusions
from sqlalchemy.testing.requirements import SuiteRequirements

_open = exclusions.open
_closed = exclusions.closed


def _server_setting(config, name):
    with config.db.connect() as conn:
        return conn.exec_driver_sql(f"SHOW {name}").scalar()


def _no_prepared_transactions(config):
    return int(_server_setting(config, "max_prepared_transactions")) == 0


class Requirements(SuiteRequirements):
    # -- DDL and schemas -------------------------------------------------------
    create_table_as = property(lambda self: _open())
    create_temp_table_as = property(lambda self: _open())
    table_ddl_if_exists = property(lambda self: _open())
    index_ddl_if_exists = property(lambda self: _open())
    schema_create_delete = property(lambda self: _open())
    views = property(lambda self: _open())
    temporary_views = property(lambda self: _open())
    create_or_replace_view = property(lambda self: _open())
    materialized_views = property(lambda self: _open())
    materialized_views_reflect_pk = property(
        lambda self: _closed(
            "PostgreSQL materialized views have no primary key to reflect"
        )
    )
    computed_columns = property(lambda self: _open())
    computed_columns_stored = property(lambda self: _open())
    computed_columns_reflect_persisted = property(lambda self: _open())
    computed_columns_default_persisted = property(lambda self: _open())
    identity_columns = property(lambda self: _open())
    identity_columns_standard = property(lambda self: _open())
    deferrable_fks = property(lambda self: _open())
    non_updating_cascade = property(
        lambda self: _closed(
            "PostgreSQL carries out ON UPDATE CASCADE; the tests are for databases without it"
        )
    )
    percent_schema_names = property(lambda self: _open())
    unicode_ddl = property(lambda self: _open())
    server_defaults = property(lambda self: _open())
    expression_server_defaults = property(lambda self: _open())

    @property
    def computed_columns_virtual(self):
        return exclusions.skip_if(
            lambda config: config.db.dialect.server_version_info < (18,),
            "virtual generated columns need PostgreSQL 18",
        )

    # -- reflection -----------------------------------------------------------
    cross_schema_fk_reflection = property(lambda self: _open())
    foreign_key_constraint_name_reflection = property(lambda self: _open())
    implicit_default_schema = property(lambda self: _open())
    default_schema_name_switch = property(lambda self: _open())
    reflects_pk_names = property(lambda self: _open())
    reflect_tables_no_columns = property(lambda self: _open())
    comment_reflection = property(lambda self: _open())
    comment_reflection_full_unicode = property(lambda self: _open())
    constraint_comment_reflection = property(lambda self: _open())
    temp_table_comment_reflection = property(lambda self: _open())
    column_collation_reflection = property(lambda self: _open())
    foreign_key_constraint_option_reflection_ondelete = property(lambda self: _open())
    fk_constraint_option_reflection_ondelete_restrict = property(lambda self: _open())
    fk_constraint_option_reflection_ondelete_noaction = property(lambda self: _open())
    foreign_key_constraint_option_reflection_onupdate = property(lambda self: _open())
    fk_constraint_option_reflection_onupdate_restrict = property(lambda self: _open())
    temp_table_names = property(lambda self: _open())
    has_temp_table = property(lambda self: _open())
    index_reflects_included_columns = property(lambda self: _open())
    reflect_indexes_with_ascdesc_as_expression = property(
        lambda self: _closed(
            "PostgreSQL reflects ASC/DESC as index options, not as expressions"
        )
    )
    indexes_check_column_order = property(lambda self: _open())
    indexes_with_expressions = property(lambda self: _open())
    reflect_indexes_with_expressions = property(lambda self: _open())
    inline_check_constraint_reflection = property(lambda self: _open())
    check_constraint_reflection = property(lambda self: _open())
    reflect_table_options = property(lambda self: _open())
    foreign_keys_reflect_as_index = property(
        lambda self: _closed(
            "PostgreSQL makes no index for a foreign key"
        )
    )
    unique_index_reflect_as_unique_constraints = property(
        lambda self: _closed(
            "PostgreSQL reflects a unique index as an index, not as a constraint"
        )
    )
    unique_constraints_reflect_as_index = property(lambda self: _open())
    repeated_column_foreign_keys = property(lambda self: _open())
    repeated_remote_col_foreign_keys = property(
        lambda self: _closed(
            "PostgreSQL refuses a foreign key that names a referenced column twice"
        )
    )

    # -- types ----------------------------------------------------------------
    uuid_data_type = property(lambda self: _open())
    array_type = property(lambda self: _open())
    json_type = property(lambda self: _open())
    legacy_unconditional_json_extract = property(lambda self: _open())
    json_deserializer_binary = property(
        lambda self: _closed(
            "results arrive as text; a deserializer receives str, never bytes"
        )
    )
    nvarchar_types = property(
        lambda self: _closed("PostgreSQL has no NVARCHAR type")
    )
    datetime_interval = property(lambda self: _open())
    datetime_literals = property(lambda self: _open())
    datetime_timezone = property(lambda self: _open())
    time_timezone = property(lambda self: _open())
    timestamp_microseconds = property(lambda self: _open())
    datetime_historic = property(lambda self: _open())
    datetime_timezone_historic = property(lambda self: _open())
    date_historic = property(lambda self: _open())
    precision_numerics_enotation_small = property(lambda self: _open())
    precision_numerics_many_significant_digits = property(lambda self: _open())
    precision_numerics_retains_significant_digits = property(lambda self: _open())
    infinity_floats = property(lambda self: _open())
    float_or_double_precision_behaves_generically = property(lambda self: _open())

    # -- SQL ------------------------------------------------------------------
    table_value_constructor = property(lambda self: _open())
    boolean_col_expressions = property(lambda self: _open())
    nullsordering = property(lambda self: _open())
    intersect = property(lambda self: _open())
    except_ = property(lambda self: _open())
    window_functions = property(lambda self: _open())
    window_range = property(lambda self: _open())
    window_range_numeric = property(lambda self: _open())
    window_range_non_numeric = property(lambda self: _open())
    ctes = property(lambda self: _open())
    ctes_with_update_delete = property(lambda self: _open())
    ctes_with_values = property(lambda self: _open())
    ctes_on_dml = property(lambda self: _open())
    tuple_in = property(lambda self: _open())
    update_from = property(lambda self: _open())
    delete_from = property(lambda self: _open())
    mod_operator_as_percent_sign = property(lambda self: _open())
    order_by_label_with_expression = property(lambda self: _open())
    aggregate_order_by = property(lambda self: _open())
    supports_distinct_on = property(lambda self: _open())
    regexp_match = property(lambda self: _open())
    regexp_replace = property(lambda self: _open())
    fetch_first = property(lambda self: _open())
    fetch_ties = property(lambda self: _open())
    fetch_no_order_by = property(lambda self: _open())
    fetch_offset_with_options = property(lambda self: _open())
    fetch_expression = property(lambda self: _open())
    fetch_percent = property(
        lambda self: _closed(
            "PostgreSQL has no FETCH FIRST ... PERCENT"
        )
    )
    supports_bitwise_or = property(lambda self: _open())
    supports_bitwise_and = property(lambda self: _open())
    supports_bitwise_not = property(lambda self: _open())
    supports_bitwise_xor = property(lambda self: _open())
    supports_bitwise_shift = property(lambda self: _open())

    # -- rows and ids ---------------------------------------------------------
    emulated_lastrowid = property(
        lambda self: _closed(
            "PostgreSQL returns generated ids through RETURNING, not lastrowid"
        )
    )
    emulated_lastrowid_even_with_sequences = property(
        lambda self: _closed(
            "PostgreSQL returns generated ids through RETURNING, not lastrowid"
        )
    )
    dbapi_lastrowid = property(
        lambda self: _closed(
            "PostgreSQL has no last-row-id; the driver's lastrowid is an OID at most"
        )
    )

    # -- transactions and connections -----------------------------------------
    autocommit = property(lambda self: _open())
    isolation_level = property(lambda self: _open())
    savepoints = property(lambda self: _open())
    skip_autocommit_rollback = property(lambda self: _open())
    async_dialect = property(
        lambda self: _closed("raza is a synchronous driver")
    )

    @property
    def two_phase_transactions(self):
        return exclusions.skip_if(
            _no_prepared_transactions,
            "the server's max_prepared_transactions is 0",
        )

    def get_order_by_collation(self, config):
        return "POSIX"

    def get_isolation_levels(self, config):
        return {
            "default": "READ COMMITTED",
            "supported": [
                "SERIALIZABLE",
                "READ UNCOMMITTED",
                "READ COMMITTED",
                "REPEATABLE READ",
                "AUTOCOMMIT",
            ],
        }
