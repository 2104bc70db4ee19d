import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeController } from '../../app/testing/fakeController';
import { Store } from '../../platform/store';
import type { UpdateStatus } from '../../platform/types';
import { AccountLinkView, PairingCard, PairingGroup } from './pairing/PairingViews';
import type { PairingState, PairingStore } from './pairing/store';
import { ManualTimers, settle } from './testing';
import { UpdateBannerView } from './UpdateBanner';
import { UpdateStore } from './updates';
import { PluginOfferCard } from './PluginOffer';
import { PluginsStore } from './plugins';
import { LocalValues } from './local';

afterEach(cleanup);

/** A pairing store stand-in: state from a store, every call recorded. */
function fakePairing(state: Partial<PairingState>) {
  const s = new Store<PairingState>({ paired: false, account: null, pending: null, error: null, keepFailed: null, ...state });
  const calls: string[] = [];
  const store = {
    get: s.get,
    subscribe: s.subscribe,
    start: async () => void calls.push('start'),
    cancel: () => void calls.push('cancel'),
    unpair: async () => void calls.push('unpair'),
    pushBridgeConfig: async () => void calls.push('keep'),
  } as unknown as PairingStore;
  return { store, calls, set: (p: Partial<PairingState>) => s.set({ ...s.get(), ...p }) };
}

const pending = { deviceCode: 'd', userCode: 'WDJB-MJHT', verificationUri: 'https://acc.example/device', verificationUriComplete: null, intervalMs: 5000, expiresAt: 0 };

describe('pairing views', () => {
  it('the account group: not paired, pending, paired, silent, error', () => {
    const p = fakePairing({});
    const asked: string[] = [];
    render(<PairingGroup store={p.store} confirm={async (q) => (asked.push(q.title), false)} />);
    expect(screen.getByTestId('pairing-none').textContent).toContain('This Ossler is not paired with an account');
    act(() => p.set({ pending }));
    expect(screen.getByTestId('pairing-pending').textContent).toContain('WDJB-MJHT');
    expect(screen.getByRole('link').getAttribute('href')).toBe('https://acc.example/device');
    fireEvent.click(screen.getByText('Cancel'));
    expect(p.calls).toEqual(['cancel']);
    act(() => p.set({ pending: null, paired: true, account: { sub: 'u1', name: 'Ada', email: 'ada@example.org' } }));
    expect(screen.getByTestId('pairing-account').textContent).toContain('ada@example.org');
    act(() => p.set({ account: null }));
    expect(screen.getByText('Paired. The account server does not answer now.')).toBeTruthy();
    act(() => p.set({ paired: false, error: 'The account holder denied this device.' }));
    expect(screen.getByRole('alert').textContent).toBe('The account holder denied this device.');
  });

  it('a pairing the keychain did not keep says why and offers to try again', () => {
    const p = fakePairing({ paired: true, keepFailed: 'The keyring request was cancelled.' });
    render(<PairingGroup store={p.store} confirm={async () => false} />);
    expect(screen.getByTestId('pairing-keep-failed').textContent).toContain('The Ossler could not keep the pairing on this computer: The keyring request was cancelled.');
    fireEvent.click(screen.getByText('Try again'));
    expect(p.calls).toEqual(['keep']);
  });

  it('only a confirmation unpairs', async () => {
    const p = fakePairing({ paired: true });
    let answer = false;
    const asked: string[] = [];
    render(<PairingGroup store={p.store} confirm={async (q) => (asked.push(`${q.title}|${q.label}|${q.tone}`), answer)} />);
    fireEvent.click(screen.getByText('Unpair'));
    await act(() => settle());
    expect(p.calls).toEqual([]);
    answer = true;
    fireEvent.click(screen.getByText('Unpair'));
    await act(() => settle());
    expect(p.calls).toEqual(['unpair']);
    expect(asked[0]).toBe('Unpair this Ossler?|Unpair|danger');
  });

  it('the home card hides once paired and shows again while a pairing is pending', () => {
    const p = fakePairing({ paired: true });
    render(<PairingCard store={p.store} />);
    expect(screen.queryByTestId('pairing-card')).toBeNull();
    act(() => p.set({ pending }));
    expect(screen.getByTestId('pairing-card')).toBeTruthy();
    expect(screen.queryByText('Pair with your account')).toBeNull();
  });

  it('the top bar pair button starts pairing and opens the account settings unless home is shown', () => {
    for (const onHome of [false, true]) {
      const p = fakePairing({});
      const opened: string[] = [];
      const { unmount } = render(<AccountLinkView store={p.store} confirm={async () => false} onSettings={() => opened.push('settings')} onHome={onHome} accountPages="https://app.example" />);
      fireEvent.click(screen.getByTestId('topbar-pair'));
      expect(p.calls).toEqual(['start']);
      expect(opened).toEqual(onHome ? [] : ['settings']);
      unmount();
    }
  });
});

describe('update banner', () => {
  it('shows a ready version while idle; Later puts it off; a gate block disables Restart now', async () => {
    let status: UpdateStatus = { state: 'ready', current: '1.0.0', next: '1.1.0' };
    const updates = new UpdateStore({ updateStatus: async () => status, updateCheck: async () => {}, updateRestart: async () => {} }, true, new ManualTimers());
    const c = new FakeController();
    render(<UpdateBannerView controller={c} updates={updates} />);
    await act(() => settle());
    expect(screen.getByTestId('update-banner').textContent).toContain('Version 1.1.0 of the Ossler is ready.');
    act(() => c.patch({ active: true }));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    act(() => c.patch({ active: false }));
    fireEvent.click(screen.getByText('Later'));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    status = { state: 'ready', current: '1.0.0', next: '1.2.0' };
    (c as unknown as { restartGate: { block: string | null } }).restartGate.block = 'The Ossler still saves or writes a summary. Restart when it is done.';
    await act(() => updates.refresh());
    expect(screen.getByTestId('update-banner').textContent).toContain('The Ossler still saves or writes a summary.');
    expect((screen.getByText('Restart now') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('the offer of better transcripts', () => {
  const entry = (id: string, kind: string, label: string) => ({ id, kind, label, state: 'not_installed', bytes: 1_000_000_000, usable: false });
  const list = { recommendedWordsPlugin: 'words.a', plugins: [entry('diarizer.s', 'diarizer', 'Speakers'), entry('words.a', 'words', 'Words A')] };

  it('Download keeps the separator’s failure in sight while the words model installs', async () => {
    const installs: string[] = [];
    const plugins = new PluginsStore(
      {
        pluginList: async () => list,
        pluginAction: async (_action, id) => {
          installs.push(id);
          if (id === 'diarizer.s') throw new Error('There is no room on the disk for the speaker separator.');
          return { ...list, plugins: [list.plugins[0], { ...list.plugins[1], state: 'ready', usable: true }] };
        },
      },
      async () => true,
      new ManualTimers(),
    );
    const local = new LocalValues(null);
    render(<PluginOfferCard plugins={plugins} local={local} recommended={null} />);
    await act(() => settle());
    fireEvent.click(screen.getByText('Download'));
    await act(() => settle(30));
    expect(installs).toEqual(['diarizer.s', 'words.a']);
    expect(screen.getByRole('alert').textContent).toBe('There is no room on the disk for the speaker separator.');
  });
});
