"""chrom_sizes and known_genomes: built-in tables, chrom.sizes files, messages."""

import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _dolvi

KNOWN = ["hg38", "mm10", "Mmul_10", "mCalJac1", "hg19", "mm39"]

# Unicode white space: what a line is trimmed of (str.strip() would also
# take U+001C..U+001F, which stay).
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + (
    "\u2028\u2029\u202f\u205f\u3000"
)

I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def unreadable(genome, reason):
    return (
        f"'{genome}' is not a genome known by name (hg38, mm10, Mmul_10, mCalJac1, hg19, mm39)"
        f" and could not be read as a chrom.sizes file: {reason}"
    )


def os_reason(code):
    return f"{os.strerror(code)} (os error {code})"


def invalid_size(size, name, genome):
    return f"Invalid size '{size}' for chrom '{name}' in '{genome}'"


def nothing_kept(genome):
    return (
        f"No primary chromosomes found in '{genome}' (names with an underscore, chrUn* and the"
        " mitochondrion are left out; the rest must have a tab-separated size)."
    )


SHAPES = [
    re.compile(
        r"'.*' is not a genome known by name \(hg38, mm10, Mmul_10, mCalJac1, hg19, mm39\)"
        r" and could not be read as a chrom\.sizes file: .+",
        re.S,
    ),
    re.compile(r"Invalid size '.+' for chrom '.+' in '.*'", re.S),
    re.compile(
        r"No primary chromosomes found in '.*' \(names with an underscore, chrUn\* and the"
        r" mitochondrion are left out; the rest must have a tab-separated size\)\.",
        re.S,
    ),
]


def oracle_key(name):
    b = name.encode()
    s = b[3:] if b.startswith(b"chr") else b
    if not s:
        return (2, 0, b"")
    digits = re.match(rb"[0-9]*", s).group()
    if digits:
        return (0, min(int(digits), 2**32 - 1), s[len(digits) :])
    if s == b"X":
        return (1, 0, b"")
    if s == b"Y":
        return (1, 1, b"")
    return (2, 0, s)


def oracle_parse(data, genome):
    """The whole file rule in plain Python: a list of pairs or the message."""
    try:
        text = data.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return unreadable(genome, "stream did not contain valid UTF-8")
    kept = []
    for line in text.split("\n"):
        line = line.removesuffix("\r").strip(WHITE)
        if not line or line.startswith("#"):
            continue
        pieces = [p for p in re.split("[ \t]", line) if p]
        if len(pieces) < 2:
            continue
        name, size = pieces[0], pieces[1]
        if "_" in name or name.startswith("chrUn") or name in ("M", "MT", "chrM", "chrMT"):
            continue
        if not re.fullmatch(r"[+-]?[0-9]+", size) or not I64_MIN <= int(size) <= I64_MAX:
            return invalid_size(size, name, genome)
        kept.append((name, int(size)))
    if not kept:
        return nothing_kept(genome)
    return sorted(kept, key=lambda pair: oracle_key(pair[0]))  # stable


def call(genome):
    try:
        return _dolvi.chrom_sizes(genome)
    except ValueError as error:
        return str(error)


# ---------------------------------------------------------------- built-ins

# Count, sum of all sizes, and one chromosome from the middle of each column.
TABLES = {
    "hg38": (24, 3088269832, ("chr10", 133797422)),
    "mm10": (21, 2725521370, ("chr13", 120421639)),
    "Mmul_10": (22, 2853976341, ("chr20", 77137495)),
    "mCalJac1": (24, 2804822157, ("chr18", 47063576)),
    "hg19": (24, 3095677412, ("chr21", 48129895)),
    "mm39": (21, 2723414844, ("chr19", 61420004)),
}


@pytest.mark.parametrize("genome", KNOWN)
def test_builtin_tables(genome):
    count, total, probe = TABLES[genome]
    got = _dolvi.chrom_sizes(genome)
    assert type(got) is list and len(got) == count
    assert all(type(p) is tuple and type(p[0]) is str and type(p[1]) is int for p in got)
    assert sum(size for _, size in got) == total
    assert probe in got
    names = [name for name, _ in got]
    assert names == [f"chr{i}" for i in range(1, count - 1)] + ["chrX", "chrY"]


def test_builtin_ends():
    hg38 = _dolvi.chrom_sizes("hg38")
    assert hg38[0] == ("chr1", 248956422) and hg38[-1] == ("chrY", 57227415)
    assert [n for n, _ in _dolvi.chrom_sizes("mm10")][-3:] == ["chr19", "chrX", "chrY"]
    assert _dolvi.chrom_sizes(genome="mm39")[0] == ("chr1", 195154279)
    # A fresh list each call.
    hg38.clear()
    assert len(_dolvi.chrom_sizes("hg38")) == 24


def test_known_genomes():
    first = _dolvi.known_genomes()
    assert first == KNOWN and all(type(n) is str for n in first)
    first.append("x")
    second = _dolvi.known_genomes()
    assert second == KNOWN and second is not first
    with pytest.raises(TypeError):
        _dolvi.known_genomes(1)


def test_builtin_name_wins_and_other_case_is_a_path(tmp_path, monkeypatch):
    (tmp_path / "hg38").write_bytes(b"chrZ 1\n")
    (tmp_path / "HG38").write_bytes(b"chr7 70\n")
    monkeypatch.chdir(tmp_path)
    assert len(_dolvi.chrom_sizes("hg38")) == 24
    assert _dolvi.chrom_sizes("HG38") == [("chr7", 70)]
    assert call("hg38 ") == unreadable("hg38 ", os_reason(errno.ENOENT))


# ------------------------------------------------------------------- files

SPEC_FILE = (
    b"# assembly sizes\n"
    b"chr10\t5\n"
    b"\n"
    b"chr2\t7\r\n"
    b"chrY 1\n"
    b"   \n"
    b"chrX\t2\n"
    b"chr1_random\t9\n"
    b"chrUn_x\t3\n"
    b"chrM\t16569\n"
    b"chrEBV\t100"
)

FILES = [
    ("filters_and_order", SPEC_FILE,
     [("chr2", 7), ("chr10", 5), ("chrX", 2), ("chrY", 1), ("chrEBV", 100)]),
    ("one_piece_lines", b"chr3\nchr3    \nchr4 4\n", [("chr4", 4)]),
    ("filtered_before_size", b"chrUn_gl000220 abc\nMT x\nchr1 1\n", [("chr1", 1)]),
    ("signs", b"chr1 +100\nchr2 -5\nchr3 -0\n", [("chr1", 100), ("chr2", -5), ("chr3", 0)]),
    ("extremes", b"a 9223372036854775807\nb -9223372036854775808\n",
     [("a", I64_MAX), ("b", I64_MIN)]),
    ("equal_keys_keep_order", b"chr1 1\n1 2\nchr01 3\nY 4\nchrY 5\n",
     [("chr1", 1), ("1", 2), ("chr01", 3), ("Y", 4), ("chrY", 5)]),
    ("duplicates_kept", b"chr2 1\nchr1 1\nchr2 2\n", [("chr1", 1), ("chr2", 1), ("chr2", 2)]),
    ("unicode_names_and_space", "\u3000chr\u00e9 5\u2029\nchr1\u00a02 3\nchr9 9".encode(),
     [("chr1\u00a02", 3), ("chr9", 9), ("chr\u00e9", 5)]),
    ("nul_in_name", b"chr\x00 1\n", [("chr\x00", 1)]),
    ("bad_size", b"chr1 1\nchr3 12x\n", "invalid:12x:chr3"),
    ("twenty_digits", b"chr1 12345678901234567890\n", "invalid:12345678901234567890:chr1"),
    ("empty", b"", "nothing"),
    ("only_filtered", b"#chr1 1\nchrM 1\nchr1_alt 2\nchr5\n\r\n", "nothing"),
    ("latin1", b"chr\xe9 1\n", "utf8"),
    ("overlong", b"chr1 1\n\xc0\xae 2\n", "utf8"),
    ("surrogate", b"\xed\xa0\x80 1\n", "utf8"),
]


@pytest.mark.parametrize("data,want", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_files(tmp_path, data, want):
    path = tmp_path / "x.sizes"
    path.write_bytes(data)
    genome = str(path)
    if want == "nothing":
        want = nothing_kept(genome)
    elif want == "utf8":
        want = unreadable(genome, "stream did not contain valid UTF-8")
    elif isinstance(want, str):
        _, size, name = want.split(":")
        want = invalid_size(size, name, genome)
    assert call(genome) == want
    assert oracle_parse(data, genome) == want  # the oracle agrees with the examples


def test_unreadable_paths(tmp_path):
    (tmp_path / "a").write_bytes(b"chr1 1\n")
    cases = [
        (str(tmp_path / "missing"), errno.ENOENT),
        (str(tmp_path), errno.EISDIR),
        (str(tmp_path / "a" / "b"), errno.ENOTDIR),
        ("", errno.ENOENT),
        # A NUL must not cut the path short to the file "a".
        (str(tmp_path / "a") + "\x00b", errno.EINVAL),
    ]
    for genome, code in cases:
        assert call(genome) == unreadable(genome, os_reason(code))
    assert call(str(tmp_path)).endswith("Is a directory (os error 21)")


def test_relative_path(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "r.sizes").write_bytes(b"chrX 3\nchr2 2\n")
    monkeypatch.chdir(tmp_path)
    assert _dolvi.chrom_sizes("sub/r.sizes") == [("chr2", 2), ("chrX", 3)]


# ---------------------------------------------------------------- pipes and signals

# The other end of a FIFO, in a child process (a Python thread could not run
# while the call holds the interpreter lock). With a first line it opens the
# FIFO and writes that line; else it leaves the reader waiting in open().
# Then it signals the parent, prints when, and stalls until a handler in the
# parent tells it to go on ("chr2 6" follows) or for ten seconds ("chr3 7",
# and a reader stuck in open() is let through, so that a fault fails the
# test instead of hanging it).
PRODUCER = r"""
import os, select, sys, time
path, signum, first = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fifo = open(path, "wb", buffering=0) if first else None
if fifo:
    fifo.write(first.encode())
time.sleep(0.1)
os.kill(os.getppid(), signum)
print(time.monotonic(), flush=True)
told = select.select([sys.stdin], [], [], 10)[0]
if fifo is None:
    flags = os.O_WRONLY if told else os.O_WRONLY | os.O_NONBLOCK
    try:
        fifo = os.fdopen(os.open(path, flags), "wb", buffering=0)
    except OSError:
        sys.exit()
fifo.write(b"chr2 6\n" if told else b"chr3 7\n")
"""


class FromHandler(Exception):
    pass


@pytest.mark.parametrize("first", ["chr1 5\n", ""], ids=["read", "open"])
@pytest.mark.parametrize("handler", ["ctrl_c", "raising", "quiet"])
def test_a_signal_while_waiting_for_a_pipe_runs_its_handler_at_once(tmp_path, first, handler):
    fifo = tmp_path / "sizes"
    os.mkfifo(fifo)
    producer = None

    def raise_from_handler(signum, frame):
        raise FromHandler("from the handler")

    def tell_producer(signum, frame):
        producer.stdin.write(b"go\n")
        producer.stdin.flush()

    signum = signal.SIGINT if handler == "ctrl_c" else signal.SIGUSR1
    previous = signal.signal(signal.SIGUSR1, tell_producer if handler == "quiet" else raise_from_handler)
    try:
        producer = subprocess.Popen(
            [sys.executable, "-c", PRODUCER, str(fifo), str(int(signum)), first],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )
        try:
            got = _dolvi.chrom_sizes(str(fifo))
        except BaseException as error:  # KeyboardInterrupt included
            got = error
        ended = time.monotonic()
        producer_waits = producer.poll() is None
        signalled = float(producer.stdout.readline())
    finally:
        signal.signal(signal.SIGUSR1, previous)
        if producer is not None:
            producer.kill()
            producer.wait()
            producer.stdin.close()
            producer.stdout.close()

    if handler == "quiet":
        # The handler ran while the call waited, and the call went on.
        assert got == ([("chr1", 5)] if first else []) + [("chr2", 6)]
        return
    expected = KeyboardInterrupt if handler == "ctrl_c" else FromHandler
    assert type(got) is expected, repr(got)
    assert got.__context__ is None  # that exception and nothing else
    assert producer_waits  # not held back until the producer gave up
    assert ended - signalled < 2.0
    # The module works on afterwards, on pipes as on files.
    assert _dolvi.chrom_sizes("hg38")[0] == ("chr1", 248956422)
    (tmp_path / "plain.sizes").write_bytes(b"chr2 2\nchr1 1\n")
    assert _dolvi.chrom_sizes(str(tmp_path / "plain.sizes")) == [("chr1", 1), ("chr2", 2)]


def test_a_pipe_is_read_to_its_end(tmp_path):
    # Far more than one read returns, from a producer that writes as it goes.
    fifo = tmp_path / "sizes"
    os.mkfifo(fifo)
    code = (
        "import sys\n"
        "with open(sys.argv[1], 'wb', buffering=0) as fifo:\n"
        "    for i in range(1, 20001):\n"
        "        fifo.write(b'chr%d %d\\n' % (i, i))\n"
    )
    with subprocess.Popen([sys.executable, "-c", code, str(fifo)]) as producer:
        got = _dolvi.chrom_sizes(str(fifo))
    assert producer.returncode == 0
    assert got == [(f"chr{i}", i) for i in range(1, 20001)]


# ---------------------------------------------------------------- fuzzing

@pytest.fixture(scope="module")
def scratch():
    with tempfile.TemporaryDirectory() as directory:
        yield os.path.join(directory, "fuzz.sizes")


def check(path, data):
    with open(path, "wb") as f:
        f.write(data)
    try:
        got = _dolvi.chrom_sizes(path)
    except ValueError as error:
        message = str(error)
        assert any(shape.fullmatch(message) for shape in SHAPES), message
        assert message == oracle_parse(data, path)
        return
    assert type(got) is list and got
    for pair in got:
        assert type(pair) is tuple and len(pair) == 2
        assert type(pair[0]) is str and type(pair[1]) is int
    keys = [oracle_key(name) for name, _ in got]
    assert keys == sorted(keys)
    assert got == oracle_parse(data, path)


FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@FUZZ
@given(data=st.binary(max_size=400))
def test_fuzz_random_bytes(scratch, data):
    check(scratch, data)


NAMES = [
    "chr1", "chr2", "chr10", "chr10b", "chr01", "1", "X", "chrX", "chrY", "Y", "chrx",
    "chrEBV", "chr", "chrUn", "chrUn_x", "chr1_random", "_", "M", "MT", "chrM", "chrMT",
    "chr4294967296", "chr99999999999999999999", "\u00e9", "chr\u0661", "a\x00", "b\x1c",
    "\u200bc", "\ufeff",
]
SIZES = ["12", "+7", "-3", "0", "007", "9223372036854775807", "-9223372036854775808"]
JUNK = ["#", "+", "-", "9223372036854775808", "12x", "\u0661", "1.5"]
TOKENS = NAMES + SIZES + JUNK
SEPARATORS = [" ", "\t", "  ", " \t", "\xa0", "\u3000", "\x0b", "\u2028", "\r", "\x85"]
SPACES = [" ", "\t", " \t "]


@st.composite
def lines(draw):
    if draw(st.integers(0, 3)) > 0:
        # Mostly a well-formed line, perhaps with more pieces after it.
        pieces = [draw(st.sampled_from(NAMES)), draw(st.sampled_from(SIZES))]
        pieces += draw(st.lists(st.sampled_from(TOKENS), max_size=2))
        seps = draw(st.lists(st.sampled_from(SPACES), min_size=len(pieces) - 1,
                             max_size=len(pieces) - 1))
        text = pieces[0] + "".join(sep + piece for sep, piece in zip(seps, pieces[1:]))
    else:
        pieces = draw(st.lists(st.sampled_from(TOKENS), max_size=4))
        seps = draw(st.lists(st.sampled_from(SEPARATORS), min_size=len(pieces),
                             max_size=len(pieces)))
        text = "".join(piece + sep for piece, sep in zip(pieces, seps))
    edges = st.sampled_from(["", "", " ", "\t", "\u3000", "\xa0", "\x0b"])
    return draw(edges) + text + draw(edges)


@st.composite
def sizes_files(draw):
    body = [draw(lines()) for _ in range(draw(st.integers(0, 12)))]
    ends = draw(st.lists(st.sampled_from(["\n", "\r\n", "\n\n"]), min_size=len(body),
                         max_size=len(body)))
    text = "".join(line + end for line, end in zip(body, ends))
    if draw(st.booleans()) and text:
        text = text.rstrip("\r\n")  # last line without a newline
    data = text.encode()
    if draw(st.integers(0, 9)) == 7:  # now and then one stray byte
        at = draw(st.integers(0, len(data)))
        data = data[:at] + bytes([draw(st.integers(0x80, 0xFF))]) + data[at:]
    return data


@FUZZ
@given(data=sizes_files())
def test_fuzz_against_oracle(scratch, data):
    check(scratch, data)
