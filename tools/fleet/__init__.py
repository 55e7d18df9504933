"""A fleet of simulated switches, each one the real agent; see docs/fleet.md."""
