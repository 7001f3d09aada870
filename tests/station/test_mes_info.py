"""The station information record MESInfo and its file info.cfg, on real
files: each test runs in a fresh temporary folder of its own."""

import configparser
import errno
import json
import locale
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import types
from pathlib import Path

import pytest

from support import run_python

ENCODING = locale.getpreferredencoding(False)

EMPTY_DEFAULT = "[DEFAULT]\nproducttype = \nmrno = \nslot = \nopname = \n\n"


def as_written(text):
    """The bytes that the record's writer makes of `text` on this platform."""
    return text.replace("\n", os.linesep).encode(ENCODING)


def values(record):
    return (record.ProductType, record.MRNo, record.OPName, record.Slot)


def folder_names(folder="."):
    return sorted(os.listdir(folder))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_info(content):
    Path("info.cfg").write_bytes(content.encode(ENCODING) if isinstance(content, str) else content)


# --- construction ---------------------------------------------------------


def test_without_a_file_the_record_is_empty_and_nothing_is_created(qln, workdir):
    record = qln.MESInfo()
    assert values(record) == ("", "", "", "")
    assert all(type(v) is str for v in values(record))
    assert isinstance(record._MESInfo__ini, configparser.ConfigParser)
    assert list(vars(record)) == ["_MESInfo__ini", "ProductType", "MRNo", "OPName", "Slot"]
    assert folder_names() == []


def test_the_first_save_writes_the_twelve_line_file(qln, workdir):
    record = qln.MESInfo()
    record.ProductType, record.MRNo, record.OPName, record.Slot = "X200", "MR-0042", "Wang Li", "7"
    assert record.Save() is None
    expected = EMPTY_DEFAULT + "[Sec]\nproducttype = X200\nmrno = MR-0042\nopname = Wang Li\nslot = 7\n\n"
    assert Path("info.cfg").read_bytes() == as_written(expected)
    assert len(expected.splitlines()) == 12
    assert folder_names() == ["info.cfg"]


@pytest.mark.skipif("张三".encode(ENCODING, "replace") != "张三".encode(ENCODING, "ignore"),
                    reason=f"the default encoding {ENCODING} cannot hold Chinese names")
def test_a_chinese_name_is_saved_in_the_default_encoding(qln, workdir):
    record = qln.MESInfo()
    record.OPName = "张三"
    record.Save()
    assert "opname = 张三\n".replace("\n", os.linesep).encode(ENCODING) in Path("info.cfg").read_bytes()
    assert qln.MESInfo().OPName == "张三"


EXISTING = [
    # (id, file content, values read, what an unchanged Save writes)
    ("sec-only",
     "[Sec]\nproducttype = PT\nmrno = MR1\nopname = Li\nslot = 4\n",
     ("PT", "MR1", "Li", "4"),
     EMPTY_DEFAULT + "[Sec]\nproducttype = PT\nmrno = MR1\nopname = Li\nslot = 4\n\n"),
    ("keys-in-capitals",
     "[Sec]\nProductType = PT\nSLOT = 2\n",
     ("PT", "", "", "2"),
     EMPTY_DEFAULT + "[Sec]\nproducttype = PT\nslot = 2\nmrno = \nopname = \n\n"),
    ("lower-case-sec-is-another-section",
     "[sec]\nproducttype = other\n",
     ("", "", "", ""),
     EMPTY_DEFAULT + "[sec]\nproducttype = other\n\n[Sec]\nproducttype = \nmrno = \nopname = \nslot = \n\n"),
    ("default-section-gives-slot",
     "[DEFAULT]\nslot = 9\nextra = e\n\n[Sec]\nmrno = M\n",
     ("", "M", "", "9"),
     "[DEFAULT]\nproducttype = \nmrno = \nslot = 9\nopname = \nextra = e\n\n"
     "[Sec]\nmrno = M\nproducttype = \nopname = \nslot = 9\n\n"),
    ("blanks-around-values",
     "[Sec]\nopname =   Wang  \nslot:3\n",
     ("", "", "Wang", "3"),
     EMPTY_DEFAULT + "[Sec]\nopname = Wang\nslot = 3\nproducttype = \nmrno = \n\n"),
    ("other-sections-kept-comments-dropped",
     "# station file\n[Line]\n; note\nname = L2\n\n[Sec]\nslot = 1\n[Tail]\nk = v\n",
     ("", "", "", "1"),
     EMPTY_DEFAULT + "[Line]\nname = L2\n\n[Sec]\nslot = 1\nproducttype = \nmrno = \nopname = \n\n"
     "[Tail]\nk = v\n\n"),
    ("continued-value",
     "[Sec]\nopname = first\n  second\n",
     ("", "", "first\nsecond", ""),
     EMPTY_DEFAULT + "[Sec]\nopname = first\n\tsecond\nproducttype = \nmrno = \nslot = \n\n"),
    ("percent-written-before",
     "[Sec]\nproducttype = P\nmrno = %(producttype)s-7\nslot = 10%%\n",
     ("P", "P-7", "", "10%"),
     EMPTY_DEFAULT + "[Sec]\nproducttype = P\nmrno = P-7\nslot = 10%%\nopname = \n\n"),
]


@pytest.mark.parametrize("content, read, saved", [e[1:] for e in EXISTING], ids=[e[0] for e in EXISTING])
def test_an_existing_file_is_read_and_written_back(qln, workdir, content, read, saved):
    write_info(content)
    record = qln.MESInfo()
    assert values(record) == read
    assert Path("info.cfg").read_bytes() == content.encode(ENCODING)
    record.Save()
    assert Path("info.cfg").read_bytes() == as_written(saved)
    assert values(qln.MESInfo()) == read


def test_a_folder_named_info_cfg_reads_as_no_file(qln, workdir):
    os.mkdir("info.cfg")
    assert values(qln.MESInfo()) == ("", "", "", "")


@pytest.mark.skipif(os.name == "posix" and os.geteuid() == 0, reason="root can read any file")
@pytest.mark.skipif(os.name != "posix", reason="unreadable files as POSIX has them")
def test_an_unreadable_file_reads_as_no_file(qln, workdir):
    write_info("[Sec]\nslot = 1\n")
    os.chmod("info.cfg", 0)
    assert values(qln.MESInfo()) == ("", "", "", "")


BROKEN = [
    ("entry-before-header", b"producttype = x\n", configparser.MissingSectionHeaderError),
    ("repeated-section", b"[Sec]\n[Sec]\n", configparser.DuplicateSectionError),
    ("repeated-key", b"[Sec]\nslot = 1\nSlot = 2\n", configparser.DuplicateOptionError),
    ("neither-entry-nor-header", b"[Sec]\njust words\n", configparser.ParsingError),
    ("undecodable", b"[Sec]\nslot = \xff\xfe\x80\n", UnicodeDecodeError),
    ("lone-percent", b"[Sec]\nslot = 50%\n", configparser.InterpolationSyntaxError),
    ("missing-reference", b"[Sec]\nmrno = %(nothere)s\n", configparser.InterpolationMissingOptionError),
]


@pytest.mark.parametrize("content, error", [b[1:] for b in BROKEN], ids=[b[0] for b in BROKEN])
def test_a_broken_file_makes_no_record(qln, workdir, content, error):
    write_info(content)
    with pytest.raises(error) as info:
        qln.MESInfo()
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "p7r_quillorn.MESInfo.__init__" in names
    assert Path("info.cfg").read_bytes() == content


class CountingName:
    """A subclass whose ININame counts how often it is read."""

    def __init__(self, qln):
        counter = self

        class Counting(qln.MESInfo):
            @property
            def ININame(self):
                counter.reads += 1
                return "info.cfg"

        self.cls = Counting
        self.reads = 0


@pytest.mark.parametrize("file_exists, reads_at_construction", [(False, 1), (True, 2)])
def test_the_name_is_read_through_the_instance_at_each_use(qln, workdir, file_exists, reads_at_construction):
    if file_exists:
        write_info("[Sec]\nslot = 5\n")
    counting = CountingName(qln)
    record = counting.cls()
    assert counting.reads == reads_at_construction
    record.Save()
    assert counting.reads == reads_at_construction + 1
    assert qln.MESInfo().Slot == ("5" if file_exists else "")


@pytest.mark.parametrize("other", ["other.cfg", Path("sub") / "other.cfg"], ids=["str", "path"])
def test_an_instance_name_set_after_construction_redirects_save(qln, workdir, other):
    os.mkdir("sub")
    write_info("[Sec]\nslot = 1\n")
    record = qln.MESInfo()
    record.ININame = other
    record.Slot = "2"
    record.Save()
    assert Path("info.cfg").read_bytes() == b"[Sec]\nslot = 1\n"
    assert b"slot = 2" in Path(other).read_bytes()


def test_records_are_independent_and_the_last_save_decides(qln, workdir):
    first, second = qln.MESInfo(), qln.MESInfo()
    first.OPName, second.MRNo = "A", "B"
    first.Save()
    second.Save()
    assert values(qln.MESInfo()) == ("", "B", "", "")
    first.Save()
    assert values(qln.MESInfo()) == ("", "", "A", "")


# --- "%" round trip ---------------------------------------------------------

ROUND_TRIP = [
    ("50%", "50%"),
    ("%%", "%%"),
    ("%(x)s", "%(x)s"),
    ("%(producttype)s", "%(producttype)s"),
    ("a%%%b%", "a%%%b%"),
    ("  padded  ", "padded"),
]


@pytest.mark.parametrize("value, read_back", ROUND_TRIP)
def test_a_value_comes_back_as_it_was_saved(qln, workdir, value, read_back):
    record = qln.MESInfo()
    record.ProductType = "P"
    record.OPName = value
    record.Save()
    again = qln.MESInfo()
    assert again.OPName == read_back
    assert again.ProductType == "P"
    # Saving what was read gives the same file again, once the blanks are gone.
    saved = Path("info.cfg").read_bytes()
    again.Save()
    assert (Path("info.cfg").read_bytes() == saved) == (value == read_back)


def test_a_record_read_from_a_doubled_percent_saves_unchanged(qln, workdir):
    write_info("[Sec]\nproducttype = 100%%\n")
    record = qln.MESInfo()
    assert record.ProductType == "100%"
    record.Save()
    assert "producttype = 100%%\n" in Path("info.cfg").read_text(ENCODING)
    assert qln.MESInfo().ProductType == "100%"


# --- Save's failures ----------------------------------------------------------


@pytest.mark.parametrize("bad", [None, 5, b"bytes"])
def test_a_value_that_is_not_str_fails_before_the_file_is_touched(qln, workdir, bad):
    write_info("[Sec]\nslot = 1\n")
    record = qln.MESInfo()
    record.ProductType = "new"
    record.MRNo = bad
    with pytest.raises(TypeError):
        record.Save()
    assert record._MESInfo__ini.get("Sec", "producttype") == "new"
    assert Path("info.cfg").read_bytes() == b"[Sec]\nslot = 1\n"
    assert folder_names() == ["info.cfg"]


@pytest.mark.parametrize("given", ["missing/info.cfg", Path("missing/info.cfg")], ids=["str", "path"])
def test_a_name_in_a_missing_folder_fails_as_open_does_with_nothing_created(qln, workdir, given):
    record = qln.MESInfo()
    record.ININame = given
    with pytest.raises(FileNotFoundError) as info:
        record.Save()
    with pytest.raises(FileNotFoundError) as expected:
        open(given, "w")
    assert info.value.filename == os.fspath(given)
    assert (type(info.value), info.value.errno, info.value.filename, info.value.filename2, str(info.value)) == \
        (type(expected.value), expected.value.errno, expected.value.filename, expected.value.filename2,
         str(expected.value))
    assert folder_names() == []


# What open(folder, "w") raises: Windows answers "access denied" to opening a
# folder as a file.
FOLDER_REFUSAL = PermissionError if os.name == "nt" else IsADirectoryError


def test_a_folder_in_the_place_of_the_file_is_refused_untouched(qln, workdir):
    record = qln.MESInfo()
    os.mkdir("info.cfg")
    Path("info.cfg/inside").write_bytes(b"x")
    with pytest.raises(FOLDER_REFUSAL) as info:
        record.Save()
    assert info.value.filename == "info.cfg"
    assert folder_names() == ["info.cfg"]
    assert folder_names("info.cfg") == ["inside"]


def make_unwritable(path, request):
    """Takes the right to write `path` away: its permission bits, or for root
    (who may write any file whatever its bits) the immutable attribute."""
    if os.geteuid() != 0:
        os.chmod(path, 0o444)
        return
    chattr = shutil.which("chattr")
    if chattr is None:
        pytest.skip("root may write any file, and there is no chattr to make one immutable")
    if subprocess.run([chattr, "+i", path], capture_output=True).returncode != 0:
        pytest.skip("root may write any file, and this file system refuses the immutable attribute")
    request.addfinalizer(lambda: subprocess.run([chattr, "-i", path], check=True))


@pytest.mark.skipif(os.name != "posix", reason="unwritable files as POSIX has them")
def test_a_file_that_may_not_be_written_is_refused_untouched(qln, workdir, request):
    write_info("[Sec]\nslot = 1\n")
    make_unwritable("info.cfg", request)
    with pytest.raises(PermissionError):
        qln.MESInfo().Save()
    assert Path("info.cfg").read_bytes() == b"[Sec]\nslot = 1\n"
    assert folder_names() == ["info.cfg"]


OLD_FILE = "".join(f"k{i:05} = {'v' * 40}\n" for i in range(3000))
OLD_FILE = "[Bulk]\n" + OLD_FILE + "\n[Sec]\nproducttype = old\nopname = before\n"


def recording_remove(removed):
    """os.remove, noting the size of each file just before it goes."""
    real_remove = os.remove

    def remove(path, *args, **kwargs):
        removed.append((os.path.dirname(os.path.abspath(path)), os.path.getsize(path)))
        return real_remove(path, *args, **kwargs)

    return remove


def test_a_write_failing_part_way_leaves_the_old_file(qln, workdir, monkeypatch):
    # A lone surrogate can't be encoded in any encoding: the parser's write
    # fails at the "Sec" section, after the big section before it has
    # already gone to the new file.
    write_info(OLD_FILE)
    old = Path("info.cfg").read_bytes()
    record = qln.MESInfo()
    record.OPName = "bad \ud800"
    removed = []
    monkeypatch.setattr(os, "remove", recording_remove(removed))
    with pytest.raises(UnicodeEncodeError) as info:
        record.Save()
    assert "p7r_quillorn.MESInfo.Save" in [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert Path("info.cfg").read_bytes() == old
    assert folder_names() == ["info.cfg"]
    assert len(removed) == 1 and removed[0][0] == str(workdir) and removed[0][1] > 0


ASCII_CHILD = r"""
import json, locale, os, sys
os.chdir(sys.argv[1])
report = {"encoding": locale.getpreferredencoding(False)}
import p7r_quillorn
removed = []
real_remove = os.remove
def remove(path, *args, **kwargs):
    removed.append(os.path.getsize(path))
    return real_remove(path, *args, **kwargs)
os.remove = remove
record = p7r_quillorn.MESInfo()
record.OPName = "\u5f20\u4e09"
try:
    record.Save()
    report["error"] = None
except Exception as e:
    report["error"] = type(e).__name__
report["removed"] = removed
print(json.dumps(report))
"""


def test_a_name_the_locale_cannot_encode_leaves_the_old_file(workdir):
    write_info(OLD_FILE)
    old = Path("info.cfg").read_bytes()
    proc = run_python(ASCII_CHILD, args=[str(workdir)],
                      env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0"})
    report = json.loads(proc.stdout)
    if report["encoding"].lower() not in ("ascii", "ansi_x3.4-1968", "us-ascii"):
        pytest.skip(f"the C locale's default encoding is {report['encoding']} here, not ASCII")
    assert report["error"] == "UnicodeEncodeError"
    assert len(report["removed"]) == 1 and report["removed"][0] > 0
    assert Path("info.cfg").read_bytes() == old
    assert folder_names() == ["info.cfg"]


def test_a_failing_sync_leaves_the_old_file(qln, workdir, monkeypatch):
    write_info("[Sec]\nopname = before\n")
    failure = OSError(errno.EIO, "the disk went away")

    def fsync(fd):
        raise failure

    monkeypatch.setattr(qln, "_fsync", fsync)
    record = qln.MESInfo()
    record.OPName = "after"
    with pytest.raises(OSError) as info:
        record.Save()
    assert info.value is failure
    assert Path("info.cfg").read_bytes() == b"[Sec]\nopname = before\n"
    assert folder_names() == ["info.cfg"]


@pytest.mark.skipif(sys.platform != "linux",
                    reason="reads what a descriptor is from Linux's /proc/self/fd, and sees the folder's sync of POSIX")
def test_the_new_content_is_flushed_and_synced_before_it_replaces_the_file(qln, workdir, monkeypatch):
    write_info("[Sec]\nopname = before\n")
    old = Path("info.cfg").read_bytes()
    seen = []

    def fsync(fd):
        st = os.fstat(fd)
        seen.append({"fd": fd, "folder": stat.S_ISDIR(st.st_mode), "size": st.st_size,
                     "path": os.readlink(f"/proc/self/fd/{fd}"),
                     "info.cfg": Path("info.cfg").read_bytes()})
        os.fsync(fd)

    monkeypatch.setattr(qln, "_fsync", fsync)
    record = qln.MESInfo()
    record.OPName = "after"
    record.Save()
    new = Path("info.cfg").read_bytes()
    assert new == as_written(EMPTY_DEFAULT + "[Sec]\nopname = after\nproducttype = \nmrno = \nslot = \n\n")

    file_sync, folder_sync = seen
    # The new file: all of the content flushed to it, info.cfg not yet replaced.
    assert not file_sync["folder"]
    assert file_sync["size"] == len(new)
    assert os.path.dirname(file_sync["path"]) == str(workdir)
    assert file_sync["path"] != str(workdir / "info.cfg")
    assert file_sync["info.cfg"] == old
    # Then the folder, once info.cfg holds the new content.
    assert folder_sync["folder"] and folder_sync["path"] == str(workdir)
    assert folder_sync["info.cfg"] == new
    # By now the new file is closed and has become info.cfg.
    assert not os.path.exists(file_sync["path"])
    link = Path(f"/proc/self/fd/{file_sync['fd']}")
    assert not link.exists() or os.readlink(link) != file_sync["path"]
    assert folder_names() == ["info.cfg"]


@pytest.mark.skipif(os.name != "posix", reason="permission bits and symbolic links as POSIX has them")
class TestTheFileKeepsWhatItWas:
    def test_an_existing_file_keeps_its_permission_bits(self, qln, workdir):
        write_info("[Sec]\n")
        os.chmod("info.cfg", 0o640)
        qln.MESInfo().Save()
        assert stat.S_IMODE(os.stat("info.cfg").st_mode) == 0o640

    @pytest.mark.parametrize("umask", [0o022, 0o077])
    def test_a_new_file_gets_the_bits_that_the_umask_allows(self, qln, workdir, umask):
        previous = os.umask(umask)
        try:
            qln.MESInfo().Save()
        finally:
            os.umask(previous)
        assert stat.S_IMODE(os.stat("info.cfg").st_mode) == 0o666 & ~umask

    def test_a_symbolic_link_is_written_through(self, qln, workdir):
        os.mkdir("real")
        Path("real/station.cfg").write_bytes(b"[Sec]\nslot = 1\n")
        os.symlink("real/station.cfg", "info.cfg")
        record = qln.MESInfo()
        assert record.Slot == "1"
        record.Slot = "2"
        record.Save()
        assert os.readlink("info.cfg") == "real/station.cfg"
        assert qln.MESInfo().Slot == "2"
        assert folder_names("real") == ["station.cfg"]


def test_save_adds_no_name_to_the_module(qln, workdir):
    before = set(vars(qln))
    qln.MESInfo().Save()
    assert set(vars(qln)) == before
    assert "os" not in vars(qln) and "tempfile" not in vars(qln)


def watch_replace_through_the_class(monkeypatch, seen):
    """os gets a class of its own (as a lazy or wrapping module does), whose
    property `replace` comes before the namespace's entry."""
    real = os.replace

    class Watched(types.ModuleType):
        @property
        def replace(self):
            seen.append("replace")
            return real

    monkeypatch.setattr(os, "__class__", Watched)


def watch_urandom_through_getattr(monkeypatch, seen):
    """os lacks urandom, which its module __getattr__ gives."""
    real = os.urandom

    def module_getattr(name):
        if name != "urandom":
            raise AttributeError(name)
        seen.append(name)
        return real

    monkeypatch.delattr(os, "urandom")
    monkeypatch.setattr(os, "__getattr__", module_getattr, raising=False)


@pytest.mark.parametrize("watch, seen", [(watch_replace_through_the_class, ["replace"]),
                                         (watch_urandom_through_getattr, ["urandom"])],
                         ids=["class-first", "module-getattr"])
def test_save_reads_the_os_module_as_python_code_does(qln, workdir, monkeypatch, watch, seen):
    write_info("[Sec]\nopname = before\n")
    noted = []
    watch(monkeypatch, noted)
    assert save_after(qln) is None
    assert noted == seen
    assert Path("info.cfg").read_bytes() == NEW_OPNAME


def test_the_methods_take_only_the_instance(qln, workdir):
    with pytest.raises(TypeError):
        qln.MESInfo("info.cfg")
    with pytest.raises(TypeError):
        qln.MESInfo().Save(True)
    assert folder_names() == []



# --- Windows: a replace refused while another process holds the file -----------
# Windows can't run here: these tests give os.replace the errors that Windows
# gives while a scanner or an indexer holds info.cfg open without delete
# sharing, with the attribute `winerror` that only Windows's OSError has.

ERROR_ACCESS_DENIED = 5
ERROR_SHARING_VIOLATION = 32
ERROR_ALREADY_EXISTS = 183


def windows_error(winerror, src, dst):
    e = PermissionError(errno.EACCES, "The process cannot access the file", src, None, dst)
    e.winerror = winerror
    return e


class RefusingReplace:
    """os.replace, refused with the errors of `failures` (made by calling
    each with the two names) before it is let through."""

    def __init__(self, failures):
        self.failures = list(failures)
        self.raised = []
        self.calls = 0
        self.real = os.replace

    def __call__(self, src, dst):
        self.calls += 1
        if self.failures:
            e = self.failures.pop(0)(src, dst)
            self.raised.append(e)
            raise e
        return self.real(src, dst)


@pytest.fixture
def waits(monkeypatch):
    """The waits of time.sleep, noted instead of slept."""
    noted = []
    monkeypatch.setattr(time, "sleep", noted.append)
    return noted


def sharing_violations(count, winerror=ERROR_SHARING_VIOLATION):
    return [lambda src, dst: windows_error(winerror, src, dst)] * count


NEW_OPNAME = as_written(EMPTY_DEFAULT + "[Sec]\nopname = after\nproducttype = \nmrno = \nslot = \n\n")
# The same record, made where there was no file.
NEW_RECORD = as_written(EMPTY_DEFAULT + "[Sec]\nproducttype = \nmrno = \nopname = after\nslot = \n\n")


def save_after(qln):
    record = qln.MESInfo()
    record.OPName = "after"
    return record.Save()


@pytest.mark.parametrize("winerror, count", [(ERROR_SHARING_VIOLATION, 1), (ERROR_ACCESS_DENIED, 3),
                                             (ERROR_SHARING_VIOLATION, 12)])
def test_a_passing_sharing_violation_is_waited_out(qln, workdir, monkeypatch, waits, winerror, count):
    write_info("[Sec]\nopname = before\n")
    replace = RefusingReplace(sharing_violations(count, winerror))
    monkeypatch.setattr(os, "replace", replace)
    assert save_after(qln) is None
    assert replace.calls == count + 1
    assert Path("info.cfg").read_bytes() == NEW_OPNAME
    assert folder_names() == ["info.cfg"]
    # Short waits first, each at most twice the one before.
    assert len(waits) == count and waits[0] <= 0.01
    assert all(b <= 2 * a for a, b in zip(waits, waits[1:]))


def test_a_lasting_sharing_violation_raises_the_first_one_and_leaves_the_old_file(qln, workdir, monkeypatch,
                                                                                waits):
    write_info("[Sec]\nopname = before\n")
    replace = RefusingReplace(sharing_violations(1000))
    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(PermissionError) as info:
        save_after(qln)
    assert info.value is replace.raised[0]
    assert info.value.filename == "info.cfg" and info.value.filename2 is None
    assert "p7r_quillorn.MESInfo.Save" in [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    # Tried again and again, for a second at most.
    assert replace.calls == len(waits) + 1 > 5
    assert 0.5 < sum(waits) <= 1.0
    assert Path("info.cfg").read_bytes() == b"[Sec]\nopname = before\n"
    assert folder_names() == ["info.cfg"]


class HeldOpen:
    """info.cfg held open by a reader that doesn't share deletion, as
    Python's open() opens a file on Windows (an antivirus scanner does the
    same): Windows refuses to replace it while it is open. With
    `close_after_refusals`, the reader lets go once the real os.replace has
    been refused that many times."""

    def __init__(self, monkeypatch, close_after_refusals=None):
        self.reader = open("info.cfg", "rb")
        self.refusals = []
        real_replace = os.replace

        def replace(src, dst):
            try:
                return real_replace(src, dst)
            except OSError as e:
                self.refusals.append(e.winerror)
                if len(self.refusals) == close_after_refusals:
                    self.reader.close()
                raise

        monkeypatch.setattr(os, "replace", replace)


WINDOWS_SHARING = pytest.mark.skipif(os.name != "nt", reason="Windows' own sharing violation: a file held open "
                                     "without delete sharing can't be replaced")


@WINDOWS_SHARING
@pytest.mark.parametrize("refusals", [1, 3])
def test_a_real_sharing_violation_is_waited_out_until_the_reader_lets_go(qln, workdir, monkeypatch, refusals):
    write_info("[Sec]\nopname = before\n")
    held = HeldOpen(monkeypatch, close_after_refusals=refusals)
    save_after(qln)
    assert len(held.refusals) == refusals and set(held.refusals) <= {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}
    assert Path("info.cfg").read_bytes() == NEW_OPNAME
    assert folder_names() == ["info.cfg"]


@WINDOWS_SHARING
def test_a_real_sharing_violation_that_lasts_is_raised_with_the_old_file_left(qln, workdir, monkeypatch, waits):
    write_info("[Sec]\nopname = before\n")
    held = HeldOpen(monkeypatch)
    try:
        with pytest.raises(PermissionError) as info:
            save_after(qln)
    finally:
        held.reader.close()
    assert info.value.winerror in (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION)
    assert info.value.filename == "info.cfg" and info.value.filename2 is None
    assert len(held.refusals) == len(waits) + 1 > 5
    assert Path("info.cfg").read_bytes() == b"[Sec]\nopname = before\n"
    assert folder_names() == ["info.cfg"]


NOT_WAITED_OUT = [
    ("posix-permission", [lambda src, dst: PermissionError(errno.EACCES, "Permission denied", src, None, dst)]),
    ("other-winerror", [lambda src, dst: windows_error(ERROR_ALREADY_EXISTS, src, dst)]),
    ("not-an-os-error", [lambda src, dst: ValueError("no")]),
    ("other-error-after-a-violation",
     sharing_violations(2) + [lambda src, dst: OSError(errno.EIO, "Input/output error", src, None, dst)]),
]


@pytest.mark.parametrize("failures", [n[1] for n in NOT_WAITED_OUT], ids=[n[0] for n in NOT_WAITED_OUT])
def test_any_other_refusal_of_the_replace_is_raised_at_once(qln, workdir, monkeypatch, waits, failures):
    write_info("[Sec]\nopname = before\n")
    replace = RefusingReplace(failures)
    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(Exception) as info:
        save_after(qln)
    assert info.value is replace.raised[-1]
    assert replace.calls == len(failures) and len(waits) == len(failures) - 1
    assert Path("info.cfg").read_bytes() == b"[Sec]\nopname = before\n"
    assert folder_names() == ["info.cfg"]


# --- errors name the file as the caller gave it -------------------------------------


def refused_by_name(qln, name):
    """A record of info.cfg named `name`, whose Save is refused: info.cfg may
    not be written."""
    record = qln.MESInfo()
    record.ININame = name
    return record


@pytest.mark.skipif(os.name != "posix", reason="unwritable files and symbolic links as POSIX has them")
@pytest.mark.parametrize("given", ["info.cfg", "link.cfg", Path("info.cfg")], ids=["str", "link", "path"])
def test_an_error_about_the_file_names_it_as_the_caller_gave_it(qln, workdir, request, given):
    write_info("[Sec]\nslot = 1\n")
    os.symlink("info.cfg", "link.cfg")
    make_unwritable("info.cfg", request)
    with pytest.raises(PermissionError) as info:
        refused_by_name(qln, given).Save()
    assert info.value.filename == given and type(info.value.filename) is type(given)
    assert info.value.filename2 is None
    assert folder_names() == ["info.cfg", "link.cfg"]


def test_a_refused_replace_names_the_file_as_the_caller_gave_it(qln, workdir, monkeypatch):
    write_info("[Sec]\nopname = before\n")
    monkeypatch.setattr(os, "replace", RefusingReplace(
        [lambda src, dst: OSError(errno.EXDEV, "Invalid cross-device link", src, None, dst)]))
    with pytest.raises(OSError) as info:
        save_after(qln)
    assert (info.value.errno, info.value.filename, info.value.filename2) == (errno.EXDEV, "info.cfg", None)
    # (Windows writes an OSError made with a winerror argument as "[WinError ...] ...")
    assert str(info.value) == str(OSError(errno.EXDEV, "Invalid cross-device link", "info.cfg", None))
    assert folder_names() == ["info.cfg"]


# --- the folder's sync --------------------------------------------------------------


def failing_folder_sync(error_number):
    """_fsync that syncs files and fails for a folder with `error_number`."""

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(error_number, os.strerror(error_number))
        os.fsync(fd)

    return fsync


@pytest.mark.skipif(os.name != "posix", reason="folders are synced on POSIX only")
@pytest.mark.parametrize("error_number", [errno.EINVAL, errno.ENOTSUP, errno.EBADF, errno.EACCES],
                         ids=errno.errorcode.get)
def test_a_folder_sync_that_the_file_system_refuses_is_no_failure(qln, workdir, monkeypatch, error_number):
    write_info("[Sec]\nopname = before\n")
    monkeypatch.setattr(qln, "_fsync", failing_folder_sync(error_number))
    assert save_after(qln) is None
    assert Path("info.cfg").read_bytes() == NEW_OPNAME
    assert folder_names() == ["info.cfg"]


@pytest.mark.skipif(os.name != "posix", reason="folders are synced on POSIX only")
def test_a_folder_that_can_not_be_opened_for_its_sync_is_no_failure(qln, workdir, monkeypatch):
    write_info("[Sec]\nopname = before\n")
    real_open = os.open
    refused = []

    def refusing_open(path, flags, *args, **kwargs):
        if os.path.isdir(path):
            refused.append(path)
            raise PermissionError(errno.EACCES, "Permission denied", path)
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing_open)
    assert save_after(qln) is None
    assert refused == [str(workdir)]
    assert Path("info.cfg").read_bytes() == NEW_OPNAME


@pytest.mark.skipif(os.name != "posix", reason="folders are synced on POSIX only")
def test_a_folder_sync_failing_with_an_io_error_is_raised_after_the_replace(qln, workdir, monkeypatch):
    write_info("[Sec]\nopname = before\n")
    monkeypatch.setattr(qln, "_fsync", failing_folder_sync(errno.EIO))
    with pytest.raises(OSError) as info:
        save_after(qln)
    assert info.value.errno == errno.EIO
    # The content is there; whether it outlives a power cut is not known.
    assert Path("info.cfg").read_bytes() == NEW_OPNAME
    assert folder_names() == ["info.cfg"]


# --- what can't be replaced is written in place -----------------------------------


class Reader:
    """Reads a FIFO to its end on a thread of its own."""

    def __init__(self, path):
        self.data = None
        self.thread = threading.Thread(target=self._read, args=(path,), daemon=True)
        self.thread.start()

    def _read(self, path):
        with open(path, "rb") as f:
            self.data = f.read()

    def result(self):
        self.thread.join(timeout=30)
        assert not self.thread.is_alive(), "the FIFO was never closed"
        return self.data


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs as POSIX has them")
def test_a_fifo_in_the_place_of_the_file_is_written_in_place(qln, workdir):
    record = qln.MESInfo()
    record.OPName = "after"
    os.mkfifo("info.cfg")
    reader = Reader("info.cfg")
    # As open("w") did: the whole content goes to the reader, then the sync
    # that a FIFO refuses fails.
    with pytest.raises(OSError) as info:
        record.Save()
    assert info.value.errno == errno.EINVAL
    assert reader.result() == NEW_RECORD
    assert stat.S_ISFIFO(os.stat("info.cfg").st_mode)
    assert folder_names() == ["info.cfg"]


@pytest.mark.skipif(os.name == "posix" and os.geteuid() != 0, reason="making a device node needs root")
@pytest.mark.skipif(os.name != "posix", reason="device nodes as POSIX has them")
def test_a_device_in_the_place_of_the_file_is_written_in_place(qln, workdir):
    # A device of our own, the null device's twin, behind a symbolic link.
    try:
        os.mknod("null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        Path("null").write_bytes(b"")
    except OSError as e:
        pytest.skip(f"no usable device node here: {e}")
    os.symlink("null", "info.cfg")
    record = qln.MESInfo()
    with pytest.raises(OSError) as info:
        record.Save()
    assert info.value.errno == errno.EINVAL
    assert stat.S_ISCHR(os.stat("null").st_mode)
    assert os.readlink("info.cfg") == "null"
    assert folder_names() == ["info.cfg", "null"]


def make_folder_unwritable(path, request):
    """Takes the right to add files to the folder `path` away (the immutable
    attribute for root)."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        request.addfinalizer(lambda: os.chmod(path, 0o755))
        return
    make_unwritable(path, request)


@pytest.mark.skipif(os.name != "posix", reason="unwritable folders as POSIX has them")
def test_a_file_in_a_folder_that_takes_no_new_file_is_written_in_place(qln, workdir, request):
    os.mkdir("station")
    Path("station/info.cfg").write_bytes(b"[Sec]\nopname = before\n")
    inode = os.stat("station/info.cfg").st_ino
    make_folder_unwritable("station", request)
    record = qln.MESInfo()
    record.ININame = "station/info.cfg"
    record.OPName = "after"
    record.Save()
    assert Path("station/info.cfg").read_bytes() == NEW_RECORD
    assert os.stat("station/info.cfg").st_ino == inode
    assert folder_names("station") == ["info.cfg"]
    # Without a file there, open("w") is refused as the folder refuses it.
    record.ININame = "station/other.cfg"
    with pytest.raises(PermissionError) as info:
        record.Save()
    assert info.value.filename == "station/other.cfg"
    assert folder_names("station") == ["info.cfg"]


# --- the owner ---------------------------------------------------------------------

FILE_OWNER, SHARED_GROUP, SAVER = 4301, 4302, 4303


@pytest.mark.skipif(os.name == "posix" and os.geteuid() != 0, reason="giving a file away needs root")
@pytest.mark.skipif(os.name != "posix", reason="owners and groups as POSIX has them")
def test_root_keeps_the_owner_and_group_of_the_file(qln, workdir):
    write_info("[Sec]\n")
    os.chown("info.cfg", FILE_OWNER, SHARED_GROUP)
    os.chmod("info.cfg", 0o664)
    qln.MESInfo().Save()
    st = os.stat("info.cfg")
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (FILE_OWNER, SHARED_GROUP, 0o664)


SAVER_CHILD = r"""
import json, os, sys
import stat, time, p7r_quillorn   # everything the Save needs, read while we may
uid, groups = int(sys.argv[2]), [int(g) for g in sys.argv[3:]]
os.setgroups(groups)
os.setgid(uid)
os.setuid(uid)
os.chdir(sys.argv[1])
record = p7r_quillorn.MESInfo()
record.OPName = "after"
record.Save()
st = os.stat("info.cfg")
print(json.dumps([st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)]))
"""


@pytest.mark.skipif(os.name == "posix" and os.geteuid() != 0, reason="needs root to make a saver of another user")
@pytest.mark.skipif(os.name != "posix", reason="owners and groups as POSIX has them")
def test_a_saver_of_the_shared_group_keeps_the_group_of_the_file():
    # The file is another user's, writable for the group that the saver
    # shares with that user: the new file is the saver's own, but stays in
    # the shared group, so that the owner may still write it.
    folder = tempfile.mkdtemp()
    try:
        os.chown(folder, SAVER, SAVER)
        path = os.path.join(folder, "info.cfg")
        Path(path).write_bytes(b"[Sec]\nopname = before\n")
        os.chown(path, FILE_OWNER, SHARED_GROUP)
        os.chmod(path, 0o664)
        proc = run_python(SAVER_CHILD, args=[folder, str(SAVER), str(SHARED_GROUP)])
        assert json.loads(proc.stdout) == [SAVER, SHARED_GROUP, 0o664]
        assert Path(path).read_bytes() == NEW_OPNAME
        assert os.listdir(folder) == ["info.cfg"]
    finally:
        shutil.rmtree(folder)
