"""Stand-in host Keepa key provider.

The default account is the settings' `api_key`, else the default account of
the backend's integration accounts for platform "keepa" (its password is the
key). Every provider built is kept in `instances`, its calls in `calls`.
"""

from dataclasses import dataclass, field

from quarlo.keepa.domain.exceptions import KeepaConfigError


@dataclass(frozen=True)
class KeepaAccount:
    name: str
    api_key: str = field(repr=False)
    source: str = "settings"

    def to_public_dict(self) -> dict:
        return {"name": self.name, "source": self.source, "has_api_key": bool(self.api_key)}


class KeepaApiKeyProvider:
    instances: list = []

    def __init__(self, settings, integration_client=None):
        self.settings = settings
        self.integration_client = integration_client
        self.calls = []
        type(self).instances.append(self)

    def get_default(self) -> KeepaAccount:
        self.calls.append("get_default")
        key = getattr(self.settings, "api_key", None)
        if key:
            return KeepaAccount("default", key, "settings")
        if self.integration_client is not None:
            bundle = self.integration_client.get_accounts("keepa")
            for account in bundle.accounts:
                if account.name == (bundle.default_account or account.name):
                    return KeepaAccount(account.name, account.password, "integration")
        raise KeepaConfigError("缺少 Keepa API Key")
