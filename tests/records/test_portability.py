import fcntl
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time
import zipfile

import pytest

import lorsa
from lorsa import portability as P
from lorsa.management.product import ProductStore
from lorsa.portability import PortabilityError

SRC = os.path.dirname(os.path.dirname(P.__file__))

FILES = {
    "models/color.json": '{"ref_lab": [50, 0, 0]}',
    "ovald/weights.bin": os.urandom(3000),
    "logs/results.jsonl": '{"ts": 1}\n',
    "_train/cache.bin": b"cache",
    "images/a.png": b"img",
    "Images/b.png": b"travels",
    "good": b"a file called good",
    "sub/ng/x.txt": b"skipped",
    ".hidden": b"dot",
}


@pytest.fixture
def product(root, make_product):
    return make_product(root, "demo", files=FILES)


def entries(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, i.compress_type) for i in z.infolist()]


def test_export_selects_orders_and_writes_manifest_last(root, product, tmp_path):
    dest = tmp_path / "out" / "pkg.zip"
    manifest = P.export_product("demo", dest, root=root)
    names = [n for n, _ in entries(dest)]
    assert names == [".hidden", "Images/b.png", "logs/results.jsonl", "models/color.json", "ovald/weights.bin",
                     "product.json", "lorsa-product.json"]
    assert all(c == zipfile.ZIP_DEFLATED for _, c in entries(dest))
    assert list(manifest) == ["format", "lorsa", "product_id", "with_images", "files"]
    assert manifest["format"] == 1 and manifest["lorsa"] == lorsa.__version__ and manifest["with_images"] is False
    assert list(manifest["files"]) == names[:-1]
    blob = (product / "ovald/weights.bin").read_bytes()
    assert manifest["files"]["ovald/weights.bin"] == {"sha256": hashlib.sha256(blob).hexdigest(), "size": 3000}
    with zipfile.ZipFile(dest) as z:
        assert z.testzip() is None
        text = z.read("lorsa-product.json").decode("utf-8")
    assert text == json.dumps(manifest, indent=2, ensure_ascii=False)
    assert P.peek(dest) == manifest
    assert not list((tmp_path / "out").glob("pkg.zip*.part"))


def test_two_exports_to_one_package_at_once_leave_a_whole_package(root, make_product, tmp_path):
    files = {f"models/w{i:02d}.bin": os.urandom(1 << 20) for i in range(24)}
    make_product(root, "twice", files=files)
    dest = tmp_path / "p.zip"
    errors, manifests = [], []

    def export():
        try:
            manifests.append(P.export_product("twice", dest, root=root))
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=export) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and len(manifests) == 2
    with zipfile.ZipFile(dest) as z:
        assert z.testzip() is None
        assert sorted(n for n in z.namelist() if n.startswith("models/")) == sorted(files)
    assert P.peek(dest) == manifests[0]
    assert not list(tmp_path.glob("p.zip*.part"))


def test_export_with_images_takes_everything(root, product, tmp_path):
    manifest = P.export_product("demo", tmp_path / "p.zip", with_images=True, root=root)
    assert set(manifest["files"]) == set(FILES) | {"product.json"}


def test_export_refusals(root, make_product, tmp_path):
    with pytest.raises(PortabilityError, match=r"^no such product: ghost\n        looked in "):
        P.export_product("ghost", tmp_path / "p.zip", root=root)
    make_product(root, "empty", definition=False, files={"_train/x": b"1"})
    with pytest.raises(PortabilityError, match=r"^product 'empty' has no files to export: "):
        P.export_product("empty", tmp_path / "p.zip", root=root)
    make_product(root, "nodef", definition=False, files={"models/x.json": "{}"})
    with pytest.raises(PortabilityError) as ei:
        P.export_product("nodef", tmp_path / "p.zip", root=root)
    assert str(ei.value).startswith("product 'nodef' has no product.json - there is a trained bundle here")
    assert str(ei.value).endswith("\n        Create the product in the dashboard (or via the API) first, then export.")


def test_failed_export_keeps_the_old_package(root, product, tmp_path):
    dest = tmp_path / "p.zip"
    dest.write_bytes(b"old package")
    unreadable = product / "models" / "locked.bin"
    unreadable.write_bytes(b"x")
    unreadable.chmod(0)
    try:
        if os.access(unreadable, os.R_OK):
            pytest.skip("running with rights that read every file")
        with pytest.raises(OSError):
            P.export_product("demo", dest, root=root)
    finally:
        unreadable.chmod(stat.S_IRUSR | stat.S_IWUSR)
    assert dest.read_bytes() == b"old package"
    assert not list(tmp_path.glob("p.zip*.part"))


def test_round_trip_under_another_id(root, product, tmp_path):
    pkg = tmp_path / "p.zip"
    P.export_product("demo", pkg, root=root)
    target = P.import_product(pkg, product_id="copy", root=root)
    assert target == root / "products" / "copy"
    assert (target / "ovald/weights.bin").read_bytes() == (product / "ovald/weights.bin").read_bytes()
    assert (target / "product.json").read_bytes() == (product / "product.json").read_bytes()
    assert not (target / "_train").exists()
    assert P.import_product(pkg, product_id="", root=root / "elsewhere") == root / "elsewhere" / "products" / "demo"
    assert sorted(os.listdir(root / "products")) == ["copy", "demo"]  # no staging folder left


def test_import_into_existing_product(root, product, tmp_path):
    pkg = tmp_path / "p.zip"
    P.export_product("demo", pkg, root=root)
    (root / "products" / "empty").mkdir()
    P.import_product(pkg, product_id="empty", root=root)  # an empty folder counts as free
    with pytest.raises(PortabilityError, match=r"^product 'demo' already exists here: .*\n        replace it \(--force\), "
                                               r"or import it under a different id \(--as <id>\)$"):
        P.import_product(pkg, root=root)
    (product / "models" / "color.json").write_text("changed")
    P.import_product(pkg, force=True, root=root)
    assert (product / "models" / "color.json").read_text() == FILES["models/color.json"]
    assert (product / "_train" / "cache.bin").read_bytes() == b"cache"  # extra files of the old product stay


def make_zip(path, members, manifest=None, *, files_from=None):
    """A package written by hand: `members` maps entry name to bytes (or ZipInfo, bytes)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        listed = {}
        for name, data in members:
            info = data[0] if isinstance(data, tuple) else name
            payload = data[1] if isinstance(data, tuple) else data
            with_warning = zipfile.ZipInfo if False else None  # noqa: F841
            z.writestr(info, payload)
            listed[name] = {"sha256": hashlib.sha256(payload).hexdigest(), "size": len(payload)}
        if manifest is not False:
            doc = {"format": 1, "lorsa": "0.1.0", "product_id": "demo", "with_images": False,
                   "files": files_from if files_from is not None else listed}
            doc.update(manifest or {})
            z.writestr("lorsa-product.json", json.dumps(doc))
    return path


def symlink_info(name):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info


@pytest.mark.parametrize("members, message", [
    ([("product.json", b"{}"), ("../evil.txt", b"x")], "package entry escapes the product folder: '../evil.txt'"),
    ([("/tmp/abs.txt", b"x")], "package entry escapes the product folder: '/tmp/abs.txt'"),
    ([("a/../../evil", b"x")], "package entry escapes the product folder: 'a/../../evil'"),
])
def test_hostile_names_are_refused_before_writing(root, tmp_path, members, message):
    pkg = make_zip(tmp_path / "bad.zip", members)
    with pytest.raises(PortabilityError) as ei:
        P.import_product(pkg, root=root)
    assert str(ei.value) == message
    assert not (root / "products").exists() or os.listdir(root / "products") == []
    assert not (root / "evil.txt").exists() and not (tmp_path / "evil").exists()


def test_symlink_entries_never_become_links(root, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("secret")
    pkg = make_zip(tmp_path / "l.zip", [("product.json", b"{}"), ("link", (symlink_info("link"), str(outside).encode())),
                                        ("link2", (symlink_info("link2"), b"../../x"))],
                   files_from={"product.json": {"sha256": hashlib.sha256(b"{}").hexdigest(), "size": 2}})
    target = P.import_product(pkg, root=root)
    for name in ("link", "link2"):
        assert not (target / name).is_symlink()
    assert (target / "link").read_text() == str(outside)


def test_duplicate_names_last_one_wins(root, tmp_path):
    pkg = tmp_path / "dup.zip"
    with pytest.warns(UserWarning):
        make_zip(pkg, [("product.json", b'{"n": "first"}'), ("product.json", b'{"n": "second"}')])
    # the manifest lists the hash of the last copy (the dict keeps the last value)
    target = P.import_product(pkg, root=root)
    assert (target / "product.json").read_bytes() == b'{"n": "second"}'
    # a manifest given twice: the last one stands, as a zip reader finds it by name
    with pytest.warns(UserWarning):
        with zipfile.ZipFile(tmp_path / "two.zip", "w") as z:
            z.writestr("lorsa-product.json", json.dumps({"format": 1, "product_id": "first"}))
            z.writestr("lorsa-product.json", json.dumps({"format": 1, "product_id": "last"}))
    assert P.peek(tmp_path / "two.zip")["product_id"] == "last"


def test_incomplete_and_damaged_packages(root, tmp_path):
    listed = {f"f{i}": {"sha256": "0" * 64, "size": 1} for i in (5, 3, 9, 1, 7)}
    pkg = make_zip(tmp_path / "inc.zip", [("product.json", b"{}")], files_from=listed)
    with pytest.raises(PortabilityError, match=r"^package is incomplete - 5 file\(s\) listed but not present: f1, f3, f5$"):
        P.import_product(pkg, root=root)
    good = hashlib.sha256(b"{}").hexdigest()
    listed = {"product.json": {"sha256": good, "size": 2}, "a": {"sha256": "1" * 64, "size": 1},
              "b": {"sha256": "2" * 64, "size": 1}}
    pkg = make_zip(tmp_path / "bad.zip", [("product.json", b"{}"), ("a", b"A"), ("b", b"B"), ("extra", b"E")],
                   files_from=listed)
    with pytest.raises(PortabilityError) as ei:
        P.import_product(pkg, root=root)
    assert str(ei.value) == ("2 file(s) did not survive the transfer: a, b\n"
                             "        copy the package again - it was damaged on the way")
    # a refused import leaves no partial product and no staging folder
    assert not (root / "products" / "demo").exists()
    assert os.listdir(root / "products") == []


def damage(path, name):
    """Flips one byte inside the stored data of entry `name`."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        at = z.getinfo(name).header_offset
    name_len, extra_len = int.from_bytes(data[at + 26:at + 28], "little"), int.from_bytes(data[at + 28:at + 30], "little")
    data[at + 30 + name_len + extra_len + 5] ^= 0xFF
    path.write_bytes(bytes(data))


def stored(name):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_STORED
    return info


@pytest.mark.parametrize("damaged, shown", [
    (["a"], "1 file(s) did not survive the transfer: a"),
    (["big"], "1 file(s) did not survive the transfer: big"),
    (["extra"], "1 file(s) did not survive the transfer: extra"),  # not listed, still not put in place
    (["big", "a"], "2 file(s) did not survive the transfer: a, big"),
])
def test_damaged_entries_are_refused_as_damaged_on_the_way(root, tmp_path, damaged, shown):
    members = [("product.json", b"{}"), ("a", (stored("a"), b"A" * 64)), ("big", os.urandom(200_000)),
               ("extra", (stored("extra"), b"E" * 64))]
    pkg = make_zip(tmp_path / "d.zip", members)
    with zipfile.ZipFile(pkg) as z:
        listed = json.loads(z.read("lorsa-product.json"))["files"]
    del listed["extra"]
    pkg = make_zip(tmp_path / "d.zip", members, {"files": listed})
    for name in damaged:
        damage(pkg, name)
    with pytest.raises(PortabilityError) as ei:
        P.import_product(pkg, root=root)
    assert str(ei.value) == shown + "\n        copy the package again - it was damaged on the way"
    assert isinstance(ei.value.__cause__, zipfile.BadZipFile)  # the reader's own words
    assert os.listdir(root / "products") == []  # nothing half imported, no staging left


def test_damaged_manifest_is_an_unreadable_package(root, tmp_path):
    pkg = make_zip(tmp_path / "m.zip", [("product.json", b"{}")])
    damage(pkg, "lorsa-product.json")
    with pytest.raises(PortabilityError, match=r"^m.zip is not a readable zip file$") as ei:
        P.peek(pkg)
    assert isinstance(ei.value.__cause__, zipfile.BadZipFile)


@pytest.mark.parametrize("manifest, message", [
    ({"product_id": "../../escape"}, "product id '../../escape' is not a plain folder name"),
    ({"product_id": None}, "product id must be text"),
    ({"files": ["product.json"]}, "x.zip is not a usable lorsa product package: its lorsa-product.json has no files map"),
])
def test_manifests_that_cannot_be_imported(root, tmp_path, manifest, message):
    pkg = make_zip(tmp_path / "x.zip", [("product.json", b"{}")], manifest)
    with pytest.raises(PortabilityError, match="^" + re.escape(message)):
        P.import_product(pkg, root=root)
    assert not (root / "products").exists() or os.listdir(root / "products") == []


def test_manifest_without_product_id_needs_one_given(root, tmp_path):
    pkg = make_zip(tmp_path / "x.zip", [("product.json", b"{}")])
    with zipfile.ZipFile(pkg) as z:
        doc = json.loads(z.read("lorsa-product.json"))
    del doc["product_id"]
    pkg = tmp_path / "y.zip"
    with zipfile.ZipFile(pkg, "w") as z:
        z.writestr("product.json", b"{}")
        z.writestr("lorsa-product.json", json.dumps(doc))
    with pytest.raises(PortabilityError, match="names no product_id; import it with a product id$"):
        P.import_product(pkg, root=root)
    target = P.import_product(pkg, product_id="given", root=root)
    assert target.name == "given" and (target / "product.json").is_file()
    assert stat.S_IMODE(target.stat().st_mode) == 0o777 & ~current_umask()  # a folder like any other


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("fmt, shown", [(2, "2"), (None, "None"), ("1", "'1'")])
def test_format_gate(root, tmp_path, fmt, shown):
    doc = {"format": fmt} if fmt is not None else {"format": None}
    pkg = make_zip(tmp_path / "f.zip", [("product.json", b"{}")], doc)
    if fmt is None:  # an absent format, not a null one
        with zipfile.ZipFile(pkg) as z:
            m = json.loads(z.read("lorsa-product.json"))
        del m["format"]
        del m["lorsa"]
        pkg = tmp_path / "f2.zip"
        with zipfile.ZipFile(pkg, "w") as z:
            z.writestr("product.json", b"{}")
            z.writestr("lorsa-product.json", json.dumps(m))
    with pytest.raises(PortabilityError) as ei:
        P.import_product(pkg, root=root)
    made = "?" if fmt is None else "0.1.0"
    assert str(ei.value) == (f"unsupported package format {shown} (this lorsa reads 1).\n"
                             f"        The package was made by lorsa {made}")


def test_format_one_point_zero_is_accepted(root, tmp_path):
    pkg = make_zip(tmp_path / "f.zip", [("product.json", b"{}")], {"format": 1.0})
    assert (P.import_product(pkg, root=root) / "product.json").is_file()


def test_peek_refusals(tmp_path):
    with pytest.raises(FileNotFoundError):
        P.peek(tmp_path / "missing.zip")
    (tmp_path / "text.zip").write_text("no zip at all")
    with pytest.raises(PortabilityError, match=r"^text.zip is not a readable zip file$") as ei:
        P.peek(tmp_path / "text.zip")
    assert ei.value.__cause__ is not None
    (tmp_path / "empty.zip").write_bytes(b"")
    with pytest.raises(PortabilityError, match="is not a readable zip file"):
        P.peek(tmp_path / "empty.zip")
    pkg = make_zip(tmp_path / "plain.zip", [("x", b"1"), ("sub/lorsa-product.json", b"{}")], manifest=False)
    with pytest.raises(PortabilityError) as ei:
        P.peek(pkg)
    assert str(ei.value) == "plain.zip is not an lorsa product package (no lorsa-product.json inside)"
    assert isinstance(ei.value.__cause__, KeyError)


@pytest.mark.parametrize("running, required, branches, refused", [
    ("1.2", "1.2.0", None, True),
    ("1.10", "1.9", None, False),
    ("1.3", "1.2rc3", ["logical"], True),
    ("0.1.0", "", None, False),
    ("0.1.0", 0, None, False),
    ("0.1.0", 2, ["logical", "x"], True),
    ("0.1.0", "9", "has logical inside", True),
])
def test_version_gate(root, tmp_path, monkeypatch, running, required, branches, refused):
    monkeypatch.setattr(lorsa, "__version__", running)
    meta = {"requires_lorsa": required}
    if branches is not None:
        meta["branches"] = branches
    pkg = make_zip(tmp_path / "v.zip", [("product.json", b"{}"), ("ovald/ovald_meta.json", json.dumps(meta).encode()),
                                        ("other/ovald_meta.json", b'{"requires_lorsa": "99"}')])
    if not refused:
        P._check_version(pkg)
        return
    with pytest.raises(PortabilityError) as ei:
        P.import_product(pkg, root=root)
    extra = "" if branches and "logical" in branches else " It has no logical branch, which older versions require."
    assert str(ei.value) == (f"this package needs lorsa {required} or newer (this is {running}).{extra}\n"
                             "        Upgrade lorsa on this machine, then import it again.")
    assert not (root / "products").exists()


@pytest.mark.parametrize("meta", [b"not json", b"\xff\xfe", b'{"branches": []}', b"[1, 2]"])
def test_version_gate_passes_unreadable_meta(tmp_path, meta):
    P._check_version(make_zip(tmp_path / "v.zip", [("ovald_meta.json", meta)]))


@pytest.mark.parametrize("v, t", [("1.2rc3", (1, 23)), ("dev", (0,)), ("1..2", (1, 0, 2)), (1.5, (1, 5)), ("1.10", (1, 10)),
                                  ("1.2\u00b2", (1, 2))])
def test_tuple(v, t):
    assert P._tuple(v) == t


def test_modules_in(root, make_product, tmp_path):
    d = {"modules": ["color", {"type": "count"}, {"name": "no type"}],
         "regions": [{"modules": ["color", "anomaly"]}, {}]}
    assert P.modules_in(d) == ["anomaly", "color", "count"]
    pdir = make_product(root, "m", definition=d)
    assert P.modules_in(pdir) == ["anomaly", "color", "count"]
    assert P.modules_in(tmp_path / "nowhere") == []
    (pdir / "product.json").write_text("{broken")
    assert P.modules_in(pdir) == []
    (pdir / "product.json").write_bytes(b'{"modules": ["\xff"]}')
    with pytest.raises(ValueError):
        P.modules_in(pdir)


def test_sha256(tmp_path):
    p = tmp_path / "f"
    p.write_bytes(b"abc" * 1000)
    assert P._sha256(p, chunk=7) == P._sha256(str(p)) == hashlib.sha256(b"abc" * 1000).hexdigest()


def test_collect_order_and_skips(root, product):
    rel = [str(p.relative_to(product)) for p in P._collect(product, False)]
    assert rel == [".hidden", "Images/b.png", "logs/results.jsonl", "models/color.json", "ovald/weights.bin",
                   "product.json"]
    assert len(P._collect(product, True)) == len(FILES) + 1


def lorsa_cmd(*args, root, cwd=None, timeout=60, **kw):
    """The real `lorsa` command with `root` as its artifacts folder."""
    return subprocess.run([sys.executable, "-m", "lorsa", *args], capture_output=True, timeout=timeout, cwd=cwd,
                          env=dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root)), **kw)


def char_device(path):
    """A character device node like /dev/null at `path`, or a skip where none can be made."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no rights to make a device node")


@pytest.mark.parametrize("kind, what", [
    ("folder", "it is a folder"),
    ("fifo", "it is not a regular file (a device, FIFO or socket)"),
    ("device", "it is not a regular file (a device, FIFO or socket)"),
    ("link to device", "it is a symbolic link, which is never written through or replaced - name the file it "
                       "points to, or remove the link"),
])
def test_export_never_replaces_what_is_no_regular_file(root, product, tmp_path, kind, what):
    dest = tmp_path / "out" / "p.zip"
    dest.parent.mkdir()
    if kind == "folder":
        dest.mkdir()
        (dest / "keep").write_text("x")
    elif kind == "fifo":
        os.mkfifo(dest)
    elif kind == "device":
        char_device(dest)
    else:
        char_device(tmp_path / "null")
        dest.symlink_to(tmp_path / "null")
    before = os.lstat(dest)
    r = lorsa_cmd("product", "export", "demo", "-o", dest, root=root, text=True)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == (f"[!!] cannot write the package to {str(dest)!r}: {what}\n"
                        "        name a new file, or an earlier package to replace, as the destination\n")
    after = os.lstat(dest)
    assert (after.st_mode, after.st_ino) == (before.st_mode, before.st_ino)
    assert sorted(os.listdir(dest.parent)) == ["p.zip"]  # nothing written beside it either
    with pytest.raises(PortabilityError, match="^cannot write the package to "):
        P.export_product("demo", dest, root=root)


def test_export_to_an_empty_path_is_refused(root, product, tmp_path):
    r = lorsa_cmd("product", "export", "demo", "-o", "", root=root, cwd=tmp_path, text=True)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == "[!!] cannot write the package to '': the path is empty"
    assert os.listdir(tmp_path) == ["artifacts"]


def test_a_regular_file_is_replaced_keeping_its_mode_and_a_link_to_one_is_refused(root, product, tmp_path):
    old = tmp_path / "old.zip"
    old.write_bytes(b"old")
    old.chmod(0o640)
    P.export_product("demo", old, root=root)
    assert zipfile.ZipFile(old).testzip() is None
    assert stat.S_IMODE(old.stat().st_mode) == 0o640
    (tmp_path / "target.zip").write_bytes(b"old")
    (tmp_path / "link.zip").symlink_to(tmp_path / "target.zip")
    with pytest.raises(PortabilityError, match="link.zip'?: it is a symbolic link"):
        P.export_product("demo", tmp_path / "link.zip", root=root)
    assert (tmp_path / "link.zip").is_symlink() and (tmp_path / "target.zip").read_bytes() == b"old"


def test_links_in_an_existing_product_folder_are_followed(root, tmp_path, make_product):
    outside = tmp_path / "outside"
    outside.mkdir()
    pdir = make_product(root, "demo")
    (pdir / "link").symlink_to(outside)
    pkg = make_zip(tmp_path / "l.zip", [("product.json", b"{}"), ("link/x", b"1")])
    with pytest.raises(PortabilityError, match="^package entry escapes the product folder: 'link/x'$"):
        P.import_product(pkg, force=True, root=root)
    assert not (outside / "x").exists()


def test_large_and_many_entries_round_trip(root, make_product, tmp_path):
    files = {f"logs/{k:03d}_NG.jpg": os.urandom(1000 + k) for k in range(120)}
    files["models/bank.bin"] = os.urandom(9 << 20)  # packed through a temporary file
    make_product(root, "big", files=files)
    pkg = tmp_path / "big.zip"
    manifest = P.export_product("big", pkg, root=root)
    with zipfile.ZipFile(pkg) as z:
        assert z.testzip() is None
        assert [i.filename for i in z.infolist()][-1] == "lorsa-product.json"
    target = P.import_product(pkg, product_id="big2", root=root)
    for rel, data in files.items():
        assert (target / rel).read_bytes() == data
    assert len(manifest["files"]) == len(files) + 1


def run_python(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONPATH=SRC))


_EXPORT_ONE = '''
import sys
from lorsa import portability as P
try:
    P.export_product("demo", sys.argv[2], root=sys.argv[1])
except P.PortabilityError as exc:
    print("refused:", exc)
'''


@pytest.mark.parametrize("name", [b"bad\xff.txt", b"models/caf\xe9.bin", b"\xed\xa0\x80surrogate"])
def test_a_file_name_that_is_no_utf8_is_refused_without_a_crash(root, product, tmp_path, name):
    with open(os.fsencode(product) + b"/" + name, "wb") as fh:
        fh.write(b"x")
    dest = tmp_path / "p.zip"
    r = run_python(_EXPORT_ONE, root, dest)
    assert r.returncode == 0, r.stderr
    shown = repr(os.fsdecode(os.fsencode(product) + b"/" + name))
    assert r.stdout == (f"refused: product 'demo' holds a file whose name is not UTF-8 text: {shown}\n"
                        "        rename it, then export again\n")
    assert not dest.exists() and not list(tmp_path.glob("p.zip*.part"))


def test_backslash_names_round_trip(root, make_product, tmp_path):
    files = {"back\\slash.txt": b"top", "sub/a\\b.txt": b"nested", "c\\d\\e": b"two"}
    make_product(root, "demo", files=files)
    pkg = tmp_path / "p.zip"
    manifest = P.export_product("demo", pkg, root=root)
    assert set(files) <= set(manifest["files"])
    target = P.import_product(pkg, product_id="copy", root=root)
    for rel, data in files.items():
        assert (target / rel).read_bytes() == data
    assert not (target / "back").exists() and not (target / "c").exists()
    # a package written by Python's zip writer reads the same
    other = make_zip(tmp_path / "py.zip", [("product.json", b"{}"), ("back\\slash.txt", b"top")])
    assert (P.import_product(other, product_id="py", root=root) / "back\\slash.txt").read_bytes() == b"top"


_PEEK_AND_IMPORT = '''
import sys
from lorsa import portability as P
for call in (lambda: P.peek(sys.argv[1]), lambda: P.import_product(sys.argv[1], root=sys.argv[2])):
    try:
        call()
    except P.PortabilityError as exc:
        print(exc)
'''


def test_a_package_that_is_no_regular_file_is_refused_at_once(root, tmp_path):
    fifo = tmp_path / "p.zip"
    os.mkfifo(fifo)
    r = run_python(_PEEK_AND_IMPORT, fifo, root, timeout=30)  # a FIFO without a writer would block for good
    assert r.stdout.splitlines() == ["p.zip is not a regular file; a product package is a zip file"] * 2, r.stderr


_BOMB = '''
import resource, sys
from lorsa import portability as P
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    P.import_product(sys.argv[1], root=sys.argv[2])
except P.PortabilityError as exc:
    print(exc)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
'''


def write_bomb(path, name, mib, *, manifest=True):
    """A small package whose entry `name` inflates to `mib` MiB of blanks."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("product.json", b"{}")
        with z.open(name, "w", force_zip64=True) as fh:
            block = b" " * (1 << 20)
            for _ in range(mib):
                fh.write(block)
        if manifest:
            z.writestr("lorsa-product.json", json.dumps({"format": 1, "product_id": "demo", "files": {}}))
    return path


@pytest.mark.parametrize("name, mib, message", [
    ("lorsa-product.json", 320, "its lorsa-product.json unpacks to more than 64 MiB"),
    ("ovald/ovald_meta.json", 48, "its ovald/ovald_meta.json unpacks to more than 1 MiB"),
])
def test_a_package_bomb_is_refused_within_bounded_memory(root, tmp_path, name, mib, message):
    pkg = write_bomb(tmp_path / "bomb.zip", name, mib, manifest=name != "lorsa-product.json")
    assert pkg.stat().st_size < 2 << 20
    r = run_python(_BOMB, pkg, root)
    assert r.returncode == 0, r.stderr
    refusal, grown = r.stdout.splitlines()
    assert refusal == "bomb.zip is not a usable lorsa product package: " + message
    assert int(grown) < 160  # MiB: the bound and a block, never the whole entry
    assert not (root / "products").exists() or os.listdir(root / "products") == []


def dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


def test_work_folders_are_no_products_and_crashed_ones_are_swept(root, make_product):
    products = root / "products"
    make_product(root, "kept")
    dead, alive = dead_pid(), os.getpid()
    for name in (f".new.import-{dead}-0", f".kept.import-{alive}-3", f".gone.replaced-{dead}-1",
                 f".kept.replaced-{dead}-0"):
        (products / name / "models").mkdir(parents=True)
        (products / name / "product.json").write_text("{}")
    # A living import holds its folder's lock (whatever its process id reads as); the others
    # are left unlocked, as a killed import leaves them.
    held = os.open(products / f".kept.import-{alive}-3", os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        assert ProductStore(root).ids() == ["gone", "kept"]
    finally:
        os.close(held)
    # a crashed import's unpacked package is removed; one of a living import stays; an earlier
    # product moved aside goes back where its place is empty and goes where a new one stands
    assert sorted(os.listdir(products)) == [f".kept.import-{alive}-3", "gone", "kept"]
    assert (products / "gone" / "models").is_dir()
    # an id that reads as a work folder would be swept: it is no product id
    pkg = make_zip(root.parent / "x.zip", [("product.json", b"{}")])
    with pytest.raises(PortabilityError, match="is not a plain folder name"):
        P.import_product(pkg, product_id=f".x.import-{dead}-0", root=root)


_IMPORT_MANY = '''
import sys
from lorsa import portability as P
print("go", flush=True)
try:
    P.import_product(sys.argv[1], root=sys.argv[2], force=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("done", flush=True)
'''


def many_entries(path, n=20000):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(n):
            z.writestr(f"logs/{i:05d}_NG.jpg", b"x")
        z.writestr("product.json", b'{"new": true}')
        z.writestr("lorsa-product.json", json.dumps({"format": 1, "product_id": "demo", "files": {}}))
    return path


def staging_seen(products, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if any(".import-" in n for n in os.listdir(products)):
            return True
        time.sleep(0.001)
    return False


@pytest.mark.parametrize("how", ["kill", "ctrl-c"])
def test_an_import_ended_midway_leaves_the_old_product_whole(root, make_product, tmp_path, how):
    old = make_product(root, "demo", files={"models/color.json": "old"})
    pkg = many_entries(tmp_path / "many.zip")
    proc = subprocess.Popen([sys.executable, "-c", _IMPORT_MANY, pkg, root], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=SRC))
    try:
        assert proc.stdout.readline().strip() == "go"
        assert staging_seen(root / "products")
        if how == "kill":
            proc.kill()
            proc.wait(30)
        else:
            proc.send_signal(signal.SIGINT)
            assert proc.wait(30) == 3 and proc.stdout.read().strip() == "interrupted"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    assert ProductStore(root).ids() == ["demo"]
    assert os.listdir(root / "products") == ["demo"]  # nothing of the import is left once seen
    assert (old / "models" / "color.json").read_text() == "old" and (old / "product.json").read_text() != '{"new": true}'


def test_forced_import_replaces_a_folder_by_a_file_whole(root, make_product, tmp_path):
    pkg = make_zip(tmp_path / "p.zip", [("product.json", b'{"new": 1}'), ("models/color.json", b"file")])
    old = make_product(root, "demo", files={"models/color.json/inner": "a folder where a file comes",
                                            "models/keep.bin": b"kept", "zz.txt": "kept too"})
    target = P.import_product(pkg, force=True, root=root)
    assert (target / "product.json").read_bytes() == b'{"new": 1}'
    assert (target / "models" / "color.json").read_bytes() == b"file"
    assert (target / "models" / "keep.bin").read_bytes() == b"kept" and (old / "zz.txt").read_text() == "kept too"
    assert os.listdir(root / "products") == ["demo"]


_EXPORT_BIG = '''
import sys, time
from lorsa import portability as P
started = time.monotonic()
P.export_product("big", sys.argv[2] + ".whole", root=sys.argv[1])
print(time.monotonic() - started, flush=True)
try:
    P.export_product("big", sys.argv[2], root=sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("done", flush=True)
'''


def test_ctrl_c_ends_an_export_between_entries(root, make_product, tmp_path):
    make_product(root, "big", files={f"models/w{i:02d}.bin": os.urandom(2 << 20) for i in range(64)})
    dest = tmp_path / "big.zip"
    proc = subprocess.Popen([sys.executable, "-c", _EXPORT_BIG, root, dest], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=SRC))
    try:
        whole = float(proc.stdout.readline())  # how long the same export takes when not stopped
        end = time.monotonic() + 30
        while not list(tmp_path.glob("big.zip*.part")) and time.monotonic() < end:
            time.sleep(0.001)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        rc = proc.wait(30)
        took = time.monotonic() - sent
        said = proc.stdout.read().strip()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    if said == "done":
        pytest.skip("the export ended before Ctrl+C reached it")
    assert (rc, said) == (3, "interrupted")
    assert took < whole / 2, (took, whole)  # stopped between entries, not at the end
    assert sorted(os.listdir(tmp_path)) == ["artifacts", "big.zip.whole"]  # no package and no part of one


def test_a_file_growing_during_export_is_named(root, make_product, tmp_path):
    pdir = make_product(root, "demo", files={"models/grow.bin": os.urandom(24 << 20)})
    stop = threading.Event()

    def grow():
        with open(pdir / "models" / "grow.bin", "ab") as fh:
            while not stop.is_set():
                fh.write(b"more" * 256)
                fh.flush()
                time.sleep(0.0005)

    t = threading.Thread(target=grow, daemon=True)
    t.start()
    try:
        with pytest.raises(OSError, match="^a file changed while it was being packed: models/grow.bin$"):
            P.export_product("demo", tmp_path / "p.zip", root=root)
    finally:
        stop.set()
        t.join(10)
    assert not (tmp_path / "p.zip").exists() and not list(tmp_path.glob("p.zip*.part"))


_IMPORT_AT = '''
import os, sys, time
from lorsa import portability as P
while not os.path.exists(sys.argv[3]):
    time.sleep(0.0005)
try:
    P.import_product(sys.argv[1], product_id="race", root=sys.argv[2])
    print("imported")
except P.PortabilityError as exc:
    print(exc)
'''


def test_two_imports_to_one_id_never_mix(root, tmp_path):
    pkgs = {}
    for tag in ("a", "b"):
        members = [("product.json", json.dumps(tag).encode())] + [(f"models/{tag}{i:03d}.bin", os.urandom(2000))
                                                                 for i in range(150)]
        pkgs[tag] = (make_zip(tmp_path / f"{tag}.zip", members), {n for n, _ in members})
    for rnd in range(8):
        base = root / f"r{rnd}"
        go = tmp_path / f"go{rnd}"
        procs = [subprocess.Popen([sys.executable, "-c", _IMPORT_AT, pkgs[t][0], base, go], stdout=subprocess.PIPE,
                                  text=True, env=dict(os.environ, PYTHONPATH=SRC)) for t in ("a", "b")]
        time.sleep(0.3)
        go.touch()
        said = sorted(p.communicate(timeout=60)[0].strip() for p in procs)
        assert said[0] == "imported" and said[1].startswith("product 'race' already exists here: "), said
        folder = base / "products" / "race"
        tag = json.loads((folder / "product.json").read_text())
        present = {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()}
        assert present == pkgs[tag][1]  # one package whole, nothing of the other
        assert os.listdir(base / "products") == ["race"]


def _without_file_rights():
    """In the child: no capability survives exec, so even root meets file permissions."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in range(64):
        libc.prctl(24, cap, 0, 0, 0)  # PR_CAPBSET_DROP


@pytest.mark.parametrize("mode, blocked", [(0o000, "models/locked"), (0o600, "models/locked/w.bin")])
def test_a_folder_that_cannot_be_read_stops_the_export_naming_it(root, make_product, tmp_path, mode, blocked):
    pdir = make_product(root, "demo", files={"models/locked/w.bin": b"weights", "models/color.json": "{}"})
    (pdir / "models" / "locked").chmod(mode)
    dest = tmp_path / "p.zip"
    try:
        r = subprocess.run([sys.executable, "-m", "lorsa", "product", "export", "demo", "-o", dest],
                           capture_output=True, text=True, timeout=60, preexec_fn=_without_file_rights,
                           env=dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root)))
    finally:
        (pdir / "models" / "locked").chmod(0o755)
    assert r.returncode == 1
    assert r.stderr == f"[!!] cannot export demo: Permission denied: {pdir / blocked}\n"
    assert not list(tmp_path.glob("p.zip*"))


def test_decomposed_unicode_names_round_trip(root, make_product, tmp_path):
    import unicodedata
    nfd = lambda s: unicodedata.normalize("NFD", s)  # noqa: E731  (what macOS writes)
    files = {nfd("한글.txt"): b"1", "cafe\u0301.txt": b"2", "caf\u00e9.txt": b"3 composed, a name of its own",
             "models/" + nfd("모델.bin"): b"4"}
    make_product(root, "demo", files=files)
    pkg = tmp_path / "p.zip"
    manifest = P.export_product("demo", pkg, root=root)
    with zipfile.ZipFile(pkg) as z:
        assert set(files) <= set(z.namelist()) == set(manifest["files"]) | {"lorsa-product.json"}
        assert z.testzip() is None
    target = P.import_product(pkg, product_id="copy", root=root)
    for rel, data in files.items():
        assert (target / rel).read_bytes() == data
    # a package written elsewhere, whose central directory is not in the order of its entries
    members = [(n, d) for n, d in files.items()] + [("product.json", b"{}")]
    other = make_zip(tmp_path / "py.zip", members)
    data = bytearray(other.read_bytes())
    end = data.rfind(b"PK\x05\x06")
    size, at = int.from_bytes(data[end + 12:end + 16], "little"), int.from_bytes(data[end + 16:end + 20], "little")
    records, k, cd = [], 0, bytes(data[at:at + size])
    while k < len(cd):
        n, e, c = (int.from_bytes(cd[k + o:k + o + 2], "little") for o in (28, 30, 32))
        records.append(cd[k:k + 46 + n + e + c])
        k += 46 + n + e + c
    data[at:at + size] = b"".join(reversed(records))
    other.write_bytes(bytes(data))
    target = P.import_product(other, product_id="py", root=root)
    for rel, d in files.items():
        assert (target / rel).read_bytes() == d


def test_a_product_file_named_like_the_manifest_is_refused_at_export(root, make_product, tmp_path):
    pdir = make_product(root, "demo", files={"lorsa-product.json": "{}"})
    with pytest.raises(PortabilityError) as ei:
        P.export_product("demo", tmp_path / "p.zip", root=root)
    assert str(ei.value) == (f"product 'demo' holds a file named lorsa-product.json, the name a package keeps for its "
                             f"manifest: {str(pdir / 'lorsa-product.json')!r}\n        rename or remove it, then export again")
    assert os.listdir(tmp_path) == ["artifacts"]
    (pdir / "lorsa-product.json").rename(pdir / "sub.json")
    (pdir / "sub").mkdir()
    (pdir / "sub.json").rename(pdir / "sub" / "lorsa-product.json")  # in a folder: an ordinary file
    P.export_product("demo", tmp_path / "p.zip", root=root)
    assert (P.import_product(tmp_path / "p.zip", product_id="c", root=root) / "sub" / "lorsa-product.json").is_file()


def raw_package(path, manifest_bytes, extra=()):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("product.json", b"{}")
        for name, data in extra:
            z.writestr(name, data)
        z.writestr("lorsa-product.json", manifest_bytes)
    return path


_OK_MANIFEST = json.dumps({"format": 1, "product_id": "demo", "files": {}}).encode()


@pytest.mark.parametrize("manifest, extra, said", [
    (b"[1, 2]", (), "its lorsa-product.json holds no JSON object"),
    (b"[" * 100_000 + b"]" * 100_000, (), "its lorsa-product.json is nested too deeply to be read"),
    (b'{"format": 1,', (), "its lorsa-product.json is not valid JSON: Expecting property name enclosed in double "
                           "quotes at line 1, column 14"),
    (b'{"format": 1, "product_id": "\xff"}', (), "its lorsa-product.json is not UTF-8 text"),
    (b'{"format": 1, "n": ' + b"9" * 10_000 + b"}", (), "its lorsa-product.json holds a number too long to read"),
    (b'{"format": 1, "product_id": "x\\udcff", "files": {}}', (),
     "its lorsa-product.json holds text that is not UTF-8 (an escaped lone surrogate)"),
    (b'{"format": 1, "product_id": "demo", "files": {"a\\ud800": {}}}', (),
     "its lorsa-product.json holds text that is not UTF-8 (an escaped lone surrogate)"),
    (b'{"format": 1, "product_id": "demo", "files": 7}', (), "its lorsa-product.json has no files map"),
    (_OK_MANIFEST, [("ovald/ovald_meta.json", json.dumps({"requires_lorsa": "1." + "7" * 10_000}))],
     "its ovald/ovald_meta.json gives requires_lorsa no version lorsa can read (a number of more than 4300 digits)"),
    (_OK_MANIFEST, [("ovald/ovald_meta.json", b'{"requires_lorsa": "9\\udcff"}')],
     "its ovald/ovald_meta.json gives requires_lorsa no version lorsa can read (text that is not UTF-8)"),
    (_OK_MANIFEST, [("ovald/ovald_meta.json", b'{"requires_lorsa": "99", "branches": 3}')],
     "its ovald/ovald_meta.json has branches that are no list of branch names"),
])
def test_damaged_manifests_get_one_line_of_their_own(root, tmp_path, manifest, extra, said):
    pkg = raw_package(tmp_path / "d.zip", manifest, extra)
    r = lorsa_cmd("product", "import", pkg, root=root, text=True)
    assert r.returncode == 1 and "Traceback" not in r.stderr
    assert r.stderr == f"[!!] d.zip is not a usable lorsa product package: {said}\n"
    assert not (root / "products").exists() or os.listdir(root / "products") == []


def test_a_product_id_that_is_no_utf8_is_refused(root, product, tmp_path):
    pkg = tmp_path / "p.zip"
    P.export_product("demo", pkg, root=root)
    r = lorsa_cmd("product", "import", pkg, "--as", b"caf\xe9", root=root)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines()[0] == "[!!] product id 'caf\\udce9' is not UTF-8 text"
    assert sorted(os.listdir(root / "products")) == ["demo"]
    # a folder of such a name, made by other means, is refused at export in the same words
    os.rename(product, os.fsencode(root / "products") + b"/caf\xe9")
    r = lorsa_cmd("product", "export", b"caf\xe9", "-o", pkg, root=root)
    assert r.returncode == 1
    assert r.stderr.decode().splitlines()[0] == "[!!] product id 'caf\\udce9' is not UTF-8 text"


def zero_package(path, mib):
    """A package whose entry models/zeros.bin inflates to `mib` MiB of zeros, written in a moment:
    one deflated MiB, flushed so it stands alone, repeated."""
    import zlib
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(bytes(1 << 20), crc)
    entries = [("product.json", 0, b"{}", zlib.crc32(b"{}"), 2),
               ("models/zeros.bin", 8, None, crc, mib << 20),
               ("lorsa-product.json", 0, _OK_MANIFEST, zlib.crc32(_OK_MANIFEST), len(_OK_MANIFEST))]
    central = b""
    with open(path, "wb") as fh:
        for name, method, data, crc, size in entries:
            csize = len(block) * mib + 2 if data is None else len(data)
            head = (method, 0, 0x21, crc, csize, size, len(name))
            at = fh.tell()
            fh.write(b"PK\x03\x04" + (20).to_bytes(2, "little") + (0).to_bytes(2, "little") +
                     b"".join(v.to_bytes(n, "little") for v, n in zip(head, (2, 2, 2, 4, 4, 4, 2))) +
                     (0).to_bytes(2, "little") + name.encode())
            if data is None:
                for _ in range(mib):
                    fh.write(block)
                fh.write(b"\x03\x00")  # an empty final block
            else:
                fh.write(data)
            central += (b"PK\x01\x02" + (20).to_bytes(2, "little") * 2 + (0).to_bytes(2, "little") +
                        b"".join(v.to_bytes(n, "little") for v, n in zip(head, (2, 2, 2, 4, 4, 4, 2))) +
                        bytes(12) + at.to_bytes(4, "little") + name.encode())
        at = fh.tell()
        fh.write(central + b"PK\x05\x06" + bytes(4) + (3).to_bytes(2, "little") * 2 +
                 len(central).to_bytes(4, "little") + at.to_bytes(4, "little") + bytes(2))
    return path


def interrupt_when(proc, seen, limit=30.0):
    """Sends Ctrl+C once `seen()` holds, and answers how long the process took to end after it."""
    end = time.monotonic() + limit
    while not seen() and time.monotonic() < end and proc.poll() is None:
        time.sleep(0.005)
    time.sleep(0.3)  # well inside the one large file
    proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    proc.wait(60)
    return time.monotonic() - sent


# 1 GiB is packed by the workers, 3.5 GiB by the one writer for packages past the zip limits;
# the files are sparse, so they cost no disk.
@pytest.mark.parametrize("gib", [1, 3.5])
def test_ctrl_c_stops_an_export_inside_a_large_file(root, make_product, tmp_path, gib):
    pdir = make_product(root, "big")
    (pdir / "models").mkdir()
    with open(pdir / "models" / "zeros.bin", "wb") as fh:
        fh.truncate(int(gib * (1 << 30)))
    dest = tmp_path / "out" / "big.zip"
    dest.parent.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "lorsa", "product", "export", "big", "-o", dest],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root)))
    took = interrupt_when(proc, lambda: os.listdir(dest.parent))
    out, err = proc.communicate()
    assert proc.returncode != 0 and err.endswith("[!!] interrupted\n"), (out, err)
    assert took < 1.5, took
    assert os.listdir(dest.parent) == []  # no package and no part of one


def test_ctrl_c_stops_an_import_inside_a_large_entry(root, tmp_path):
    pkg = zero_package(tmp_path / "zeros.zip", 3072)
    products = root / "products"
    products.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "lorsa", "product", "import", pkg],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root)))
    took = interrupt_when(proc, lambda: any(".import-" in n for n in os.listdir(products)))
    out, err = proc.communicate()
    assert proc.returncode != 0 and err.endswith("[!!] interrupted\n"), (out, err)
    assert took < 1.5, took
    assert os.listdir(products) == []  # nothing of the import is left


def test_a_forced_import_that_completed_is_ok_even_when_ctrl_c_comes_in_its_last_step(root, tmp_path,
                                                                                    make_product):
    make_product(root, "new", files={"models/m.bin": b"new"})
    pkg = tmp_path / "new.zip"
    P.export_product("new", pkg, root=root)
    # The earlier product has many files: its removal, the import's last step, takes a while.
    make_product(root, "new", files={f"logs/{k:05d}.jpg": b"x" for k in range(20000)})
    products = root / "products"
    proc = subprocess.Popen([sys.executable, "-m", "lorsa", "product", "import", pkg, "--force"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root)))
    end = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < end and not any(".replaced-" in n for n in os.listdir(products)):
        time.sleep(0.001)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    # The product is the package's, whole, and the command says so.
    assert (products / "new" / "models" / "m.bin").read_bytes() == b"new"
    assert proc.returncode == 0 and "[ok] imported into" in out and "interrupted" not in err, (out, err)
    assert sorted(os.listdir(products)) == ["new"]


_APPEND_LINES = '''
import json, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
print("go", flush=True)
n = 0
while True:
    line = json.dumps({"seq": n, "pad": "x" * (n % 300)}) + "\\n"
    half = len(line) // 2
    os.write(fd, line[:half].encode())  # a line caught half-written now and then
    os.write(fd, line[half:].encode())
    n += 1
    if n % 20 == 0:
        time.sleep(0.001)  # a busy line, not a flood
'''


def test_export_while_the_history_is_appended_packs_whole_lines(root, make_product, tmp_path):
    lines = "".join(json.dumps({"seq": -i, "pad": "y" * 200}) + "\n" for i in range(60_000))  # about 13 MB
    pdir = make_product(root, "demo", files={"logs/results.jsonl": lines, "models/w.bin": os.urandom(1 << 20)})
    history = pdir / "logs" / "results.jsonl"
    writer = subprocess.Popen([sys.executable, "-c", _APPEND_LINES, history], stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "go"
        for rnd in range(4):
            before = history.stat().st_size
            manifest = P.export_product("demo", tmp_path / f"p{rnd}.zip", root=root)
            with zipfile.ZipFile(tmp_path / f"p{rnd}.zip") as z:
                packed = z.read("logs/results.jsonl")
            assert len(packed) >= before - 400 and packed.endswith(b"\n")
            assert manifest["files"]["logs/results.jsonl"]["size"] == len(packed)
            assert history.read_bytes()[:len(packed)] == packed  # a prefix of the history, whole lines only
            for line in packed.splitlines():
                json.loads(line)
    finally:
        writer.kill()
        writer.wait()
        writer.stdout.close()


def test_a_history_line_being_written_stays_out(root, make_product, tmp_path):
    make_product(root, "demo", files={"logs/results.jsonl": '{"a": 1}\n{"b": 2}\n{"c": 3, "torn'})
    manifest = P.export_product("demo", tmp_path / "p.zip", root=root)
    with zipfile.ZipFile(tmp_path / "p.zip") as z:
        assert z.read("logs/results.jsonl") == b'{"a": 1}\n{"b": 2}\n'
    assert manifest["files"]["logs/results.jsonl"]["size"] == 18


_HOLDS = """
import fcntl, sys, time
fd = open(sys.argv[1], "wb")
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
"""


def test_part_files_of_killed_exports_are_swept(root, make_product, tmp_path):
    pdir = make_product(root, "big")
    (pdir / "models").mkdir()
    with open(pdir / "models" / "zeros.bin", "wb") as fh:
        fh.truncate(1 << 30)
    out = tmp_path / "out"
    out.mkdir()
    living = out / ".big.zip.lorsa-abcdefghij.part"  # a writer that still holds its file keeps it
    other = subprocess.Popen([sys.executable, "-c", _HOLDS, living], stdout=subprocess.PIPE, text=True)
    assert other.stdout.readline() == "held\n"
    left = []
    for rnd in range(3):
        proc = subprocess.Popen([sys.executable, "-m", "lorsa", "product", "export", "big", "-o", out / "big.zip"],
                                env=dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root)))
        end = time.monotonic() + 30
        new = []
        while not new and time.monotonic() < end:
            new = [n for n in os.listdir(out) if n.endswith(".part") and n not in left and n != living.name]
            time.sleep(0.005)
        proc.kill()
        proc.wait()
        assert len(new) == 1 and new[0].startswith(".big.zip.lorsa-"), new
        left += new
    (pdir / "models" / "zeros.bin").unlink()
    try:
        # The next write in that folder sweeps them, whatever name it writes.
        P.export_product("big", out / "other.zip", root=root)
    finally:
        other.kill()
        other.wait()
    assert sorted(os.listdir(out)) == sorted(["other.zip", living.name])
    os.rename(out / "other.zip", out / "big.zip")
    assert zipfile.ZipFile(out / "big.zip").testzip() is None


# -- the history belongs to the machine that wrote it; one lock per product folder ------------

STAMPED = re.compile(r"^p-\d{8}T\d{6}Z(-\d+)?$")


def package_with_history(tmp_path, make_product, name="p.zip", tag="theirs", models=None):
    """A package exported on another machine, with a history of its own (one line and its picture)."""
    other = tmp_path / f"made-{tag}"
    make_product(other, "demo", definition={"product_id": "demo", "tag": tag},
                 files={"logs/results.jsonl": json.dumps({"frame_id": tag, "image": f"1_{tag}_NG.jpg"}) + "\n",
                        f"logs/1_{tag}_NG.jpg": tag.encode(), **(models or {"models/color.json": tag})})
    return P.export_product("demo", tmp_path / name, root=other) and tmp_path / name


def test_a_forced_import_keeps_this_machines_history_and_puts_the_packages_beside_it(root, make_product, tmp_path):
    pkg = package_with_history(tmp_path, make_product)
    fresh = P.import_product(pkg, product_id="fresh", root=root)  # a new product takes the package's history
    assert (fresh / "logs" / "results.jsonl").read_text() == '{"frame_id": "theirs", "image": "1_theirs_NG.jpg"}\n'
    ours = "".join(json.dumps({"frame_id": i, "image": f"{i}_ours_NG.jpg"}) + "\n" for i in range(6))
    local = make_product(root, "demo", files={"models/color.json": "ours", "logs/results.jsonl": ours,
                                              **{f"logs/{i}_ours_NG.jpg": b"ours" for i in range(6)}})
    for _ in range(2):
        assert P.import_product(pkg, force=True, root=root) == local
    assert (local / "models" / "color.json").read_text() == "theirs"
    assert (local / "logs" / "results.jsonl").read_text() == ours
    assert all((local / "logs" / f"{i}_ours_NG.jpg").read_bytes() == b"ours" for i in range(6))
    beside = sorted((local / "logs" / "imported").iterdir())
    assert len(beside) == 2 and all(STAMPED.match(p.name) for p in beside), beside
    for folder in beside:
        assert sorted(p.name for p in folder.iterdir()) == ["1_theirs_NG.jpg", "results.jsonl"]
        assert (folder / "results.jsonl").read_text().startswith('{"frame_id": "theirs"')


@pytest.mark.parametrize("members, said", [
    ([("models/color.json", b"{}")],
     r"^p\.zip is not a usable lorsa product package: it holds no product definition \(product\.json\)\n"),
    ([("product.json", b'{"product_id": "demo",\n "modules": [}'), ("models/color.json", b"{}")],
     r"^.*p\.zip \(product\.json\): the product definition is not valid JSON \(Expecting value: line 2 column 14\) "
     r"- fix it where the package was made and export it again$"),
])
def test_a_package_without_a_usable_definition_installs_nothing(root, tmp_path, members, said):
    pkg = make_zip(tmp_path / "p.zip", members)
    with pytest.raises(PortabilityError, match=said):
        P.import_product(pkg, root=root)
    assert not (root / "products").exists() or os.listdir(root / "products") == []


def test_export_refuses_a_definition_that_does_not_parse_naming_file_line_and_column(root, make_product, tmp_path):
    pdir = make_product(root, "demo", files={"models/color.json": "{}"})
    (pdir / "product.json").write_text('{"product_id": "demo",\n "modules": [}', encoding="utf-8")
    with pytest.raises(PortabilityError) as ei:
        P.export_product("demo", tmp_path / "p.zip", root=root)
    assert str(ei.value) == (f"{pdir / 'product.json'}: the product definition is not valid JSON "
                             "(Expecting value: line 2 column 14) - fix the file before exporting")
    assert os.listdir(tmp_path) == ["artifacts"]


def test_an_import_over_a_product_whose_run_is_active_is_refused_changing_nothing(root, make_product, tmp_path):
    from lorsa import _files
    pkg = package_with_history(tmp_path, make_product)
    local = make_product(root, "demo", files={"models/color.json": "ours"})
    env = dict(os.environ, PYTHONPATH=SRC, LORSA_ARTIFACTS_DIR=str(root))
    cmd = [sys.executable, "-m", "lorsa", "product", "import", str(pkg), "--force"]
    hold = _files.run_hold(local)  # as a run in this process holds it
    before = sorted(p.relative_to(root) for p in root.rglob("*"))
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)
    finally:
        hold.release()
    assert r.returncode == 1
    assert r.stderr == ("[!!] product 'demo' is not replaced: its run is active - stop the run first, "
                        "then import again\n")
    assert sorted(p.relative_to(root) for p in root.rglob("*")) == before
    assert (local / "models" / "color.json").read_text() == "ours"
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert re.search(r"\n  this machine's history is kept; the package's history is in logs/imported/p-\d{8}T\d{6}Z\n$",
                     r.stdout), r.stdout


_NG_APPENDER = '''
import sys
import numpy as np
from lorsa.management.record_vault import RecordVault
from lorsa.schemas.common import InspectionResult, Verdict
vault = RecordVault(sys.argv[1])
frame = np.full((16, 16, 3), 90, np.uint8)
for i in range(int(sys.argv[3])):
    vault.append("demo", InspectionResult(Verdict.NG, 0.9, 0.5, "color", {}, "", None, f"{sys.argv[2]}-{i}",
                                          1000.0 + i, 1.0), frame)
print("done", flush=True)
'''


def test_appenders_in_two_processes_lose_nothing_to_forced_imports(root, make_product, tmp_path):
    pkg = package_with_history(tmp_path, make_product)
    local = make_product(root, "demo", files={"models/color.json": "ours"})
    n = 300
    procs = [subprocess.Popen([sys.executable, "-c", _NG_APPENDER, str(root), tag, str(n)], stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, PYTHONPATH=SRC)) for tag in ("a", "b")]
    imports = 0
    try:
        while any(p.poll() is None for p in procs) or imports < 3:
            P.import_product(pkg, force=True, root=root)
            imports += 1
        outs = [p.communicate(timeout=60)[0] for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert outs == ["done\n", "done\n"] and [p.returncode for p in procs] == [0, 0]
    lines = [json.loads(line) for line in (local / "logs" / "results.jsonl").read_text().splitlines()]
    assert sorted(r["frame_id"] for r in lines) == sorted(f"{t}-{i}" for t in "ab" for i in range(n))
    missing = [r["image"] for r in lines if not (local / "logs" / r["image"]).is_file()]
    assert missing == []
    assert len(list((local / "logs" / "imported").iterdir())) == imports


_FORCED_AT = '''
import os, sys, time
from lorsa import portability as P
while not os.path.exists(sys.argv[3]):
    time.sleep(0.0005)
try:
    P.import_product(sys.argv[1], root=sys.argv[2], force=True)
    print("imported")
except Exception as exc:
    print(repr(exc))
'''


def test_overlapping_forced_imports_each_work_on_the_product_as_it_stands(root, make_product, tmp_path):
    pkgs = {tag: package_with_history(tmp_path, make_product, f"{tag}.zip", tag,
                                      {f"models/{tag}{i:03d}.bin": os.urandom(2000) for i in range(150)})
            for tag in ("a", "b")}
    for rnd in range(6):
        base = tmp_path / f"r{rnd}"
        local = make_product(base, "demo", files={"models/ours.bin": b"ours", "logs/results.jsonl": '{"ours": 1}\n'})
        go = tmp_path / f"go{rnd}"
        procs = [subprocess.Popen([sys.executable, "-c", _FORCED_AT, pkgs[t], base, go], stdout=subprocess.PIPE,
                                  text=True, env=dict(os.environ, PYTHONPATH=SRC)) for t in ("a", "b")]
        time.sleep(0.3)
        go.touch()
        assert [p.communicate(timeout=60)[0].strip() for p in procs] == ["imported", "imported"]
        assert json.loads((local / "product.json").read_text())["tag"] in ("a", "b")
        models = {p.name for p in (local / "models").iterdir()}
        assert models == {"ours.bin"} | {f"{t}{i:03d}.bin" for t in "ab" for i in range(150)}
        assert (local / "logs" / "results.jsonl").read_text() == '{"ours": 1}\n'
        kept = sorted((p / "results.jsonl").read_text() for p in (local / "logs" / "imported").iterdir())
        assert [json.loads(t)["frame_id"] for t in kept] == ["a", "b"]
        assert os.listdir(base / "products") == ["demo"]
