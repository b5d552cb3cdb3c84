"""Stand-in host Xiyou exceptions."""


class XiyouConfigError(Exception):
    """Xiyou input or configuration that the toolkit refuses."""
