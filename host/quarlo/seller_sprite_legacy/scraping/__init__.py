"""Stand-in host package; the built modules join it through its path."""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
