"""Stand-in host Rufus exceptions."""


class RufusError(Exception):
    """A Rufus operation the toolkit refuses or cannot do yet."""


class InvalidRufusCurlError(RufusError):
    """A copied curl text that does not hold a usable Rufus request."""


class YelmarNotReadyError(RufusError):
    """The question bank of the installed Rufus skill is missing or unusable."""
