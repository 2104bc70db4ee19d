// Keeps the menubar item of the desktop program in step with the session:
// a snapshot of the session facts every 500 ms, sent only when it changed,
// numbered by a sequence that rises per page.
import { logFailure } from '../platform/log';
import type { Locale } from '../i18n/locales';
import { translateIn } from '../i18n/translate';
import type { Timers } from '../platform/core';
import type { UpdateStatus } from '../platform/types';
import type { ControllerFacts, MenubarNow } from '../session/controller/app';

export const MENUBAR_TICK_MS = 500;

export type MenubarSession = 'attached' | 'local' | 'none';

/** The menubar record without its page and sequence, fields in the order written. */
export interface SnapshotBody {
  active: boolean;
  session: MenubarSession;
  listening: boolean;
  hearing?: string;
  waiting?: string;
  error?: string;
  summarizing: boolean;
  title: string;
  section?: string;
  heard: string[];
  lastLine?: string;
  speaking: boolean;
  canStop: boolean;
  locale: Locale;
  restart?: string;
}

export interface Snapshot extends SnapshotBody {
  page: string;
  seq: number;
}

export type SnapshotFacts = Pick<
  ControllerFacts,
  'active' | 'phase' | 'attach' | 'listening' | 'summarizing' | 'title' | 'sections' | 'currentSection' | 'saveFailures' | 'engine' | 'sessionId'
>;

export interface SnapshotInput {
  facts: SnapshotFacts;
  now: MenubarNow;
  locale: Locale;
  update: UpdateStatus | null;
  restartBlock: string | null;
}

const HEARINGS = new Set(['listening', 'reconnecting', 'not_hearing']);

/** Two-digit hour and minute in the interface locale (its tag before "-x-"). */
export function clockOf(ms: number, locale: Locale): string {
  const tag = locale.split('-x-')[0];
  return new Intl.DateTimeFormat(tag, { hour: '2-digit', minute: '2-digit' }).format(new Date(ms));
}

export function buildSnapshot({ facts, now, locale, update, restartBlock }: SnapshotInput): SnapshotBody {
  const t = (key: string, params?: Record<string, unknown>) => translateIn(locale, key, params);
  const attach = facts.attach && facts.attach.phase !== 'detached' ? facts.attach : null;
  const session: MenubarSession = attach || now.reopenWait ? 'attached' : facts.phase === 'live' ? 'local' : 'none';
  const hearing = attach?.phase === 'attached' && attach.hearing && HEARINGS.has(attach.hearing) ? attach.hearing : null;
  const listening = session === 'attached' ? hearing === 'listening' : session === 'local' ? facts.listening : false;

  let waiting: string | null = null;
  if (attach?.phase === 'pending') waiting = t('ossler.attach.waiting');
  else if (attach?.phase === 'connecting' || (attach?.phase === 'attached' && !hearing)) waiting = t('ossler.menubar.connecting');
  else if (now.reopenWait) waiting = t('ossler.attach.adjourned');

  let error: string | null = null;
  const failed = facts.saveFailures[0];
  if (failed) error = t('ossler.status.notSaved', { title: failed.title || t('ossler.nav.untitled'), error: failed.error });
  else if (facts.active && facts.engine && !facts.engine.ready) error = facts.engine.hint || t('ossler.engine.unreachable');

  const details =
    session === 'local' || now.reopenWait || (session === 'attached' && now.attachSession !== null && now.attachSession === facts.sessionId);
  const section = details ? facts.sections.find((s) => s.id === facts.currentSection)?.title : undefined;

  const out = { active: facts.active, session, listening } as SnapshotBody;
  if (hearing) out.hearing = hearing;
  if (waiting) out.waiting = waiting;
  if (error) out.error = error;
  out.summarizing = facts.summarizing.length > 0;
  out.title = now.reopenWait ? now.reopenTitle : details ? facts.title : '';
  if (section !== undefined) out.section = section;
  out.heard = details ? [...now.heard] : [];
  if (details && now.lastLineAt !== null) out.lastLine = clockOf(now.lastLineAt, locale);
  out.speaking = listening && now.speaking;
  out.canStop = facts.phase === 'live';
  out.locale = locale;
  const ready = update && (update.state === 'ready' || update.state === 'installed') && update.next;
  if (!facts.active && ready && !restartBlock) out.restart = String(update.next);
  return out;
}

/** A random base-36 identifier for this page. */
export function pageId(random: () => number = Math.random): string {
  let s = '';
  while (s.length < 12) s += Math.floor(random() * 36).toString(36);
  return s;
}

export interface MenubarSyncDeps {
  read(): SnapshotInput;
  /** Sends a snapshot; a rejection or an answer of false means the program did not take it. */
  send(snapshot: Snapshot): unknown;
  timers: Timers;
  page?: string;
}

/**
 * Sends a snapshot whenever its text differs from the last one sent; each
 * one sent carries the page's identifier and the next sequence number.
 */
export class MenubarSync {
  readonly page: string;
  private seq = 0;
  private last: string | null = null;
  private timer: unknown = null;
  private sending = false;
  private waiting: Snapshot | null = null;

  constructor(private readonly deps: MenubarSyncDeps) {
    this.page = deps.page ?? pageId();
  }

  /** Builds the snapshot and sends it when it changed; answers whether it sent. */
  check(): boolean {
    let body: SnapshotBody;
    try {
      body = buildSnapshot(this.deps.read());
    } catch (err) {
      logFailure('building the menubar snapshot', err);
      return false;
    }
    const text = JSON.stringify(body);
    if (text === this.last) return false;
    this.last = text;
    this.seq += 1;
    this.enqueue({ ...body, page: this.page, seq: this.seq });
    return true;
  }

  /**
   * One snapshot travels at a time, so they arrive in order; while one is on
   * its way only the newest waiting snapshot is kept (an older one would be
   * ignored by the back end anyway).
   */
  private enqueue(snapshot: Snapshot): void {
    if (this.sending) {
      this.waiting = snapshot;
      return;
    }
    this.sending = true;
    const text = this.last;
    void Promise.resolve()
      .then(() => this.deps.send(snapshot))
      .then(
        (took) => took !== false,
        () => false,
      )
      .then((took) => {
        this.sending = false;
        const next = this.waiting;
        this.waiting = null;
        // A snapshot the program did not take goes again at the next check, unless a newer one follows.
        if (!took && !next && this.last === text) this.last = null;
        if (next) this.enqueue(next);
      });
  }

  start(): void {
    if (this.timer !== null) return;
    this.check();
    this.timer = this.deps.timers.setInterval(() => this.check(), MENUBAR_TICK_MS);
  }

  stop(): void {
    if (this.timer !== null) this.deps.timers.clearInterval(this.timer);
    this.timer = null;
  }
}
