// The navigator bound to the session controller and the history: moves,
// opening stored sessions from lists and history steps, the reading view's
// document, and the mirror of every change into the address.
import { logFailure, loggedAs } from '../platform/log';
import { Store } from '../platform/store';
import type { LiveMeetingRecord } from '../platform/types';
import type { SessionDoc } from '../session/doc/types';
import type { AppController } from '../session/controller/app';
import { navigate, shownPage, type Move, type NavFacts, type NavState, type TabPath } from './navigator';
import type { HashRouter } from './router';
import { formatRoute, moveForRoute, parseHash, routeOf, startState, type Route } from './routes';

export interface NavView {
  nav: NavState;
  /** The stored session shown read-only, while one is open for reading. */
  reading: SessionDoc | null;
}

export type OpenDecision = 'return' | 'read' | 'open';

/** What to do with a stored session picked from a list. */
export function decideOpen(id: string, doc: Pick<SessionDoc, 'phase'>, f: { active: boolean; sessionId: string | null }): OpenDecision {
  if (f.active && id === f.sessionId) return 'return';
  if (f.active || doc.phase === 'live') return 'read';
  return 'open';
}

export class AppNavigation {
  readonly view: Store<NavView>;

  constructor(
    private readonly controller: AppController,
    private readonly router: HashRouter | null,
    startHash: string,
    /** The meeting another page of the program runs now, if any: this page starts none meanwhile. */
    private readonly liveElsewhere: () => LiveMeetingRecord | null = () => null,
  ) {
    this.view = new Store<NavView>({ nav: startState(startHash), reading: null });
    const start = parseHash(startHash);
    // The new-meeting address, opened as such, opens preparation, not home.
    if (start.kind === 'new' && controller.newMeeting())
      this.view.set({ ...this.view.get(), nav: navigate(this.view.get().nav, this.facts(), '/session').state });
    if (start.kind === 'session') {
      // A session's address opened as such (a reload, a link) opens that session; the address
      // stays while it loads, as after a step through the history.
      const hash = formatRoute(start);
      this.router?.start(hash);
      this.router?.popped({ ossler: 0 }, hash);
      void this.openStored(start.id);
      return;
    }
    this.router?.start(formatRoute(this.route()));
  }

  get = (): NavView => this.view.get();
  subscribe = (l: () => void) => this.view.subscribe(l);

  facts(): NavFacts {
    const f = this.controller.facts.get();
    return { phase: f.phase, active: f.active, readingOpen: this.view.get().reading !== null };
  }

  /** The page drawn now. */
  page() {
    return shownPage(this.view.get().nav.page, this.controller.facts.get().phase);
  }

  route(): Route {
    const f = this.controller.facts.get();
    const v = this.view.get();
    return routeOf(this.page(), v.nav, { phase: f.phase, sessionId: f.sessionId }, v.reading?.id ?? null);
  }

  /** Mirrors the page into the address; call after the session facts change. */
  sync(): void {
    this.router?.show(formatRoute(this.route()), this.view.get().nav.waiting !== null);
  }

  move(m: Move): NavState {
    const r = navigate(this.view.get().nav, this.facts(), m);
    this.view.set({ ...this.view.get(), nav: r.state });
    if (r.closeSession) this.controller.closeSession();
    this.sync();
    return r.state;
  }

  tab(tab: TabPath): void {
    this.move({ tab });
  }

  private stillWaiting(ticket: number): boolean {
    return this.view.get().nav.waiting === ticket;
  }

  /** Opens a stored session picked from a list or reached through the history. */
  async openStored(id: string): Promise<void> {
    const f = this.controller.facts.get();
    if (f.active && id === f.sessionId) {
      this.move('/session');
      return;
    }
    const ticket = this.move({ open: id }).waiting!;
    let doc: SessionDoc | null = null;
    try {
      doc = await this.controller.readSession(id);
    } catch (err) {
      logFailure('reading a session to open', err);
      doc = null;
    }
    if (!this.stillWaiting(ticket)) return;
    if (!doc) {
      this.move({ failed: ticket });
      return;
    }
    const decision = decideOpen(id, doc, this.controller.facts.get());
    if (decision === 'return') {
      this.move('/session');
      return;
    }
    if (decision === 'read') {
      this.view.set({ ...this.view.get(), reading: doc });
      this.move({ opened: ticket, as: 'reading' });
      return;
    }
    await this.openForEditing(id, ticket);
  }

  private async openForEditing(id: string, ticket: number): Promise<void> {
    let ok = false;
    try {
      ok = await this.controller.openSession(id, () => this.stillWaiting(ticket));
    } catch (err) {
      logFailure('opening a session', err);
      ok = false;
    }
    if (ok && this.stillWaiting(ticket)) this.view.set({ ...this.view.get(), reading: null });
    this.move(ok ? { opened: ticket } : { failed: ticket });
  }

  /** Edit or Continue from the reading view: opens the document for editing while nothing is active. */
  async editReading(): Promise<void> {
    const doc = this.view.get().reading;
    if (!doc || this.controller.facts.get().active) return;
    // A meeting runs on another page: continuing one here would be a second on the same microphone.
    if (doc.phase === 'live' && this.liveElsewhere()) return;
    const ticket = this.move({ open: doc.id }).waiting!;
    await this.openForEditing(doc.id, ticket);
  }

  /** End on the reading view of a meeting that did not end: it is opened, then ended after the usual question. */
  async endReading(): Promise<void> {
    const doc = this.view.get().reading;
    if (!doc || doc.phase !== 'live' || this.controller.facts.get().active) return;
    await this.editReading();
    const f = this.controller.facts.get();
    if (f.sessionId === doc.id && f.phase === 'live') await this.controller.endSession();
  }

  /** Close on the reading view: back to the list. */
  closeReading(): void {
    this.view.set({ ...this.view.get(), reading: null });
    this.move('/sessions');
  }

  /** A new meeting, when the session controller agrees to start one. */
  newMeeting(): boolean {
    if (this.liveElsewhere() || !this.controller.newMeeting()) return false;
    this.move('/session');
    return true;
  }

  /** A history step by the user. */
  popped(state: unknown, hash: string): void {
    this.router?.popped(state, hash);
    const f = this.controller.facts.get();
    const r = moveForRoute(parseHash(hash), { phase: f.phase, sessionId: f.sessionId });
    if ('move' in r) this.move(r.move);
    else void this.openStored(r.openStored);
  }

  /** Settings' Done: a history step back when the previous entry is the page before, else the move. */
  settingsDone(): void {
    const v = this.view.get();
    if (v.nav.page !== 'settings') return;
    const f = this.controller.facts.get();
    const back = shownPage(v.nav.back, f.phase);
    const hash = formatRoute(routeOf(back, v.nav, { phase: f.phase, sessionId: f.sessionId }, v.reading?.id ?? null));
    if (this.router?.backTo(hash)) return;
    this.move('done');
  }

  /** After a deletion: from a session's head, or from a row of a list (home, sessions). */
  async afterDeletion(id: string, what: 'session' | 'recording'): Promise<void> {
    const v = this.view.get();
    if (what === 'session') {
      // Only the page of the deleted session leaves for the list; a list stays where it is.
      const page = this.page();
      const shown = page === 'reading' ? v.reading?.id === id : page === 'session' && this.controller.facts.get().sessionId === id;
      if (!shown) return;
      this.router?.replaceNext();
      if (v.reading?.id === id) this.view.set({ ...v, reading: null });
      this.move('/sessions');
      return;
    }
    if (v.reading?.id === id) {
      const doc = await this.controller.readSession(id).catch(loggedAs('reading the session shown again', null));
      if (doc && this.view.get().reading?.id === id) this.view.set({ ...this.view.get(), reading: doc });
    }
  }

  back(): void {
    this.router?.back();
  }

  forward(): void {
    this.router?.forward();
  }
}
