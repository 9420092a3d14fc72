"""Python package around the native KorvelDB protocol client ``_korvelproto``."""

__version__ = "0.1.0"
