"""Stand-in host skill exceptions."""


class SkillError(Exception):
    """A skill operation that the toolkit refuses or that failed."""


class SkillRemoteError(SkillError):
    """The skills marketplace refused a request or could not be reached."""

    def __init__(self, message, *, endpoint=None, status_code=None):
        super().__init__(message)
        self.message = message
        self.endpoint = endpoint
        self.status_code = status_code


def error_to_dict(error: BaseException) -> dict:
    """The error record of a failed skills command."""
    return {"type": type(error).__name__, "message": str(error)}
