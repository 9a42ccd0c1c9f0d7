"""Slow, obviously correct transliterations of the indicators, step by step in the same precision."""
