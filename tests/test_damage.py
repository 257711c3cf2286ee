"""Damaged and missing database files.

A damaged or missing file either makes open() raise an error that names
the file, or is recovered in full, with a RuntimeWarning saying what was
rebuilt; the database never opens with records missing or changed.
"""
import glob
import os
import random
import subprocess
import sys
import warnings

import pytest

import ruvonex

DIM = 16
COUNT = 400
DELETED = ["r%d" % n for n in range(0, 40, 10)]


def vector_for(n):
    # Distinct vectors, so that every search has one right order.
    rng = random.Random(n)
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def text_for(n):
    return "record number %d colour %s" % (n, ["red", "green", "blue"][n % 3])


def build(path):
    """A database whose every file exists: flushed, with text, deletes
    and saved segments."""
    db = ruvonex.open(path, dimensions=DIM)
    db.set(
        [
            {"id": "r%d" % n, "vector": vector_for(n), "metadata": {"n": n}, "text": text_for(n)}
            for n in range(COUNT)
        ]
    )
    db.flush()
    for record_id in DELETED:
        db.delete(record_id)
    db.close()


def snapshot(db):
    """What a reader sees: every record, a few searches, a few text searches."""
    records = {}
    for n in range(COUNT):
        got = db.get("r%d" % n)
        records["r%d" % n] = None if got is None else (got["vector"], got["metadata"])
    searches = [[hit["id"] for hit in db.search(vector_for(n), k=5)] for n in (5, 77, 391)]
    texts = [sorted(hit["id"] for hit in db.search_text(q, k=500)) for q in ("red", "number 12", "blue")]
    return len(db), records, searches, texts


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pristine")
    path = str(folder / "db")
    build(path)
    db = ruvonex.open(path)
    expected = snapshot(db)
    db.close()
    return folder, expected


def copy_database(source, target):
    for root, _, files in os.walk(source):
        for name in files:
            src = os.path.join(root, name)
            dst = os.path.join(target, os.path.relpath(src, source))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(src, "rb") as f, open(dst, "wb") as g:
                g.write(f.read())


# File kinds: a glob below the database path P ("P" stands for it).
FILES = {
    "main file": "P.ruvo",
    "log": "P.wal",
    "log epoch": "P.wal.meta",
    "vector file": "P.vecs",
    "segments manifest": "P.segments/manifest.json",
    "segment file": "P.segments/segment_*.bin",
    "text meta.json": "P/text_index/meta.json",
    "text managed list": "P/text_index/.managed.json",
    "text postings": "P/text_index/*.idx",
    "text positions": "P/text_index/*.pos",
    "text terms": "P/text_index/*.term",
    "text field norms": "P/text_index/*.fieldnorm",
    "text fast fields": "P/text_index/*.fast",
    "text store": "P/text_index/*.store",
    "text deletes": "P/text_index/*.del",
}


def damage(file, how):
    size = os.path.getsize(file)
    if how == "removed":
        os.remove(file)
    elif how == "emptied":
        os.truncate(file, 0)
    elif how == "truncated":
        os.truncate(file, size // 2)
    else:
        with open(file, "r+b") as f:
            at = size // 2
            # A text index file ends with a footer (JSON, its u32 length and
            # the magic 1337) that its readers check already: the byte hit
            # is the middle of the body before it.
            f.seek(size - 8)
            tail = f.read(8)
            if len(tail) == 8 and int.from_bytes(tail[4:], "little") == 1337:
                at = (size - 8 - int.from_bytes(tail[:4], "little")) // 2
            f.seek(at)
            byte = f.read(1)
            f.seek(at)
            f.write(bytes([byte[0] ^ 0x10]))


@pytest.mark.parametrize("how", ["removed", "emptied", "truncated", "flipped"])
@pytest.mark.parametrize("kind", list(FILES))
def test_damaged_file_is_refused_by_name_or_recovered_in_full(pristine, tmp_path, kind, how):
    source, expected = pristine
    copy_database(source, tmp_path)
    path = str(tmp_path / "db")
    files = glob.glob(FILES[kind].replace("P", path, 1))
    assert files, "the database has no %s" % kind
    file = max(files, key=os.path.getsize)
    if how != "removed" and os.path.getsize(file) == 0:
        pytest.skip("an empty file has no bytes to damage")
    damage(file, how)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            db = ruvonex.open(path)
        except RuntimeError as e:
            name = os.path.basename(file)
            assert name in str(e) or (kind.startswith("text") and "text_index" in str(e)), str(e)
            return
        try:
            assert snapshot(db) == expected, "%s %s: opened with records missing or changed" % (kind, how)
        finally:
            db.close()
    for warning in caught:
        assert issubclass(warning.category, RuntimeWarning)


def test_missing_main_file_with_other_files_is_refused_and_nothing_changes(pristine, tmp_path):
    source, _ = pristine
    copy_database(source, tmp_path)
    path = str(tmp_path / "db")
    os.remove(path + ".ruvo")

    def listing():
        result = {}
        for root, _, files in os.walk(tmp_path):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    result[os.path.join(root, name)] = f.read()
        return result

    before = listing()
    for attempt in (lambda: ruvonex.open(path), lambda: ruvonex.open(path, dimensions=DIM)):
        with pytest.raises(RuntimeError, match="db.ruvo' is missing"):
            attempt()
    assert listing() == before
    assert not os.path.exists(path + ".ruvo")


@pytest.mark.parametrize("leftover", ["P.wal", "P.vecs", "P.segments", "P/text_index"])
def test_each_leftover_file_keeps_a_missing_main_file_from_being_recreated(tmp_path, leftover):
    path = str(tmp_path / "db")
    target = leftover.replace("P", path, 1)
    if leftover in ("P.segments", "P/text_index"):
        os.makedirs(target)
    else:
        open(target, "wb").close()
    with pytest.raises(RuntimeError, match="missing"):
        ruvonex.open(path, dimensions=DIM)
    assert not os.path.exists(path + ".ruvo")


def test_damaged_segment_file_is_rebuilt_with_a_warning(pristine, tmp_path):
    source, expected = pristine
    copy_database(source, tmp_path)
    path = str(tmp_path / "db")
    segment = max(glob.glob(path + ".segments/segment_*.bin"), key=os.path.getsize)
    damage(segment, "flipped")
    with pytest.warns(RuntimeWarning, match="rebuilt from the vectors"):
        db = ruvonex.open(path)
    assert snapshot(db) == expected
    db.close()


@pytest.mark.parametrize("file", ["P.vecs", "P/text_index/*.del", "P/text_index/*.store"])
def test_flipped_byte_is_refused_naming_the_file(pristine, tmp_path, file):
    source, _ = pristine
    copy_database(source, tmp_path)
    path = str(tmp_path / "db")
    target = max(glob.glob(file.replace("P", path, 1)), key=os.path.getsize)
    damage(target, "flipped")
    with pytest.raises(RuntimeError, match=os.path.basename(target).replace(".", r"\.")):
        ruvonex.open(path)


def test_text_index_without_meta_json_is_refused(pristine, tmp_path):
    source, _ = pristine
    copy_database(source, tmp_path)
    path = str(tmp_path / "db")
    os.remove(os.path.join(path, "text_index", "meta.json"))
    with pytest.raises(RuntimeError, match="meta.json' is missing"):
        ruvonex.open(path)


def _write_then_exit(path, count):
    """Logs count single inserts in a child that then leaves with os._exit:
    nothing is flushed, as after a kill; every insert was acknowledged."""
    code = (
        "import os, ruvonex\n"
        "db = ruvonex.open(%r, dimensions=3)\n"
        "db.set('base', [0, 0, 1])\n"
        "db.flush()\n"
        "for n in range(%d):\n"
        "    db.set('w%%d' %% n, [float(n), 1.0, 0.0])\n"
        "os._exit(0)\n" % (path, count)
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


@pytest.mark.parametrize("how", ["removed", "emptied"])
def test_log_that_lost_acknowledged_writes_is_refused(tmp_path, how):
    path = str(tmp_path / "db")
    _write_then_exit(path, 20)
    assert os.path.getsize(path + ".wal") > 0
    if how == "removed":
        os.remove(path + ".wal")
    else:
        os.truncate(path + ".wal", 0)
    with pytest.raises(RuntimeError, match=r"db\.wal"):
        ruvonex.open(path)
    assert os.path.exists(path + ".wal") == (how == "emptied")


def test_log_of_acknowledged_writes_replays_after_a_kill(tmp_path):
    path = str(tmp_path / "db")
    _write_then_exit(path, 20)
    db = ruvonex.open(path)
    assert len(db) == 21
    assert db.get("w19")["vector"] == [19.0, 1.0, 0.0]
    db.close()
    # The flush emptied the log and cleared the mark: an empty log is then
    # what it should be.
    db = ruvonex.open(path)
    assert len(db) == 21
    db.close()


@pytest.fixture(scope="module")
def after_log_checkpoint(tmp_path_factory):
    """A database whose records snapshot holds records that neither the
    main file nor the log holds: a flushed base, then enough single inserts
    for one log-size checkpoint and a few more, and an exit without a
    flush."""
    folder = tmp_path_factory.mktemp("snapshot")
    path = str(folder / "db")
    _write_then_exit(path, 10_050)
    assert os.path.getmtime(path + ".records") >= os.path.getmtime(path + ".ruvo")
    return folder


def test_records_snapshot_and_log_replay_to_every_record(after_log_checkpoint, tmp_path):
    copy_database(after_log_checkpoint, tmp_path)
    db = ruvonex.open(str(tmp_path / "db"))
    assert len(db) == 10_051
    for n in (0, 9_999, 10_049):
        assert db.get("w%d" % n)["vector"] == [float(n), 1.0, 0.0]
    db.close()


@pytest.mark.parametrize("how", ["removed", "emptied", "truncated", "flipped"])
def test_damaged_records_snapshot_is_refused_by_name(after_log_checkpoint, tmp_path, how):
    copy_database(after_log_checkpoint, tmp_path)
    path = str(tmp_path / "db")
    damage(path + ".records", how)
    with pytest.raises(RuntimeError, match=r"db\.records"):
        ruvonex.open(path)
