"""Shared set-up of the Python tests: they run against the installed `_dolvi`."""

import pytest

import _dolvi


def pytest_report_header(config):
    return f"_dolvi: {_dolvi.__file__}"


@pytest.fixture
def note_of():
    """The single "while processing" note an exception carries, or None."""

    def notes(error):
        found = getattr(error, "__notes__", [])
        assert len(found) <= 1, found
        return found[0] if found else None

    return notes
