"""Checks every answer of tovrin-ek that the tests kept (support/answers.cpp)
against its schema: a success's document against its command's, a failure's
message against the error line's. Usage: validate.py <schema folder> <answers folder>"""
import collections
import json
import os
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match


def main(schema_dir, answers_dir):
    validators = {}
    for name in sorted(os.listdir(schema_dir)):
        if name.endswith(".schema.json"):
            with open(os.path.join(schema_dir, name), encoding="utf-8") as file:
                schema = json.load(file)
            Draft202012Validator.check_schema(schema)
            validators[name[: -len(".schema.json")]] = Draft202012Validator(schema)

    seen = set()  # answers already checked, as kept
    counts = collections.Counter()
    failed = 0
    names = sorted(os.listdir(answers_dir)) if os.path.isdir(answers_dir) else []
    for name in names:
        with open(os.path.join(answers_dir, name), encoding="utf-8") as file:
            for line in file:
                if hash(line) in seen:  # the same answer in another test
                    continue
                seen.add(hash(line))
                answer = json.loads(line)
                if answer["status"] == 0:
                    kind, instance = answer["command"], json.loads(answer["out"])
                else:
                    kind, instance = "error", answer["err"].removesuffix("\n")
                error = best_match(validators[kind].iter_errors(instance))
                counts[kind] += 1
                if error is not None:
                    failed += 1
                    print(f"{kind}: {error.message} at {list(error.absolute_path)}"
                          f" (tovrin-ek {answer['command']}: {(answer['out'] or answer['err'])[:300]!r})")
    for kind in sorted(validators):
        print(f"{kind}: {counts[kind]} different answers checked")
    print(f"{sum(counts.values()) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
