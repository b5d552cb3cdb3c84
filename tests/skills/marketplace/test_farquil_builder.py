import io
import os
import stat
import zipfile

import pytest

from quarlo.skills.marketplace import farquil


@pytest.fixture
def store(home, monkeypatch):
    """The central skill store, not made yet, inside an otherwise empty folder."""
    path = home / "tool" / "skills"
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", str(path))
    return path


def archive(members):
    """A zip made with zipfile: members are (name, data) or ZipInfo-ready tuples."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, *mode in members:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            if mode:
                info.external_attr = mode[0] << 16
            z.writestr(info, data)
    return buf.getvalue()


def renamed(content: bytes, placeholder: str, raw: bytes) -> bytes:
    """The archive with a member's stored name bytes replaced (same length),
    for names zipfile would not write itself: cp437 bytes, a NUL."""
    assert len(placeholder.encode()) == len(raw)
    assert content.count(placeholder.encode()) == 2  # local header and central directory
    return content.replace(placeholder.encode(), raw)


def tree(root):
    """Every entry below root: relative path -> bytes, "<dir>" or "-> target"."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "<dir>"
            else:
                with open(p, "rb") as fh:
                    out[rel] = fh.read()
    return out


def test_an_archive_becomes_the_skill_folder(store):
    content = archive([
        ("SKILL.md", b"# vorn-auth\n"),
        ("docs/", b""),
        ("docs/deep/nested/guide.md", "指南".encode()),
        ("data/VERSION.json", b'{"version": "0.0.1", "name": "other"}'),
        ("scripts/run.sh", b"#!/bin/sh\n", stat.S_IFREG | 0o755),
        ("link-to-passwd", b"/etc/passwd", stat.S_IFLNK | 0o777),
        ("技能/说明.md", b"unicode name"),
    ])
    folder = farquil._build_skill_dir("vorn-auth", content, "1.0.0")
    assert folder == store / "vorn-auth"
    assert tree(folder) == {
        "SKILL.md": b"# vorn-auth\n", "docs": "<dir>", "docs/deep": "<dir>", "docs/deep/nested": "<dir>",
        "docs/deep/nested/guide.md": "指南".encode(), "data": "<dir>",
        "data/VERSION.json": b'{"version": "1.0.0", "name": "vorn-auth"}',
        "scripts": "<dir>", "scripts/run.sh": b"#!/bin/sh\n",
        "link-to-passwd": b"/etc/passwd",  # a plain file holding the link's text
        "技能": "<dir>", "技能/说明.md": b"unicode name",
    }
    assert not os.stat(folder / "scripts/run.sh").st_mode & 0o111


def test_names_in_cp437_and_a_kept_top_folder(store):
    content = renamed(archive([("CafX/SKILL.md", b"x")]), "CafX", b"Caf\x82")  # 0x82 is é in cp437
    with zipfile.ZipFile(io.BytesIO(content)) as z:
        assert z.infolist()[0].flag_bits & 0x800 == 0 and z.namelist() == ["Café/SKILL.md"]
    folder = farquil._build_skill_dir("s", content, "1")
    assert (folder / "Café" / "SKILL.md").read_bytes() == b"x" and not (folder / "SKILL.md").exists()


@pytest.mark.parametrize("content, skill_md", [
    (b"# Title\nno newline at the end", b"# Title\nno newline at the end"),
    (b"", b""),
    (b"PK\x03", b"PK\x03"),
])
def test_other_content_is_the_skill_text(store, content, skill_md):
    folder = farquil._build_skill_dir("s", content, "2.0")
    assert tree(folder) == {"SKILL.md": skill_md, "data": "<dir>", "data/VERSION.json": b'{"version": "2.0", "name": "s"}'}


def test_version_file_keeps_chinese_and_escapes_what_json_must(store):
    folder = farquil._build_skill_dir("s", b"x", '版本 "1"\n')
    assert (folder / "data/VERSION.json").read_bytes() == '{"version": "版本 \\"1\\"\\n", "name": "s"}'.encode()


def test_building_over_a_folder_keeps_unnamed_files(store):
    folder = store / "s"
    (folder / "data").mkdir(parents=True)
    (folder / "mine.txt").write_text("kept")
    (folder / "SKILL.md").write_text("old")
    farquil._build_skill_dir("s", archive([("SKILL.md", b"new")]), "3")
    assert (folder / "mine.txt").read_text() == "kept" and (folder / "SKILL.md").read_text() == "new"


def test_links_already_in_the_folder_are_replaced_not_written_through(store, home):
    outside = home / "outside"
    outside.mkdir()
    (outside / "target.txt").write_text("precious")
    folder = store / "s"
    folder.mkdir(parents=True)
    os.symlink(outside / "target.txt", folder / "SKILL.md")
    os.symlink(outside, folder / "data")
    os.symlink(outside / "target.txt", folder / "notes.md")
    farquil._build_skill_dir("s", archive([("SKILL.md", b"new"), ("notes.md", b"n")]), "1")
    assert (outside / "target.txt").read_text() == "precious" and sorted(os.listdir(outside)) == ["target.txt"]
    assert not (folder / "SKILL.md").is_symlink() and (folder / "SKILL.md").read_bytes() == b"new"
    assert not (folder / "data").is_symlink() and (folder / "data/VERSION.json").is_file()
    os.unlink(folder / "SKILL.md")
    os.symlink(outside / "target.txt", folder / "SKILL.md")
    farquil._build_skill_dir("s", b"bare text", "1")
    assert (outside / "target.txt").read_text() == "precious" and (folder / "SKILL.md").read_bytes() == b"bare text"


def test_a_folder_link_leading_outside_refuses_its_members(store, home):
    outside = home / "outside"
    outside.mkdir()
    folder = store / "s"
    folder.mkdir(parents=True)
    os.symlink(outside, folder / "sub")
    os.symlink(folder / "inner", folder / "ok")
    (folder / "inner").mkdir()
    farquil._build_skill_dir("s", archive([("ok/a.txt", b"a")]), "1")
    assert (folder / "inner/a.txt").read_bytes() == b"a"
    with pytest.raises(ValueError, match="技能压缩包成员路径不安全"):
        farquil._build_skill_dir("s", archive([("sub/evil.txt", b"x")]), "1")
    assert os.listdir(outside) == []


UNSAFE = ["../x", "../../outside.txt", "/abs", "C:/x", "c:x", "a\\..\\..\\x", "a/../../x", "NUL-in-name",
          "bell\x07", "esc\x1b[31m", "c1\x85"]


@pytest.mark.parametrize("name", UNSAFE)
def test_unsafe_member_names_fail_before_anything_is_written(store, home, name):
    before = tree(home)
    content = archive([("first.md", b"1"), (name, b"evil"), ("last.md", b"2")])
    if name == "NUL-in-name":  # zipfile itself never writes a NUL into a name
        content = renamed(content, "NUL-in-name", b"nul\x00evil.md")
    with pytest.raises(ValueError) as err:
        farquil._build_skill_dir("s", content, "1")
    assert str(err.value).startswith("技能压缩包成员路径不安全: ")
    after = tree(home)
    # The skill folder itself may now exist, empty; nothing else was made.
    assert {k: v for k, v in after.items() if k not in before} in ({}, {"tool": "<dir>", "tool/skills": "<dir>",
                                                                        "tool/skills/s": "<dir>"})


def test_archives_beyond_the_bounds_fail_before_extraction(store, monkeypatch):
    monkeypatch.setattr(farquil, "_MAX_ARCHIVE_MEMBERS", 3)
    with pytest.raises(ValueError, match="成员过多"):
        farquil._build_skill_dir("s", archive([(f"{i}.md", b"x") for i in range(4)]), "1")
    farquil._build_skill_dir("s", archive([(f"{i}.md", b"x") for i in range(3)]), "1")
    monkeypatch.setattr(farquil, "_MAX_ARCHIVE_BYTES", 1000)
    bomb = archive([("a.md", b"0" * 600), ("b.md", b"0" * 600)])
    assert len(bomb) < 1000
    with pytest.raises(ValueError, match="解压后超过上限"):
        farquil._build_skill_dir("t", bomb, "1")
    assert os.listdir(store / "t") == []


def test_the_default_bounds():
    assert (farquil._MAX_ARCHIVE_MEMBERS, farquil._MAX_ARCHIVE_BYTES, farquil._MAX_DOWNLOAD_BYTES) == (
        10_000, 200 * 1024 * 1024, 50 * 1024 * 1024)
    assert farquil._ZIP_MAGIC == b"PK\x03\x04"


def bad_crc(content: bytes) -> bytes:
    data = bytearray(content)
    at = data.index(b"PAYLOAD-PAYLOAD")
    data[at] ^= 0x01
    return bytes(data)


@pytest.mark.parametrize("damage, error", [
    (lambda c: c[: len(c) // 2], zipfile.BadZipFile),
    (bad_crc, zipfile.BadZipFile),
    (lambda c: b"PK\x03\x04" + b"not an archive at all", zipfile.BadZipFile),
])
def test_damaged_archives_pass_the_reader_error(store, damage, error):
    good = archive([("SKILL.md", b"s")])
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("SKILL.md", b"PAYLOAD-PAYLOAD")
    content = damage(buf.getvalue() if damage is bad_crc else good)
    with pytest.raises(error):
        farquil._build_skill_dir("s", content, "1")
    assert (store / "s").is_dir() and not (store / "s/data/VERSION.json").exists()


def test_arguments_are_checked_before_anything_is_written(store):
    for args, name in [((None, b"", "1"), "skill_name"), (("s", "text", "1"), "content"),
                       (("s", b"", None), "version"), (("s", bytearray(), "1"), "content")]:
        with pytest.raises(TypeError, match=f"^{name} must be"):
            farquil._build_skill_dir(*args)
    with pytest.raises(ValueError):
        farquil._build_skill_dir("../escape", b"", "1")
    assert not store.exists()
