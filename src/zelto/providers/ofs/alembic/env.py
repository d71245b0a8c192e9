"""Migration environment of the local database: runs the revisions on the configured URL."""
from alembic import context
from sqlalchemy import create_engine, pool

config = context.config


def run_on(connection):
    context.configure(connection=connection)
    with context.begin_transaction():
        context.run_migrations()


def run_migrations_online():
    # The library hands over a connection of its own engine, opened on the database's exact path;
    # the URL serves when the scripts are run by hand.
    connection = config.attributes.get("connection")
    if connection is not None:
        run_on(connection)
        return
    engine = create_engine(config.get_main_option("sqlalchemy.url"), poolclass=pool.NullPool)
    with engine.connect() as connection:
        run_on(connection)
    engine.dispose()


def run_migrations_offline():
    context.configure(url=config.get_main_option("sqlalchemy.url"), literal_binds=True)
    with context.begin_transaction():
        context.run_migrations()


if context.is_offline_mode():
    run_migrations_offline()
else:
    run_migrations_online()
