"""Stand-in host skill exceptions."""


class SkillError(Exception):
    """A skill operation that the toolkit refuses or that failed."""
