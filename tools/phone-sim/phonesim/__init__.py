"""Pieces of the Tavix phone simulator (see ../README.md)."""
