import { useApp } from '../../app/context';
import { useLiveElsewhere } from '../../app/LiveElsewhere';
import { DateBadge } from '../../kit/Badges';
import { useStore } from '../../kit/use-store';
import { translate, pageLocale } from '../../i18n/translate';
import type { VaultMeta } from '../../platform/types';
import { rowSummary } from './rowSummary';

export interface RowState {
  /** The row is the live session. */
  active: boolean;
  /** The improve-transcript pipeline works on it. */
  improving: boolean;
}

/** How the row of a session stands: live on this page or on another page of the program, being improved. */
export function useRowState(): (id: string) => RowState {
  const { controller } = useApp();
  const facts = useStore(controller.facts);
  const elsewhere = useLiveElsewhere();
  return (id) => ({ active: (facts.active && facts.sessionId === id) || id === elsewhere?.session, improving: controller.pipelineRunningFor(id) });
}

/** The chips of a row, in the order they show. */
export function rowChips(meta: VaultMeta, s: RowState): string[] {
  const out: string[] = [];
  if (s.active) out.push(translate('ossler.sessions.chipActive'));
  if (s.improving) out.push(translate('ossler.refine.chipImproving'));
  else if (meta.phase === 'live' && !s.active) out.push(translate('ossler.sessions.chipUnfinished'));
  else if (meta.refinePending === true) out.push(translate('ossler.sessions.chipContinue'));
  else if (typeof meta.unnamedVoices === 'number' && meta.unnamedVoices > 0) out.push(translate('ossler.sessions.chipVoices', { n: meta.unnamedVoices }));
  return out;
}

export function SessionRow({ meta, state, onOpen, onDeleted }: { meta: VaultMeta; state: RowState; onOpen(id: string): void; onDeleted?(what: 'session' | 'recording'): void }) {
  const { controller, parts } = useApp();
  const s = rowSummary(meta, pageLocale());
  const title = meta.title?.trim() || translate('ossler.nav.untitled');
  const Delete = parts.deleteMenu;
  const line = [s.when, s.length, s.kind, s.sections].filter(Boolean).join(' · ');
  return (
    <li className="app-row" data-testid="session-row" data-id={meta.id}>
      <button type="button" className="app-row-open" onClick={() => onOpen(meta.id)}>
        {s.day && <DateBadge date={s.day} />}
        <span className="app-row-text">
          <span className="app-row-title">{title}</span>
          <span className="app-row-line">{line}</span>
          {s.people && <span className="app-row-people">{s.people}</span>}
          {s.preview && <span className="app-row-preview">{s.preview}</span>}
        </span>
        {rowChips(meta, state).map((c) => (
          <span key={c} className="app-row-chip">
            {c}
          </span>
        ))}
      </button>
      {Delete && <Delete id={meta.id} title={title} hasRecording={meta.hasRecording === true} controller={controller} onDeleted={(what) => onDeleted?.(what)} />}
    </li>
  );
}

/** The rows of a list of sessions; a delete from a row is told to `onDeleted`, then `onChanged` (which reads the list again). */
export function SessionRows({
  items,
  rowState,
  onOpen,
  onDeleted,
  onChanged,
}: {
  items: VaultMeta[];
  rowState(id: string): RowState;
  onOpen(id: string): void;
  onDeleted(id: string, what: 'session' | 'recording'): void;
  onChanged(): void;
}) {
  return (
    <ul className="app-rows">
      {items.map((m) => (
        <SessionRow
          key={m.id}
          meta={m}
          state={rowState(m.id)}
          onOpen={onOpen}
          onDeleted={(what) => {
            onDeleted(m.id, what);
            onChanged();
          }}
        />
      ))}
    </ul>
  );
}
