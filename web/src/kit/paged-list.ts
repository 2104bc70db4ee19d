import { errorText } from '../platform/error-text';
import { Store } from '../platform/store';

export interface Page<Row> {
  items: Row[];
  next: string | null;
  total?: number;
}

/** Loads one page: the cursor to start after (null for the first) and the page size. */
export type PageLoader<Row> = (q: { after: string | null; limit: number }, signal: AbortSignal) => Promise<Page<Row>>;

export interface PagedState<Row> {
  key: string | null;
  rows: Row[];
  /** The rows belong to an earlier key while the new one loads. */
  stale: boolean;
  loading: boolean;
  error: string | null;
  next: string | null;
  finished: boolean;
  total: number | null;
}

export const PAGE_SIZE = 30;
export const REFRESH_CHUNK = 100;
export const SEARCH_DEBOUNCE_MS = 160;
export const LOAD_AHEAD_PX = 800;

const EMPTY: PagedState<never> = { key: null, rows: [], stale: false, loading: false, error: null, next: null, finished: false, total: null };

function isAbort(err: unknown): boolean {
  return !!err && typeof err === 'object' && (err as { name?: string }).name === 'AbortError';
}

/**
 * A list that loads page by page. Every request gets a ticket; answers for
 * an older ticket are dropped, and an aborted request shows no error.
 */
export class PagedListStore<Row extends { id: string }> {
  readonly store = new Store<PagedState<Row>>(EMPTY);
  private loader: PageLoader<Row> | null = null;
  private ticket = 0;
  private ctl: AbortController | null = null;

  constructor(private readonly pageSize = PAGE_SIZE) {}

  get = () => this.store.get();
  subscribe = (l: () => void) => this.store.subscribe(l);

  private patch(p: Partial<PagedState<Row>>): void {
    this.store.set({ ...this.store.get(), ...p });
  }

  private begin(): { ticket: number; signal: AbortSignal } {
    this.ctl?.abort();
    this.ctl = new AbortController();
    return { ticket: ++this.ticket, signal: this.ctl.signal };
  }

  /** Shows the list of a key; nothing happens for the held key without an error. */
  show(key: string, loader: PageLoader<Row>): Promise<void> {
    const s = this.store.get();
    if (s.key === key && !s.error && this.loader) return Promise.resolve();
    this.loader = loader;
    this.patch({ key, stale: s.rows.length > 0, loading: true, error: null, next: null, finished: false });
    return this.load(null, this.pageSize, 'replace');
  }

  /** Loads the next page, unless loading, stale, finished or without a cursor. */
  more(): Promise<void> {
    const s = this.store.get();
    if (!this.loader || s.loading || s.stale || s.finished || !s.next) return Promise.resolve();
    this.patch({ loading: true, error: null });
    return this.load(s.next, this.pageSize, 'merge');
  }

  /** Loads as many rows as are held (at least one page) again, in requests of at most 100. */
  async refresh(): Promise<void> {
    if (!this.loader) return;
    const want = Math.max(this.store.get().rows.length, this.pageSize);
    const { ticket, signal } = this.begin();
    this.patch({ loading: true, error: null });
    const rows: Row[] = [];
    let after: string | null = null;
    let next: string | null = null;
    let total: number | null = null;
    try {
      while (rows.length < want) {
        const page: Page<Row> = await this.loader({ after, limit: Math.min(REFRESH_CHUNK, want - rows.length) }, signal);
        if (ticket !== this.ticket) return;
        rows.push(...page.items);
        next = page.next;
        total = page.total ?? total;
        if (!next || page.items.length === 0) break;
        after = next;
      }
    } catch (err) {
      if (ticket === this.ticket) this.patch({ loading: false, error: isAbort(err) ? null : errorText(err) });
      return;
    }
    this.patch({ rows, next, finished: !next, total, loading: false, stale: false });
  }

  private async load(after: string | null, limit: number, mode: 'replace' | 'merge'): Promise<void> {
    const { ticket, signal } = this.begin();
    let page: Page<Row>;
    try {
      page = await this.loader!({ after, limit }, signal);
    } catch (err) {
      if (ticket !== this.ticket) return;
      this.patch({ loading: false, error: isAbort(err) ? null : errorText(err) });
      return;
    }
    if (ticket !== this.ticket) return;
    const rows = mode === 'replace' ? page.items : mergeById(this.store.get().rows, page.items);
    this.patch({ rows, stale: false, loading: false, next: page.next, finished: !page.next, total: page.total ?? this.store.get().total });
  }
}

/** Rows merged by id: an existing row is replaced in place, new ones are appended. */
export function mergeById<Row extends { id: string }>(rows: Row[], more: Row[]): Row[] {
  const out = rows.slice();
  const at = new Map(out.map((r, i) => [r.id, i]));
  for (const r of more) {
    const i = at.get(r.id);
    if (i === undefined) {
      at.set(r.id, out.length);
      out.push(r);
    } else out[i] = r;
  }
  return out;
}
