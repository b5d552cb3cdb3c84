"""Stand-in host shared exceptions."""


class RemoteError(Exception):
    """An error reported by a remote service."""

    code = "REMOTE_ERROR"

    def __init__(self, message):
        super().__init__(message)
        self.message = message

    def to_dict(self) -> dict:
        return {"code": self.code, "message": str(self)}
