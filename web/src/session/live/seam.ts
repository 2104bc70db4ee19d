// Where the speech heard in front of a window ends in the text of its decode. A window's
// final decode hears the speech before it as context; the words that belong to the lines
// already shown are found by aligning the start of the decoded text with the end of those
// lines, tolerant of words the model heard differently this time.

import { editDistance } from '../note/align';

/** A word as compared: lower case, letters and digits only ('' for a mark alone). */
export function comparable(word: string): string {
  return word.toLowerCase().replace(/[^\p{L}\p{N}]/gu, '');
}

/** A decoded word as compared, with the text it came from. */
interface HeardWord {
  word: string;
  /** Its token of the decoded text, and its part of that token when hyphens join several. */
  token: number;
  part: number;
}

/**
 * A split after a sentence's end counts this much more: where the model heard a word of the
 * seam differently ("with the plan." shown as "with McLenn."), the sentence's end still marks
 * where the shown text stopped.
 */
const SENTENCE_END = 1.5;

/** A decoded text split where the speech heard in front of the window ends. */
export interface Seam {
  /** The decoded words of the earlier speech, as the model heard them this time. */
  before: string;
  /** The window's own text. */
  after: string;
}

/**
 * The decoded text after the words that repeat the end of `before`, or null when the seam is
 * not clear: no word of the start matches, fewer than two match (or than `before` has), the
 * start aligns worse than it differs, or nothing is left after it.
 */
export function textAfterSeam(before: string, decoded: string): string | null {
  return splitAtSeam(before, decoded)?.after ?? null;
}

/** The decoded text split after the words that repeat the end of `before` (null as above). */
export function splitAtSeam(before: string, decoded: string): Seam | null {
  const shown = wordsOf(before).map((w) => w.word);
  const tokens = decoded.split(/\s+/).filter(Boolean);
  const heard = wordsOf(decoded);
  const n = heard.length;
  const m = shown.length;
  if (n === 0 || m === 0) return null;
  // score[i][j]: the best alignment of the first i decoded words with shown words that end
  // at j, starting anywhere in `before` (the context may begin inside the earlier speech):
  // +1 for a word that matches, -1 for one changed, missing or added.
  const score: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = 1; i <= n; i++) {
    score[i][0] = -i;
    for (let j = 1; j <= m; j++) {
      const same = heard[i - 1].word === shown[j - 1] ? 1 : -1;
      score[i][j] = Math.max(score[i - 1][j - 1] + same, score[i - 1][j] - 1, score[i][j - 1] - 1);
    }
  }
  // The split whose start best matches the end of the shown text; of equals, the earliest,
  // so that a sentence that begins with the words the last one ended on keeps them.
  const endsSentence = (k: number) => heard[k].part === 0 && /[.?!]["')\]]*$/.test(tokens[heard[k - 1].token]);
  const worth = (k: number) => score[k][m] + (k > 0 && k < n && endsSentence(k) ? SENTENCE_END : 0);
  let split = 0;
  for (let k = 1; k <= n; k++) if (worth(k) > worth(split)) split = k;
  const clear = split > 0 && split < n && score[split][m] > 0 && matchesOnPath(score, heard, shown, split) >= Math.min(2, m);
  if (!clear) split = afterEnding(heard, shown);
  if (split < 0) return null;
  const first = heard[split];
  const head = first.part === 0 ? tokens[first.token] : tokens[first.token].split('-').slice(first.part).join('-');
  const rest = [head, ...tokens.slice(first.token + 1)].join(' ');
  const joined = first.part === 0 ? [] : [tokens[first.token].split('-').slice(0, first.part).join('-')];
  const earlier = [...tokens.slice(0, first.token), ...joined].join(' ');
  // A run of words without sentence marks still starts its line with a capital.
  return { before: earlier, after: /[.?!]/.test(decoded) ? rest : capitalized(rest) };
}

const capitalized = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/**
 * Whether two texts hold the same words, marks and case aside; null when the second has no
 * word (nothing to hear a line as).
 */
export function sameWords(a: string, b: string): boolean | null {
  const x = wordsOf(a);
  const y = wordsOf(b);
  if (y.length === 0) return null;
  return x.length === y.length && x.every((w, i) => w.word === y[i].word);
}

/** The words of a text as compared; a hyphen joins words that count one by one ("m-win-the-plan"). */
function wordsOf(text: string): HeardWord[] {
  const out: HeardWord[] = [];
  text
    .split(/\s+/)
    .filter(Boolean)
    .forEach((t, token) =>
      t.split('-').forEach((piece, part) => {
        const word = comparable(piece);
        if (word) out.push({ word, token, part });
      }),
    );
  return out;
}

/**
 * Words of the earlier speech's end that the decode repeats word for word: where the model
 * heard the start of the last line quite differently this time ("Cut your chair in a
 * numbered from last week." heard as "Could you share the numbers from last week?"), its
 * last words still mark the seam.
 */
const ENDING_WORDS = 3;

/** The first split after the last ENDING_WORDS words of `shown` in the decoded words, or -1. */
function afterEnding(heard: HeardWord[], shown: string[]): number {
  const m = shown.length;
  if (m < ENDING_WORDS) return -1;
  for (let k = ENDING_WORDS; k < heard.length; k++) {
    let same = true;
    for (let i = 1; i <= ENDING_WORDS && same; i++) same = heard[k - i].word === shown[m - i];
    if (same) return k;
  }
  return -1;
}

/** The words that match on the best alignment of the first `split` decoded words. */
function matchesOnPath(score: number[][], heard: HeardWord[], shown: string[], split: number): number {
  let i = split;
  let j = shown.length;
  let matches = 0;
  while (i > 0 && j > 0) {
    const same = heard[i - 1].word === shown[j - 1];
    if (score[i][j] === score[i - 1][j - 1] + (same ? 1 : -1)) {
      if (same) matches++;
      i--;
      j--;
    } else if (score[i][j] === score[i - 1][j] - 1) i--;
    else j--;
  }
  return matches;
}

/**
 * A sentence end where one line's part of a re-heard text ends counts this much: where the
 * words alone leave the split open (a word heard in addition at the seam), the model's own
 * sentence ends mark where one line stops.
 */
const LINE_END = 0.5;
/** The share of the lines' words a re-heard text may change, miss or add before it counts as unclear. */
const MOST_CHANGED = 0.5;

/**
 * A text heard again over several lines, split into each line's part: the split whose parts
 * differ least from the lines' texts (words changed, missing or added), of equals the one at
 * the model's sentence ends. A part may be empty. Null when the lines have no words or the
 * parts differ from them in more than half as many words as the lines have.
 */
export function splitAmongLines(lines: readonly string[], heard: string): string[] | null {
  const tokens = heard.split(/\s+/).filter(Boolean);
  const said = tokens.map(comparable);
  const n = tokens.length;
  const shown = lines.map((l) => l.split(/\s+/).map(comparable).filter(Boolean));
  const total = shown.reduce((k, s) => k + s.length, 0);
  if (total === 0) return null;
  const endsSentence = (p: number) => p > 0 && /[.?!]["')\]]*$/.test(tokens[p - 1]);
  // best[i][p]: the first i lines against the first p tokens (their words changed, missing or
  // added, less the sentence ends); start[i][p]: where line i's part then begins.
  let best = new Array<number>(n + 1).fill(Infinity);
  best[0] = 0;
  const start: number[][] = [];
  for (let i = 1; i <= lines.length; i++) {
    const line = shown[i - 1];
    const next = new Array<number>(n + 1).fill(Infinity);
    const from = new Array<number>(n + 1).fill(0);
    for (let q = 0; q <= n; q++) {
      if (best[q] === Infinity) continue;
      // The line against tokens q..p for every p from q on; a token of marks alone costs nothing.
      let row = Array.from({ length: line.length + 1 }, (_, j) => j);
      for (let p = q; p <= n; p++) {
        if (p > q) {
          const word = said[p - 1];
          const cur = [word ? row[0] + 1 : row[0]];
          for (let j = 1; j <= line.length; j++) {
            cur[j] = word ? Math.min(row[j] + 1, cur[j - 1] + 1, row[j - 1] + (word === line[j - 1] ? 0 : 1)) : Math.min(row[j], cur[j - 1] + 1);
          }
          row = cur;
        }
        const cost = best[q] + row[line.length] - (i < lines.length && p > q && endsSentence(p) ? LINE_END : 0);
        if (cost < next[p]) {
          next[p] = cost;
          from[p] = q;
        }
      }
    }
    best = next;
    start.push(from);
  }
  const parts: string[] = [];
  let p = n;
  for (let i = lines.length; i >= 1; i--) {
    const q = start[i - 1][p];
    parts.unshift(tokens.slice(q, p).join(' '));
    p = q;
  }
  const changed = parts.reduce((k, part, i) => k + wordDistance(lines[i], part), 0);
  return changed > MOST_CHANGED * total ? null : parts;
}

/** Words changed, missing or added between two texts (marks and case aside). */
function wordDistance(a: string, b: string): number {
  return editDistance(
    wordsOf(a).map((w) => w.word),
    wordsOf(b).map((w) => w.word),
  );
}
