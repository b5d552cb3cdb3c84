import gzip
import io
import json
import logging
import os
import sys
import zipfile

import httpx
import pytest

from quarlo.skills.marketplace import farquil

SKILL = "/api/skills/tovrelan/vorn-auth"
DOWNLOAD = "/api/skills/7/download"
FILE = "/files/vorn-auth.zip"
INSTALLS = "/api/skills/7/installs"


def skill_zip(version="1.2.0", extra=()):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("SKILL.md", f"# vorn-auth {version}\n")
        z.writestr("docs/guide.md", "guide")
        for name, data in extra:
            z.writestr(name, data)
    return buf.getvalue()


@pytest.fixture
def store(home, monkeypatch, client_id_file):
    from quarlo.skills.services.manager import SkillsManager

    path = home / "tool" / "skills"
    monkeypatch.setenv("QUARLO_CENTRAL_SKILLS_DIR", str(path))
    SkillsManager.reset()
    yield path
    SkillsManager.reset()


@pytest.fixture
def market(marketplace):
    """A marketplace that offers tovrelan@vorn-auth 1.2.0 as a zip."""
    def offer(*, latest="1.2.0", url=None, body=None, file_route=None, **skill):
        record = {"id": 7, "name": "vorn-auth", **skill}
        if latest is not ...:
            record["latest_version"] = latest
        marketplace.route("GET", SKILL, json={"data": record})
        if url is None:
            url = marketplace.url + FILE + "?sig=SECRET-SIGNATURE"
        marketplace.route("GET", DOWNLOAD, json={"data": {"url": url}})
        marketplace.route("GET", FILE, **(file_route or {"body": skill_zip(latest or "x") if body is None else body}))
        marketplace.route("POST", INSTALLS, json={"data": {}})

    marketplace.offer = offer
    offer()
    return marketplace


def snapshot(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
        for name in dirnames:
            out[os.path.relpath(os.path.join(dirpath, name), root) + "/"] = None
    return out


def test_install_from_the_marketplace(market, store, home, client_id_file, caplog):
    from quarlo.skills.services.manager import SkillsManager

    caplog.set_level(logging.DEBUG, logger="quarlo.skills.marketplace.farquil")
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    central = store / "vorn-auth"
    link = home / ".claude" / "skills" / "vorn-auth"
    assert result == {
        "success": True, "command": "skills install tovrelan@vorn-auth",
        "data": {"identifier": "tovrelan@vorn-auth", "skill_name": "vorn-auth", "version": "1.2.0", "replaced": False,
                 "central_dir": str(central),
                 "installs": [{"runtime": "claude", "link_path": str(link), "target_path": str(central)}]},
        "error": None}
    assert list(result) == ["success", "command", "data", "error"]
    assert list(result["data"]) == ["identifier", "skill_name", "version", "replaced", "central_dir", "installs"]
    assert (central / "data/VERSION.json").read_bytes() == b'{"version": "1.2.0", "name": "vorn-auth"}'
    assert os.readlink(link) == str(central)
    # The marketplace saw the look-up, the download address for the latest version and the install record.
    paths = [(r.method, r.path, r.query) for r in market.requests]
    assert paths == [("GET", SKILL, {}), ("GET", DOWNLOAD, {}), ("GET", FILE, {"sig": ["SECRET-SIGNATURE"]}),
                     ("POST", INSTALLS, {})]
    assert market.requests[2].header("Authorization") is None
    payload = json.loads(market.requests[3].body)
    assert list(payload.items()) == [("version", "1.2.0"), ("runtime", "claude"), ("platform", "linux"),
                                     ("cli_version", "0.0.0-standin"), ("client_id", client_id_file.read_text())]
    # The manager got a temporary copy of the built folder, removed afterwards.
    call, = SkillsManager.calls
    assert call["skill_name"] == "vorn-auth" and call["template_dir"].name == "vorn-auth"
    assert call["template_files"] == ["SKILL.md", "data", "data/VERSION.json", "docs", "docs/guide.md"]
    assert (call["link_targets"], call["cwd"], call["runtime"], call["force"]) == (None, home, None, False)
    assert not call["template_dir"].parent.exists()
    assert caplog.records == []
    assert not [p for p in store.iterdir() if p.name.startswith(".")]


def test_arguments_travel_to_the_marketplace_and_the_manager(market, store):
    from quarlo.skills.services.manager import SkillsManager

    market.offer(latest="9.9.9")
    result = farquil.install_remote_skill("tovrelan@vorn-auth", "1.0.0", "/ignored", "codex", 1, "SHARE")
    assert result["success"] and result["data"]["version"] == "1.0.0"
    lookup, download, _, record = market.requests
    assert lookup.query == {"share_code": ["SHARE"]} and download.query == {"version": ["1.0.0"], "share_code": ["SHARE"]}
    assert json.loads(record.body)["runtime"] == "codex" and json.loads(record.body)["share_code"] == "SHARE"
    assert (SkillsManager.calls[0]["runtime"], SkillsManager.calls[0]["force"]) == ("codex", True)
    # An empty share code and version count as none; no share code in the record.
    market.requests.clear()
    farquil.install_remote_skill("tovrelan@vorn-auth", version="", share_code="")
    lookup, download, _, record = market.requests
    assert "version" not in download.query and "share_code" not in json.loads(record.body)
    assert json.loads(record.body)["version"] == "9.9.9"


def test_same_version_is_kept_and_other_versions_replace(market, store):
    farquil.install_remote_skill("tovrelan@vorn-auth")
    central = store / "vorn-auth"
    (central / "local-notes.md").write_text("mine")
    again = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert again["success"] and again["data"]["replaced"] is False
    assert (central / "local-notes.md").read_text() == "mine"
    market.offer(latest="2.0.0")
    upgraded = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert upgraded["data"]["replaced"] is True and not (central / "local-notes.md").exists()
    assert (central / "SKILL.md").read_text() == "# vorn-auth 2.0.0\n"
    forced = farquil.install_remote_skill("tovrelan@vorn-auth", force=True)
    assert forced["data"]["replaced"] is True
    assert not [p for p in store.iterdir() if p.name != "vorn-auth"]


@pytest.mark.parametrize("version_file", [None, b"[1, 2]", b"not json", b"\xff\xfe"])
def test_a_folder_without_a_readable_version_is_replaced(market, store, version_file):
    central = store / "vorn-auth"
    (central / "data").mkdir(parents=True)
    (central / "stale.md").write_text("old")
    if version_file is not None:
        (central / "data/VERSION.json").write_bytes(version_file)
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["data"]["replaced"] is True and not (central / "stale.md").exists()


def test_force_without_a_folder_replaces_nothing(market, store):
    assert farquil.install_remote_skill("tovrelan@vorn-auth", force=True)["data"]["replaced"] is False


def test_a_linked_skill_folder_loses_only_its_link(market, store, home):
    dev = home / "dev-checkout"
    (dev / "data").mkdir(parents=True)
    (dev / "SKILL.md").write_text("work in progress")
    store.mkdir(parents=True)
    os.symlink(dev, store / "vorn-auth")
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["data"]["replaced"] is True and not (store / "vorn-auth").is_symlink()
    assert (dev / "SKILL.md").read_text() == "work in progress"


def crc_damaged():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("SKILL.md", "# vorn-auth 2.0.0 PAYLOAD")
    data = bytearray(buf.getvalue())
    data[data.index(b"PAYLOAD")] ^= 1
    return bytes(data)


BROKEN_UPGRADES = {
    "bad crc": crc_damaged,
    "cut archive": lambda: skill_zip("2.0.0")[:60],
    "zip slip": lambda: skill_zip("2.0.0", extra=[("../../escaped.md", "x")]),
    "too many members": lambda: skill_zip("2.0.0", extra=[(f"f{i}", "") for i in range(5)]),
}


@pytest.mark.parametrize("case", [*BROKEN_UPGRADES, "no version", "empty version"])
def test_a_failed_upgrade_leaves_the_installed_skill_as_it_was(market, store, home, case, monkeypatch):
    farquil.install_remote_skill("tovrelan@vorn-auth")
    central = store / "vorn-auth"
    (central / "local-notes.md").write_text("mine")
    before, around = snapshot(central), snapshot(home)
    monkeypatch.setattr(farquil, "_MAX_ARCHIVE_MEMBERS", 5)
    if case.endswith("version"):
        market.offer(latest=None if case == "no version" else "")
    else:
        market.offer(latest="2.0.0", body=BROKEN_UPGRADES[case]())
    market.requests.clear()
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["success"] is False and result["data"] is None and result["error"]["type"]
    assert snapshot(central) == before and snapshot(home) == around
    if case.endswith("version"):
        assert result["error"] == ({"type": "TypeError", "message": "version must be str, not NoneType"}
                                   if case == "no version" else {"type": "ValueError", "message": "技能版本号为空"})
        assert [r.path for r in market.requests] == [SKILL]  # nothing fetched


def test_missing_latest_version_means_1_0_0(market, store):
    market.offer(latest=...)
    assert farquil.install_remote_skill("tovrelan@vorn-auth")["data"]["version"] == "1.0.0"
    assert (store / "vorn-auth/data/VERSION.json").read_text() == '{"version": "1.0.0", "name": "vorn-auth"}'


@pytest.mark.parametrize("setup, error_type, message", [
    (lambda m: m.route("GET", SKILL, status=404, json={}), "SkillRemoteError", "技能市场请求失败，HTTP 404"),
    (lambda m: m.route("GET", DOWNLOAD, status=500, json={}), "SkillRemoteError", "技能市场请求失败，HTTP 500"),
    (lambda m: m.route("GET", DOWNLOAD, json={"data": {"url": ""}}), "SkillRemoteError", "服务端未返回下载地址"),
    (lambda m: m.route("GET", DOWNLOAD, json={"data": {}}), "SkillRemoteError", "服务端未返回下载地址"),
    (lambda m: m.route("GET", FILE, status=404, body="gone"), "HTTPStatusError", None),
    (lambda m: m.route("GET", FILE, status=500, body="down"), "HTTPStatusError", None),
    (lambda m: m.route("GET", FILE, status=302, headers={"Location": "http://skills.example.com/x.zip?t=1"}),
     "SkillRemoteError", "下载地址不安全（只允许 https，或指向本机的 http）: http://skills.example.com/x.zip"),
    (lambda m: m.route("GET", FILE, status=302, headers={"Location": FILE}), "TooManyRedirects", None),
    (lambda m: m.route("GET", FILE, body=skill_zip() * 3, cut=True), "RemoteProtocolError", None),
    (lambda m: m.route("GET", DOWNLOAD, json={"data": {"url": "http://127.0.0.1:9/x.zip"}}), "ConnectError", None),
    (lambda m: m.route("GET", DOWNLOAD, json={"data": {"url": "ftp://127.0.0.1/x.zip"}}), "SkillRemoteError", None),
])
def test_failures_before_the_store_is_touched(market, store, home, setup, error_type, message):
    setup(market)
    before = snapshot(home)
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert list(result) == ["success", "command", "data", "error"]
    assert (result["success"], result["command"], result["data"]) == (False, "skills install tovrelan@vorn-auth", None)
    assert result["error"]["type"] == error_type
    if message is not None:
        assert result["error"]["message"] == message
    if message == "服务端未返回下载地址":
        assert list(result["error"]) == ["type", "message"]
    assert "SECRET-SIGNATURE" not in json.dumps(result, ensure_ascii=False)
    assert snapshot(home) == before


def test_downloads_are_bounded(market, store, monkeypatch):
    monkeypatch.setattr(farquil, "_MAX_DOWNLOAD_BYTES", 2000)
    big = skill_zip(extra=[("blob.bin", os.urandom(5000))])
    market.route("GET", FILE, body=big)  # declared too long
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["error"]["message"].startswith("下载内容超过上限（2000 字节）")
    # Compressed small, decoded large: counted as it is decoded.
    stored = io.BytesIO()
    with zipfile.ZipFile(stored, "w", zipfile.ZIP_STORED) as z:
        z.writestr("SKILL.md", "# vorn-auth\n")
        z.writestr("zeros", "0" * 50_000)
    market.route("GET", FILE, body=gzip.compress(stored.getvalue()), headers={"Content-Encoding": "gzip"})
    assert len(market.routes[("GET", FILE)].body) < 2000
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["error"]["type"] == "SkillRemoteError" and not store.exists()


def test_redirects_on_this_machine_and_gzip_bodies_are_followed(market, store):
    market.route("GET", DOWNLOAD, json={"data": {"url": market.url + "/r1?x=1"}})
    market.route("GET", "/r1", status=302, headers={"Location": "/r2"})
    market.route("GET", "/r2", status=301, headers={"Location": market.url.replace("127.0.0.1", "localhost") + FILE})
    market.route("GET", FILE, body=gzip.compress(skill_zip()), headers={"Content-Encoding": "gzip"})
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["success"], result
    assert [r.path for r in market.requests if r.method == "GET"][2:] == ["/r1", "/r2", FILE]


def test_a_bare_skill_text_installs_too(market, store):
    market.route("GET", FILE, body=b"# vorn-auth\nplain text form")
    assert farquil.install_remote_skill("tovrelan@vorn-auth")["success"]
    assert (store / "vorn-auth/SKILL.md").read_bytes() == b"# vorn-auth\nplain text form"


def test_a_failing_manager_leaves_the_built_folder(market, store):
    from quarlo.skills.services.manager import SkillsManager

    SkillsManager.fail = OSError("link refused")
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["error"] == {"type": "OSError", "message": "link refused"}
    assert (store / "vorn-auth/data/VERSION.json").is_file()
    assert not SkillsManager.calls[0]["template_dir"].parent.exists()


def test_a_failed_install_record_is_one_debug_line(market, store, caplog):
    caplog.set_level(logging.DEBUG, logger="quarlo.skills.marketplace.farquil")
    market.route("POST", INSTALLS, status=503, json={})
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["success"] is True
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("DEBUG", "安装回调失败（忽略）: 技能市场请求失败，HTTP 503")]


def test_failures_outside_the_steps_reach_the_caller(market, store, monkeypatch):
    import quarlo.skills.marketplace.client as client

    class Unbuildable:
        def __init__(self):
            raise RuntimeError("no marketplace")

    monkeypatch.setattr(farquil, "MarketplaceClient", Unbuildable)
    with pytest.raises(RuntimeError):
        farquil.install_remote_skill("tovrelan@vorn-auth")
    monkeypatch.setattr(farquil, "MarketplaceClient", client.MarketplaceClient)
    # A skill record that cannot be looked up by key.
    market.route("GET", SKILL, json={"data": ["not", "a", "record"]})
    with pytest.raises(AttributeError):
        farquil.install_remote_skill("tovrelan@vorn-auth")
    assert not store.exists()
    market.offer()
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "quarlo.skills.services.manager", None)
        with pytest.raises(ImportError):
            farquil.install_remote_skill("tovrelan@vorn-auth")
    assert (store / "vorn-auth/data/VERSION.json").is_file()
    # The install happened; building the result map fails.
    from quarlo.skills.services import manager

    def broken(item):
        raise RuntimeError("item unreadable")

    monkeypatch.setattr(manager.InstallItem, "to_dict", broken)
    with pytest.raises(RuntimeError):
        farquil.install_remote_skill("tovrelan@vorn-auth", force=True)
    assert os.path.islink(store.parent.parent / ".claude/skills/vorn-auth")


@pytest.mark.parametrize("identifier, message", [
    ("a@b@c", "无效的 Skill 标识符: 'a@b@c'，应为 username@skill_name 格式"),
    ("no-at", "无效的 Skill 标识符: 'no-at'，应为 username@skill_name 格式"),
    ("@vorn-auth", "标识符格式错误: '@vorn-auth'"),
    ("tovrelan@", "标识符格式错误: 'tovrelan@'"),
    ("u@..", "标识符格式错误: 'u@..'"),
    ("u@a/b", "标识符格式错误: 'u@a/b'"),
    ("u@a\\b", "标识符格式错误: 'u@a\\\\b'"),
    ("u@ vorn", "标识符格式错误: 'u@ vorn'"),
    ("u@CON", "标识符格式错误: 'u@CON'"),
    ("u@skill.", "标识符格式错误: 'u@skill.'"),
    ("u@D:evil", "标识符格式错误: 'u@D:evil'"),
    ("it's@x\t", "标识符格式错误: \"it's@x\\t\""),
])
def test_identifiers_that_are_refused(market, store, identifier, message):
    result = farquil.install_remote_skill(identifier)
    assert result == {"success": False, "command": "skills install " + identifier, "data": None,
                      "error": {"type": "ValueError", "message": message}}
    assert market.requests == [] and not store.exists()


def test_identifier_parts_are_taken_as_they_stand():
    assert farquil._parse_identifier("tovrelan @vorn-auth") == ("tovrelan ", "vorn-auth")
    assert farquil._parse_identifier("用户@Skill_1.2") == ("用户", "Skill_1.2")


def test_argument_kinds_are_checked_first(market, store):
    for kwargs, name in [({"identifier": 1}, "identifier"), ({"identifier": "a@b", "version": 1}, "version"),
                         ({"identifier": "a@b", "skills_dir": b"x"}, "skills_dir"),
                         ({"identifier": "a@b", "runtime": 0}, "runtime"),
                         ({"identifier": "a@b", "share_code": 5}, "share_code")]:
        with pytest.raises(TypeError, match=f"^{name} must be"):
            farquil.install_remote_skill(**kwargs)
    assert market.requests == []


def test_single_file_download(market, tmp_path):
    from quarlo.skills.domain.exceptions import SkillRemoteError

    market.route("GET", "/SKILL.md", body=b"# text")
    dest = tmp_path / "a" / "b" / "SKILL.md"
    assert farquil._download_skill_file(market.url + "/SKILL.md", dest) is None
    assert dest.read_bytes() == b"# text"
    for status in (404, 201):
        market.route("GET", "/SKILL.md", status=status, body=b"x")
        with pytest.raises(SkillRemoteError) as err:
            farquil._download_skill_file(market.url + "/SKILL.md", str(dest))
        assert str(err.value) == f"下载技能文件失败，HTTP {status}"
        assert (err.value.status_code, err.value.endpoint) == (status, market.url + "/SKILL.md")
    assert dest.read_bytes() == b"# text"
    with pytest.raises(httpx.ConnectError):
        farquil._download_skill_file("http://127.0.0.1:9/SKILL.md", dest)


def test_an_error_record_the_host_changes_while_it_is_read(market, store, monkeypatch):
    import re

    kept = {}

    def error_to_dict(error):  # a host that hands out one record it keeps
        kept.clear()
        kept["".join(["ty", "pe"])] = type(error).__name__
        kept["".join(["mess", "age"])] = str(error) + " at https://market.example/x?sig=S3CRET"
        return kept

    real_sub = re.sub

    def sub(*args, **kwargs):
        kept.clear()
        return real_sub(*args, **kwargs)

    monkeypatch.setattr(farquil, "error_to_dict", error_to_dict)
    monkeypatch.setattr(re, "sub", sub)
    market.route("GET", SKILL, status=404, json={})
    result = farquil.install_remote_skill("tovrelan@vorn-auth")
    assert result["error"] == {"type": "SkillRemoteError",
                               "message": "技能市场请求失败，HTTP 404 at https://market.example/x"}
