// A session page port for tests: state in a store, every operation recorded.

import { Store } from '../../../platform/store';
import { basePageState } from '../fromController';
import { PlayerRegistry } from '../../../session/player/registry';
import type { PageState, SessionPagePort } from '../../../session/controller/pagePort';

export interface FakePort extends SessionPagePort {
  readonly store: Store<PageState>;
  readonly calls: { op: string; args: unknown[] }[];
  /** What `commitVoicePanel` and `commitSomeoneElse` answer (or throw when an Error). */
  commitAnswer: string | Error;
}

export function fakePort(state: Partial<PageState> = {}): FakePort {
  const store = new Store<PageState>(basePageState({ phase: 'done', sessionId: 's1', ...state }));
  const calls: { op: string; args: unknown[] }[] = [];
  const target = {
    store,
    calls,
    commitAnswer: 'saved' as string | Error,
    state: store,
    player: new PlayerRegistry(),
    vault: { audioUrl: async () => null },
    inDesktopShell: false,
  };
  const recorded = (op: string) => (...args: unknown[]) => {
    calls.push({ op, args });
    switch (op) {
      case 'setVoicePanel':
        store.set({ ...store.get(), voicePanel: !!args[0] });
        return undefined;
      case 'closeSomeoneElse':
        store.set({ ...store.get(), someoneElse: null });
        return undefined;
      case 'commitVoicePanel':
      case 'commitSomeoneElse':
        return target.commitAnswer instanceof Error ? Promise.reject(target.commitAnswer) : Promise.resolve(target.commitAnswer);
      case 'nextId':
        return 900 + calls.filter((c) => c.op === 'nextId').length;
      case 'heldDoc':
      case 'noteSnapshot':
        return null;
      case 'now':
        return store.get().elapsed;
      case 'recordingStored':
      case 'recordingPlays':
        return store.get().audioSections.includes(args[0] as string);
      case 'summaryRecipients':
        return Promise.resolve([]);
      case 'startVoiceJob':
        return { result: Promise.resolve(null), cancel: () => {} };
      default:
        return undefined;
    }
  };
  return new Proxy(target, {
    get: (t, name: string) => (name in t ? (t as Record<string, unknown>)[name] : name === 'then' ? undefined : recorded(name)),
    set: (t, name: string, v) => {
      (t as Record<string, unknown>)[name] = v;
      return true;
    },
  }) as unknown as FakePort;
}
