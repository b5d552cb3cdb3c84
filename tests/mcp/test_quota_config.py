import json
from pathlib import Path

import pytest

from quarlo.mcp import quota
from quarlo.mcp.quota import QuotaPolicy
from support.quota import quota_env  # noqa: F401  (fixture)

BUILT_IN = {"seller_sprite_run": QuotaPolicy("seller_sprite_run", "seller_sprite", 5)}


def write(path: Path, content) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return path


def test_without_file_or_variables_the_built_in_table_guards_seller_sprite(quota_env, config_dir):
    config = quota.load_quota_config()
    assert config == quota.QuotaConfig(enabled=True, sqlite_path=None, policies=BUILT_IN, path=None)
    limiter = quota.get_quota_limiter()
    assert limiter.policies == BUILT_IN
    assert limiter.store.db_path == config_dir / "mcp_quota" / "quota.sqlite3"
    assert isinstance(limiter.identity_resolver, quota.QuotaIdentityResolver)
    # Nothing is created on disk by building the limiter.
    assert not config_dir.exists()


def test_built_in_table_is_new_on_every_call(quota_env):
    first, second = quota.default_quota_policies(), quota.default_quota_policies()
    assert first == second == BUILT_IN and first is not second
    first.clear()
    assert quota.default_quota_policies() == BUILT_IN


@pytest.mark.parametrize("value, enabled", [
    (None, True), ("1", True), ("", True), ("yes", True), ("2", True),
    (" OFF ", False), ("0", False), ("false", False), ("No", False), ("off", False),
])
def test_environment_master_switch(quota_env, monkeypatch, value, enabled):
    if value is not None:
        monkeypatch.setenv("QUARLO_MCP_QUOTA_ENABLED", value)
    assert quota._quota_enabled() is enabled
    assert bool(quota.get_quota_limiter().policies) is enabled


@pytest.mark.parametrize("file_enabled, variable, guarded", [
    (False, "1", False),
    ("false", None, True),   # the text "false" is true
    (0, None, False),
    ([], None, False),
    (True, "off", False),
])
def test_file_switch_and_variable_must_both_leave_quotas_on(quota_env, monkeypatch, file_enabled, variable, guarded):
    write(quota_env / "configs" / "mcp-quota.json", {"enabled": file_enabled})
    if variable is not None:
        monkeypatch.setenv("QUARLO_MCP_QUOTA_ENABLED", variable)
    assert bool(quota.get_quota_limiter().policies) is guarded


@pytest.mark.parametrize("policies, expected", [
    ({"seller_sprite_run": {"daily_limit": 10}}, {"seller_sprite_run": ("seller_sprite", 10)}),
    ({"seller_sprite_run": {"enabled": False}}, {}),
    ({"seller_sprite_run": {"enabled": 0}}, {"seller_sprite_run": ("seller_sprite", 5)}),
    ({"seller_sprite_run": {"enabled": None, "service": ""}}, {"seller_sprite_run": ("seller_sprite", 5)}),
    ({"missing_run": {"enabled": False}}, {"seller_sprite_run": ("seller_sprite", 5)}),
    ({"keepa_run": {"daily_limit": 3}}, {"seller_sprite_run": ("seller_sprite", 5), "keepa_run": ("keepa", 3)}),
    ({"sif": {"daily_limit": "7"}, "rufus_running": {"daily_limit": 7.9, "service": 12}},
     {"seller_sprite_run": ("seller_sprite", 5), "sif": ("sif", 7), "rufus_running": ("12", 7)}),
    ({"seller_sprite_run": {"daily_limit": " 8 ", "service": "ss"}}, {"seller_sprite_run": ("ss", 8)}),
    ({"seller_sprite_run": {"daily_limit": True}}, {"seller_sprite_run": ("seller_sprite", 1)}),
    (None, {"seller_sprite_run": ("seller_sprite", 5)}),
    ("", {"seller_sprite_run": ("seller_sprite", 5)}),
])
def test_file_policies_override_the_built_in_table(quota_env, policies, expected):
    path = write(quota_env / "configs" / "mcp-quota.json", {"policies": policies})
    config = quota.load_quota_config()
    assert config.path == path and config.enabled is True
    assert config.policies == {tool: QuotaPolicy(tool, service, limit) for tool, (service, limit) in expected.items()}
    assert list(config.policies) == list(expected)


@pytest.mark.parametrize("content, error, message", [
    ("{not json", ValueError, "MCP 限额配置读取失败: {path}: Expecting property name enclosed in double quotes: "
                              "line 1 column 2 (char 1)"),
    (b'\xef\xbb\xbf{"enabled": true}', ValueError, "MCP 限额配置读取失败: {path}: Unexpected UTF-8 BOM "
                                                  "(decode using utf-8-sig): line 1 column 1 (char 0)"),
    ([1, 2], ValueError, "MCP 限额配置必须是 JSON object: {path}"),
    ({"sqlite_path": 5, "policies": []}, ValueError, "MCP 限额配置 sqlite_path 必须是字符串"),
    ({"policies": []}, ValueError, "MCP 限额配置 policies 必须是对象"),
    ({"policies": {"a_run": {"daily_limit": 1}, "b_run": 1}}, ValueError, "MCP 限额配置 policies 每项必须是对象"),
    ({"policies": {"new_run": {"service": "x"}}}, ValueError, "MCP 限额配置缺少 daily_limit: new_run"),
    ({"policies": {"seller_sprite_run": {"daily_limit": None}}}, ValueError,
     "MCP 限额配置缺少 daily_limit: seller_sprite_run"),
    ({"policies": {"seller_sprite_run": {"daily_limit": 0.5}}}, ValueError,
     "MCP 限额 daily_limit 必须大于 0: seller_sprite_run"),
    ({"policies": {"a_run": {"daily_limit": -2}, "b_run": {}}}, ValueError, "MCP 限额 daily_limit 必须大于 0: a_run"),
    ({"policies": {"seller_sprite_run": {"daily_limit": "seven"}}}, ValueError,
     "invalid literal for int() with base 10: 'seven'"),
    ({"policies": {"seller_sprite_run": {"daily_limit": [1]}}}, TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'list'"),
])
def test_malformed_file_is_refused_with_its_message(quota_env, content, error, message):
    path = write(quota_env / "configs" / "mcp-quota.json", content)
    with pytest.raises(error) as caught:
        quota.load_quota_config()
    assert type(caught.value) is error
    assert str(caught.value) == message.format(path=path)
    # The process limiter is not kept when its configuration fails.
    with pytest.raises(error):
        quota.get_quota_limiter()
    assert quota._default_limiter is None


def test_read_failures_keep_their_cause_and_decoding_errors_pass_unchanged(quota_env):
    folder = quota_env / "configs" / "mcp-quota.json"
    folder.mkdir(parents=True)
    with pytest.raises(ValueError) as caught:
        quota.load_quota_config()
    assert str(caught.value).startswith(f"MCP 限额配置读取失败: {folder}: [Errno 21] Is a directory")
    assert isinstance(caught.value.__cause__, IsADirectoryError)

    latin = write(quota_env / "latin.json", b'{"enabled": "\xe9"}')
    with pytest.raises(UnicodeDecodeError):
        quota.load_quota_config(latin)


def test_search_order_and_the_variable_that_bypasses_it(quota_env, config_dir, monkeypatch, tmp_path):
    user = write(config_dir / "mcp_quota" / "config.json", {"policies": {"user_run": {"daily_limit": 1}}})
    assert quota.load_quota_config().path == user
    local = write(quota_env / "configs" / "mcp-quota.json", {"policies": {"local_run": {"daily_limit": 1}}})
    assert quota.load_quota_config().path == local
    assert "local_run" in quota.load_quota_config().policies

    project = write(tmp_path / "project" / "configs" / "mcp-quota.json", {})
    monkeypatch.setattr(quota, "_project_quota_config_path", lambda: project)
    assert quota._find_quota_config_path() == local
    local.unlink()
    assert quota._find_quota_config_path() == project
    project.unlink()
    assert quota._find_quota_config_path() == user

    named = write(tmp_path / "named.json", {"enabled": False})
    monkeypatch.setenv("QUARLO_MCP_QUOTA_CONFIG_PATH", str(named))
    assert quota.load_quota_config().path == named
    # A named file that does not exist gives the built-in configuration,
    # even though the user file exists.
    monkeypatch.setenv("QUARLO_MCP_QUOTA_CONFIG_PATH", str(tmp_path / "missing.json"))
    assert quota._find_quota_config_path() == tmp_path / "missing.json"
    assert quota.load_quota_config() == quota.QuotaConfig(True, None, BUILT_IN, None)


def test_candidate_locations(quota_env, config_dir):
    module_file = Path(quota.__file__).resolve()
    assert quota._working_directory_quota_config_path() == quota_env / "configs" / "mcp-quota.json"
    assert quota._project_quota_config_path() == module_file.parents[2] / "configs" / "mcp-quota.json"
    assert quota._packaged_quota_config_path() == module_file.parent / "configs" / "mcp-quota.json"
    assert quota._default_quota_config_path() == config_dir / "mcp_quota" / "config.json"
    assert quota._default_sqlite_path() == config_dir / "mcp_quota" / "quota.sqlite3"


def test_explicit_path_argument(quota_env, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    path = write(tmp_path / "q.json", {"sqlite_path": "~/counts.sqlite3"})
    for given in ("~/q.json", str(path), path):
        config = quota.load_quota_config(given)
        assert config.path == path and config.sqlite_path == tmp_path / "counts.sqlite3"
    assert quota.load_quota_config(path=tmp_path / "absent.json").path is None
    assert quota.load_quota_config("").path is None


@pytest.mark.parametrize("value, expected", [(None, None), ("", None), ("db.sqlite3", Path("db.sqlite3"))])
def test_parse_sqlite_path(value, expected):
    assert quota._parse_sqlite_path(value) == expected


def test_database_path_from_variable_wins_over_file_and_is_taken_literally(quota_env, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    write(quota_env / "configs" / "mcp-quota.json", {"sqlite_path": "~/from-file.sqlite3"})
    assert quota.get_quota_limiter().store.db_path == tmp_path / "from-file.sqlite3"
    monkeypatch.setattr(quota, "_default_limiter", None)
    monkeypatch.setenv("QUARLO_MCP_QUOTA_SQLITE_PATH", "~/from-variable.sqlite3")
    assert quota.get_quota_limiter().store.db_path == Path("~/from-variable.sqlite3")
    monkeypatch.setattr(quota, "_default_limiter", None)
    monkeypatch.setenv("QUARLO_MCP_QUOTA_SQLITE_PATH", "")
    assert quota.get_quota_limiter().store.db_path == tmp_path / "from-file.sqlite3"


def test_process_limiter_is_built_once(quota_env, monkeypatch):
    config = write(quota_env / "configs" / "mcp-quota.json", {"policies": {"seller_sprite_run": {"daily_limit": 2}}})
    first = quota.get_quota_limiter()
    assert quota._default_limiter is first
    write(config, {"enabled": False})
    monkeypatch.setenv("QUARLO_MCP_QUOTA_ENABLED", "off")
    assert quota.get_quota_limiter() is first and first.policies["seller_sprite_run"].daily_limit == 2
    quota._default_limiter = None
    assert quota.get_quota_limiter().policies == {}
