"""Hostile-input checks, run in child interpreters (see hostile.py)."""
