import dataclasses
from pathlib import Path

import pytest
import yaml

from quarlo.xiyou import notify
from quarlo.xiyou.notify import DEFAULT_DEDUPE_MINUTES, XiyouNotifyConfig, load_notify_config


def test_record_fields_defaults_and_properties():
    config = XiyouNotifyConfig(Path("conf/alerts.yml"))
    assert [f.name for f in dataclasses.fields(config)] == [
        "path", "webhook_url", "mentioned_list", "mentioned_mobile_list", "mention_all", "quick_login_url",
        "dedupe_minutes", "source"]
    assert config == XiyouNotifyConfig(Path("conf/alerts.yml"), None, (), (), False, None, 5, "local")
    assert hash(config) == hash(XiyouNotifyConfig(path=Path("conf/alerts.yml")))
    assert not config.enabled and not XiyouNotifyConfig(Path("x"), "").enabled
    assert "key=secret" not in repr(XiyouNotifyConfig(Path("x"), "https://hook?key=secret"))
    assert XiyouNotifyConfig(Path("x"), "https://hook").enabled is True
    assert config.state_path == Path("conf/notify_state.json")
    assert XiyouNotifyConfig.__doc__ == "西柚补登通知配置。" and DEFAULT_DEDUPE_MINUTES == 5
    assert notify.TOKEN_INVALID_CODES == {"TokenInvalid", "TokenExpired", "TokenFreeTrialExpired"}
    with pytest.raises(dataclasses.FrozenInstanceError):
        config.webhook_url = "x"
    with pytest.raises(ValueError):
        XiyouNotifyConfig(Path("/")).state_path


def test_without_a_file_alerts_are_off_with_defaults(settings):
    config = load_notify_config(settings)
    assert config == XiyouNotifyConfig(settings.notify_path)
    assert config.state_path == settings.notify_path.parent / "notify_state.json"
    assert not settings.notify_path.parent.exists()


@pytest.mark.parametrize("text", ["", "# only a comment\n", "- a\n- b\n", "just text\n", "{}\n", "0\n"])
def test_files_without_a_mapping_count_as_empty(settings, write_yaml, text):
    write_yaml(text)
    assert load_notify_config(settings) == XiyouNotifyConfig(settings.notify_path)


def test_home_folder_is_expanded_and_relative_paths_stay(monkeypatch, tmp_path, settings):
    monkeypatch.setenv("HOME", str(tmp_path))
    settings.notify_path = Path("~/q/notify.yaml")
    assert load_notify_config(settings).path == tmp_path / "q" / "notify.yaml"
    settings.notify_path = Path("rel/notify.yaml")
    assert load_notify_config(settings).path == Path("rel/notify.yaml")


def test_load_settings_is_called_only_without_settings(monkeypatch, settings):
    calls = []
    monkeypatch.setattr(notify, "load_settings", lambda: calls.append(1) or settings)
    load_notify_config(settings)
    assert calls == []
    assert load_notify_config(None).path == settings.notify_path and calls == [1]


def read(settings, write_yaml, text):
    write_yaml(text)
    return load_notify_config(settings)


@pytest.mark.parametrize("text, url", [
    ("webhook_url: https://top\n", "https://top"),
    ("webhook_url: https://top\nwechat_work:\n  webhook_url: '  https://inner  '\n", "https://inner"),
    ("webhook_url: https://top\nwechat_work:\n  webhook_url: ''\n", "https://top"),
    ("webhook_url: https://top\nwechat_work:\n  webhook_url: null\n", "https://top"),
    # A blank inner value wins and strips to nothing.
    ("webhook_url: https://top\nwechat_work:\n  webhook_url: '   '\n", None),
    ("webhook_url: https://top\nwechat_work: https://ignored\n", "https://top"),
    ("wechat_work: https://ignored\n", None),
    ("webhook_url: 12345\n", "12345"),
])
def test_webhook_url_levels(settings, write_yaml, text, url):
    config = read(settings, write_yaml, text)
    assert config.webhook_url == url and config.enabled is (url is not None)


@pytest.mark.parametrize("text, mentioned, mobiles, mention_all", [
    ("mentions:\n  mentioned_list: '  ann  '\n", ("ann",), (), False),
    ("mentions:\n  mentioned_list: [ann, '  ', 138, null, ann]\n", ("ann", "138", "None", "ann"), (), False),
    ("mentions:\n  mentioned_mobile_list: 13800000000\n", (), (), False),
    ("mentions:\n  mentioned_mobile_list: [13800000000]\n", (), ("13800000000",), False),
    ("mentions:\n  mentioned_list: [ann]\n  mention_all: true\n", ("ann", "@all"), (), True),
    ("mentions:\n  mention_all: yes\n", ("@all",), (), True),
    ("mentions:\n  mentioned_list: ['@all']\n  mention_all: 'false'\n", ("@all", "@all"), (), True),
    ("mentions:\n  mentioned_list: {a: 1}\n  mentioned_mobile_list: 5\n  mention_all: 0\n", (), (), False),
    ("wechat_work:\n  mentions:\n    mentioned_list: [ann]\n    mention_all: true\n", (), (), False),
    ("mentions: [ann]\n", (), (), False),
])
def test_mentions(settings, write_yaml, text, mentioned, mobiles, mention_all):
    config = read(settings, write_yaml, text)
    assert (config.mentioned_list, config.mentioned_mobile_list, config.mention_all) == (mentioned, mobiles, mention_all)


@pytest.mark.parametrize("text, url", [
    ("quick_login_url: ' https://q '\nadmin_login_url: https://a\n", "https://q"),
    ("quick_login_url: ''\nadmin_login_url: https://a\n", "https://a"),
    ("admin_login_url: https://a\n", "https://a"),
    ("wechat_work:\n  quick_login_url: https://inner\n", None),
])
def test_quick_login_url(settings, write_yaml, text, url):
    assert read(settings, write_yaml, text).quick_login_url == url


@pytest.mark.parametrize("value, minutes", [
    ("10", 10), ("'10'", 10), ("' 1_0 '", 10), ("2.9", 2), ("010", 8), ("5:30", 330), ("yes", 1),
    ("0.5", 5), ("0", 5), ("-3", 5), ("null", 5), ("[1]", 5), ("'2.5'", 5), ("ten", 5), (".nan", 5),
    (str(10**30), 10**30),
])
def test_dedupe_minutes(settings, write_yaml, value, minutes):
    config = read(settings, write_yaml, f"dedupe_minutes: {value}\n")
    assert config.dedupe_minutes == minutes and type(config.dedupe_minutes) is int


def test_dedupe_minutes_read_only_at_the_top(settings, write_yaml):
    assert read(settings, write_yaml, "wechat_work:\n  dedupe_minutes: 9\n").dedupe_minutes == 5


def test_positive_int_default_must_be_a_number():
    assert notify._positive_int("x", 7.9) == 7
    with pytest.raises(TypeError):
        notify._positive_int(3, "5")


@pytest.mark.parametrize("text, error", [
    ("dedupe_minutes: .inf\n", OverflowError),
    ("webhook_url: [unclosed\n", yaml.YAMLError),
    ("webhook_url: a\n---\nwebhook_url: b\n", yaml.composer.ComposerError),
    ("webhook_url: !!python/object/apply:os.getcwd []\n", yaml.constructor.ConstructorError),
    ("webhook_url: caf\xe9\n".encode("latin-1"), UnicodeDecodeError),
])
def test_file_errors_reach_the_caller(settings, write_yaml, text, error):
    write_yaml(text)
    with pytest.raises(error):
        load_notify_config(settings)


def test_a_folder_in_place_of_the_file_and_a_settings_object_without_a_path(settings):
    settings.notify_path.mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        load_notify_config(settings)
    settings.notify_path = str(settings.notify_path)
    with pytest.raises(AttributeError):
        load_notify_config(settings)


def test_a_full_file(settings, write_yaml):
    config = read(settings, write_yaml, """
wechat_work:
  webhook_url: https://qyapi.example/cgi-bin/webhook/send?key=k
mentions:
  mentioned_list: [ops]
  mentioned_mobile_list: ['13800000000']
  mention_all: true
quick_login_url: https://admin.example/login
dedupe_minutes: 15
unknown: ignored
""")
    assert config == XiyouNotifyConfig(
        settings.notify_path, "https://qyapi.example/cgi-bin/webhook/send?key=k", ("ops", "@all"),
        ("13800000000",), True, "https://admin.example/login", 15, "local")


IMPORTED = {"json", "os", "time", "httpx", "yaml", "dataclass", "datetime", "timezone", "Path", "XiyouSettings",
            "load_settings", "decode_jwt_payload"}


def test_the_module_defines_exactly_its_names_in_order():
    own = [n for n in vars(notify) if not n.startswith("__") and n not in IMPORTED]
    assert own == [
        "DEFAULT_DEDUPE_MINUTES", "TOKEN_INVALID_CODES", "XiyouNotifyConfig", "load_notify_config",
        "_load_local_notify_config", "notify_token_required", "_send_wecom", "is_token_invalid_signal",
        "_build_text_payload", "_wecom_text_payload", "_is_deduped", "_mark_notified", "_read_state",
        "_write_state", "_read_yaml", "_dedupe_key", "_current_expires_at", "_string_tuple", "_optional_str",
        "_positive_int"]


def test_texts_whose_own_code_changes_things_underway():
    items = []

    class Clearing:
        def __str__(self):
            items.clear()
            return " a "

    items += [Clearing(), "b", "c"]
    assert notify._string_tuple(items) == ("a",) and items == []

    class Odd(str):
        def strip(self):
            return ["kept"]

    class Shows:
        def __str__(self):
            return Odd("x")

    assert notify._string_tuple(Odd(" x ")) == (["kept"],)
    assert notify._optional_str(Shows()) == ["kept"]
    assert notify._string_tuple([Shows(), Odd(" ")]) == (["kept"],)
