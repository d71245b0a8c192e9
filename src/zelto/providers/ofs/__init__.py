"""The local storage provider: the OFS tree (`client`) and the local user (`session`)."""
from zelto.providers.ofs.burrow import ZeltoBurrow
from zelto.providers.ofs._local import LocalSession, client, session
