"""Archive extraction with its escape guard, stamps, and the licence-notice file."""
import io
import os
import re
import stat
import tarfile
import zipfile

import pytest

from lorsa import weights as w

from .conftest import CONTENT, listing, make_zip, place


def make_tar(path, members=CONTENT, mode="w:gz", extra=()):
    with tarfile.open(path, mode) as t:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))
        for info in extra:
            t.addfile(info, io.BytesIO(b"x" * info.size) if info.size else None)
    return path


def tar_info(name, kind=tarfile.REGTYPE, linkname="", size=0, mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    info.size = size
    info.mode = mode
    return info


@pytest.mark.parametrize("fmt", ["zip", "tar.gz", "tar.bz2", "tar.xz", "tar"])
def test_extracts_each_format_and_stamps(tmp_path, fmt, capsys):
    src = tmp_path / f"set.{fmt}"
    if fmt == "zip":
        make_zip(src)
    else:
        make_tar(src, mode="w" if fmt == "tar" else "w:" + fmt.split(".")[1])
    dest = tmp_path / "cache"
    w._extract_archive(src, dest, {"sha256": "abc"}, True)
    out = dest / src.stem  # the name without its last suffix
    for name, data in CONTENT.items():
        assert (out / name).read_bytes() == data
    assert (dest / f"{src.stem}.extracted").read_text(encoding="utf-8") == "abc"
    assert capsys.readouterr().err == f"    extracting -> {out}\n"
    src.write_bytes(b"no longer an archive")  # a matching stamp never opens the archive again
    w._extract_archive(src, dest, {"sha256": "abc"}, True)
    assert capsys.readouterr().err == f"    already extracted -> {out}\n"


def test_stamp_rules(tmp_path, capsys):
    src = make_zip(tmp_path / "imgs.zip")
    dest = tmp_path / "c"
    w._extract_archive(src, dest, {"extract_to": "pics"}, False)
    assert (dest / "pics.extracted").read_bytes() == b""  # no sha256: empty stamp
    (dest / "pics" / "top.txt").unlink()
    w._extract_archive(src, dest, {"extract_to": "pics"}, False)
    assert not (dest / "pics" / "top.txt").exists()  # counted as extracted
    (dest / "pics.extracted").write_text("  other\n", encoding="utf-8")
    w._extract_archive(src, dest, {"extract_to": "pics", "sha256": "other"}, False)  # trimmed match
    assert not (dest / "pics" / "top.txt").exists()
    w._extract_archive(src, dest, {"extract_to": "pics", "sha256": "new"}, False)  # new hash: again, over it
    assert (dest / "pics" / "top.txt").exists()
    assert capsys.readouterr().err == ""


def test_tar_permissions_follow_the_data_filter(tmp_path):
    extra = [tar_info("x/run.sh", size=1, mode=0o777), tar_info("x/ro.txt", size=1, mode=0o400),
             tar_info("x/odd", size=1, mode=0o055)]
    src = make_tar(tmp_path / "p.tar.gz", members={}, extra=extra)
    w._extract_archive(src, tmp_path / "c", {}, False)
    out = tmp_path / "c" / "p.tar"
    umask = os.umask(0)
    os.umask(umask)
    mode = lambda n: stat.S_IMODE((out / "x" / n).stat().st_mode)
    assert mode("run.sh") == 0o755 & ~umask
    assert mode("ro.txt") == 0o600
    assert mode("odd") == 0o644 & ~umask


@pytest.mark.parametrize("names,ok", [
    (["a/../b"], True), (["."], True), (["a/.."], True), (["x/y/z.txt", "x/"], True),
    (["../b"], False), (["/etc/passwd"], False), (["ok", "a/../../b"], False),
])
def test_safe_members(tmp_path, names, ok):
    dest = tmp_path / "out"
    if ok:
        w._safe_members(names, dest)
    else:
        with pytest.raises(w.WeightsError) as ei:
            w._safe_members(names, dest)
        assert str(ei.value).startswith("archive entry escapes the destination folder: '")
        assert str(ei.value).endswith("'\n        refusing to extract. This archive is not safe.")


def test_safe_members_follows_links_on_disk(tmp_path):
    dest = tmp_path / "out"
    dest.mkdir()
    (dest / "door").symlink_to(tmp_path)
    with pytest.raises(w.WeightsError, match="escapes"):
        w._safe_members(["door/x"], dest)


HOSTILE_TAR = {
    "parent": [tar_info("../evil.txt", size=1)],
    "absolute": [tar_info("/tmp/evil.txt", size=1)],
    "abs-symlink": [tar_info("l", tarfile.SYMTYPE, "/etc")],
    "out-symlink": [tar_info("d/l", tarfile.SYMTYPE, "../../x")],
    "out-hardlink": [tar_info("h", tarfile.LNKTYPE, "../x")],
    "fifo": [tar_info("p", tarfile.FIFOTYPE)],
    "chardev": [tar_info("c", tarfile.CHRTYPE)],
    # An inside link, then a name that climbs out through it.
    "through-link": [tar_info("a/b/l", tarfile.SYMTYPE, "../.."), tar_info("a/b/l/../../evil.txt", size=1)],
    # Each link stays inside when it is written; once the later ones stand, the first leads to "/".
    "link-chain": [tar_info(f"l{i}", tarfile.SYMTYPE, f"l{i + 1}/..") for i in range(12)],
}


@pytest.mark.parametrize("case", sorted(HOSTILE_TAR))
def test_hostile_tar_is_refused_before_anything_is_written(tmp_path, case):
    src = make_tar(tmp_path / "h.tar.gz", members={"first.txt": b"written first?"}, extra=HOSTILE_TAR[case])
    dest = tmp_path / "deep" / "cache"
    with pytest.raises(w.WeightsError, match="This archive is not safe"):
        w._extract_archive(src, dest, {"sha256": "s"}, False)
    assert listing(tmp_path / "deep") == ["cache", "cache/h.tar"]  # the empty folder only, no stamp
    assert not (tmp_path / "evil.txt").exists() and not (tmp_path / "deep" / "evil.txt").exists()


def test_inside_links_in_tar_are_kept(tmp_path):
    extra = [tar_info("d/link", tarfile.SYMTYPE, "../top.txt"), tar_info("hard", tarfile.LNKTYPE, "top.txt")]
    src = make_tar(tmp_path / "k.tgz", extra=extra)
    w._extract_archive(src, tmp_path / "c", {}, False)
    out = tmp_path / "c" / "k"
    assert os.readlink(out / "d" / "link") == "../top.txt"
    assert (out / "hard").read_bytes() == b"top"


def test_hostile_zip(tmp_path):
    src = make_zip(tmp_path / "h.zip", {"ok.txt": b"1", "../evil.txt": b"2"})
    with pytest.raises(w.WeightsError, match="escapes the destination folder: '../evil.txt'"):
        w._extract_archive(src, tmp_path / "c", {}, False)
    assert listing(tmp_path / "c") == ["h"] and not (tmp_path / "evil.txt").exists()


def test_zip_names_are_cleaned_and_come_from_the_central_directory(tmp_path):
    src = make_zip(tmp_path / "n.zip", {"a/../b.txt": b"B", "good.txt": b"G"})
    raw = src.read_bytes()
    # The local header claims another (escaping) name of the same length; the central directory rules.
    first = raw.index(b"good.txt")
    src.write_bytes(raw[:first] + b"../e.txt" + raw[first + 8:])
    w._extract_archive(src, tmp_path / "c", {}, False)
    out = tmp_path / "c" / "n"
    assert (out / "good.txt").read_bytes() == b"G"
    assert (out / "a" / "b.txt").read_bytes() == b"B"  # ".." dropped from the name, as zip extraction does
    assert not (tmp_path / "c" / "e.txt").exists()


@pytest.mark.parametrize("name,spec", [
    ("noext", {}), (".hidden", {}), ("x.zip", {"extract_to": "../up"}), ("x.zip", {"extract_to": "a/b"}),
    ("x.zip", {"extract_to": ".."}), ("x.zip", {"extract_to": ""}),
])
def test_extraction_folder_must_be_a_plain_name(tmp_path, name, spec):
    src = make_zip(tmp_path / name)
    with pytest.raises(w.WeightsError):
        w._extract_archive(src, tmp_path / "c", spec, False)
    assert not (tmp_path / "c").exists()


@pytest.mark.parametrize("fmt", ["zip", "tar"])
def test_empty_archive_unpacks_to_nothing_and_stamps(tmp_path, fmt):
    src = tmp_path / f"e.{fmt}"
    if fmt == "zip":
        make_zip(src, {})
    else:
        make_tar(src, members={}, mode="w")
    w._extract_archive(src, tmp_path / "c", {"sha256": "s"}, False)
    assert listing(tmp_path / "c") == ["e", "e.extracted"]


_FULL_DISK = """
import resource, signal, sys
from lorsa import weights as w

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a file past the limit fails its write instead
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
try:
    w._extract_archive(sys.argv[1], sys.argv[2], {"sha256": "s"}, False)
except w.WeightsError as e:
    print(e)
"""


def test_failed_write_keeps_the_system_reason(tmp_path):
    import errno
    import subprocess
    import sys

    src = make_tar(tmp_path / "z.tar", members={"zeros.bin": bytes(3 << 20)}, mode="w")
    out = subprocess.run([sys.executable, "-c", _FULL_DISK, str(src), str(tmp_path / "c")], capture_output=True,
                         text=True, timeout=60, env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(w.__file__))))
    assert out.stdout.strip() == f"cannot extract z.tar: Write failed: {os.strerror(errno.EFBIG)}: zeros.bin"
    assert not (tmp_path / "c" / "z.extracted").exists()


def test_not_an_archive(tmp_path):
    src = place(tmp_path / "junk.tgz", b"this is not an archive at all" * 10)
    with pytest.raises(tarfile.ReadError, match=f"^cannot read the archive {re.escape(str(src))}: "):
        w._extract_archive(src, tmp_path / "c", {"sha256": "s"}, False)
    assert not (tmp_path / "c" / "junk.extracted").exists()


def test_a_truncated_archive_names_its_file(tmp_path):
    whole = make_tar(tmp_path / "w.tar.gz", members={"a.bin": os.urandom(200_000)}, mode="w:gz")
    src = place(tmp_path / "cut.tar.gz", whole.read_bytes()[:60_000])
    with pytest.raises(tarfile.ReadError, match=f"^cannot read the archive {re.escape(str(src))}: .*[Tt]runcated"):
        w._extract_archive(src, tmp_path / "c", {"sha256": "s"}, False)
    assert not (tmp_path / "c" / "cut.extracted").exists()


def test_notices(tmp_path):
    files = {
        "a.onnx": {"license": {"name": "Apache-2.0", "source": "https://x/a", "notice": "(c) A"}},
        "b.onnx": {},
        "c.onnx": {"license": {"source": ""}},
        "d.onnx": {"license": {"name": "MIT"}},
        "e.onnx": {"license": {}},
    }
    w._write_notices("patchcore", files, tmp_path)
    text = (tmp_path / "LICENSES.txt").read_bytes().decode("utf-8")
    assert text.split(os.linesep) == [
        "Third-party assets used by the 'patchcore' module of lorsa.",
        "Each file below keeps the licence of its original author.",
        "",
        "a.onnx", "    licence : Apache-2.0", "    source  : https://x/a", "    notice  : (c) A", "",
        "c.onnx", "    licence : see source", "",
        "d.onnx", "    licence : MIT", "",
    ]
    assert text.endswith("    licence : MIT" + os.linesep)
    w._write_notices("patchcore", {"b.onnx": {}}, tmp_path)  # nothing to show: the old file stays
    assert (tmp_path / "LICENSES.txt").read_bytes().decode("utf-8") == text
    with pytest.raises(AttributeError):
        w._write_notices("m", {"x": {"license": "MIT"}}, tmp_path / "other")
    assert not (tmp_path / "other" / "LICENSES.txt").exists()


def test_zip_whose_directory_lists_members_out_of_order(tmp_path):
    import struct

    src = make_zip(tmp_path / "o.zip", {"a.txt": b"1", "b.txt": b"22", "c.txt": b"333"})
    raw = src.read_bytes()
    eocd = raw.rindex(b"PK\x05\x06")
    cd_size, cd_off = struct.unpack("<II", raw[eocd + 12:eocd + 20])
    cd, records, pos = raw[cd_off:cd_off + cd_size], [], 0
    while pos < len(cd):
        n, m, k = struct.unpack("<HHH", cd[pos + 28:pos + 34])
        records.append(cd[pos:pos + 46 + n + m + k])
        pos += 46 + n + m + k
    src.write_bytes(raw[:cd_off] + b"".join(reversed(records)) + raw[cd_off + cd_size:])
    assert [i.filename for i in zipfile.ZipFile(src).infolist()] == ["c.txt", "b.txt", "a.txt"]
    w._extract_archive(src, tmp_path / "c", {}, False)
    out = tmp_path / "c" / "o"
    assert [(out / n).read_bytes() for n in ("a.txt", "b.txt", "c.txt")] == [b"1", b"22", b"333"]
