#!/usr/bin/python3
"""Checks that every relative link and anchor in the given Markdown files
resolves: the file or folder it names exists, and an anchor (#name) is a
heading of the file it points into, named as GitHub names it.

    check_links.py FILE.md...

One line per broken link, as FILE:LINE: TARGET: why; exit status 1 when
there is any. Links with a scheme (https:, mailto:) are not followed.
"""
import html.parser
import os
import re
import sys
import urllib.parse

from markdown_it import MarkdownIt

PARSER = MarkdownIt("commonmark").enable("table")


class ImageSources(html.parser.HTMLParser):
    """The src of every <img> in a piece of raw HTML."""

    def __init__(self):
        super().__init__()
        self.sources = []

    def handle_starttag(self, tag, attributes):
        if tag == "img":
            self.sources += [value for name, value in attributes if name == "src" and value]


def tokens_of(path):
    with open(path, encoding="utf-8") as source:
        return PARSER.parse(source.read())


def heading_text(inline):
    """A heading's text as GitHub reads it for the anchor: its words and
    code spans, without the markup."""
    return "".join(child.content for child in inline.children or []
                   if child.type in ("text", "code_inline"))


def anchors_of(path):
    """The anchors GitHub gives the headings of `path`: lower case, blanks
    as hyphens, other punctuation dropped, repeats numbered -1, -2, ..."""
    anchors, seen = set(), {}
    tokens = tokens_of(path)
    for index, token in enumerate(tokens):
        if token.type != "heading_open":
            continue
        slug = re.sub(r"[^\w\- ]", "", heading_text(tokens[index + 1]).strip().lower())
        slug = slug.replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else f"{slug}-{count}")
    return anchors


def links_of(path):
    """[(line number, target)] of the links and images in `path`."""
    found = []
    for token in tokens_of(path):
        line = token.map[0] + 1 if token.map else 0
        if token.type == "inline":
            for child in token.children or []:
                if child.type == "link_open":
                    found.append((line, child.attrGet("href")))
                elif child.type == "image":
                    found.append((line, child.attrGet("src")))
                elif child.type == "html_inline":
                    found += [(line, source) for source in image_sources(child.content)]
        elif token.type == "html_block":
            found += [(line, source) for source in image_sources(token.content)]
    return found


def image_sources(text):
    reader = ImageSources()
    reader.feed(text)
    return reader.sources


def problems_of(path):
    problems = []
    for line, target in links_of(path):
        parts = urllib.parse.urlsplit(target)
        if parts.scheme or parts.netloc:
            continue
        where = f"{path}:{line}: {target}"
        linked = (os.path.normpath(os.path.join(os.path.dirname(path),
                                                urllib.parse.unquote(parts.path)))
                  if parts.path else path)
        if not os.path.exists(linked):
            problems.append(f"{where}: no such file or folder")
            continue
        if parts.fragment:
            if not linked.endswith(".md") or os.path.isdir(linked):
                problems.append(f"{where}: an anchor into a file that is not Markdown")
            elif urllib.parse.unquote(parts.fragment) not in anchors_of(linked):
                problems.append(f"{where}: {os.path.basename(linked)} has no heading "
                                f"#{parts.fragment}")
    return problems


def main(paths):
    if not paths:
        print("check_links.py: name the Markdown files to check", file=sys.stderr)
        return 2
    problems = [problem for path in paths for problem in problems_of(path)]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
