"""Rendering the report of a Rufus run: 200 questions whose answers hold
about 5 MB of Markdown-like text (headings, prose, lists with continuation
lines, pipe tables, code fences), then 4 and 16 times as much.

The floor is the interpreter splitting the same answer texts into lines
(`str.splitlines`), measured in the same run; the figure is the report's
time as a multiple of that floor, and the time per MB shows how the cost
grows with the answer size.
"""

import random

from timing import best_of

from quarlo.amazon_rufus.services.solvair import AnswerReportFormatter

QUESTIONS = 200
BASE_BYTES = 5_000_000
ROUNDS = 7

WORDS = ("durable lightweight battery charger 防水 耐用 价格 quality review customers mention size fits "
         "recommend comparison warranty 评价 material cotton stainless steel").split()


def sentence(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))) + "."


def answer_text(rng, size):
    parts = []
    total = 0
    while total < size:
        kind = rng.random()
        if kind < 0.10:
            chunk = f"## {sentence(rng)}"
        elif kind < 0.45:
            chunk = "\n".join(sentence(rng) for _ in range(rng.randint(1, 4)))
        elif kind < 0.75:
            items = []
            for n in range(rng.randint(2, 6)):
                items.append(f"{n + 1}. {sentence(rng)}" if rng.random() < 0.5 else f"- **{rng.choice(WORDS)}**: {sentence(rng)}")
                if rng.random() < 0.3:
                    items.append("   " + sentence(rng))
            chunk = "\n".join(items)
        elif kind < 0.95:
            width = rng.randint(2, 5)
            rows = ["| " + " | ".join(rng.choice(WORDS) for _ in range(width)) + " |" for _ in range(rng.randint(2, 8))]
            chunk = "\n".join([rows[0], "|" + "---|" * width] + rows[1:])
        else:
            chunk = "```text\n" + "\n".join(sentence(rng) for _ in range(3)) + "\n```"
        parts.append(chunk)
        total += len(chunk.encode()) + 2
    return "\n\n".join(parts)


def run_document(scale):
    rng = random.Random(20261218)
    per_answer = BASE_BYTES * scale // QUESTIONS
    answers = []
    for i in range(QUESTIONS):
        answers.append({
            "isSuccess": True,
            "text": answer_text(rng, per_answer),
            "productLinks": [{"asin": f"B0{i:08d}", "title": sentence(rng), "href": f"https://example.test/dp/B0{i:08d}"}],
            "recommendedAsins": [{"asin": f"B1{i:08d}", "title": sentence(rng), "source": "rufus"}],
            "summaryText": sentence(rng),
        })
    return {"questions": [f"问题 {i + 1}: {sentence(rng)}" for i in range(QUESTIONS)], "answers": answers}


def main():
    fmt = AnswerReportFormatter()
    print(f"{'answers':>8} {'MB':>7} {'report s':>9} {'split s':>8} {'x split':>8} {'ms/MB':>7} {'growth':>7}")
    first_per_mb = None
    for scale in (1, 4, 16):
        data = run_document(scale)
        texts = [a["text"] for a in data["answers"]]
        mb = sum(len(t.encode()) for t in texts) / 1e6
        report_s, split_s = best_of(ROUNDS, lambda: fmt.format_data(data), lambda: [t.splitlines() for t in texts])
        per_mb = 1000 * report_s / mb
        first_per_mb = first_per_mb or per_mb
        print(f"{scale:>7}x {mb:7.1f} {report_s:9.3f} {split_s:8.3f} {report_s / split_s:8.2f} {per_mb:7.1f} "
              f"{per_mb / first_per_mb:7.2f}")
        del data, texts


if __name__ == "__main__":
    main()
