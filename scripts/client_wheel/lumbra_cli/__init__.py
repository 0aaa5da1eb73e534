"""Stand-in of the Lumbra command-line client carried by the server."""

__version__ = "@VERSION@"
