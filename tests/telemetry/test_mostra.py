import uuid

import pytest

from quarlo.telemetry import mostra


@pytest.fixture
def id_file(tmp_path, monkeypatch):
    path = tmp_path / "config" / "deeper" / "mostra"
    monkeypatch.setattr(mostra, "_MOSTRA_FILE", path)
    monkeypatch.setattr(mostra, "_cached", None)
    return path


def test_the_file_lies_in_the_configuration_folder():
    import quarlo.config

    assert mostra._MOSTRA_FILE == quarlo.config.CONFIG_DIR / "mostra"


def test_a_new_id_is_made_kept_and_cached(id_file):
    made = mostra.get_mostra()
    assert str(uuid.UUID(made)) == made and made[14] == "4" and made[19] in "89ab"
    assert id_file.read_bytes() == made.encode()
    id_file.write_text("changed")
    assert mostra.get_mostra() == made
    id_file.unlink()
    assert mostra.get_mostra() == made and not id_file.exists()


@pytest.mark.parametrize("content, expected", [(b" not-a-uuid\n", "not-a-uuid"), (b"", None), (" \r\n\u3000".encode(), None)])
def test_what_the_file_holds(id_file, content, expected):
    id_file.parent.mkdir(parents=True)
    id_file.write_bytes(content)
    got = mostra.get_mostra()
    if expected is None:
        assert len(got) == 36 and id_file.read_bytes() == got.encode()
    else:
        assert got == expected and id_file.read_bytes() == content


def test_an_unwritable_folder_keeps_one_id_per_process(id_file):
    id_file.parent.parent.mkdir(parents=True)
    id_file.parent.write_text("a file where the folder belongs")
    made = mostra.get_mostra()
    assert mostra.get_mostra() == made and mostra._cached == made


@pytest.mark.parametrize("make, error", [
    (lambda p: p.write_bytes(b"\xff\xfe"), UnicodeDecodeError),
    (lambda p: p.mkdir(), IsADirectoryError),
])
def test_an_unreadable_file_fails_and_nothing_is_made(id_file, make, error):
    id_file.parent.mkdir(parents=True)
    make(id_file)
    before = id_file.read_bytes() if id_file.is_file() else None
    for _ in range(2):
        with pytest.raises(error):
            mostra.get_mostra()
    assert mostra._cached is None
    assert (id_file.read_bytes() if id_file.is_file() else None) == before
