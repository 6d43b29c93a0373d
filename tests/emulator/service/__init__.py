"""Scenario state and reply builders of the emulated service (used by service_api.Service)."""
