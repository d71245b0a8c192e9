"""zelto: sharing data under end-to-end encryption."""
from zelto._lobby import initialize, login, logout
from zelto.user import User, change_credentials, create, delete, get_backup_reminder
from zelto.event import Event
