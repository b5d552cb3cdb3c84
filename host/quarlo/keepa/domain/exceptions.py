"""Stand-in host Keepa exceptions."""


class KeepaError(Exception):
    """Base of the Keepa integration's errors."""

    code = "KEEPA_ERROR"

    def __init__(self, message, **details):
        super().__init__(message)
        self.message = message
        self.details = details

    def to_dict(self) -> dict:
        return {"code": self.code, "message": str(self), **self.details}


class KeepaConfigError(KeepaError):
    """Keepa input or configuration that the toolkit refuses."""

    code = "KEEPA_CONFIG_ERROR"


class KeepaApiError(KeepaError):
    """The Keepa API refused or failed a request."""

    code = "KEEPA_API_ERROR"
