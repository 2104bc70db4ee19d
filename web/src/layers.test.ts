// Every import in src/ (static, `export … from`, dynamic `import()`, type-only too) read
// against the layer list: none may run back up, come from or reach a folder the list does
// not name, or close a cycle between folders.
import { readdirSync, readFileSync } from 'node:fs';
import { join, posix, relative, sep } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { LAYERS, type Layer } from './layers';

/** Source files by their path below src/ (with forward slashes). */
type Tree = Record<string, string>;

const SOURCE = /\.(tsx?|jsx?|mjs)$/;

function readTree(root: string): Tree {
  const tree: Tree = {};
  const walk = (dir: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, e.name);
      if (e.isDirectory()) walk(path);
      else if (SOURCE.test(e.name)) tree[relative(root, path).split(sep).join('/')] = readFileSync(path, 'utf8');
    }
  };
  walk(root);
  return tree;
}

/** The relative imports of a file with their lines; the parser skips comments and strings. */
function importsOf(text: string): { spec: string; line: number }[] {
  return ts
    .preProcessFile(text, true, true)
    .importedFiles.filter((f) => f.fileName.startsWith('.'))
    .map((f) => ({ spec: f.fileName, line: text.slice(0, f.pos).split('\n').length }));
}

/**
 * What breaks the layers, one line each with file:line. `layers` runs from the bottom up;
 * a file directly in src/ is the entry of the same stem (`App.acts.test.ts` is `App.tsx`).
 */
function layerProblems(tree: Tree, layers: readonly (readonly Layer[])[]): string[] {
  const rank = new Map<string, number>();
  layers.forEach((row, i) => row.forEach((l) => rank.set(l.name, i)));
  const stem = (name: string) => name.split('.')[0];
  const rootEntry = (file: string) => [...rank.keys()].find((n) => n.includes('.') && stem(n) === stem(file)) ?? file;
  const folders = new Set(Object.keys(tree).filter((f) => f.includes('/')).map((f) => f.split('/')[0]));
  const unitOf = (path: string) => (path.includes('/') || folders.has(path) ? path.split('/')[0] : rootEntry(path));

  const problems: string[] = [];
  const unlisted = new Set<string>();
  /** Each arrow between two units with the first place it is made. */
  const arrows = new Map<string, Map<string, string>>();
  for (const [file, text] of Object.entries(tree)) {
    const from = unitOf(file);
    if (!rank.has(from)) {
      if (!unlisted.has(from)) problems.push(`${file}: ${from} is not in the layer list`);
      unlisted.add(from);
      continue;
    }
    for (const { spec, line } of importsOf(text)) {
      const target = posix.normalize(posix.join(posix.dirname(file), spec));
      if (target === '..' || target.startsWith('../')) continue; // outside src/: packages' and tests' own files
      const to = unitOf(target);
      const at = `${file}:${line}`;
      if (to === from) continue;
      if (!rank.has(to)) problems.push(`${at}: imports ${spec}, and ${to} is not in the layer list`);
      else if (rank.get(to)! > rank.get(from)!) problems.push(`${at}: ${from} imports ${spec} from ${to}, a layer above it`);
      else {
        if (!arrows.has(from)) arrows.set(from, new Map());
        if (!arrows.get(from)!.has(to)) arrows.get(from)!.set(to, at);
      }
    }
  }
  return [...problems.sort(), ...cycles(arrows)];
}

/**
 * One line for each cycle among the arrows the layers allow (a cycle through an arrow up
 * is told as that arrow), found from its first unit in name order.
 */
function cycles(arrows: Map<string, Map<string, string>>): string[] {
  const found: string[] = [];
  const inCycle = new Set<string>();
  for (const start of [...arrows.keys()].sort()) {
    if (inCycle.has(start)) continue;
    // Depth first from `start` until an arrow leads back to it.
    const path: string[] = [start];
    const seen = new Set<string>([start]);
    const back = (unit: string): boolean => {
      for (const next of [...(arrows.get(unit)?.keys() ?? [])].sort()) {
        if (next === start) return true;
        if (seen.has(next) || inCycle.has(next)) continue;
        seen.add(next);
        path.push(next);
        if (back(next)) return true;
        path.pop();
      }
      return false;
    };
    if (!back(start)) continue;
    path.forEach((u) => inCycle.add(u));
    const ring = [...path, start];
    const places = path.map((u, i) => arrows.get(u)!.get(ring[i + 1])!);
    found.push(`cycle between folders: ${ring.join(' → ')} (${places.join(', ')})`);
  }
  return found;
}

describe('the layers of src/', () => {
  it('hold for every import', () => {
    expect(layerProblems(readTree(__dirname), LAYERS)).toEqual([]);
  });

  it('name every folder of src/', () => {
    const named = new Set(LAYERS.flat().map((l) => l.name));
    const folders = readdirSync(__dirname, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
    expect(folders.filter((f) => !named.has(f))).toEqual([]);
  });

  // A small tree: low at the bottom, two peers above it, high above them, main.tsx on top.
  const fixture: readonly (readonly Layer[])[] = [
    [{ name: 'low', job: '' }],
    [
      { name: 'left', job: '' },
      { name: 'right', job: '' },
    ],
    [{ name: 'high', job: '' }],
    [{ name: 'main.tsx', job: '' }],
  ];
  const clean: Tree = {
    'low/a.ts': "export const a = 1;\nexport type A = number;\n",
    'left/l.ts': "import { a } from '../low/a';\nexport const l = a;\n",
    'right/r.ts': "import { l } from '../left/l';\nimport { a } from '../low/a';\nexport const r = l + a;\n",
    'high/h.tsx': "import { r } from '../right/r';\nimport { readFileSync } from 'node:fs';\nimport data from '../../tests/table.json';\nexport const h = [r, readFileSync, data];\n",
    'main.tsx': "import { h } from './high/h';\nimport './low/a';\nvoid h;\n",
    'main.test.tsx': "import './main';\nimport { a } from './low/a';\nvoid a;\n",
  };

  it.each<[string, Tree, string[]]>([
    ['a tree that holds', {}, []],
    ['an import in a comment', { 'low/b.ts': "// import { h } from '../high/h';\n/* export * from '../high/h'; */\nexport const b = '../high/h';\n" }, []],
    ['a static import up', { 'low/b.ts': "export const b = 2;\nimport { h } from '../high/h';\n" }, ["low/b.ts:2: low imports ../high/h from high, a layer above it"]],
    ['a type-only import up (at the line of its path)', { 'low/b.ts': "\n\nimport type {\n  H,\n} from '../high/h';\n" }, ["low/b.ts:5: low imports ../high/h from high, a layer above it"]],
    ['a re-export from above', { 'left/m.ts': "export { h } from '../high/h';\n" }, ["left/m.ts:1: left imports ../high/h from high, a layer above it"]],
    ['a dynamic import up', { 'low/b.ts': "export async function b() {\n  return (await import('../main')).x;\n}\n" }, ["low/b.ts:2: low imports ../main from main.tsx, a layer above it"]],
    ['a test that reaches up', { 'low/a.test.ts': "import { h } from '../high/h';\n" }, ["low/a.test.ts:1: low imports ../high/h from high, a layer above it"]],
    ['an unlisted folder', { 'extra/x.ts': "import { a } from '../low/a';\n", 'extra/y.ts': '' }, ['extra/x.ts: extra is not in the layer list']],
    ['an import from an unlisted folder', { 'high/k.ts': "import { x } from '../extra';\n", 'extra/index.ts': '' }, ['extra/index.ts: extra is not in the layer list', 'high/k.ts:1: imports ../extra, and extra is not in the layer list']],
    ['an unlisted file in src/', { 'stray.ts': "import './low/a';\n" }, ['stray.ts: stray.ts is not in the layer list']],
    [
      'two peers in a cycle',
      { 'left/l.ts': "import { r } from '../right/r';\nexport const l = r;\n" },
      ['cycle between folders: left → right → left (left/l.ts:1, right/r.ts:1)'],
    ],
    [
      'a cycle through an arrow up, told as that arrow',
      { 'low/b.ts': "import { l } from '../left/l';\n" },
      ['low/b.ts:1: low imports ../left/l from left, a layer above it'],
    ],
  ])('%s', (_name, changes, want) => {
    expect(layerProblems({ ...clean, ...changes }, fixture)).toEqual(want);
  });
});
