#!/usr/bin/env node
// Holds the program's own texts against the design documents they were
// written from: every text a document puts in double quotes stands as it is
// written there, unless kept.json lists the program's text with the fault
// its words mend.
//
//   node tools/texts/sweep.mjs DOCS_DIR        (DOCS_DIR holds the design documents, *.md)
//
// Two sweeps:
//   keys   a catalogue key named in backticks (or quotes) and followed by its
//          quoted text, or a table row | `key` | "text" | (German tables:
//          | `key` | "de" | "de-x-sie" or as "de" |): the catalogue holds that
//          key with exactly that text.
//   loose  a quoted sentence of four words or more with no key beside it: the
//          program holds it somewhere (catalogues or sources, placeholders
//          matching any value); one it does not hold is reported with the
//          program's closest text beside it. The engine's log lines
//          for developers (printf formats, "module: …") are left out.
// kept.json: {"en"|"de"|"de-x-sie": {key: {text, why}}, "text": {written
// text: {why}}}. Prints each difference not listed there, then
// "texts: N differ, N kept"; exits 1 when anything differs.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const docs = process.argv[2];
if (!docs) {
  console.error('usage: node tools/texts/sweep.mjs DOCS_DIR');
  process.exit(2);
}
const kept = JSON.parse(readFileSync(join(root, 'tools/texts/kept.json'), 'utf8'));

// ------------------------------------------------------------ catalogues
const locales = ['en', 'de', 'de-x-sie'];
const catalogue = Object.fromEntries(locales.map((l) => [l, new Map()]));
const single = /^('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|`(?:[^`\\$]|\\.)*`)$/;
function unquote(lit) {
  return Function(`"use strict"; return (${lit});`)();
}
// A value that is one string literal is that text; any other (plural forms,
// a function of its placeholders) is kept as its source with `${p.x}` read
// as {x}, and a written text is found in it.
const computed = new Set();
const webDir = join(root, 'web/src/i18n/catalogues');
for (const f of readdirSync(webDir).sort()) {
  const m = /^(?:[a-z]+\.)?(en|de|de-x-sie)\.ts$/.exec(f);
  if (!m || f.startsWith('formats.')) continue;
  const lines = readFileSync(join(webDir, f), 'utf8').split('\n');
  lines.forEach((line, i) => {
    const e = /^\s*'([A-Za-z0-9_.-]+)'\s*:\s*(.*?),?\s*$/.exec(line);
    if (!e) return;
    let value = e[2] || (lines[i + 1] ?? '').trim().replace(/,$/, '');
    if (single.test(value)) {
      catalogue[m[1]].set(e[1], unquote(value));
    } else {
      value = value.replace(/\$\{p\.([A-Za-z0-9_]+)\}/g, '{$1}');
      catalogue[m[1]].set(e[1], value);
      computed.add(`${m[1]} ${e[1]}`);
    }
  });
}
for (const l of locales) {
  const native = JSON.parse(readFileSync(join(root, `desktop/i18n/${l}.json`), 'utf8'));
  for (const [k, v] of Object.entries(native)) catalogue[l].set(k, v);
}
// "de-x-sie" holds only what differs from "de".
for (const [k, v] of catalogue.de) if (!catalogue['de-x-sie'].has(k)) catalogue['de-x-sie'].set(k, v);

// ------------------------------------------------------------ sources
const sourceRoots = ['web/src', 'web/index.html', 'desktop', 'engine/src', 'engine/include', 'engine/binding', 'workers', 'tests/fakes'];
const sourceExt = /\.(ts|tsx|mjs|js|cpp|h|c|json)$/;
const sources = [];
function walk(dir) {
  if (!statSync(dir).isDirectory()) {
    sources.push(readFileSync(dir, 'utf8'));
    return;
  }
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name === 'tests' || name.includes('.test.')) continue;
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    // Adjacent literals ("…" "…" across lines, '…' + '…') read as one.
    else if (sourceExt.test(name)) {
      sources.push(readFileSync(p, 'utf8')
        .replace(/(["'])\s*\+?\s*\n\s*\+?\s*\1/g, '')
        .replace(/\\u([0-9a-fA-F]{4})/g, (_, h) => String.fromCharCode(parseInt(h, 16))));
    }
  }
}
for (const r of sourceRoots) walk(join(root, r));
const haystack = [...sources, ...locales.flatMap((l) => [...catalogue[l].values()])].join('\n');

// A text with placeholders ({name}, {}, %s, %d, …) is held when each of
// its fixed pieces is (the program may build it from those pieces).
const placeholder = /\{[^{}"]*\}|%[-+ 0#]*[0-9]*(?:\.[0-9]+)?(?:l|ll|z|j|h)?[sdiufgxXcp]|…/g;
function held(text) {
  const pieces = text.split(placeholder).map((p) => p.trim()).filter((p) => p.length >= 4);
  if (pieces.length === 0) return true;
  return pieces.every((p) => haystack.includes(p));
}
// A program text with placeholders that, filled in, gives the written text.
function fills(programText, text) {
  if (!placeholder.test(programText)) return false;
  placeholder.lastIndex = 0;
  const esc = programText.split(placeholder).map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  placeholder.lastIndex = 0;
  return new RegExp(`^${esc.join('.+?')}$`).test(text);
}

// ------------------------------------------------------------ documents
const keyName = /^(?:ossler|native|shell)\.[A-Za-z0-9_.]+[A-Za-z0-9_]$/;
const pairs = [];   // {locale, key, text, where}
const loose = [];   // {text, where}
for (const f of readdirSync(docs).filter((n) => n.endsWith('.md')).sort()) {
  const lines = readFileSync(join(docs, f), 'utf8').split('\n');
  let part = '';
  let header = null;
  lines.forEach((line, i) => {
    const where = `${f}:${i + 1} ${part}`;
    const h = /^#+\s+\S+\s+([0-9]+\.[0-9]+)/.exec(line);  // a numbered section
    if (h) part = h[1];
    const paired = new Set();
    if (line.startsWith('|')) {
      const cells = line.split('|').slice(1, -1).map((c) => c.trim());
      if (/^-+$/.test(cells[0] ?? '')) return;
      const key = /^`([^`]+)`$/.exec(cells[0] ?? '')?.[1];
      if (!key || !keyName.test(key)) {
        header = cells;
      } else {
        const german = header && header[1] === '"de"';
        const q = (c) => /^"(.*)"$/.exec(c ?? '')?.[1];
        if (german) {
          const de = q(cells[1]);
          if (de !== undefined) {
            pairs.push({ locale: 'de', key, text: de, where });
            const sie = cells[2] === 'as "de"' ? de : q(cells[2]);
            if (sie !== undefined) pairs.push({ locale: 'de-x-sie', key, text: sie, where });
          }
        } else {
          const en = q(cells[1]);
          if (en !== undefined) pairs.push({ locale: 'en', key, text: en, where });
        }
        for (const c of cells) if (q(c) !== undefined) paired.add(q(c));
      }
    } else {
      header = null;
    }
    // `key` "text", "key" ("text"), `key` ("text"); a line that says it
    // gives German texts names its catalogue as (de) or (de-x-sie).
    const markers = [...line.matchAll(/German, [a-z]+ address \((de|de-x-sie)\)/g)];
    for (const m of line.matchAll(/[`"]((?:ossler|native|shell)\.[A-Za-z0-9_.]+[A-Za-z0-9_])[`"]:?\s\(?"([^"]*)"/g)) {
      const locale = markers.filter((k) => k.index < m.index).at(-1)?.[1] ?? 'en';
      let text = m[2];
      // A text that quotes words itself ("… select "Share audio." …") ends
      // at the quote that closes the sentence.
      if (text.endsWith(' ')) {
        const start = m.index + m[0].length - text.length - 1;
        const end = /"(?=\)|;|,|$)/g;
        end.lastIndex = m.index + m[0].length;
        const close = end.exec(line);
        if (close) text = line.slice(start, close.index);
      }
      pairs.push({ locale, key: m[1], text, where });
      paired.add(m[2]);
    }
    for (const m of line.matchAll(/"([^"]*)"/g)) {
      const t = m[1];
      if (paired.has(t) || keyName.test(t)) continue;
      if (t.trim().split(/\s+/).length < 4 || !/^[A-Za-z¡-ÿ{(]/.test(t)) continue;
      // The engine's log lines for developers ("parakeet decoder: …", printf
      // formats) are not texts a user of the program reads.
      if (/%[-+ 0#]*[0-9]*(?:\.[0-9]+)?(?:l|ll|z|h)?[sdiufgxXcp]/.test(t) || /^[a-z][a-z0-9_]*(?: [a-z_0-9]+(?:\([a-z-]+\))?)?: /.test(t)) continue;
      loose.push({ text: t, where });
    }
  });
}

// ------------------------------------------------------------ compare
const out = [];
let keptCount = 0;
function report(id, locale, wrote, has, where) {
  // A catalogue text is kept while it is the listed one; a loose text while
  // it is listed (the program text beside it is only the closest one).
  const k = kept[locale]?.[id];
  if (k && (locale === 'text' || k.text === has)) {
    keptCount++;
    return;
  }
  out.push(`${where}\n  ${locale} ${id}\n  written: ${JSON.stringify(wrote)}\n  program: ${has === undefined ? '(none)' : JSON.stringify(has)}`);
}
const seenPair = new Set();
for (const p of pairs) {
  const id = `${p.locale} ${p.key} ${p.text}`;
  if (seenPair.has(id)) continue;
  seenPair.add(id);
  const has = catalogue[p.locale].get(p.key);
  const same = computed.has(`${p.locale} ${p.key}`) ? has.includes(p.text) : has === p.text;
  if (!same) report(p.key, p.locale, p.text, has, p.where);
}

// Loose texts: every one the program does not hold is reported, with the
// program's closest text (most words in common) beside it; a program text
// with placeholders that gives it once filled in counts as holding it.
const words = (s) => s.toLowerCase().match(/[a-zäöüß0-9']+/g) ?? [];
const candidates = [];
for (const s of [...locales.flatMap((l) => [...catalogue[l].values()]), ...sources.flatMap((t) => [...t.matchAll(/'((?:[^'\\\n]|\\.){12,})'|"((?:[^"\\\n]|\\.){12,})"|`((?:[^`\\\n]|\\.){12,})`/g)].map((m) => m[1] ?? m[2] ?? m[3]))]) {
  const w = words(s);
  if (w.length >= 3) candidates.push({ s, w: new Set(w), n: w.length });
}
const seenLoose = new Set();
for (const l of loose) {
  if (seenLoose.has(l.text)) continue;
  seenLoose.add(l.text);
  if (held(l.text)) continue;
  const w = words(l.text.replace(/\{[A-Za-z0-9_]*\}|%[a-z0-9.]+/g, ''));
  if (w.length < 3) continue;
  let best = null;
  let score = 0;
  let filled = false;
  for (const c of candidates) {
    if (c.n > 2 * w.length + 4 || 2 * c.n + 4 < w.length) continue;
    let shared = 0;
    for (const x of new Set(w)) if (c.w.has(x)) shared++;
    const sc = shared / new Set([...w, ...c.w]).size;
    if (sc >= 0.5 && fills(c.s, l.text)) filled = true;
    if (sc > score) {
      score = sc;
      best = c.s;
    }
  }
  if (!filled) report(l.text, 'text', l.text, best, l.where);
}

for (const line of out) console.log(line);
console.log(`texts: ${out.length} differ, ${keptCount} kept`);
process.exit(out.length ? 1 : 0);
