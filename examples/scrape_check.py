#!/usr/bin/python3
"""Reads an exposition with the Python client's parser and checks it holds the families named.

Usage: scrape_check.py FILE FAMILY:TYPE[:MIN_SAMPLE]...

Families are named as the parser names them (a counter without "_total"). Every named family
must be there with that type and at least one sample; with MIN_SAMPLE, its
first sample's value must be at least that. No family may appear twice. Exits 1 and says why
on the first failure.
"""

import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    path, wanted = sys.argv[1], sys.argv[2:]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    families = {}
    for family in text_string_to_metric_families(text):
        if family.name in families:
            sys.exit(f"scrape_check: family {family.name} appears twice")
        families[family.name] = family
    for want in wanted:
        name, kind, *least = want.split(":")
        family = families.get(name)
        if family is None:
            sys.exit(f"scrape_check: no family {name}; found {sorted(families)}")
        if family.type != kind:
            sys.exit(f"scrape_check: {name} is a {family.type}, want {kind}")
        if not family.samples:
            sys.exit(f"scrape_check: {name} has no sample")
        if least and family.samples[0].value < float(least[0]):
            sys.exit(f"scrape_check: {name} is {family.samples[0].value}, want at least {least[0]}")
    print(f"scrape_check: {len(families)} families parsed, {len(wanted)} checked")


if __name__ == "__main__":
    main()
