"""Keychain backends for tests, used through the real keyring library."""

import threading

import keyring
import keyring.backend
import keyring.errors


class MemoryKeyring(keyring.backend.KeyringBackend):
    """Holds entries in memory; `mode` makes every call block, raise or
    answer with a fixed text instead."""

    priority = 1

    def __init__(self, mode: str = "store", answer=None, error: Exception | None = None):
        super().__init__()
        self.mode = mode
        self.answer = answer
        self.error = error or RuntimeError("keychain is locked")
        self.entries: dict = {}
        self.calls: list = []
        self.release = threading.Event()

    def _act(self, name, *args):
        self.calls.append((name,) + args)
        if self.mode == "block":
            self.release.wait()
        elif self.mode == "raise":
            raise self.error

    def get_password(self, service, username):
        self._act("get", service, username)
        if self.mode == "answer":
            return self.answer
        return self.entries.get((service, username))

    def set_password(self, service, username, password):
        self._act("set", service, username)
        self.entries[(service, username)] = password

    def delete_password(self, service, username):
        self._act("delete", service, username)
        if (service, username) not in self.entries:
            raise keyring.errors.PasswordDeleteError("no such entry")
        del self.entries[(service, username)]


def use(backend) -> None:
    keyring.set_keyring(backend)
