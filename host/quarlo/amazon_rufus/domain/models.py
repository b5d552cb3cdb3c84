"""Stand-in host Rufus records."""

from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class ParsedCurlRufusRequest:
    """A Rufus streaming request taken from a browser's copied curl command."""

    url: str
    headers: dict[str, str]
    # The user's session: never shown in a repr or a log line.
    cookies: str = field(repr=False)
    payload_template: dict[str, Any]


@dataclass(frozen=True)
class Question:
    """One question of a template."""

    id: int
    text: str
    position: int


@dataclass(frozen=True)
class QuestionTemplate:
    """A named set of questions, in the order they are asked."""

    id: int
    description: str
    preferred_version_index: int
    questions: list[Question]
    created_at: Any = None
    updated_at: Any = None
