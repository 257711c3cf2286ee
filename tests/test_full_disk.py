"""A database on a file system that fills up: the failing call raises, and
everything acknowledged before it survives a reopen.

Needs root to mount a small tmpfs; skipped otherwise."""
import os
import subprocess
import sys
import textwrap

import pytest

import ruvonex

WRITER = textwrap.dedent("""
    import sys
    import ruvonex

    path, mode, d = sys.argv[1], sys.argv[2], int(sys.argv[3])
    db = ruvonex.open(path, dimensions=d)
    padding = "x" * (512 if d < 1024 else 1)
    i = 0
    try:
        while True:
            if mode == "single":
                db.set(f"r{i}", [float(i)] * d, {"pad": padding})
                print(f"r{i}", flush=True)
                i += 1
            else:
                ids = [f"b{i + j}" for j in range(200)]
                db.set(ids=ids, vectors=[[float(i + j)] * d for j in range(200)],
                       metadatas=[{"pad": padding}] * 200)
                db.flush()
                print(*ids, sep="\\n", flush=True)
                i += 200
    except Exception as error:
        print("ERROR", type(error).__name__, error, file=sys.stderr, flush=True)
    try:
        db.flush()
    except Exception as error:
        print("ERROR", type(error).__name__, error, file=sys.stderr, flush=True)
""")


def fill_up(path):
    with open(path, "wb", buffering=0) as filler:
        try:
            while filler.write(b"\0" * 4096):
                pass
        except OSError:
            pass


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount_point)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


# Wide vectors fill the disk while the vector file is written through its
# mapping; padded metadata fills it in the log and the main file.
@pytest.mark.parametrize("mode,dimensions", [("single", 64), ("batch", 64), ("batch", 1024)])
def test_a_full_disk_fails_the_write_and_loses_nothing_acknowledged(small_disk, mode,
                                                                     dimensions):
    path = str(small_disk / "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", WRITER, path, mode, str(dimensions)], capture_output=True,
                           text=True, env=env, timeout=120)
    # The child ran out of space and said so; it was not killed by a signal.
    assert child.returncode == 0, child.stderr
    assert "No space left on device" in child.stderr
    acknowledged = child.stdout.split()
    assert acknowledged

    db = ruvonex.open(path)
    for record_id in acknowledged:
        record = db.get(record_id)
        assert record is not None, record_id
        assert record["vector"][0] == float(record_id[1:])
    assert db.search([1.0] * dimensions, k=1)
    # With the disk filled to the last byte (the failed write may have freed a
    # little), the flush when the database is released fails, and says so.
    fill_up(small_disk / "filler")
    with pytest.warns(RuntimeWarning, match="No space left on device"):
        del db
