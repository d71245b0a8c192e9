"""The GUID column's integer formatting across its 64-bit halves, and the statement cache that
SQLAlchemy keeps for the encrypted column type."""
import uuid

import pytest
import sqlalchemy as sa

from zelto.providers.ofs import models
from zelto.providers.ofs.models import GUID


class OddUUID(uuid.UUID):
    """A UUID subclass whose integer is outside what a UUID holds."""

    def __init__(self, number):
        super().__init__(int=0)
        object.__setattr__(self, "int", number)


@pytest.mark.parametrize("number", [0, 1, 2 ** 64 - 1, 2 ** 64, 2 ** 64 + 1, 0x0123456789abcdef_fedcba9876543210,
                                    2 ** 128 - 1, 2 ** 128, 2 ** 200, -1, -(2 ** 64)])
def test_guid_text_is_the_formatted_integer(number):
    value = uuid.UUID(int=number) if 0 <= number < 2 ** 128 else OddUUID(number)
    assert GUID().process_bind_param(value, None) == "%.32x" % number


@pytest.mark.filterwarnings("error::sqlalchemy.exc.SAWarning")
def test_encrypted_statements_are_cached_per_column_type():
    # Two selects that differ only in the encrypted type of their parameter: were the types' cache
    # keys equal, the second would run with the first's compiled conversions.
    key = bytes(range(32))
    cases = [(GUID, uuid.UUID(int=2 ** 100 + 7)), (sa.String, "plain text"), (sa.Integer, 1234)]
    statements = [(sa.select(sa.literal(value, models.Encrypted(kind, key=key))), value) for kind, value in cases]
    cache = {}
    engine = sa.create_engine("sqlite://")
    with engine.connect().execution_options(compiled_cache=cache) as connection:
        for _ in range(2):
            for statement, value in statements:
                assert connection.execute(statement).scalar_one() == value
    assert len(cache) == len(cases)
