// Whether a new hearing of speech may replace the text shown for it. The small models tip
// words from one hearing to the next, and a longer hearing is not always the better one: heard
// again over many seconds they drop words ("Does the network work for everyone?" became "Does
// network for everyone?"), make up words ("the Quarterly Review" became "Nakwartarly Review")
// or loop on a phrase. The measures here need nothing but the texts the model gave: phrases
// that repeat, words only lost, and how many of the other hearings of the same speech carry
// the words that differ.

import { editDistance } from '../note/align';
import { comparable } from './seam';

const wordsOf = (text: string): string[] => text.split(/\s+/).map(comparable).filter(Boolean);

/**
 * A run of words said again right after itself counts as a loop of the model when the
 * repeats add this many words: "and good evening everyone and good evening everyone" (4), or
 * one word four times; "thank you thank you" (2) and "very very" (1) are speech.
 */
const LOOP_WORDS = 3;
/** The longest phrase looked for, in words. */
const LONGEST_PHRASE = 8;

/** The most words a phrase repeated back to back adds to a text (0 when nothing repeats). */
export function repeatedWords(text: string): number {
  const w = wordsOf(text);
  let most = 0;
  for (let size = 1; size <= Math.min(LONGEST_PHRASE, Math.floor(w.length / 2)); size++) {
    for (let start = 0; start + 2 * size <= w.length; start++) {
      let reps = 1;
      while (start + (reps + 1) * size <= w.length && sameRun(w, start, start + reps * size, size)) reps++;
      most = Math.max(most, (reps - 1) * size);
    }
  }
  return most;
}

function sameRun(w: string[], a: number, b: number, size: number): boolean {
  for (let i = 0; i < size; i++) if (w[a + i] !== w[b + i]) return false;
  return true;
}

/** Whether a text holds a phrase repeated back to back the way a model loops. */
export function loops(text: string): boolean {
  return repeatedWords(text) >= LOOP_WORDS;
}

/** The words of `a` and of `b` that a word-for-word alignment of the two leaves unmatched. */
export function differing(a: readonly string[], b: readonly string[]): { onlyA: string[]; onlyB: string[] } {
  const n = a.length;
  const m = b.length;
  // cost[i][j]: the fewest changes between a[i..] and b[j..].
  const cost: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n; i >= 0; i--) {
    for (let j = m; j >= 0; j--) {
      if (i === n) cost[i][j] = m - j;
      else if (j === m) cost[i][j] = n - i;
      else cost[i][j] = Math.min(cost[i + 1][j] + 1, cost[i][j + 1] + 1, cost[i + 1][j + 1] + (a[i] === b[j] ? 0 : 2));
    }
  }
  const onlyA: string[] = [];
  const onlyB: string[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j] && cost[i][j] === cost[i + 1][j + 1]) {
      i++;
      j++;
    } else if (i < n && (j === m || cost[i][j] === cost[i + 1][j] + 1)) onlyA.push(a[i++]);
    else onlyB.push(b[j++]);
  }
  return { onlyA, onlyB };
}

/**
 * One hearing of a stretch of speech. `heard` names the audio it heard (the same audio heard
 * twice gives the same text and votes once); `partial` marks a partial text, which heard the
 * start of the speech alone while it was still said.
 */
export interface Hearing {
  text: string;
  heard: string;
  partial?: boolean;
}

/**
 * The vote of a window's partial texts on its line: they heard the same start of the same
 * audio again and again and tip the same way together, so together they count as half a
 * hearing, the latest (which heard the most) for all.
 */
const PARTIALS_WEIGHT = 0.5;

interface Voter {
  words: string[];
  weight: number;
}

const sameText = (a: string, b: string): boolean => wordsOf(a).join(' ') === wordsOf(b).join(' ');

/**
 * The hearings that vote between the shown text and a new one: one per audio heard (the
 * latest), all but the one that gave the shown text (a text does not vote for itself), as
 * compared word lists. A plain text counts as a hearing of audio of its own. With
 * `partialsAsOne`, the partial texts vote as one (see PARTIALS_WEIGHT); otherwise each votes.
 */
function voters(hearings: readonly (Hearing | string)[], shown: string, partialsAsOne: boolean): Voter[] {
  const byAudio = new Map<string, Hearing>();
  hearings.forEach((h, i) => {
    const one = typeof h === 'string' ? { text: h, heard: `#${i}` } : h;
    byAudio.delete(one.heard);
    byAudio.set(one.heard, one);
  });
  let rest = [...byAudio.values()];
  // The shown text's own hearing: a whole one when there is one (a line taken from a partial
  // text is that partial).
  const lastWhere = (ok: (h: Hearing) => boolean) => rest.map(ok).lastIndexOf(true);
  const whole = lastWhere((h) => !h.partial && sameText(h.text, shown));
  const own = whole >= 0 ? whole : lastWhere((h) => sameText(h.text, shown));
  if (own >= 0) rest.splice(own, 1);
  if (partialsAsOne) {
    const latest = rest.filter((h) => h.partial).at(-1);
    rest = rest.filter((h) => !h.partial || h === latest);
  }
  return rest
    .map((h) => ({ words: wordsOf(h.text), weight: partialsAsOne && h.partial ? PARTIALS_WEIGHT : 1 }))
    .filter((h) => h.words.length > 0);
}

/**
 * The weight of the hearings that carry all of the words: a hearing that agrees with one of
 * the two texts on every word they differ in votes for it; one that carries a part ("can" of
 * "can not", "the driver's" of "the drive is") agrees with neither. Many hearings of a
 * sentence that each tip a word their own way do not add up to one that heard it so.
 */
function support(words: readonly string[], hearings: readonly Voter[]): number {
  if (words.length === 0) return 0;
  let n = 0;
  for (const h of hearings) if (words.every((w) => h.words.includes(w))) n += h.weight;
  return n;
}

/**
 * Whether `heard`, a new hearing of the speech `shown` stands for (its text, or the hearing
 * with the audio it heard), may replace it.
 * `hearings` are the hearings of the same speech before the new one (the partial texts while
 * it was heard, its line, later hearings again): all but the shown one vote on the words the
 * two differ in. It may not when it loops
 * where the shown text does not; when it only loses words; or when the words it differs in
 * are carried by fewer of the other hearings than the words it would replace. A tie keeps what
 * is shown: a line the user already read changes only for a reason.
 */
export function betterHearing(shown: string, heard: string | Hearing, hearings: readonly (Hearing | string)[] = []): boolean {
  const candidate = typeof heard === 'string' ? heard : heard.text;
  const s = wordsOf(shown);
  const c = wordsOf(candidate);
  if (c.length === 0) return false;
  if (s.length === 0) return true;
  if (loops(candidate) && repeatedWords(candidate) > repeatedWords(shown)) return false;
  const { onlyA: lost, onlyB: gained } = differing(s, c);
  if (gained.length === 0) return false;
  // A hearing of the very audio the new text came from is that text again, not a vote for it.
  const others = typeof heard === 'string' ? hearings : hearings.filter((h) => typeof h === 'string' || h.heard !== heard.heard);
  const votes = voters(others, shown, true);
  return support(gained, votes) > support(lost, votes);
}

/**
 * Whether a new partial text may replace the one shown while the same window grows: it may
 * not loop, and where it rewrites the words the shown one already had (not the words it adds
 * at its end) the other hearings (the window's earlier partial texts) must carry its words
 * better, as above.
 */
export function betterPartial(shown: string, candidate: string, hearings: readonly (Hearing | string)[] = []): boolean {
  const c = wordsOf(candidate);
  if (c.length === 0) return false;
  if (loops(candidate) && repeatedWords(candidate) > repeatedWords(shown)) return false;
  const s = wordsOf(shown);
  if (s.length === 0) return true;
  // The stretch of the new text that the shown one heard: the prefix closest to it (a word
  // changed counts one), of equals the longest.
  let best = 0;
  let bestCost = Infinity;
  for (let k = 0; k <= c.length; k++) {
    const cost = editDistance(s, c.slice(0, k));
    if (cost <= bestCost) [best, bestCost] = [k, cost];
  }
  const { onlyA: lost, onlyB: gained } = differing(s, c.slice(0, best));
  if (lost.length === 0) return true;
  const votes = voters(hearings, shown, false);
  return support(gained, votes) > support(lost, votes);
}
