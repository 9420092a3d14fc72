"""The responses of the differential check, each with a name that says how to make it again.

- "sample SEED: NAME": a valid response of ``sample_responses`` (or a ragged one of
  ``ragged_responses``) with values of SEED.
- "corpus TARGET/FILE": a fuzz target's seed input (``fuzz_corpus``).
- "mutation SEED/INDEX": a response drawn from the bases (samples and corpus) and mutated
  (``response_mutation``), both with ``random.Random(f"{SEED}/{INDEX}")``; its name goes on with the
  base's name and the changes made. ``mutation_case(SEED, INDEX, bases)`` makes it again.
"""

import random
from pathlib import Path
from typing import Iterator, Sequence

from .fuzz_corpus import corpus_responses
from .response_mutation import mutate
from .sample_responses import ragged_responses, sample_responses

Case = tuple[str, bytes]


def sample_cases(seed: int) -> Iterator[Case]:
    for name, response in sample_responses(seed):
        yield f"sample {seed}: {name}", response


def ragged_cases(seed: int) -> Iterator[Case]:
    for name, response in ragged_responses(seed):
        yield f"sample {seed}: {name}", response


def corpus_cases(corpus: Path) -> Iterator[Case]:
    for name, response in corpus_responses(corpus):
        yield f"corpus {name}", response


def mutation_bases(corpus: Path, sample_seed: int = 0) -> list[Case]:
    """The responses that mutations start from: every sample, valid or ragged, and every corpus input."""
    return [*sample_cases(sample_seed), *ragged_cases(sample_seed), *corpus_cases(corpus)]


def mutation_case(seed: int, index: int, bases: Sequence[Case]) -> Case:
    """Mutation INDEX of SEED: a base chosen and changed with the one generator of both numbers."""
    rng = random.Random(f"{seed}/{index}")
    base_name, base = rng.choice(bases)
    response, changes = mutate(base, rng, [donor for _, donor in bases])
    return f"mutation {seed}/{index} of {base_name}: {', '.join(changes)}", response


def mutation_cases(seed: int, count: int, bases: Sequence[Case], start: int = 0) -> Iterator[Case]:
    for index in range(start, start + count):
        yield mutation_case(seed, index, bases)
