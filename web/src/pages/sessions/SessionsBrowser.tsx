import { useEffect, useMemo, useRef, useState } from 'react';
import { useApp } from '../../app/context';
import { useDebounced, useNearEnd } from '../../kit/hooks';
import { LOAD_AHEAD_PX, PagedListStore, SEARCH_DEBOUNCE_MS } from '../../kit/paged-list';
import { useStore } from '../../kit/use-store';
import { translate } from '../../i18n/translate';
import type { VaultMeta } from '../../platform/types';
import { titleMatches } from './rowSummary';
import { SessionRows, useRowState } from './SessionRow';

export interface SessionsBrowserProps {
  onSettings(): void;
  onOpen(id: string): void;
  onDeleted(id: string, what: 'session' | 'recording'): void;
}

/** Every session in the vault, page by page, with a search over titles and notes. */
export function SessionsBrowser({ onSettings, onOpen, onDeleted }: SessionsBrowserProps) {
  const { bridge, controller } = useApp();
  const facts = useStore(controller.facts);
  const rowState = useRowState();
  const list = useMemo(() => new PagedListStore<VaultMeta>(), []);
  const state = useStore(list);
  const [search, setSearch] = useState('');
  const query = useDebounced(search.trim(), SEARCH_DEBOUNCE_MS);
  const end = useRef<HTMLDivElement>(null);
  const seenVersion = useRef(facts.listVersion);

  useEffect(() => {
    void list.show(query, ({ after, limit }, signal) => bridge.vault.page({ q: query || null, after, limit }, signal));
  }, [list, query, bridge]);

  useEffect(() => {
    if (seenVersion.current === facts.listVersion) return;
    seenVersion.current = facts.listVersion;
    void list.refresh();
  }, [list, facts.listVersion]);

  // The folder is read again each time the page opens: it names the
  // configured folder and why it cannot be used, when it cannot.
  useEffect(() => void controller.checkVault?.(), [controller]);

  useNearEnd(end, LOAD_AHEAD_PX, () => void list.more());
  // The observer reports only changes: when a page landed and the end is still near, go on.
  useEffect(() => {
    const el = end.current;
    if (state.loading || state.finished || state.stale || !el) return;
    if (el.getBoundingClientRect().top < window.innerHeight + LOAD_AHEAD_PX) void list.more();
  }, [list, state.loading, state.finished, state.stale, state.rows.length]);

  const rows = state.rows.filter((r) => titleMatches(r.title ?? '', search));
  const firstLoad = (state.loading || state.key === null) && state.rows.length === 0;
  const done = state.key !== null && !state.loading && !state.error;

  return (
    <section className="app-sessions" data-testid="sessions-browser">
      <div className="app-search">
        <input
          type="search"
          value={search}
          placeholder={translate('ossler.sessions.search')}
          aria-label={translate('ossler.sessions.search')}
          onChange={(e) => setSearch(e.target.value)}
          data-testid="sessions-search"
        />
      </div>
      {firstLoad && <p className="app-note">{translate('ossler.sessions.loading')}</p>}
      {(facts.vaultProblem || state.error) && (
        <p className="app-error" role="alert" data-testid="sessions-error">
          {facts.vaultProblem || state.error}
        </p>
      )}
      {done && rows.length === 0 && (
        <p className="app-note" data-testid="sessions-empty">
          {translate(search.trim() ? 'ossler.sessions.noMatch' : 'ossler.sessions.none')}
        </p>
      )}
      {rows.length > 0 && (
        <SessionRows items={rows} rowState={rowState} onOpen={onOpen} onDeleted={onDeleted} onChanged={() => void list.refresh()} />
      )}
      <div ref={end} className="app-list-end" data-testid="sessions-end">
        {state.loading && state.rows.length > 0 && <p className="app-note">{translate('ossler.sessions.loadingMore')}</p>}
        {state.finished && !state.loading && state.rows.length > 0 && <p className="app-note">{translate('ossler.sessions.end')}</p>}
      </div>
      <footer className="app-folder">
        <span className="app-folder-label">{translate('ossler.sessions.folder')}</span>
        {facts.vaultDir && (
          <code className="app-folder-path" data-testid="vault-path">
            {facts.vaultDir}
          </code>
        )}
        <button type="button" className="kit-button quiet" onClick={onSettings}>
          {translate('ossler.sessions.changeFolder')}
        </button>
      </footer>
    </section>
  );
}
