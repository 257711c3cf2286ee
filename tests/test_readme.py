"""The README's quick start runs as written."""
import os
import re


def test_quick_start_runs_as_written(tmp_path, monkeypatch, capsys):
    readme = os.path.join(os.path.dirname(__file__), "..", "README.md")
    with open(readme, encoding="utf-8") as text:
        code = re.search(r"```python\n(.*?)```", text.read(), re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    printed = capsys.readouterr().out.splitlines()
    assert printed[0].startswith("apple ")
    # the text search, then the hybrid search
    assert [line.split()[0] for line in printed[2:7]] == ["banana", "apple", "apple", "banana", "carrot"]
    assert printed[-1] == "3 {'kind': 'vegetable', 'price': 0.3}"
