"""The server provider: the signed session, the server client, object-store transfers and events."""
from zelto.providers.server import client, aws
from zelto.providers.server.session import session
from zelto.providers.server import events
