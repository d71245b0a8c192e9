"""Baseline: the five local tables as the models declare them.

The tables are created from the models before the migrations run, so the baseline only marks
the schema's starting revision.

Revision ID: 6c1f0a2d9b41
Revises:
Create Date: 2026-12-17 14:00:00
"""

revision = "6c1f0a2d9b41"
down_revision = None
branch_labels = None
depends_on = None


def upgrade():
    pass


def downgrade():
    pass
