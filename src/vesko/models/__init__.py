"""Bridges from the ways users already write models to vesko.sample."""
