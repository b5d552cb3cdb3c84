"""The question bank of the installed Rufus skill, read from real files."""

import json
from pathlib import Path

import pytest

from quarlo.amazon_rufus.domain.exceptions import YelmarNotReadyError
from quarlo.amazon_rufus.domain.models import Question, QuestionTemplate
from quarlo.amazon_rufus.services.yelmar import YelmarService

NOT_READY = ("题库未就绪，请先执行 `quarlo skills install vorn-amazon-rufus`，"
             "再执行 `quarlo skills upgrade vorn-amazon-rufus`")
EMPTY = "题库为空，请执行 `quarlo skills upgrade vorn-amazon-rufus` 同步默认题库"
NO_ITEMS = "题库格式错误：缺少 items 列表"


def bank_path(skills_dir):
    return Path(skills_dir) / "vorn-amazon-rufus" / "data" / "question_templates.json"


def write_bank(skills_dir, content):
    path = bank_path(skills_dir)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content, ensure_ascii=False), encoding="utf-8")
    return path


def load(tmp_path, content):
    write_bank(tmp_path, content)
    return YelmarService(str(tmp_path)).load_templates()


def test_a_bank_reads_into_templates_in_file_order_with_sorted_questions(tmp_path):
    templates = load(tmp_path, {"version": 3, "items": [
        {"id": "7", "description": "户外", "preferred_version_index": 1.9, "created_at": 1734567890,
         "updated_at": {"by": "sync"}, "extra": True, "questions": [
             {"id": 1, "text": "third", "position": 3},
             {"id": 2, "text": "first", "position": " 1 "},
             "a note, not a question",
             {"id": 3, "text": "tied with first, after it", "position": True},
             {"id": 4, "text": "no position"},
             {"id": 5, "text": 5, "position": -1},
         ]},
        {"id": 8, "questions": []},
        {},
    ]})
    assert templates == [
        QuestionTemplate(id=7, description="户外", preferred_version_index=1, created_at=1734567890,
                         updated_at={"by": "sync"}, questions=[
                             Question(id=5, text="5", position=-1), Question(id=4, text="no position", position=0),
                             Question(id=2, text="first", position=1),
                             Question(id=3, text="tied with first, after it", position=1),
                             Question(id=1, text="third", position=3)]),
        QuestionTemplate(id=8, description="", preferred_version_index=0, questions=[], created_at=None, updated_at=None),
        QuestionTemplate(id=0, description="", preferred_version_index=0, questions=[], created_at=None, updated_at=None),
    ]


def test_conversions_of_odd_fields(tmp_path):
    templates = load(tmp_path, {"items": [
        {"description": None, "questions": [{"text": None}]},
        {"questions": {"keys": "are not questions"}},
    ]})
    assert templates[0].description == "None"
    assert templates[0].questions == [Question(id=0, text="None", position=0)]
    assert templates[1].questions == []


@pytest.mark.parametrize("content, message", [
    ("{not json", None),
    (b"\xef\xbb\xbf" + json.dumps({"items": [{"questions": [{}]}]}).encode(), None),
    ({"version": 1}, NO_ITEMS),
    ({"items": None}, NO_ITEMS),
    ({"items": {"a": 1}}, NO_ITEMS),
    ({"items": "text"}, NO_ITEMS),
    ({"items": []}, EMPTY),
    ({"items": [{"questions": []}, {}]}, EMPTY),
    ({"items": [{"questions": ["text", 1, None, [{}]]}]}, EMPTY),
    ({"items": [{"questions": "abc"}, {"questions": {"k": {}}}]}, EMPTY),
])
def test_banks_that_are_not_ready(tmp_path, content, message):
    path = write_bank(tmp_path, content)
    with pytest.raises(YelmarNotReadyError) as caught:
        YelmarService(str(tmp_path)).load_templates()
    if message is None:
        # Malformed JSON names the file, with the parser's error as cause.
        assert str(caught.value) == f"题库 JSON 格式错误: {path}"
        assert isinstance(caught.value.__cause__, json.JSONDecodeError)
    else:
        assert str(caught.value) == message
        assert caught.value.__cause__ is None


def test_a_missing_bank_names_install_then_upgrade(tmp_path):
    with pytest.raises(YelmarNotReadyError) as caught:
        YelmarService(str(tmp_path)).load_templates()
    assert str(caught.value) == NOT_READY
    assert isinstance(caught.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize("content, error", [
    ([{"items": []}], AttributeError),
    ({"items": ["text"]}, TypeError),
    ({"items": [{"questions": None}]}, TypeError),
    ({"items": [{"questions": 3}]}, TypeError),
    ({"items": [{"questions": [{"position": "second"}]}]}, ValueError),
    ({"items": [{"questions": [{"position": None}]}]}, TypeError),
    ({"items": [{"id": [1], "questions": [{}]}]}, TypeError),
    # Questions are read before the template's own fields.
    ({"items": [{"id": "x", "questions": [{"id": None}]}]}, TypeError),
])
def test_malformed_entries_raise_the_interpreters_errors(tmp_path, content, error):
    write_bank(tmp_path, content)
    with pytest.raises(error) as caught:
        YelmarService(str(tmp_path)).load_templates()
    assert not isinstance(caught.value, YelmarNotReadyError)


def test_an_item_that_is_not_a_dict_is_named(tmp_path):
    write_bank(tmp_path, {"items": ["text"]})
    with pytest.raises(TypeError, match="item"):
        YelmarService(str(tmp_path)).load_templates()


def test_a_folder_in_place_of_the_bank_is_the_file_error(tmp_path):
    bank_path(tmp_path).mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        YelmarService(str(tmp_path)).load_templates()


def test_where_the_bank_is_looked_for(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    service = YelmarService("~/skills")
    assert service.skills_dir == tmp_path / "home" / "skills"
    assert service._resolve_question_templates_path() == bank_path(tmp_path / "home" / "skills")
    with pytest.raises(RuntimeError):
        YelmarService("~no-such-user-here/skills")
    write_bank(tmp_path / "a" / ".agents" / "skills", {"items": [{"questions": [{"text": "from a"}]}]})
    (tmp_path / "b").mkdir()
    for default in (YelmarService(), YelmarService(None), YelmarService(skills_dir="")):
        assert default.skills_dir is None
        # The working folder is read at each load.
        for folder in ("a", "b"):
            monkeypatch.chdir(tmp_path / folder)
            assert default._resolve_question_templates_path() == bank_path(tmp_path / folder / ".agents" / "skills")
        monkeypatch.chdir(tmp_path / "a")
        assert default.load_templates()[0].questions[0].text == "from a"


@pytest.mark.parametrize("value", [Path("/tmp"), b"/tmp", 1, type("Text", (str,), {})("/tmp")])
def test_skills_dir_must_be_text_or_none(value):
    with pytest.raises(TypeError, match="skills_dir"):
        YelmarService(value)


def test_every_load_reads_the_file_again(tmp_path):
    service = YelmarService(str(tmp_path))
    write_bank(tmp_path, {"items": [{"id": 1, "questions": [{"text": "old"}]}]})
    assert service.load_templates()[0].questions[0].text == "old"
    write_bank(tmp_path, {"items": [{"id": 1, "questions": [{"text": "new"}]}]})
    assert service.load_templates()[0].questions[0].text == "new"


def test_steps_are_called_through_the_instance(tmp_path):
    write_bank(tmp_path, {"items": [{"questions": [{"text": "a"}]}]})

    class Upper(YelmarService):
        def _parse_question(self, item):
            return Question(id=0, text=item["text"].upper(), position=0)

    assert Upper(str(tmp_path)).load_templates()[0].questions[0].text == "A"
    service = YelmarService(str(tmp_path / "nowhere"))
    service._not_ready = lambda: YelmarNotReadyError("custom")
    with pytest.raises(YelmarNotReadyError, match="^custom$"):
        service.load_templates()
    service._not_ready = lambda: "not an exception"
    with pytest.raises(TypeError, match="BaseException"):
        service.load_templates()


def test_repeated_loads_and_failures_keep_nothing(tmp_path):
    from support.leaks import assert_no_leak

    write_bank(tmp_path / "good", {"items": [{"id": 1, "questions": [{"text": "b", "position": 2}, {"text": "a"}]}]})
    write_bank(tmp_path / "bad", "{")
    services = [YelmarService(str(tmp_path / name)) for name in ("good", "bad", "missing")]

    def run():
        for service in services:
            try:
                service.load_templates()
            except YelmarNotReadyError:
                pass

    assert_no_leak(run, rounds=300)
