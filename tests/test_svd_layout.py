"""svd_layout and svd_layout_rule: the layout rule, and the read-only open of
a store with its metadata query."""

import hashlib
import inspect
import os
import sqlite3

import numpy as np
import pytest

import _dolvi
import store_writer


# --- the rule --------------------------------------------------------------

@pytest.mark.parametrize(
    "n_rows, n_cols, has_rows, has_cols, want, expected",
    [
        (100, 100, True, True, "auto", "csc"),  # ties go to csc
        (101, 100, True, True, "auto", "csr"),
        (99, 100, True, True, "auto", "csc"),
        (5, 3, False, True, "auto", "csc"),  # only column chunks
        (3, 5, True, False, "auto", "csr"),  # only row chunks
        (-5, -7, True, True, "auto", "csr"),  # signed comparison
        (-7, 5, True, True, "auto", "csc"),
        (2**63 - 1, -(2**63), True, True, "auto", "csr"),
        (1, 1, False, False, "csr", "csr"),  # explicit: whatever is on disk
        (1, 1, False, False, "csc", "csc"),
        (10, 1, True, True, "csc", "csc"),
        (1, 10, True, True, "csr", "csr"),
    ],
)
def test_rule_table(n_rows, n_cols, has_rows, has_cols, want, expected):
    assert _dolvi.svd_layout_rule(n_rows, n_cols, has_rows, has_cols, want) == expected
    if want == "auto":
        assert _dolvi.svd_layout_rule(n_rows, n_cols, has_rows, has_cols) == expected
    assert _dolvi.svd_layout_rule(n_rows, n_cols, np.bool_(has_rows), np.bool_(has_cols), want=want) == expected


def test_rule_without_chunks_names_no_matrix():
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_layout_rule(3, 4, False, False)
    assert str(raised.value) == "matrix  has no chunks in either layout"


@pytest.mark.parametrize(
    "want, shown",
    [
        ("CSR", '"CSR"'),
        ("", '""'),
        (" csc", '" csc"'),
        ('a"b', '"a\\"b"'),
        ("back\\slash", '"back\\\\slash"'),
        ("two\nlines\ttab\x1b", '"two\\nlines\\ttab\\x1b"'),
        ("é", '"é"'),
    ],
)
def test_rule_bad_want_is_quoted(want, shown):
    # Checked before the facts: even a matrix without chunks names the layout.
    for has in (True, False):
        with pytest.raises(ValueError) as raised:
            _dolvi.svd_layout_rule(1, 2, has, has, want)
        assert str(raised.value) == "layout must be auto, csr or csc, got " + shown


def test_rule_argument_conversion(note_of):
    with pytest.raises(OverflowError) as raised:
        _dolvi.svd_layout_rule(2**63, 1, True, True)
    assert note_of(raised.value) == "while processing 'n_rows'"
    with pytest.raises(TypeError) as raised:
        _dolvi.svd_layout_rule(1, 1, 1, True)
    assert note_of(raised.value) == "while processing 'has_row_chunks'"
    with pytest.raises(TypeError) as raised:
        _dolvi.svd_layout_rule(1, 1, True, True, b"csr")
    assert note_of(raised.value) == "while processing 'want'"


def test_signatures():
    assert str(inspect.signature(_dolvi.svd_layout)) == "(talmer_path, matrix_name, snapshot=True)"
    assert (
        str(inspect.signature(_dolvi.svd_layout_rule))
        == "(n_rows, n_cols, has_row_chunks, has_column_chunks, want='auto')"
    )
    assert (
        _dolvi.svd_layout_rule.__text_signature__
        == '(n_rows, n_cols, has_row_chunks, has_column_chunks, want="auto")'
    )


# --- stores ----------------------------------------------------------------

def snapshot_of(folder):
    """Names and contents of every file in `folder`."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


@pytest.fixture
def store(tmp_path):
    """A store with a few matrices; the folder must stay as it is."""
    path = tmp_path / "store.db"
    matrices = {
        "square": store_writer.random_matrix(100, 100, seed=1),
        "tall": store_writer.random_matrix(101, 100, seed=2),
    }
    store_writer.write_store(path, matrices, layouts=("csr", "csc"), chunk_size=40)
    store_writer.write_store(path, {"cols_only": store_writer.random_matrix(5, 3)}, layouts=("csc",))
    store_writer.write_store(path, {"rows_only": store_writer.random_matrix(3, 5)}, layouts=("csr",))
    with sqlite3.connect(path) as connection:
        connection.executemany(
            "INSERT INTO matrix_meta VALUES (?, ?, ?, ?, ?, ?)",
            [
                ("flags", 7, 9, "float16", 0, 1),  # dtype is not looked at here
                ("nulls", 7, 9, "int8", None, None),
                ("negative", -3, 4, "int8", -1, -2),
                ("real_rows", 7.5, 9, "int8", 1, 0),
                ("text_cols", 7, "nine", "int8", 1, 0),
                ("null_rows", None, 9, "int8", 1, 0),
                ("blob_dtype", 7, 9, b"int8", 1, 0),
                ("null_dtype", 7, 9, None, 1, 0),
                ("real_chunks", 7, 9, "int8", 1.5, 0),
                ("text_csc", 7, 9, "int8", 1, "yes"),
            ],
        )
    connection.close()
    before = snapshot_of(tmp_path)
    yield path
    assert snapshot_of(tmp_path) == before


@pytest.mark.parametrize("snapshot", [True, False])
@pytest.mark.parametrize(
    "name, expected",
    [
        ("square", ("csc", True, True, 100, 100)),
        ("tall", ("csr", True, True, 101, 100)),
        ("cols_only", ("csc", False, True, 5, 3)),
        ("rows_only", ("csr", True, False, 3, 5)),
        ("flags", ("csc", False, True, 7, 9)),
        ("negative", ("csc", False, True, -3, 4)),
    ],
)
def test_layout_of_stored_matrices(store, name, expected, snapshot):
    assert _dolvi.svd_layout(str(store), name, snapshot) == expected
    result = _dolvi.svd_layout(talmer_path=str(store), matrix_name=name, snapshot=snapshot)
    assert [type(x) for x in result] == [str, bool, bool, int, int]


@pytest.mark.parametrize(
    "name, message",
    [
        ("nulls", "matrix nulls has no chunks in either layout"),
        ("missing", "matrix missing: Query returned no rows"),
        ("", "matrix : Query returned no rows"),
        ("real_rows", "matrix real_rows: column n_rows holds REAL, expected INTEGER"),
        ("text_cols", "matrix text_cols: column n_cols holds TEXT, expected INTEGER"),
        ("null_rows", "matrix null_rows: column n_rows holds NULL, expected INTEGER"),
        ("blob_dtype", "matrix blob_dtype: column dtype holds BLOB, expected TEXT"),
        ("null_dtype", "matrix null_dtype: column dtype holds NULL, expected TEXT"),
        ("real_chunks", "matrix real_chunks: column n_chunks holds REAL, expected INTEGER"),
        ("text_csc", "matrix text_csc: column has_csc holds TEXT, expected INTEGER"),
    ],
)
def test_layout_failures(store, name, message):
    for snapshot in (True, False):
        with pytest.raises(ValueError) as raised:
            _dolvi.svd_layout(str(store), name, snapshot)
        assert str(raised.value) == message


def test_missing_tables(tmp_path):
    path = tmp_path / "other.db"
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE unrelated (x)")
    connection.close()
    before = snapshot_of(tmp_path)
    for snapshot in (True, False):
        with pytest.raises(ValueError) as raised:
            _dolvi.svd_layout(str(path), "m", snapshot)
        assert str(raised.value) == "matrix m: no such table: matrix_meta"
    assert snapshot_of(tmp_path) == before


@pytest.mark.parametrize("snapshot", [True, False])
def test_missing_file_is_not_created(tmp_path, snapshot):
    path = tmp_path / "absent.db"
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_layout(str(path), "m", snapshot)
    assert str(raised.value) == f"open {path}: unable to open database file"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "file_name",
    [
        "with space.db",
        "100%.db",
        "%41%2e.db",  # percent-escapes that must not be decoded
        "what?.db",
        "hash#tag.db",
        "amp&mode=rwc.db",
        "x.db?mode=memory",
        "x.db?immutable=0&vfs=unix-none",
        "ünï ćödé 数据.db",
        "tab\tand\nnewline.db",
    ],
)
@pytest.mark.parametrize("snapshot", [True, False])
def test_awkward_paths(tmp_path, file_name, snapshot):
    folder = tmp_path / "dir ?#%"
    folder.mkdir()
    path = folder / file_name
    store_writer.write_store(path, {"m": store_writer.random_matrix(4, 6)}, layouts=("csr",))
    before = snapshot_of(folder)
    assert _dolvi.svd_layout(str(path), "m", snapshot) == ("csr", True, False, 4, 6)
    assert snapshot_of(folder) == before


@pytest.mark.parametrize("snapshot", [True, False])
def test_path_beginning_with_two_slashes(tmp_path, snapshot):
    # "//" + an absolute path names the same file, never a URI host.
    path = tmp_path / "store.db"
    store_writer.write_store(path, {"m": store_writer.random_matrix(4, 6)}, layouts=("csr",))
    before = snapshot_of(tmp_path)
    assert _dolvi.svd_layout("/" + str(path), "m", snapshot) == ("csr", True, False, 4, 6)
    assert snapshot_of(tmp_path) == before


@pytest.mark.parametrize("snapshot", [True, False])
def test_path_never_acts_as_a_uri(tmp_path, monkeypatch, snapshot):
    monkeypatch.chdir(tmp_path)
    # A real file whose name reads as a URI asking for an empty in-memory
    # database: opening the URI instead would find no tables.
    name = "file:store.db?mode=memory&cache=shared"
    # "./" in front: this SQLite reads names beginning with "file:" as URIs.
    store_writer.write_store("./" + name, {"m": store_writer.random_matrix(4, 6)}, layouts=("csc",))
    before = snapshot_of(tmp_path)
    assert _dolvi.svd_layout(name, "m", snapshot) == ("csc", False, True, 4, 6)
    # A name asking to create its file opens nothing and creates nothing.
    for smuggled in ("file:new.db?mode=rwc", "new.db?mode=rwc", "file:new.db", "new.db&mode=rwc"):
        with pytest.raises(ValueError) as raised:
            _dolvi.svd_layout(smuggled, "m", snapshot)
        assert str(raised.value) == f"open {smuggled}: unable to open database file"
    assert snapshot_of(tmp_path) == before


@pytest.mark.parametrize("snapshot", [True, False])
def test_nul_byte_in_path(tmp_path, snapshot):
    # SQLite would stop reading the name at the NUL and open "store.db".
    store_writer.write_store(tmp_path / "store.db", {"m": store_writer.random_matrix(4, 6)})
    path = str(tmp_path / "store.db") + "\x00.ignored"
    with pytest.raises(ValueError) as raised:
        _dolvi.svd_layout(path, "m", snapshot)
    assert str(raised.value) == f"open {path}: the path contains a NUL byte"


def test_wal_store_held_open_with_an_uncommitted_write(tmp_path):
    path = tmp_path / "wal.db"
    writer = sqlite3.connect(path, isolation_level=None)
    try:
        assert writer.execute("PRAGMA journal_mode=WAL").fetchone()[0] == "wal"
        store_writer.create_tables(writer)
        writer.execute("BEGIN")
        store_writer.write_matrix(writer, "m", store_writer.random_matrix(8, 6), layouts=("csr",))
        writer.execute("COMMIT")
        writer.execute("UPDATE matrix_meta SET n_rows = 77")  # committed
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("UPDATE matrix_meta SET n_rows = 999, has_csc = 1")
        # A locking reader in the same process: sees the last committed
        # state without waiting for the writer (the busy timeout would make
        # a waiting call take two minutes and then fail).
        assert _dolvi.svd_layout(str(path), "m", False) == ("csr", True, False, 77, 6)
        writer.execute("COMMIT")
        assert _dolvi.svd_layout(str(path), "m", False) == ("csr", True, True, 999, 6)
        writer.execute("UPDATE matrix_meta SET n_rows = 5")
        writer.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        # After a checkpoint the immutable open reads the same state.
        assert _dolvi.svd_layout(str(path), "m") == ("csc", True, True, 5, 6)
    finally:
        writer.close()


def test_snapshot_open_of_a_wal_store_leaves_no_files(tmp_path):
    path = tmp_path / "wal.db"
    writer = sqlite3.connect(path)
    writer.execute("PRAGMA journal_mode=WAL")
    store_writer.create_tables(writer)
    with writer:
        store_writer.write_matrix(writer, "m", store_writer.random_matrix(8, 6), layouts=("csr", "csc"))
    writer.close()
    assert os.listdir(tmp_path) == ["wal.db"]  # closing checkpointed and removed the log
    before = snapshot_of(tmp_path)
    for _ in range(3):
        assert _dolvi.svd_layout(str(path), "m") == ("csr", True, True, 8, 6)
    assert snapshot_of(tmp_path) == before
