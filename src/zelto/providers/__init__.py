"""The provider layer: the current provider is reached through get()."""
from zelto.providers._provider import Provider, get, provider
