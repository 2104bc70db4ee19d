import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { AppContext, type AppServices } from '../../app/context';
import type { SpeechModelState } from '../../session/controller/app';
import { AppNavigation } from '../../app/navigation';
import { FakeController } from '../../app/testing/fakeController';
import type { PlatformBridge } from '../../platform/bridge';
import { Store } from '../../platform/store';
import type { MachineProfile, VaultPage } from '../../platform/types';
import { flush } from '../../platform/testing/fakes';
import { Home } from './Home';
import { AttachDoor, StartDoor } from './Doors';
import { SetupCard } from './SetupCard';

function withApp(node: React.ReactNode, c: FakeController, model: SpeechModelState = { status: null, error: null }, machine: MachineProfile | null = null, page: VaultPage | null = null) {
  const modelStore = new Store(model);
  const machineStore = new Store(machine);
  const s = {
    bridge: { openUrl: async () => {}, vault: { page: async () => page ?? { items: [], total: 0, next: null } } } as unknown as PlatformBridge,
    controller: c,
    navigation: new AppNavigation(c, null, '#/'),
    speechModel: { get: modelStore.get, subscribe: modelStore.subscribe, download: async () => {}, refresh: async () => {} },
    machine: { get: machineStore.get, subscribe: machineStore.subscribe, refresh: async () => {} },
    updates: null as never,
    pluginDownload: new Store(null),
    parts: {},
  } as AppServices;
  return render(<AppContext.Provider value={s}>{node}</AppContext.Provider>);
}

afterEach(cleanup);

describe('setup card', () => {
  const notReady = { engine: { ready: false, hint: 'No model.' } };
  const running = { status: { installed: false, engineModel: null, bytes: 2_000_000_000, download: { running: true, received: 500_000_000, total: 2_000_000_000 } }, error: null };
  const offer = { status: { installed: false, engineModel: null, download: { running: false } }, error: null };
  const failed = { status: { installed: false, engineModel: null, download: { running: false, error: 'Disk full.' } }, error: null };
  const cases: Array<{ name: string; facts: Parameters<FakeController['patch']>[0]; model?: SpeechModelState; machine?: MachineProfile; shows: string[]; hides: string[] }> = [
    { name: 'hidden while readiness is unknown', facts: { engine: null }, shows: [], hides: ['Get the speech model'] },
    { name: 'hidden when the engine is ready', facts: { engine: { ready: true } }, shows: [], hides: ['Get the speech model'] },
    { name: 'checking the model', facts: notReady, shows: ['Get the speech model', 'The model is 751 MB.', 'The Ossler checks the speech model.'], hides: ['Download (751 MB)'] },
    { name: 'a download runs', facts: notReady, model: running, shows: ['500 MB of 2000 MB', 'The model is 2.0 GB.'], hides: ['Download (2.0 GB)'] },
    { name: 'an offer', facts: notReady, model: offer, shows: ['Download (751 MB)', 'See all models'], hides: [] },
    { name: 'a failed download', facts: notReady, model: failed, shows: ['The download stopped: Disk full.', 'Try again'], hides: [] },
    {
      name: 'a machine that should record first',
      facts: notReady,
      model: offer,
      machine: { live: 'record_first', liveReason: 'disk', freeDiskBytes: 300_000_000, liveNeedsBytes: 800_000_000, chip: 'x86-64', ramGb: 8 },
      shows: ['This computer has 300 MB free, and live transcription needs 867 MB. Record now, and transcribe after the meeting.'],
      hides: ['Download (751 MB)'],
    },
    {
      name: 'too little memory',
      facts: notReady,
      model: offer,
      machine: { live: 'record_first', liveReason: 'memory', chip: 'x86-64', ramGb: 4 },
      shows: ['This computer has too little memory for live transcription. Record now, and transcribe after the meeting.'],
      hides: ['Download (751 MB)'],
    },
    {
      name: 'a model this copy cannot download: its reason, no Download, no waiting for it',
      facts: notReady,
      model: {
        status: {
          installed: false,
          engineModel: null,
          unavailable: 'The speech model cannot be downloaded yet: this copy of the Ossler does not know a checked version of its file.',
          download: { running: false, error: 'The speech model cannot be downloaded yet: this copy of the Ossler does not know a checked version of its file.' },
        },
        error: null,
      },
      machine: { live: 'record_first', liveReason: 'unavailable', chip: 'AMD EPYC', system: 'Debian GNU/Linux', systemVersion: '12', ramGb: 23 },
      shows: [
        'AMD EPYC · 23 GB memory · Debian GNU/Linux 12',
        'The speech model cannot be downloaded yet',
        'Record now, and transcribe after the meeting once a speech model is on this computer.',
        'See all models',
      ],
      hides: ['Download (751 MB)', 'Try again', 'The download stopped', 'macOS'],
    },
    {
      name: 'a model that does not load: why, and the way to another one, no download',
      facts: { engine: { ready: false, model: '/m/notamodel', hint: 'The Ossler could not load the speech model /m/notamodel: the file is not a speech model.' } },
      model: offer,
      shows: ['The speech model does not work', 'The Ossler could not load the speech model /m/notamodel: the file is not a speech model.', 'See all models'],
      hides: ['Get the speech model', 'Download (751 MB)'],
    },
    { name: 'the engine runs another model file', facts: notReady, model: { status: { installed: false, engineModel: '/m/x.gguf', download: { running: false } }, error: null }, shows: ['Get the speech model'], hides: ['Download (751 MB)', 'The Ossler checks the speech model.'] },
  ];
  it.each(cases)('$name', ({ facts, model, machine, shows, hides }) => {
    const c = new FakeController();
    c.patch(facts);
    const { container } = withApp(<SetupCard onModels={() => {}} />, c, model, machine ?? null);
    const text = container.textContent ?? '';
    for (const s of shows) expect(text).toContain(s);
    for (const h of hides) expect(text).not.toContain(h);
  });
});

describe('doors', () => {
  it('a live meeting: return to it, and end it before attaching', () => {
    const c = new FakeController();
    c.patch({ phase: 'live', active: true, title: 'Retro' });
    withApp(
      <>
        <StartDoor onNew={() => {}} onReturn={() => {}} />
        <AttachDoor />
      </>,
      c,
    );
    expect(screen.getByText('Return to the meeting')).toBeTruthy();
    expect(screen.getByText('End the meeting “Retro” before you start another meeting.')).toBeTruthy();
    expect(screen.getByText('End the meeting “Retro” before you attach to another meeting.')).toBeTruthy();
  });

  it('an attach waiting for admission offers Cancel with its reason', () => {
    const c = new FakeController();
    c.patch({ active: true, attach: { phase: 'pending', recording: false, notices: [], reason: null } });
    withApp(<AttachDoor />, c);
    expect(screen.getByText('The host or a moderator decides on the Ossler request.')).toBeTruthy();
    screen.getByText('Cancel').click();
    expect(c.calls).toContain('detach true');
  });

  it('a session folder that cannot be used is named on home before a recording starts', () => {
    const c = new FakeController();
    const problem = 'The session folder /media/usb/Sessions cannot be used: The session folder is missing.';
    c.patch({ vaultProblem: problem });
    let folder = 0;
    withApp(<StartDoor onNew={() => {}} onReturn={() => {}} onFolder={() => folder++} />, c);
    expect(screen.getByTestId('vault-problem').textContent).toBe(problem);
    expect((screen.getByTestId('record-locally') as HTMLButtonElement).disabled).toBe(true);
    screen.getByText('Change the folder').click();
    expect(folder).toBe(1);
    expect(c.calls).toContain('checkVault');
  });

  it('home asks the engine again on each visit, so a model removed since is not called ready', () => {
    const c = new FakeController();
    withApp(<StartDoor onNew={() => {}} onReturn={() => {}} />, c);
    expect(c.calls).toContain('refreshEngine');
    cleanup();
    c.calls.length = 0;
    c.patch({ phase: 'live', active: true });
    withApp(<StartDoor onNew={() => {}} onReturn={() => {}} />, c);
    expect(c.calls).not.toContain('refreshEngine');
  });

  it('a meeting whose page closed while it was live is mentioned, with the way to open it', async () => {
    const c = new FakeController();
    const opened: string[] = [];
    const page = {
      items: [
        { id: 'a', title: 'Standup', createdAt: '2026-05-30T09:00:00.000Z', updatedAt: '2026-05-30T09:00:00.000Z', meetingAt: '2026-05-30T09:00:00.000Z', phase: 'done', elapsed: 60 },
        { id: 'u', title: 'Retro', createdAt: '2026-05-29T09:00:00.000Z', updatedAt: '2026-05-29T09:00:00.000Z', meetingAt: '2026-05-29T09:00:00.000Z', phase: 'live', elapsed: 300 },
      ],
      total: 2,
      next: null,
    } as VaultPage;
    const props = { onSessions: () => {}, onNew: () => {}, onOpen: (id: string) => void opened.push(id), onReturn: () => {}, onModels: () => {}, onSettings: () => {}, onDeleted: () => {} };
    withApp(<Home {...props} />, c, undefined, null, page);
    await act(() => flush());
    expect(screen.getByTestId('unfinished-notice').textContent).toContain('“Retro” did not end: its page closed while it was live.');
    screen.getByText('Open it').click();
    expect(opened).toEqual(['u']);
    cleanup();
    // The meeting this page holds live is not one that did not end.
    c.patch({ phase: 'live', active: true, sessionId: 'u' });
    withApp(<Home {...props} />, c, undefined, null, page);
    await act(() => flush());
    expect(screen.queryByTestId('unfinished-notice')).toBeNull();
  });

  it('attaching needs a link and a ready engine', () => {
    const c = new FakeController();
    c.patch({ engine: { ready: false }, tavelleMeeting: { sessionId: 'm1', roomOrigin: 'https://meet.x', title: 'Weekly' } });
    withApp(<AttachDoor />, c);
    expect(screen.getByText('You are in the meeting “Weekly” now.')).toBeTruthy();
    expect((screen.getByText('Attach to this meeting') as HTMLButtonElement).disabled).toBe(true);
    const attach = screen.getByText('Attach') as HTMLButtonElement;
    expect(attach.disabled).toBe(true);
    expect(attach.title).toBe('The speech engine must be ready');
  });
});
