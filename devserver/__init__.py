"""A development server for the zelto server protocol (see server.py)."""
from devserver.server import DevServer
